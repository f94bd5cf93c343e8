// Rebuilding the cross-reference table of a damaged file from its object headers, and finding a
// single object whose table entry points to the wrong place.
#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/pdf/checked.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/reader.h"

namespace pdf {

namespace {

bool isHeaderWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
bool isWordChar(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

std::optional<std::int64_t> digitsValue(std::string_view d) {
  std::int64_t v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return v;
}

bool isLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }

// The generation of the header that starts at pos with its number (as the scan found it), kept
// as the largest 32-bit value when it is beyond.
std::int64_t headerGen(std::string_view data, std::size_t pos) {
  while (pos < data.size() && isDigit(static_cast<unsigned char>(data[pos]))) ++pos;
  while (pos < data.size()) {
    auto c = static_cast<unsigned char>(data[pos]);
    if (isHeaderWhite(c)) {
      ++pos;
    } else if (c == '%') {
      while (pos < data.size() && !isLineEnd(static_cast<unsigned char>(data[pos]))) ++pos;
    } else {
      break;
    }
  }
  std::size_t from = pos;
  while (pos < data.size() && isDigit(static_cast<unsigned char>(data[pos]))) ++pos;
  auto g = digitsValue(data.substr(from, pos - from));
  return !g ? 0 : *g > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : *g;
}

}  // namespace

// The matches of "(\d+)S(\d+)Sobj\b", where S is white space ([ \t\r\n\f\0]) and comments (from
// the first "%" of a line to its end) in any mix, not empty, as a lexer skips them: left to right
// without overlap, found without a regular-expression engine. From each "obj" the two number
// fields are read backwards; each part is a maximal run of its kind, so reading it backwards finds
// the match a forward search finds. A header whose "obj" lies in a comment of a later header (a
// line "5 0 %3 0 obj" followed by "obj") is not one: such a header has a "%" before it on its line,
// and is held back until a header without one (which no later header can cover) or the end.
template <class Visit>
void forEachObjectHeader(std::string_view data, const Visit& visit) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // Steps back from p over white space and comments; false when there was neither. A comment ends
  // where its line ends, so one can only come before a white run that holds a line end.
  auto skipBack = [&](std::size_t& p) {
    const std::size_t from = p;
    while (true) {
      const std::size_t end = p;
      while (p > 0 && isHeaderWhite(u(p - 1))) --p;
      if (p == end || p == 0) break;
      std::size_t eol = p;
      while (eol < end && !isLineEnd(u(eol))) ++eol;
      if (eol == end) break;  // the comment would end at the run's first line end
      std::size_t line = p;
      while (line > 0 && !isLineEnd(u(line - 1))) --line;
      std::size_t pct = data.substr(0, p).find('%', line);
      if (pct == std::string_view::npos) break;
      p = pct;
    }
    return p < from;
  };
  std::vector<ObjectHeader> held;  // headers with a "%" before them on their line, in file order
  auto flush = [&] {
    for (const ObjectHeader& h : held) {
      if (!visit(h)) return false;
    }
    held.clear();
    return true;
  };
  std::size_t scanned = 0, percent = std::string_view::npos;  // the first "%" of the current line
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
    if (!skipBack(p)) continue;
    std::size_t genEnd = p;
    if (runBack(isDigit) == 0) continue;
    std::size_t genStart = p;
    if (!skipBack(p)) continue;
    std::size_t numEnd = p;
    if (runBack(isDigit) == 0) continue;
    auto num = digitsValue(data.substr(p, numEnd - p));
    auto gen = digitsValue(data.substr(genStart, genEnd - genStart));
    if (!num || !gen) continue;  // numbers beyond 64 bits name no object
    for (; scanned < o; ++scanned) {
      if (isLineEnd(u(scanned))) {
        percent = std::string_view::npos;
      } else if (u(scanned) == '%' && percent == std::string_view::npos) {
        percent = scanned;
      }
    }
    const ObjectHeader h{*num, *gen, p, o + 3};
    while (!held.empty() && held.back().start >= h.start) held.pop_back();  // in this one's comments
    if (percent != std::string_view::npos && percent < h.start) {
      held.push_back(h);
      continue;
    }
    if (!flush() || !visit(h)) return;
  }
  flush();
}

std::vector<ObjectHeader> scanObjectHeaders(std::string_view data) {
  std::vector<ObjectHeader> out;
  forEachObjectHeader(data, [&](const ObjectHeader& h) {
    out.push_back(h);
    return true;
  });
  return out;
}

struct Reader::headerIndex {
  // A header as the index keeps it: 8 bytes, for a damaged file can hold one in every dozen bytes.
  // Its start takes 40 bits (headers beyond the first TiB are not indexed) and its number 24: a
  // number beyond kMaxObjectNumber (which names no object) is kept as the largest. The generation
  // is read again from the file's bytes when a rebuilt entry needs it.
  static constexpr std::uint64_t kStartLimit = std::uint64_t{1} << 40;
  static constexpr std::uint32_t kBeyond = (1u << 24) - 1;
  static_assert(kMaxObjectNumber < kBeyond);
  struct entry {
    std::uint64_t bits = 0;
    entry(std::uint64_t start, std::int64_t num)
        : bits(start |
               static_cast<std::uint64_t>(num < 0 || num > kMaxObjectNumber ? kBeyond : static_cast<std::uint32_t>(num))
                   << 40) {}
    std::size_t start() const { return static_cast<std::size_t>(bits & (kStartLimit - 1)); }
    std::int64_t num() const { return static_cast<std::int64_t>(bits >> 40); }
  };
  std::vector<entry> all;            // in file order
  std::vector<std::uint32_t> byNum;  // indices into all, by number and then file order; made on first need

  // The headers of one number, in file order.
  std::pair<const std::uint32_t*, const std::uint32_t*> of(std::int64_t num) {
    if (byNum.size() != all.size()) {
      byNum.resize(all.size());
      for (std::size_t i = 0; i < all.size(); ++i) byNum[i] = static_cast<std::uint32_t>(i);
      std::stable_sort(byNum.begin(), byNum.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return all[a].num() < all[b].num(); });
    }
    auto range = std::equal_range(byNum.begin(), byNum.end(), num, numLess{all});
    return {byNum.data() + (range.first - byNum.begin()), byNum.data() + (range.second - byNum.begin())};
  }
  struct numLess {
    const std::vector<entry>& all;
    bool operator()(std::uint32_t i, std::int64_t n) const { return all[i].num() < n; }
    bool operator()(std::int64_t n, std::uint32_t i) const { return n < all[i].num(); }
  };
};

const Reader::headerIndex& Reader::headers() {
  if (!headers_) {
    auto idx = std::make_shared<headerIndex>();
    // Counted first, so that the index is allocated once at its size and never grows past it.
    std::size_t count = 0;
    auto indexed = [](const ObjectHeader& h) { return h.start < headerIndex::kStartLimit; };
    forEachObjectHeader(Data, [&](const ObjectHeader& h) { return count += indexed(h), true; });
    idx->all.reserve(count);
    forEachObjectHeader(Data, [&](const ObjectHeader& h) {
      if (indexed(h)) idx->all.emplace_back(h.start, h.num);
      return true;
    });
    headers_ = std::move(idx);
  }
  return *headers_;
}

std::size_t Reader::headerLimit(std::size_t pos) {
  const auto& all = headers().all;
  auto it = std::upper_bound(all.begin(), all.end(), pos,
                             [](std::size_t p, const headerIndex::entry& h) { return p < h.start(); });
  return it == all.end() ? Data.size() : it->start();
}

// The table is rebuilt from the object headers alone. Only the objects that can be object
// streams, cross-reference streams or catalogs (their bytes name the type) are parsed, each up to
// the next header at most, so a rebuild takes time linear in the file's size whatever the file
// holds.
base::Error Reader::reconstruct() {
  xref.clear();
  cache_.clear();
  objStms_.clear();
  boundByHeaders_ = true;

  // A header counts when it starts the file or follows white space or a delimiter, and names a
  // number PDF allows (beyond it the writer's complete table would be absurdly large).
  auto counts = [&](std::int64_t num, std::size_t start) {
    if (num < 0 || num > kMaxObjectNumber) return false;
    if (start == 0) return true;
    auto before = static_cast<unsigned char>(Data[start - 1]);
    return isWhite(before) || isDelimiter(before);
  };

  Dict trailer = NewDict();
  std::size_t t = Data.rfind("trailer");
  if (t != std::string_view::npos) {
    lexer lx(Data, t + 7);
    auto v = lx.parseObject(0);
    if (v && v->IsDict()) trailer = v->GetDict().Copy();
  }
  const bool needRoot = trailer.Get("Root").IsNull();
  std::vector<std::string_view> words{"ObjStm"};
  if (needRoot) words.insert(words.end(), {"XRef", "Catalog"});
  auto noWords = [&] {
    return std::none_of(words.begin(), words.end(),
                        [&](std::string_view w) { return Data.find(w) != std::string_view::npos; });
  };
  // Nothing can give the rebuilt trailer a /Root: the file cannot be opened, and the table is not
  // worth building (this is the shape of a file that is nothing but damage).
  auto rootless = [&] {
    xref.clear();
    Trailer = trailer;
    XrefIsStream = false;
    return nullptr;
  };
  if (needRoot && noWords()) {
    bool any = false;
    forEachObjectHeader(Data, [&](const ObjectHeader& h) { return !(any = counts(h.num, h.start)); });
    if (!any) return base::New("không tìm thấy đối tượng nào");
    return rootless();
  }

  const auto& all = headers().all;
  std::int64_t highest = -1;
  std::size_t taken = 0;
  for (const auto& h : all) {
    if (!counts(h.num(), h.start())) continue;
    ++taken;
    highest = std::max(highest, h.num());
  }
  if (taken == 0) return base::New("không tìm thấy đối tượng nào");
  // The last header of a number wins (the newest revision of an object lies furthest back). The
  // table is sized once, before it is filled.
  xref.reserve(taken, static_cast<std::size_t>(highest) + 1);
  for (const auto& h : all) {
    if (counts(h.num(), h.start())) xref.set(h.num(), xrefEntry{1, toI64(h.start()), 0, 0, 0});
  }
  // The generations of the winners, read again from their headers.
  for (std::int64_t n = 0; n <= highest; ++n) {
    auto e = xref.get(n);
    if (e && e->typ == 1 && e->offset >= 0) {
      if (std::int64_t g = headerGen(Data, static_cast<std::size_t>(e->offset)); g != 0) {
        e->gen = g;
        xref.set(n, *e);
      }
    }
  }
  auto wins = [&](std::size_t i) {
    auto e = xref.get(all[i].num());
    return e && e->offset == toI64(all[i].start()) && counts(all[i].num(), all[i].start());
  };

  // Only the objects whose bytes hold one of the words can be object streams, cross-reference
  // streams or catalogs: they alone are parsed, each up to the next header at most.
  std::vector<std::size_t> maybe;
  for (std::string_view w : words) {
    for (std::size_t p = Data.find(w); p != std::string_view::npos; p = Data.find(w, p + 1)) {
      auto it = std::upper_bound(all.begin(), all.end(), p,
                                 [](std::size_t q, const headerIndex::entry& h) { return q < h.start(); });
      if (it == all.begin()) continue;
      auto i = static_cast<std::size_t>(it - all.begin()) - 1;
      if (wins(i)) maybe.push_back(i);
    }
  }
  std::sort(maybe.begin(), maybe.end());
  maybe.erase(std::unique(maybe.begin(), maybe.end()), maybe.end());

  struct packedCopy {
    std::int64_t stm, idx, at;
  };
  std::unordered_map<std::int64_t, packedCopy> packed;
  std::optional<Dict> xrefRoot;
  std::optional<std::int64_t> catalog;
  for (std::size_t i : maybe) {
    const std::int64_t num = all[i].num();
    const std::size_t start = all[i].start();
    auto ind = parseIndirectAt(toI64(start), num, headerLimit(start));
    if (!ind) continue;
    if (Stream s = ind->value.GetStream()) {
      if (s->Dict.Get("Type").IsName("ObjStm")) {
        auto os = loadObjStmFrom(s);
        if (!os) continue;
        objStms_[num] = *os;
        // A later stream's copy replaces an earlier one.
        for (std::size_t k = 0; k < (*os)->order.size(); ++k) {
          std::int64_t m = (*os)->order[k];
          if ((*os)->at[k] == objStm::kOutside) continue;
          if (m >= 0 && m <= kMaxObjectNumber && m != num)
            packed[m] = {num, static_cast<std::int64_t>(k), toI64(start)};
        }
      } else if (needRoot && s->Dict.Get("Type").IsName("XRef") && s->Dict.Has("Root")) {
        xrefRoot = s->Dict;  // the newest one
      }
    } else if (needRoot && ind->value.IsDict() && ind->value.GetDict().Get("Type").IsName("Catalog")) {
      catalog = num;  // the newest one
    }
  }
  if (needRoot && !xrefRoot && !catalog && packed.empty()) return rootless();

  // A copy inside an object stream wins over a header of its own that comes before the stream.
  for (const auto& [m, c] : packed) {
    if (objStms_.count(m)) continue;
    if (auto e = xref.get(m); e && e->offset > c.at) continue;
    xref.set(m, xrefEntry{2, 0, 0, c.stm, c.idx});
    highest = std::max(highest, m);
  }

  if (needRoot) {
    if (xrefRoot) {
      trailer = xrefRoot->Copy();
    } else {
      // Else a catalog that lives in an object stream, the newest first.
      std::optional<std::int64_t> catalogAt;
      for (const auto& [m, c] : packed) {
        if (catalog && !catalogAt) break;
        if (catalogAt && *catalogAt > c.at) continue;
        auto e = xref.get(m);
        if (!e || e->typ != 2 || e->stm != c.stm) continue;
        auto v = GetObject(m);
        if (v && v->IsDict() && v->GetDict().Get("Type").IsName("Catalog")) {
          catalog = m;
          catalogAt = c.at;
        } else {
          cache_.erase(m);  // looked at, not kept: the search may read every packed object
        }
      }
      if (catalog) trailer.Set("Root", Ref{*catalog, Gen(*catalog)});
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
  // The newest readable copy in the file wins, as in a rebuild (and as other readers take it once
  // an offset misses): an older copy near the offset would undo a later update that moved.
  headers();
  auto [from, to] = headers_->of(num);
  for (const std::uint32_t* i = to; i != from;) {
    --i;
    std::size_t start = headers_->all[*i].start();
    if (start > 0) {
      auto before = static_cast<unsigned char>(Data[start - 1]);
      if (!isWhite(before) && !isDelimiter(before)) continue;
    }
    auto ind = parseIndirectAt(toI64(start), num, headerLimit(start));
    if (ind) return std::move(ind->value);
  }
  // A header the scan does not see (such as one split by a comment) is still read near the offset.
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
  return base::Errorf("không đọc được đối tượng %d", num);
}

}  // namespace pdf
