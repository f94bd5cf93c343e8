// Rebuilding the cross-reference table of a damaged file from its object headers, and finding a
// single object whose table entry points to the wrong place.
#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/pdf/checked.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/reader.h"

namespace pdf {

namespace {

bool isHeaderWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
bool isWordChar(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::optional<std::int64_t> digitsValue(std::string_view d) {
  std::int64_t v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return v;
}

}  // namespace

// The matches of "(\d+)[ \t\r\n\f\0]+(\d+)[ \t\r\n\f\0]+obj\b", left to right without overlap,
// found without a regular-expression engine: from each "obj" the two number fields are read
// backwards. Each part of a match is a maximal run of its byte class, so reading it backwards
// from "obj" finds exactly the match that a forward search finds; matches cannot overlap because
// each ends in "obj" and holds only digits and white space before it.
std::vector<ObjectHeader> scanObjectHeaders(std::string_view data) {
  std::vector<ObjectHeader> out;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  std::size_t from = 0;
  while (true) {
    std::size_t o = data.find("obj", from);
    if (o == std::string_view::npos) break;
    from = o + 3;
    if (o + 3 < data.size() && isWordChar(u(o + 3))) continue;
    std::size_t p = o;
    auto runBack = [&](auto pred) {
      std::size_t end = p;
      while (p > 0 && pred(u(p - 1))) --p;
      return end - p;
    };
    if (runBack(isHeaderWhite) == 0) continue;
    std::size_t genEnd = p;
    if (runBack(isDigit) == 0) continue;
    std::size_t genStart = p;
    if (runBack(isHeaderWhite) == 0) continue;
    std::size_t numEnd = p;
    if (runBack(isDigit) == 0) continue;
    auto num = digitsValue(data.substr(p, numEnd - p));
    auto gen = digitsValue(data.substr(genStart, genEnd - genStart));
    if (!num || !gen) continue;  // numbers beyond 64 bits name no object
    out.push_back(ObjectHeader{*num, *gen, p, o + 3});
  }
  return out;
}

struct Reader::headerIndex {
  std::vector<ObjectHeader> all;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> byNum;  // indices into all, in file order
};

const Reader::headerIndex& Reader::headers() {
  if (!headers_) {
    auto idx = std::make_shared<headerIndex>();
    idx->all = scanObjectHeaders(Data);
    for (std::size_t i = 0; i < idx->all.size(); ++i) idx->byNum[idx->all[i].num].push_back(i);
    headers_ = std::move(idx);
  }
  return *headers_;
}

base::Error Reader::reconstruct() {
  xref.clear();
  cache_.clear();
  objStms_.clear();

  const headerIndex& hs = headers();
  std::int64_t highest = -1;
  for (const ObjectHeader& h : hs.all) {
    if (h.start > 0) {
      auto before = static_cast<unsigned char>(Data[h.start - 1]);
      if (!isWhite(before) && !isDelimiter(before)) continue;
    }
    // Numbers beyond what PDF allows would make the writer's complete table absurdly large.
    if (h.num > kMaxObjectNumber) continue;
    xref[h.num] = xrefEntry{1, toI64(h.start), h.gen, 0, 0};
    highest = std::max(highest, h.num);
  }
  if (xref.empty()) return base::New("không tìm thấy đối tượng nào");

  std::vector<std::int64_t> nums;
  nums.reserve(xref.size());
  for (auto& [n, e] : xref) nums.push_back(n);
  std::sort(nums.begin(), nums.end());

  for (std::int64_t n : nums) {
    xrefEntry e = xref[n];
    auto ind = parseIndirectAt(e.offset, n);
    if (!ind) continue;
    Stream s = ind->value.GetStream();
    if (!s || !s->Dict.Get("Type").IsName("ObjStm")) continue;
    auto os = loadObjStmFrom(s);
    if (!os) continue;
    objStms_[n] = *os;
    for (std::size_t i = 0; i < (*os)->order.size(); ++i) {
      std::int64_t m = (*os)->order[i];
      if (m < 0 || m > kMaxObjectNumber || xref.count(m)) continue;
      xref[m] = xrefEntry{2, 0, 0, n, static_cast<std::int64_t>(i)};
      highest = std::max(highest, m);
    }
  }

  Dict trailer = NewDict();
  std::size_t t = Data.rfind("trailer");
  if (t != std::string_view::npos) {
    lexer lx(Data, t + 7);
    auto v = lx.parseObject(0);
    if (v && v->IsDict()) trailer = v->GetDict().Copy();
  }
  if (trailer.Get("Root").IsNull()) {
    for (std::int64_t n : nums) {
      xrefEntry e = xref[n];
      auto ind = parseIndirectAt(e.offset, n);
      if (!ind) continue;
      if (Stream s = ind->value.GetStream()) {
        if (s->Dict.Get("Type").IsName("XRef") && s->Dict.Has("Root")) {
          trailer = s->Dict.Copy();
        }
      } else if (ind->value.IsDict() && ind->value.GetDict().Get("Type").IsName("Catalog") &&
                 trailer.Get("Root").IsNull()) {
        trailer.Set("Root", Ref{n, e.gen});
      }
    }
  }
  // The rebuilt table holds exactly the objects found: /Size follows it, up or down.
  trailer.Set("Size", Object(highest + 1));
  trailer.Del("Prev");
  trailer.Del("XRefStm");
  Trailer = trailer;
  if (auto sx = findStartXref()) StartXref = *sx;
  XrefIsStream = false;
  return nullptr;
}

base::Result<Object> Reader::searchNear(std::int64_t num, std::int64_t offset) {
  std::string needle = base::Sprintf("%d ", num);
  std::int64_t lo64 = std::max<std::int64_t>(0, offset - 512);
  std::int64_t hi64 = std::min<std::int64_t>(toI64(Data.size()), checkedAdd(offset, 512).value_or(toI64(Data.size())));
  if (lo64 < hi64) {
    auto lo = static_cast<std::size_t>(lo64), hi = static_cast<std::size_t>(hi64);
    std::string_view window = Data.substr(lo, hi - lo);
    for (std::size_t at = window.find(needle); at != std::string_view::npos; at = window.find(needle, at + 1)) {
      std::size_t p = lo + at;
      if (p > 0) {
        auto before = static_cast<unsigned char>(Data[p - 1]);
        if (!isWhite(before) && !isDelimiter(before)) continue;
      }
      auto ind = parseIndirectAt(toI64(p), num);
      if (ind) return std::move(ind->value);
    }
  }
  const headerIndex& hs = headers();
  if (auto it = hs.byNum.find(num); it != hs.byNum.end()) {
    for (std::size_t i : it->second) {
      auto ind = parseIndirectAt(toI64(hs.all[i].start), num);
      if (ind) return std::move(ind->value);
    }
  }
  return base::Errorf("không đọc được đối tượng %d", num);
}

}  // namespace pdf
