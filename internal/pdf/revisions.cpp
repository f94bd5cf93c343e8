#include "internal/pdf/revisions.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "internal/pdf/lexer.h"

namespace pdf {
namespace {

// The array that opens at b[0] closes within b, counting only brackets (b holds no strings, names
// or dictionaries); bracket to bracket with memchr, since a widths array holds few of them.
bool closesWithin(std::string_view b) {
  const char* s = b.data();
  const std::size_t len = b.size();
  auto next = [&](char c, std::size_t from) {
    const void* q = from < len ? std::memchr(s + from, c, len - from) : nullptr;
    return q ? static_cast<std::size_t>(static_cast<const char*>(q) - s) : len;
  };
  std::size_t depth = 0, open = next('[', 0), close = next(']', 0);
  while (open < len || close < len) {
    if (open < close) {
      ++depth;
      open = next('[', open + 1);
    } else {
      if (depth <= 1) return depth == 1;
      --depth;
      close = next(']', close + 1);
    }
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> findEOFs(std::string_view data, std::int64_t start) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  std::size_t pos = static_cast<std::size_t>(std::max<std::int64_t>(start, 0));
  while (pos < data.size()) {
    std::size_t at = data.find("%%EOF", pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + 5;
    for (int i = 0; i < 2 && end < data.size() && (data[end] == '\r' || data[end] == '\n'); ++i) ++end;
    out.emplace_back(static_cast<std::int64_t>(at), static_cast<std::int64_t>(end));
    pos = end;
  }
  return out;
}

RevInfo scanRevisions(std::string_view data, std::int64_t start,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& eofs,
                      const std::vector<std::int64_t>& sigEnds) {
  RevInfo info;
  for (auto [at, end] : eofs) {
    if (at >= start) info.ends.push_back(end);
  }
  const auto len = static_cast<std::int64_t>(data.size());
  if (info.ends.empty() || info.ends.back() < len) info.ends.push_back(len);
  for (std::size_t i = 0; i < info.ends.size(); ++i) {
    auto e = std::lower_bound(sigEnds.begin(), sigEnds.end(), info.ends[i] - 2);
    if (e != sigEnds.end() && *e <= info.ends[i] + 2) info.signedRevs.insert(i);
  }
  return info;
}

bool onlyWhiteOrComments(std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    if (isWhite(c)) continue;
    if (c != '%') return false;
    while (i < b.size() && b[i] != '\r' && b[i] != '\n') ++i;
  }
  return true;
}

bool endsARevision(std::string_view b) {
  std::size_t n = b.size();
  while (n > 0 && isWhite(static_cast<unsigned char>(b[n - 1]))) --n;
  return n >= 5 && b.substr(n - 5, 5) == "%%EOF";
}

namespace {

template <class Out, class Take>
void collectInto(const Object& v, Out& out, int depth, const Take& take) {
  if (depth > 32) return;
  if (const Ref* r = v.GetRef()) {
    take(out, *r);
  } else if (const Array* a = v.GetArray()) {
    for (const Object& e : *a) collectInto(e, out, depth + 1, take);
  } else if (Stream st = v.GetStream()) {
    for (const auto& [k, e] : st->Dict.Entries()) collectInto(e, out, depth + 1, take);
  } else if (v.IsDict()) {
    for (const auto& [k, e] : v.GetDict().Entries()) collectInto(e, out, depth + 1, take);
  }
}

}  // namespace

void collectRefs(const Object& v, std::vector<Ref>& out, int depth) {
  collectInto(v, out, depth, [](std::vector<Ref>& o, const Ref& r) { o.push_back(r); });
}

void collectRefs(const Object& v, std::vector<std::int64_t>& out, int depth) {
  if (depth > 32) return;
  if (const Ref* r = v.GetRef()) {
    out.push_back(r->Num);
  } else if (const Array* a = v.GetArray()) {
    for (const Object& e : *a) collectRefs(e, out, depth + 1);
  } else if (Stream st = v.GetStream()) {
    for (const auto& [k, e] : st->Dict.Entries()) collectRefs(e, out, depth + 1);
  } else if (v.IsDict()) {
    for (const auto& [k, e] : v.GetDict().Entries()) collectRefs(e, out, depth + 1);
  }
}

std::optional<ValueScan> scanValue(std::string_view data, std::int64_t offset, std::int64_t num, std::size_t limit) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= data.size()) return std::nullopt;
  std::size_t n = std::min(limit, data.size());
  std::size_t p = static_cast<std::size_t>(offset);
  auto skipWS = [&] {
    while (p < n) {
      auto c = static_cast<unsigned char>(data[p]);
      if (isWhite(c)) {
        ++p;
      } else if (c == '%') {
        while (p < n && data[p] != '\r' && data[p] != '\n') ++p;
      } else {
        break;
      }
    }
  };
  auto regular = [&] {
    std::size_t from = p;
    while (p < n && isRegular(static_cast<unsigned char>(data[p]))) ++p;
    return data.substr(from, p - from);
  };
  auto digits = [](std::string_view t) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) return std::nullopt;
    return v;
  };
  // The object number of a reference as the parser reads it: signs in a row count as the last
  // one, and "+" or "-" may lead ("-0" is 0).
  auto refNumber = [&](std::string_view t) -> std::optional<std::int64_t> {
    auto sign = [](char c) { return c == '+' || c == '-'; };
    while (t.size() > 1 && sign(t[0]) && sign(t[1])) t.remove_prefix(1);
    const bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && sign(t[0])) t.remove_prefix(1);
    std::optional<std::int64_t> v = digits(t);
    if (!v || (negative && *v != 0)) return std::nullopt;
    return v;
  };
  skipWS();
  std::optional<std::int64_t> got = digits(regular());
  skipWS();
  std::optional<std::int64_t> gen = digits(regular());
  skipWS();
  if (!got || *got != num || !gen || regular() != "obj") return std::nullopt;
  ValueScan v;
  v.begin = p;
  // An array of numbers and brackets alone (widths, a matrix) names nothing: found with a few byte
  // searches instead of token by token. Its brackets balance before the first "endobj", so the
  // array the parser reads closes before it, whatever words lie inside. (Only an array is searched
  // for its "endobj": a stream's data is never read.)
  skipWS();
  const std::size_t stop = p < n && data[p] == '[' ? data.substr(0, n).find("endobj", p) : std::string_view::npos;
  if (std::size_t e = stop; e != std::string_view::npos && e >= p) {
    std::string_view body = data.substr(p, e - p);
    if (std::none_of(std::begin("R(%/<s"), std::end("R(%/<s") - 1,
                     [&](char c) { return std::memchr(body.data(), c, body.size()) != nullptr; }) &&
        closesWithin(body)) {
      v.end = e;
      return v;
    }
  }
  std::vector<char> open;             // the dictionaries ('<') and arrays ('[') open, innermost last
  std::string_view before2, before1;  // the two regular tokens just before, with nothing between
  while (true) {
    skipWS();
    if (p >= n) return std::nullopt;
    const std::size_t at = p;
    const char c = data[p];
    if (c == '(') {
      int depth = 0;
      do {
        if (data[p] == '\\') ++p;
        else if (data[p] == '(') ++depth;
        else if (data[p] == ')') --depth;
        ++p;
      } while (p < n && depth > 0);
    } else if (c == '<' && p + 1 < n && data[p + 1] == '<') {
      open.push_back('<');
      p += 2;
    } else if (c == '<') {
      std::size_t close = data.substr(0, n).find('>', p);
      p = close == std::string_view::npos ? n : close + 1;
    } else if (c == '>') {
      // The parser closes a dictionary at a ">" after a key, skips one elsewhere, and reads ">>"
      // in an array as two words: only ">>" closing a dictionary is followed here.
      if (p + 1 >= n || data[p + 1] != '>' || open.empty() || open.back() != '<') return std::nullopt;
      open.pop_back();
      p += 2;
    } else if (c == '[') {
      open.push_back('[');
      ++p;
    } else if (c == ']') {
      if (open.empty() || open.back() != '[') return std::nullopt;
      open.pop_back();
      ++p;
    } else if (c == '/') {
      ++p;
      regular();
    } else if (!isRegular(static_cast<unsigned char>(c))) {
      ++p;
    } else {
      std::string_view t = regular();
      // Most tokens are numbers: only a letter can start a keyword.
      const bool word = (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z');
      if (word && (t == "endobj" || t == "stream" || t == "obj" || t == "xref" || t == "trailer" || t == "startxref")) {
        // Inside a dictionary or an array the parser reads on past it.
        if (!open.empty()) return std::nullopt;
        v.end = at;
        v.stream = t == "stream";
        return v;
      }
      if (word && t == "R") {
        std::optional<std::int64_t> g = digits(before1);
        std::optional<std::int64_t> r = g ? refNumber(before2) : std::nullopt;
        if (r) {
          v.refs.push_back(*r);
          v.gens.push_back(*g);
        }
      }
      before2 = before1;
      before1 = t;
      continue;
    }
    before2 = before1 = {};
  }
}

}  // namespace pdf
