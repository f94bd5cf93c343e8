// Rebuilding the cross-reference table of a damaged file from its object headers, and finding a
// single object whose table entry points to the wrong place.
#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/format.h"
#include "internal/pdf/checked.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/reader.h"
#include "internal/sys/file.h"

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
//
// The same pass finds the "trailer" keywords (standing alone, not inside a longer word). It reads
// the bytes sixteen at a time, looking at once for "obj", for "tra" and for the line ends and "%"
// that tell where a comment may start, and it can be fed piece by piece in file order.
class KeywordIndex::Scan {
 public:
  Scan(std::string_view data, std::function<bool(const ObjectHeader&)> header,
       std::function<void(std::size_t, Keyword)> keyword)
      : data_(data), header_(std::move(header)), keyword_(std::move(keyword)) {}
  // A scan of one part of the data that begins at `from`, handing every header it finds to `raw`
  // with whether a "%" stands before it on its line (for the scan of the parts before it to hold
  // back or not: see candidate).
  Scan(std::string_view data, std::size_t from, std::function<void(const ObjectHeader&, bool)> raw,
       std::function<void(std::size_t, Keyword)> keyword)
      : data_(data), keyword_(std::move(keyword)), raw_(std::move(raw)) {
    if (from == 0) return;
    // The line the part begins in: its first "%" before the part, if any.
    const std::size_t end = data_.find_last_of("\r\n", from - 1);
    const std::size_t line = end == std::string_view::npos ? 0 : end + 1;
    percent_ = data_.substr(0, from).find('%', line);
  }

  // A header found, in file order: one with a "%" before it on its line is held back until a
  // header without one (which no later header can cover) or the end; a later header that starts
  // before a held one lies in its comment and drops it.
  bool candidate(const ObjectHeader& h, bool percentBefore) {
    while (!held_.empty() && held_.back().start >= h.start) held_.pop_back();  // in this one's comments
    if (percentBefore) {
      held_.push_back(h);
      return true;
    }
    return finish() && header_(h);
  }

  // The bytes [from, from + n) of the data, held by piece (the data's own bytes or another view
  // of them); fed in file order, each once. False once a visit stopped the scan.
  bool feed(const char* piece, std::size_t from, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i o = _mm_set1_epi8('o'), b = _mm_set1_epi8('b'), j = _mm_set1_epi8('j');
    const __m128i t = _mm_set1_epi8('t'), r = _mm_set1_epi8('r'), a = _mm_set1_epi8('a'), st = _mm_set1_epi8('s');
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), pc = _mm_set1_epi8('%');
    for (; i + 18 <= n; i += 16) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece + i));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece + i + 1));
      const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece + i + 2));
      const __m128i obj = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x0, o), _mm_cmpeq_epi8(x1, b)),
                                        _mm_cmpeq_epi8(x2, j));
      const __m128i tra = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x0, t), _mm_cmpeq_epi8(x1, r)),
                                        _mm_cmpeq_epi8(x2, a));
      const __m128i str = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x0, st), _mm_cmpeq_epi8(x1, t)),
                                        _mm_cmpeq_epi8(x2, r));
      const __m128i ev = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x0, lf), _mm_cmpeq_epi8(x0, cr)),
                                      _mm_cmpeq_epi8(x0, pc));
      auto any = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_or_si128(obj, tra), str), ev)));
      while (any != 0) {
        const auto k = static_cast<std::size_t>(__builtin_ctz(any));
        any &= any - 1;
        if (!at(from + i + k, piece[i + k])) return false;
      }
    }
#endif
    for (; i < n; ++i) {
      const char c = piece[i];
      if ((c == 'o' || c == 't' || c == 's' || c == '\n' || c == '\r' || c == '%') && !at(from + i, c)) return false;
    }
    return true;
  }

  bool finish() {
    for (const ObjectHeader& h : held_) {
      if (!header_(h)) return false;
    }
    held_.clear();
    return true;
  }

 private:
  unsigned char u(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }

  // A byte the pass stops at: a line end, a "%", or the first byte of "obj", "tra" or "str".
  bool at(std::size_t pos, char c) {
    switch (c) {
      case '\n':
      case '\r': percent_ = std::string_view::npos; return true;
      case '%':
        if (percent_ == std::string_view::npos) percent_ = pos;
        return true;
      case 't':
        if (!keyword_) return true;
        if (data_.compare(pos, 7, "trailer") == 0 && (pos == 0 || !isRegular(u(pos - 1))) &&
            (pos + 7 >= data_.size() || !isRegular(u(pos + 7)))) {
          keyword_(pos, Keyword::trailer);
        }
        return true;
      case 's':
        if (keyword_ && data_.compare(pos, 6, "stream") == 0 && (pos == 0 || !isRegular(u(pos - 1))) &&
            (pos + 6 >= data_.size() || !isRegular(u(pos + 6)))) {
          keyword_(pos, Keyword::stream);
        }
        return true;
      default: return pos + 3 <= data_.size() && data_.compare(pos, 3, "obj") == 0 ? objAt(pos) : true;
    }
  }

  // Steps back from p over white space and comments; false when there was neither. A comment ends
  // where its line ends, so one can only come before a white run that holds a line end.
  bool skipBack(std::size_t& p) const {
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
      std::size_t pct = data_.substr(0, p).find('%', line);
      if (pct == std::string_view::npos) break;
      p = pct;
    }
    return p < from;
  }

  bool objAt(std::size_t o) {
    if (o + 3 < data_.size() && isWordChar(u(o + 3))) return true;
    std::size_t p = o;
    auto runBack = [&](auto pred) {
      std::size_t end = p;
      while (p > 0 && pred(u(p - 1))) --p;
      return end - p;
    };
    if (!skipBack(p)) return true;
    std::size_t genEnd = p;
    if (runBack(isDigit) == 0) return true;
    std::size_t genStart = p;
    if (!skipBack(p)) return true;
    std::size_t numEnd = p;
    if (runBack(isDigit) == 0) return true;
    auto num = digitsValue(data_.substr(p, numEnd - p));
    auto gen = digitsValue(data_.substr(genStart, genEnd - genStart));
    if (!num || !gen) return true;  // numbers beyond 64 bits name no object
    const ObjectHeader h{*num, *gen, p, o + 3};
    const bool percentBefore = percent_ != std::string_view::npos && percent_ < h.start;
    if (raw_) {
      raw_(h, percentBefore);
      return true;
    }
    return candidate(h, percentBefore);
  }

  std::string_view data_;
  std::function<bool(const ObjectHeader&)> header_;
  std::function<void(std::size_t, Keyword)> keyword_;
  std::function<void(const ObjectHeader&, bool)> raw_;
  std::vector<ObjectHeader> held_;                // headers with a "%" before them on their line, in file order
  std::size_t percent_ = std::string_view::npos;  // the first "%" of the current line
};

namespace {

// Every header of data in file order to visit (until it returns false).
template <class Visit>
void forEachObjectHeader(std::string_view data, const Visit& visit) {
  KeywordIndex::Scan s(
      data, [&](const ObjectHeader& h) { return visit(h); }, nullptr);
  if (s.feed(data.data(), 0, data.size())) s.finish();
}

}  // namespace

std::vector<ObjectHeader> scanObjectHeaders(std::string_view data) {
  std::vector<ObjectHeader> out;
  forEachObjectHeader(data, [&](const ObjectHeader& h) {
    out.push_back(h);
    return true;
  });
  return out;
}

KeywordIndex::KeywordIndex(std::string_view data) : data_(data) {}
KeywordIndex::~KeywordIndex() = default;

void KeywordIndex::start() {
  if (scan_ || finished_) return;
  scan_ = std::make_unique<Scan>(
      data_,
      [this](const ObjectHeader& h) {
        // Headers beyond the first TiB are not indexed.
        if (h.start < Header::kStartLimit) headers_.emplace_back(h.start, h.num);
        return true;
      },
      [this](std::size_t pos, Keyword k) { (k == Keyword::trailer ? trailers_ : streams_).push_back(pos); });
}

void KeywordIndex::Feed(const char* piece, std::size_t from, std::size_t n) {
  if (finished_ || from > data_.size()) return;
  n = std::min(n, data_.size() - from);
  start();
  // What was never fed before this piece comes first, from the data itself.
  if (from > scanned_) {
    scan_->feed(data_.data() + scanned_, scanned_, from - scanned_);
    scanned_ = from;
  }
  if (from + n <= scanned_) return;
  const std::size_t skip = scanned_ - from;
  scan_->feed(piece + skip, scanned_, n - skip);
  scanned_ = from + n;
}

void KeywordIndex::Finish() {
  if (finished_) return;
  start();
  const std::size_t rest = data_.size() - scanned_;
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t parts = rest >= kParallel && cores > 1 ? std::min<std::size_t>(cores, kMaxParts) : 1;
  // A large rest is read in parts side by side (the pages, not the scan, take most of the time):
  // the first goes on with the running scan, each other hands its headers over in order.
  struct PartOut {
    std::vector<std::pair<ObjectHeader, bool>> headers;
    std::vector<std::size_t> trailers, streams;
  };
  std::vector<PartOut> outs(parts - 1);
  std::vector<std::thread> workers;
  const std::size_t size = rest / parts;
  for (std::size_t k = 1; k < parts; ++k) {
    const std::size_t lo = scanned_ + k * size, hi = k + 1 == parts ? data_.size() : lo + size;
    workers.emplace_back([this, lo, hi, out = &outs[k - 1]] {
      Scan s(
          data_, lo, [out](const ObjectHeader& h, bool held) { out->headers.emplace_back(h, held); },
          [out](std::size_t pos, Keyword k) { (k == Keyword::trailer ? out->trailers : out->streams).push_back(pos); });
      std::size_t at = lo;
      sys::FeedInPieces(data_.data() + lo, hi - lo, [&](const void* p, std::size_t n) {
        s.feed(static_cast<const char*>(p), at, n);
        at += n;
      });
    });
  }
  const std::size_t firstEnd = parts == 1 ? data_.size() : scanned_ + size;
  if (scanned_ < firstEnd) {
    sys::FeedInPieces(data_.data() + scanned_, firstEnd - scanned_,
                      [&](const void* p, std::size_t n) { Feed(static_cast<const char*>(p), scanned_, n); });
  }
  for (std::thread& w : workers) w.join();
  for (const PartOut& out : outs) {
    for (const auto& [h, held] : out.headers) scan_->candidate(h, held);
    trailers_.insert(trailers_.end(), out.trailers.begin(), out.trailers.end());
    streams_.insert(streams_.end(), out.streams.begin(), out.streams.end());
  }
  scan_->finish();
  scan_.reset();
  scanned_ = data_.size();
  finished_ = true;
}

const std::vector<KeywordIndex::Header>& KeywordIndex::Headers() {
  Finish();
  return headers_;
}

const std::vector<std::size_t>& KeywordIndex::Trailers() {
  Finish();
  return trailers_;
}

const std::vector<std::size_t>& KeywordIndex::Streams() {
  Finish();
  return streams_;
}

std::pair<const std::uint32_t*, const std::uint32_t*> KeywordIndex::Of(std::int64_t num) {
  Finish();
  if (byNum_.size() != headers_.size()) {
    byNum_.resize(headers_.size());
    for (std::size_t i = 0; i < headers_.size(); ++i) byNum_[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(byNum_.begin(), byNum_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return headers_[a].num() < headers_[b].num(); });
    lastOf_ = -1;
  }
  if (num != lastOf_ || num < 0) {
    auto lo = std::lower_bound(byNum_.begin(), byNum_.end(), num,
                               [&](std::uint32_t i, std::int64_t n) { return headers_[i].num() < n; });
    auto hi = std::upper_bound(lo, byNum_.end(), num,
                               [&](std::int64_t n, std::uint32_t i) { return n < headers_[i].num(); });
    lastOf_ = num;
    lastOfRange_ = {static_cast<std::size_t>(lo - byNum_.begin()), static_cast<std::size_t>(hi - byNum_.begin())};
  }
  return {byNum_.data() + lastOfRange_.first, byNum_.data() + lastOfRange_.second};
}

std::int64_t KeywordIndex::GenAt(std::size_t start) const { return headerGen(data_, start); }

std::size_t KeywordIndex::EndAt(std::size_t start) const {
  // Past the number, the white space and comments, the generation and more of them, to "obj".
  std::size_t at = data_.find("obj", start);
  return at == std::string_view::npos ? data_.size() : at + 3;
}

KeywordScanAlongside::KeywordScanAlongside(KeywordIndex& index, std::size_t dataSize) : index_(index) {
  if (dataSize >= kThreaded) worker_ = std::thread([this] { run(); });
}

KeywordScanAlongside::~KeywordScanAlongside() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void KeywordScanAlongside::Start(const char* piece, std::size_t from, std::size_t n) {
  if (!worker_.joinable()) {
    index_.Feed(piece, from, n);
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    job_ = {piece, from, n};
    pending_ = true;
  }
  cv_.notify_all();
}

void KeywordScanAlongside::Wait() {
  if (!worker_.joinable()) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return !pending_; });
}

void KeywordScanAlongside::run() {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    cv_.wait(l, [this] { return pending_ || quit_; });
    if (quit_) return;
    Job j = job_;
    l.unlock();
    index_.Feed(j.piece, j.from, j.n);
    l.lock();
    pending_ = false;
    cv_.notify_all();
  }
}

KeywordIndex& Reader::Keywords() {
  if (!keywords_) keywords_ = std::make_shared<KeywordIndex>(Data);
  return *keywords_;
}

const std::vector<KeywordIndex::Header>& Reader::headers() { return Keywords().Headers(); }

std::size_t Reader::headerLimit(std::size_t pos) {
  const auto& all = headers();
  auto it = std::upper_bound(all.begin(), all.end(), pos,
                             [](std::size_t p, const KeywordIndex::Header& h) { return p < h.start(); });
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
    Lexer lx(Data, t + 7);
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

  const auto& all = headers();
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
    if (counts(h.num(), h.start())) xref.set(h.num(), XrefEntry{1, toI64(h.start()), 0, 0, 0});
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
                                 [](std::size_t q, const KeywordIndex::Header& h) { return q < h.start(); });
      if (it == all.begin()) continue;
      auto i = static_cast<std::size_t>(it - all.begin()) - 1;
      if (wins(i)) maybe.push_back(i);
    }
  }
  std::sort(maybe.begin(), maybe.end());
  maybe.erase(std::unique(maybe.begin(), maybe.end()), maybe.end());

  struct PackedCopy {
    std::int64_t stm, idx, at;
  };
  std::unordered_map<std::int64_t, PackedCopy> packed;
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
          if ((*os)->at[k] == ObjStm::kOutside) continue;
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
    xref.set(m, XrefEntry{2, 0, 0, c.stm, c.idx});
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
  KeywordIndex& index = Keywords();
  auto [from, to] = index.Of(num);
  const auto& all = index.Headers();
  for (const std::uint32_t* i = to; i != from;) {
    --i;
    std::size_t start = all[*i].start();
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
