#include "internal/pdf/one_reading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/format.h"
#include "internal/pdf/checked.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/revisions.h"
#include "internal/pdf/role_rules.h"
#include "internal/pdf/signatures.h"

namespace pdf {
namespace {

// The keys whose values every viewer takes as any number (poppler: isNum), so that an integer and
// a real of the same value read alike there: boxes, rectangles, matrices and destinations;
// colours, opacities, widths and dashes of lines; the coordinates of markup; the widths and
// metrics of fonts; the domains and ranges of functions and colour spaces. Under any other key
// (/F, /Ff, /Rotate, /Q, /MaxLen, /P, /Count, /R of /MK, the keys of a number tree...) poppler
// takes only an integer where PDF.js takes any whole number, so there they differ.
bool anyNumberKey(std::string_view k) {
  static const std::set<std::string_view> keys{
      "ArtBox",   "Ascent",       "AvgWidth",   "BBox",       "BC",      "BG",         "BlackPoint", "BleedBox",
      "Border",   "Bounds",       "C",          "C0",         "C1",      "CA",         "CapHeight",  "CL",
      "Coords",   "CropBox",      "D",          "Decode",     "Descent", "Dest",       "Domain",     "DW",
      "DW2",      "Encode",       "FontBBox",   "FontMatrix", "Gamma",   "IC",         "InkList",    "ItalicAngle",
      "L",        "Leading",      "LL",         "LLE",        "LLO",     "LW",         "Matrix",     "MaxWidth",
      "MediaBox", "MissingWidth", "QuadPoints", "Range",      "RD",      "Rect",       "StemH",      "StemV",
      "TrimBox",  "UserUnit",     "Vertices",   "W",          "W2",      "WhitePoint", "Widths",     "XHeight",
      "ca"};
  return keys.count(k) > 0;
}

// References followed along one path of a comparison, and nesting, at most; references followed
// in one comparison in all (two values that need more are taken for different).
constexpr int kMaxFollowed = 64;
constexpr int kMaxNesting = 2 * kMaxDepth;
constexpr int kMaxResolved = 100000;

// The integer a real holds exactly, if any.
std::optional<std::int64_t> wholeValue(double d) {
  if (!(d >= -9.0e18 && d <= 9.0e18) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

struct Comparer {
  using RefPair = std::pair<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::int64_t>>;
  Resolver* ra;
  Resolver* rb;
  // The pairs of references being compared (a pair met again inside itself adds nothing), and
  // those of two references compared already, with the answer.
  std::set<RefPair> open;
  std::map<RefPair, bool> known;
  int followed = 0;
  int resolved = 0;

  static bool sameNumber(const Object& a, const Object& b, std::string_view key) {
    if (const std::int64_t* x = a.GetInt()) {
      if (const std::int64_t* y = b.GetInt()) return *x == *y;
      const double* d = b.GetReal();
      if (!d || !anyNumberKey(key)) return false;
      std::optional<std::int64_t> w = wholeValue(*d);
      return w && *w == *x;
    }
    if (const double* x = a.GetReal()) {
      if (const double* y = b.GetReal()) return *x == *y;
      return b.IsInt() && sameNumber(b, a, key);
    }
    return false;
  }

  bool eq(const Object& a, const Object& b, std::string_view key, int depth) {
    if (depth > kMaxNesting) return false;
    const Ref* x = a.GetRef();
    const Ref* y = b.GetRef();
    if (x && y && *x == *y) {
      // The same reference: the object it names is judged by itself. It names the same object in
      // both readings only if it names one in both.
      return !ra || !rb || ra->names(*x) == rb->names(*y);
    }
    if (x || y) {
      if (!ra || !rb || followed >= kMaxFollowed || resolved >= kMaxResolved) return false;
      auto side = [](const Ref* r) {
        return r ? std::make_pair(r->Num, r->Gen) : std::pair<std::int64_t, std::int64_t>(-1, -1);
      };
      const RefPair pair(side(x), side(y));
      // Two references compare alike wherever they are met (a direct value on one side does not).
      const bool both = x && y;
      if (both) {
        if (auto k = known.find(pair); k != known.end()) return k->second;
      }
      if (!open.insert(pair).second) return true;
      ++followed;
      resolved += (x ? 1 : 0) + (y ? 1 : 0);
      Object va = x ? ra->resolve(*x) : a;
      Object vb = y ? rb->resolve(*y) : b;
      bool same = eq(va, vb, key, depth + 1);
      --followed;
      open.erase(pair);
      if (both) known.emplace(pair, same);
      return same;
    }
    if (a.IsNull()) return b.IsNull();
    if (a.IsNumber()) return sameNumber(a, b, key);
    if (const String* s = a.GetString()) {
      const String* t = b.GetString();
      return t && s->B == t->B;
    }
    if (const Name* n = a.GetName()) {
      const Name* m = b.GetName();
      return m && n->V == m->V;
    }
    if (const bool* p = a.GetBool()) {
      const bool* q = b.GetBool();
      return q && *p == *q;
    }
    if (Stream s = a.GetStream()) {
      Stream t = b.GetStream();
      return t && s->Data == t->Data && dicts(s->Dict, t->Dict, depth, "Length");
    }
    if (a.IsDict()) return b.IsDict() && dicts(a.GetDict(), b.GetDict(), depth, {});
    if (const Array* p = a.GetArray()) {
      const Array* q = b.GetArray();
      if (!q || p->size() != q->size()) return false;
      for (std::size_t i = 0; i < p->size(); ++i) {
        if (!eq((*p)[i], (*q)[i], key, depth + 1)) return false;
      }
      return true;
    }
    return a == b;
  }

  // Key by key, a missing key reading as null; `skip` is left out.
  bool dicts(const Dict& a, const Dict& b, int depth, std::string_view skip) {
    for (const auto& [k, v] : a.Entries()) {
      if (k != skip && !eq(v, b.Get(k), k, depth + 1)) return false;
    }
    for (const auto& [k, v] : b.Entries()) {
      if (k != skip && !a.Has(k) && !eq(Null(), v, k, depth + 1)) return false;
    }
    return true;
  }
};

}  // namespace

bool NamesObject(const Reader& r, const Ref& ref) {
  std::optional<XrefEntry> e = r.Entry(ref.Num);
  if (!e) return false;
  if (e->typ == 1) return e->gen == ref.Gen;
  return e->typ == 2;
}

Object StrictResolver::resolve(const Ref& ref) {
  if (!NamesObject(r_, ref)) return Object();
  if (shared_) return ResolveShared(r_, *shared_, Object(ref));
  return r_.R(Object(ref));
}

bool StrictResolver::names(const Ref& ref) { return NamesObject(r_, ref); }

bool equalObj(const Object& a, const Object& b, Resolver* ra, Resolver* rb, std::string_view key) {
  Comparer c{ra, rb, {}, {}, 0, 0};
  return c.eq(a, b, key, 0);
}

bool equalObj(const Object& a, const Object& b, Reader& ra, Reader& rb, std::string_view key) {
  StrictResolver x(ra, &rb), y(rb);
  return equalObj(a, b, &x, &y, key);
}

// ---- Readings of a file ----

namespace {

// One copy of an object in the bytes: none, the one whose header starts at `at`, or the value at
// index idx of object stream stm whose copy starts at `at`.
struct CopyId {
  int kind = 0;
  std::int64_t at = -1;
  std::int64_t stm = -1;
  std::int64_t idx = -1;
  friend bool operator==(const CopyId&, const CopyId&) = default;
  friend auto operator<=>(const CopyId&, const CopyId&) = default;
};

// The cross-reference streams of a chain in file order, read on first need.
using StreamsFn = std::function<const std::vector<const Reader::ChainSection*>*()>;

// The readers that rebuild a table, each by its own rule.
enum class Rebuilder { pdfjs, poppler, mupdf };
constexpr std::array<Rebuilder, 3> kRebuilders{Rebuilder::pdfjs, Rebuilder::poppler, Rebuilder::mupdf};

// object: a rebuilt table takes another copy; root: another catalog; generation: a reference whose
// generation is not its entry's; freeInTable: a hybrid section's classic table marks the object
// free where its /XRefStm gives it (no rebuild needed for the readers to differ).
enum class DifferenceKind { object, root, generation, freeInTable };

struct Difference {
  DifferenceKind kind;
  std::int64_t num = 0;
  CopyId chain, rebuilt;  // what the chain and the rebuilt table read
  // What every revision of such a file reads so (see analyze): a value of an object stream the
  // chain reads against another copy.
  bool unavoidable = false;
  std::string text;
  auto key() const { return std::make_tuple(static_cast<int>(kind), num, chain, rebuilt); }
};

struct RevisionReading {
  bool givesUp = false;  // some viewer throws the chain away and rebuilds
  std::vector<Difference> differences;
};

constexpr std::size_t kMaxTexts = 5;

// Object numbers met: the low ones in a bit array (a walk meets every object of a revision), the
// rest hashed.
class NumberSet {
 public:
  // False when num was in already.
  bool insert(std::int64_t num) {
    if (num >= 0 && num < kDense) {
      const auto i = static_cast<std::size_t>(num);
      if (i >= bits_.size()) bits_.resize(std::max<std::size_t>(i + 1, 2 * bits_.size()));
      if (bits_[i]) return false;
      bits_[i] = true;
      return true;
    }
    return rest_.insert(num).second;
  }

 private:
  static constexpr std::int64_t kDense = 1 << 16;
  std::vector<bool> bits_;
  std::unordered_set<std::int64_t> rest_;
};

}  // namespace

struct FileReadings::Impl {
  base::Context ctx;
  std::string_view data;
  std::unique_ptr<KeywordIndex> ownIndex;  // when no reader of the whole data lends its own
  KeywordIndex* index = nullptr;
  std::vector<ObjectHeader> headersFrom;  // the headers from `headersCut` on, as scanObjectHeaders gives them
  std::size_t headersCut = std::string_view::npos;
  // What a rebuild takes of each trailer dictionary, read on first need.
  struct TrailerKeys {
    bool read = false;  // a whole dictionary follows the keyword
    Object root;
    bool hasID = false;
    std::size_t end = 0;  // where the dictionary ends
  };
  std::unordered_map<std::size_t, TrailerKeys> trailerDicts;
  std::map<std::pair<std::int64_t, std::int64_t>, std::optional<ValueScan>> scans;
  std::map<std::size_t, RevisionReading> readings;                              // by the length of the revision's bytes
  std::map<std::size_t, std::unordered_map<std::int64_t, CopyId>> mupdfPacked;  // by the revision's length
  // An object stream's labels by its header, where they come from its bytes alone (the same for
  // every revision); those that a reference in its dictionary decides are read again for each.
  std::unordered_map<std::size_t, std::vector<std::int64_t>> labelsAt;
  // An object that some revision's walk found reading alike in every reading, with what that
  // depended on in the revision: its entry (a copy at an offset, found exactly) and the headers of
  // its number before the revision's end (which copy each rebuild takes), the same for any end
  // after the last of them (`after`, -1 when none) up to the next one (`until`). It reads alike,
  // with the same references, in any revision where these are the same, no object stream that
  // MuPDF's rebuild reads labels it and no hybrid table marks it free: all else its readings take
  // from the file's bytes.
  struct Settled {
    XrefEntry entry;
    std::int64_t after = -1;
    std::size_t until = std::string_view::npos;
    std::vector<Ref> refs;
    bool holds(const XrefEntry& e, std::size_t limit) const {
      return e == entry && static_cast<std::int64_t>(limit) > after && limit <= until;
    }
  };
  std::unordered_map<std::int64_t, Settled> settled;  // by number

  const std::vector<KeywordIndex::Header>& all() { return index->Headers(); }

  // A header a rebuild takes: it starts the file or follows white space or a delimiter, and names
  // a number PDF allows.
  bool counts(const KeywordIndex::Header& h) const {
    if (h.num() > kMaxObjectNumber) return false;
    const std::size_t at = h.start();
    if (at == 0) return true;
    auto before = static_cast<unsigned char>(data[at - 1]);
    return isWhite(before) || isDelimiter(before);
  }

  // The headers of num, in file order.
  std::pair<const std::uint32_t*, const std::uint32_t*> of(std::int64_t num) { return index->Of(num); }

  // Where the last header of num before limit starts (-1 when none), and the first at or after it
  // (npos when none).
  std::pair<std::int64_t, std::size_t> headersAround(std::int64_t num, std::size_t limit) {
    auto [first, last] = of(num);
    const auto& hs = all();
    const std::uint32_t* at = std::partition_point(first, last, [&](std::uint32_t i) { return hs[i].start() < limit; });
    return {at == first ? -1 : static_cast<std::int64_t>(hs[*(at - 1)].start()),
            at == last ? std::string_view::npos : hs[*at].start()};
  }

  // The header a table offset names: the first one at or after it with only white space between.
  const KeywordIndex::Header* named(std::int64_t offset) {
    if (offset < 0) return nullptr;
    const auto at = static_cast<std::size_t>(offset);
    const auto& hs = all();
    auto it = std::lower_bound(hs.begin(), hs.end(), at,
                               [](const KeywordIndex::Header& h, std::size_t p) { return h.start() < p; });
    if (it == hs.end() || !counts(*it)) return nullptr;
    for (std::size_t p = at; p < it->start(); ++p) {
      if (!isWhite(static_cast<unsigned char>(data[p]))) return nullptr;
    }
    return &*it;
  }

  std::size_t nextHeaderAfter(std::int64_t offset) {
    const auto at = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    const auto& hs = all();
    auto it = std::upper_bound(hs.begin(), hs.end(), at,
                               [](std::size_t p, const KeywordIndex::Header& h) { return p < h.start(); });
    return it == hs.end() ? data.size() : it->start();
  }

  const std::vector<ObjectHeader>& from(std::size_t cut) {
    if (headersCut != std::string_view::npos && headersCut <= cut) return headersFrom;
    const auto& hs = all();
    auto it = std::lower_bound(hs.begin(), hs.end(), cut,
                               [](const KeywordIndex::Header& h, std::size_t p) { return h.start() < p; });
    std::vector<ObjectHeader> out;
    out.reserve(static_cast<std::size_t>(hs.end() - it));
    for (; it != hs.end(); ++it) {
      const std::size_t at = it->start();
      std::size_t end = at;
      while (end < data.size() && isDigit(static_cast<unsigned char>(data[end]))) ++end;
      std::int64_t num = 0;
      if (std::from_chars(data.data() + at, data.data() + end, num).ec != std::errc()) num = it->num();
      out.push_back(ObjectHeader{num, index->GenAt(at), at, index->EndAt(at)});
    }
    headersFrom = std::move(out);
    headersCut = cut;
    return headersFrom;
  }

  const std::optional<ValueScan>& scanAt(std::int64_t offset, std::int64_t num) {
    auto key = std::make_pair(offset, num);
    auto it = scans.find(key);
    if (it == scans.end()) it = scans.emplace(key, scanValue(data, offset, num, nextHeaderAfter(offset))).first;
    return it->second;
  }

  // MuPDF's repair, once the headers are read, reads every object stream its table then holds
  // (the last header of each number that a "stream" keyword follows, in number order) and gives
  // each number labelled there that stream's value, whatever header the number has: the copies it
  // so takes in the revision r, by number.
  // Each "stream" keyword of the data with the header before it, and where the next header of
  // that number that a rebuild takes starts: the header is the last one a rebuild takes of its
  // number before any end up to there. Found once; `empty` once the header is known to label nothing.
  struct StreamWord {
    std::size_t word = 0;
    std::size_t start = 0;  // of the header
    std::int64_t num = 0;
    bool counts = false;
    std::size_t nextCounting = std::string_view::npos;
    bool empty = false;
  };
  std::optional<std::vector<StreamWord>> streamWords;
  std::vector<StreamWord>& streamWordsOf() {
    if (!streamWords) {
      streamWords.emplace();
      const auto& hs = all();
      for (std::size_t p : index->Streams()) {
        auto h = std::upper_bound(hs.begin(), hs.end(), p,
                                  [](std::size_t pos, const KeywordIndex::Header& x) { return pos < x.start(); });
        if (h == hs.begin()) continue;
        --h;
        StreamWord w{p, h->start(), h->num(), counts(*h)};
        auto [first, last] = of(h->num());
        for (const std::uint32_t* i = first; i != last; ++i) {
          if (hs[*i].start() > h->start() && counts(hs[*i])) {
            w.nextCounting = hs[*i].start();
            break;
          }
        }
        streamWords->push_back(w);
      }
    }
    return *streamWords;
  }

  const std::unordered_map<std::int64_t, CopyId>& packedByMupdf(Reader& r) {
    const std::size_t limit = r.Data.size();
    if (auto it = mupdfPacked.find(limit); it != mupdfPacked.end()) return it->second;
    std::map<std::int64_t, std::size_t> streams;  // number -> the header of its stream object
    for (StreamWord& w : streamWordsOf()) {
      if (w.word >= limit) break;
      if (w.empty || !w.counts || w.nextCounting < limit) continue;
      if (auto known = labelsAt.find(w.start); known != labelsAt.end() && known->second.empty()) {
        w.empty = true;
        continue;
      }
      streams[w.num] = w.start;
    }
    std::unordered_map<std::int64_t, CopyId> out;
    for (const auto& [stm, at] : streams) {
      std::vector<std::int64_t> own;
      const std::vector<std::int64_t>* labels = nullptr;
      if (auto known = labelsAt.find(at); known != labelsAt.end()) {
        labels = &known->second;
      } else {
        bool alone = false;
        base::Result<std::vector<std::int64_t>> read = r.ObjectStreamLabelsAt(static_cast<std::int64_t>(at), limit,
                                                                              &alone);
        if (read.ok()) own = std::move(*read);
        labels = alone ? &labelsAt.emplace(at, std::move(own)).first->second : &own;
      }
      for (std::size_t i = 0; i < labels->size(); ++i) {
        out[(*labels)[i]] = CopyId{2, static_cast<std::int64_t>(at), stm, static_cast<std::int64_t>(i)};
      }
    }
    return mupdfPacked.emplace(limit, std::move(out)).first->second;
  }

  // The copy of num that a rebuild by `who` takes from the bytes of r (or the first `limit` bytes
  // where r is not given): its header (see the facts at the top of one_reading.h); for MuPDF the
  // value an object stream labels with num, if any; for a number without a header, PDF.js's entry
  // of the first cross-reference stream of `streams` (in file order) that lists it.
  CopyId rebuilt(std::int64_t num, std::size_t limit, Rebuilder who, const StreamsFn* streams, Reader* r = nullptr) {
    if (who == Rebuilder::mupdf && r) {
      const auto& packed = packedByMupdf(*r);
      if (auto it = packed.find(num); it != packed.end()) return it->second;
    }
    auto [first, last] = of(num);
    const auto& hs = all();
    std::optional<std::size_t> pick;
    std::int64_t firstGen = -1, bestGen = -1;
    for (const std::uint32_t* i = first; i != last; ++i) {
      const KeywordIndex::Header& h = hs[*i];
      if (h.start() >= limit) break;
      if (!counts(h)) continue;
      const std::int64_t gen = who == Rebuilder::mupdf ? 0 : index->GenAt(h.start());
      switch (who) {
        case Rebuilder::pdfjs:
          if (firstGen < 0) firstGen = gen;
          if (gen == firstGen) pick = h.start();
          break;
        case Rebuilder::poppler:
          if (gen >= bestGen) {
            bestGen = gen;
            pick = h.start();
          }
          break;
        case Rebuilder::mupdf: pick = h.start(); break;
      }
    }
    if (pick) return CopyId{1, static_cast<std::int64_t>(*pick), -1, -1};
    if (who != Rebuilder::pdfjs || !streams) return {};
    for (const Reader::ChainSection* s : *(*streams)()) {
      auto e = s->entries.find(num);
      if (e == s->entries.end()) continue;
      if (e->second.typ != 2) return {};
      CopyId stm = rebuilt(e->second.stm, limit, who, nullptr);
      if (stm.kind != 1) return {};
      return CopyId{2, stm.at, e->second.stm, e->second.idx};
    }
    return {};
  }

  // The copy the chain of r takes; exact is false where a strict reader does not find the object
  // there (its offset at no header of that number and generation).
  CopyId chainCopy(Reader& r, std::int64_t num, bool& exact) {
    exact = true;
    std::optional<XrefEntry> e = r.Entry(num);
    if (!e || e->typ == 0) return {};
    if (e->typ == 1) {
      const KeywordIndex::Header* h = named(e->offset);
      if (!h || h->num() != num) {
        exact = false;
        return CopyId{1, e->offset, -1, -1};
      }
      exact = index->GenAt(h->start()) == e->gen;
      return CopyId{1, static_cast<std::int64_t>(h->start()), -1, -1};
    }
    if (e->typ != 2) return {};
    bool stmExact = true;
    CopyId stm = chainCopy(r, e->stm, stmExact);
    exact = stmExact;
    return CopyId{2, stm.kind == 1 ? stm.at : -1, e->stm, e->idx};
  }

  std::int64_t genAt(const CopyId& c) {
    if (c.kind != 1) return 0;
    const KeywordIndex::Header* h = named(c.at);
    return h ? index->GenAt(h->start()) : 0;
  }

  // The value of one copy, read within the revision r; null when it does not read.
  Object valueOf(Reader& r, std::int64_t num, const CopyId& c) {
    const std::size_t limit = r.Data.size();
    base::Result<Object> v = Object();
    if (c.kind == 1) {
      v = r.ObjectAt(num, XrefEntry{1, c.at, genAt(c), 0, 0}, std::nullopt, limit);
    } else if (c.kind == 2 && c.at >= 0) {
      v = r.ObjectAt(num, XrefEntry{2, 0, 0, c.stm, c.idx}, XrefEntry{1, c.at, 0, 0, 0}, limit);
    }
    return v.ok() ? std::move(*v) : Object();
  }

  // The references of the copy the chain of r takes: scanned from the bytes once per copy, else
  // from the value parsed.
  std::vector<Ref> refsOf(Reader& r, std::int64_t num, const CopyId& c, bool exact) {
    std::vector<Ref> out;
    if (c.kind == 1 && exact) {
      if (const std::optional<ValueScan>& v = scanAt(c.at, num)) {
        for (std::size_t i = 0; i < v->refs.size(); ++i) out.push_back(Ref{v->refs[i], v->gens[i]});
        return out;
      }
    }
    if (base::Result<Object> o = r.GetObject(num); o.ok()) collectRefs(*o, out, 0);
    return out;
  }

  // The /Root and whether /ID is there, of the dictionary behind the "trailer" at pos, if it ends
  // before limit (only those two keys are kept: a long chain has as many trailers as sections).
  const TrailerKeys* trailerAt(std::size_t pos, std::size_t limit) {
    auto it = trailerDicts.find(pos);
    if (it == trailerDicts.end()) {
      TrailerKeys t;
      Lexer lx(data, pos + 7);
      lx.skipWS();
      if (data.substr(lx.pos, 2) == "<<") {
        lx.pos += 2;
        while (true) {
          lx.skipWS();
          if (lx.atEnd()) break;
          if (data.substr(lx.pos, 2) == ">>") {
            lx.pos += 2;
            t.read = true;
            break;
          }
          if (data[lx.pos] != '/') break;
          const std::string key = lx.parseName();
          base::Result<Object> v = lx.parseObject(1);
          if (!v.ok() || v->IsKeyword()) break;
          if (key == "Root") t.root = std::move(*v);
          if (key == "ID") t.hasID = !v->IsNull();
        }
      }
      t.end = lx.pos;
      it = trailerDicts.emplace(pos, std::move(t)).first;
    }
    if (!it->second.read || it->second.end > limit) return nullptr;
    return &it->second;
  }

  RevisionReading& analyze(Reader& r);
};

namespace {

// A rebuilt table read as one viewer reads it.
class RebuiltResolver : public Resolver {
 public:
  RebuiltResolver(FileReadings::Impl& f, Reader& r, Rebuilder who, const StreamsFn* streams)
      : f_(f), r_(r), who_(who), streams_(streams) {}
  Object resolve(const Ref& ref) override {
    CopyId c = f_.rebuilt(ref.Num, r_.Data.size(), who_, streams_, &r_);
    if (c.kind == 0) return Object();
    // PDF.js and poppler take an object at an offset only under its own generation; MuPDF any.
    if (c.kind == 1 && who_ != Rebuilder::mupdf && f_.genAt(c) != ref.Gen) return Object();
    auto key = std::make_pair(ref.Num, c);
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, f_.valueOf(r_, ref.Num, c)).first;
    return it->second;
  }

 private:
  FileReadings::Impl& f_;
  Reader& r_;
  Rebuilder who_;
  const StreamsFn* streams_;
  std::map<std::pair<std::int64_t, CopyId>, Object> cache_;
};

// The keys of a catalog that change what viewers show or do with the document, from the catalog's
// table and what PDF.js 3.2 (src/core/catalog.js, document.js, pdf_manager.js), poppler 22
// (Catalog.cc) and MuPDF 1.21 read of it: the pages and everything they reach; page labels, the
// outline, the name trees (destinations, document scripts, attachments) and /Dests; the open
// action and the document's actions; optional content; a portfolio; associated files; /URI,
// whose /Base PDF.js prefers to the file's own address for relative links; the form (see
// formShowsAlike) and /NeedsRendering, which with /XFA makes PDF.js draw the form instead of the
// pages. Every other key of the table only describes the document or its history (/Version,
// /Extensions, /Metadata, /PageMode, /PageLayout, /ViewerPreferences, /Lang, /MarkInfo,
// /StructTreeRoot, /OutputIntents, /PieceInfo, /SpiderInfo, /Threads, /Legal, /Requirements,
// /Perms, /DSS, /DPartRoot): a viewer draws the same pages whatever they hold; and a key outside
// the table no viewer reads. So two catalogs that differ only there show one document.
constexpr std::array<std::string_view, 12> kShownCatalogKeys{"Pages",      "PageLabels", "Names", "Dests",
                                                             "Outlines",   "OpenAction", "AA",    "OCProperties",
                                                             "Collection", "AF",         "URI",   "NeedsRendering"};

Object resolvedIn(Resolver& r, const Object& v) {
  const Ref* ref = v.GetRef();
  return ref ? r.resolve(*ref) : v;
}

// The form as viewers draw it: /NeedAppearances (absent is false) and /XFA always; the default
// appearance, resources and quadding (/DA, /DR, /Q) where some field is drawn from them (a widget
// of the pages, other than a signature's, without an appearance of its own, or every one under
// /NeedAppearances); the calculation order, which scripts follow. The field list is no part of
// what is shown: the widgets on the pages are, and the pages are compared as such.
bool formShowsAlike(Reader& r, const Object& a, const Object& b, Resolver& ra, Resolver& rb) {
  const Object fa = resolvedIn(ra, a), fb = resolvedIn(rb, b);
  const Dict da = fa.IsDict() ? fa.GetDict() : NewDict(), db = fb.IsDict() ? fb.GetDict() : NewDict();
  auto needs = [](Resolver& res, const Dict& d) {
    const Object v = resolvedIn(res, d.Get("NeedAppearances"));
    return v.GetBool() && *v.GetBool();
  };
  const bool needsA = needs(ra, da), needsB = needs(rb, db);
  if (needsA != needsB) return false;
  for (std::string_view k : {"XFA", "CO"}) {
    if (!equalObj(da.Get(k), db.Get(k), &ra, &rb, k)) return false;
  }
  bool drawn = needsA;
  if (!drawn) {
    base::Result<std::vector<Page>> pages = r.Pages();
    for (std::size_t i = 0; pages.ok() && i < pages->size() && !drawn; ++i) {
      const Object annots = r.R((*pages)[i].Dict.Get("Annots"));
      const Array* list = annots.GetArray();
      for (std::size_t j = 0; list && j < list->size() && !drawn; ++j) {
        const Object w = r.R((*list)[j]);
        if (!w.IsDict() || !r.R(w.GetDict().Get("Subtype")).IsName("Widget")) continue;
        // The field type, inherited along /Parent.
        Object ft;
        Dict node = w.GetDict();
        for (int depth = 0; node && depth < 32 && ft.IsNull(); ++depth) {
          ft = r.R(node.Get("FT"));
          const Object parent = r.R(node.Get("Parent"));
          node = parent.IsDict() ? parent.GetDict() : Dict();
        }
        drawn = !ft.IsName("Sig") && !ownAppearance(r, w.GetDict());
      }
    }
  }
  if (!drawn) return true;
  for (std::string_view k : {"DA", "DR", "Q"}) {
    if (!equalObj(da.Get(k), db.Get(k), &ra, &rb, k)) return false;
  }
  return true;
}

// Two catalogs, a of the chain's reading r (through ra) and b of another reading (rb), that show
// the same document.
bool catalogsShowAlike(Reader& r, const Object& a, const Object& b, Resolver& ra, Resolver& rb) {
  const Object ca = resolvedIn(ra, a), cb = resolvedIn(rb, b);
  if (!ca.IsDict() || !cb.IsDict()) return ca.IsDict() == cb.IsDict();
  const Dict da = ca.GetDict(), db = cb.GetDict();
  for (std::string_view k : kShownCatalogKeys) {
    if (!equalObj(da.Get(k), db.Get(k), &ra, &rb, k)) return false;
  }
  return formShowsAlike(r, da.Get("AcroForm"), db.Get("AcroForm"), ra, rb);
}

std::string objectText(std::int64_t num, const CopyId& rebuilt) {
  if (rebuilt.kind == 0) return base::Sprintf("trình xem không thấy đối tượng %d", num);
  return base::Sprintf("trình xem lấy bản khác của đối tượng %d (byte %d)", num, rebuilt.at);
}

}  // namespace

RevisionReading& FileReadings::Impl::analyze(Reader& r) {
  const std::size_t limit = r.Data.size();
  if (auto it = readings.find(limit); it != readings.end()) return it->second;
  RevisionReading out;
  out.givesUp = r.ChainLenient;
  // poppler rebuilds where any object it fetches does not resolve exactly, in a file whose newest
  // section is a classic table.
  const bool fetchRebuilds = !r.XrefIsStream;
  StrictResolver strict(r);

  // The cross-reference streams of the chain in file order, for PDF.js's entries of compressed
  // objects: read only when a compressed object is met.
  std::optional<std::vector<Reader::ChainSection>> chain;
  std::vector<const Reader::ChainSection*> streams;
  const StreamsFn streamsOf = [&]() -> const std::vector<const Reader::ChainSection*>* {
    if (!chain) {
      chain = r.ReadChain();
      for (const Reader::ChainSection& s : *chain) {
        if (std::any_of(s.entries.begin(), s.entries.end(), [](const auto& e) { return e.second.typ == 2; }))
          streams.push_back(&s);
      }
      std::sort(streams.begin(), streams.end(),
                [](const Reader::ChainSection* a, const Reader::ChainSection* b) { return a->offset < b->offset; });
    }
    return &streams;
  };
  std::vector<RebuiltResolver> resolvers;
  auto rebuiltBy = [&](Rebuilder who) -> RebuiltResolver& {
    if (resolvers.empty()) {
      resolvers.reserve(kRebuilders.size());
      for (Rebuilder w : kRebuilders) resolvers.emplace_back(*this, r, w, &streamsOf);
    }
    return resolvers[static_cast<std::size_t>(who)];
  };

  // The catalog as a strict reader finds it.
  const Object& rootValue = r.Trailer.Get("Root");
  const Ref* root = rootValue.GetRef();
  if (!root || !NamesObject(r, *root)) {
    out.givesUp = true;
  } else {
    Object cat = strict.resolve(*root);
    if (!cat.IsDict() || !(cat.GetDict().Get("Pages").IsRef() ? strict.resolve(*cat.GetDict().Get("Pages").GetRef())
                                                              : cat.GetDict().Get("Pages"))
                              .IsDict()) {
      out.givesUp = true;
    }
  }

  // Everything the root and the document information reach, as the chain reads it.
  std::vector<Ref> todo;
  for (const char* k : {"Root", "Info"}) {
    if (const Ref* ref = r.Trailer.Get(k).GetRef()) todo.push_back(*ref);
  }
  NumberSet seen;
  const std::unordered_map<std::int64_t, CopyId>* packed = nullptr;  // MuPDF's, on first need
  std::set<std::pair<std::int64_t, std::int64_t>> wrongGen;
  std::size_t steps = 0;
  auto add = [&](Difference d) {
    for (const Difference& o : out.differences) {
      if (o.key() == d.key()) return;
    }
    out.differences.push_back(std::move(d));
  };
  while (!todo.empty()) {
    if ((++steps & 1023) == 0 && ctx.Done()) break;
    const Ref ref = todo.back();
    todo.pop_back();
    std::optional<XrefEntry> e = r.Entry(ref.Num);
    if (!e || e->typ == 0) {
      // Nothing in the chain: a rebuild may still find a copy in the bytes.
      if (fetchRebuilds) out.givesUp = true;
      if (!seen.insert(ref.Num)) continue;
      for (Rebuilder who : kRebuilders) {
        CopyId c = rebuilt(ref.Num, limit, who, nullptr, &r);
        if ((c.kind == 1 && (who == Rebuilder::mupdf || genAt(c) == ref.Gen)) || c.kind == 2) {
          add({DifferenceKind::object,
               ref.Num,
               {},
               c,
               false,
               base::Sprintf("trình xem thấy đối tượng %d (byte %d) mà bảng tham "
                             "chiếu chéo không có",
                             ref.Num, c.at)});
          break;
        }
      }
      continue;
    }
    if (e->typ == 1 && e->gen != ref.Gen) {
      out.givesUp = true;
      if (wrongGen.insert({ref.Num, ref.Gen}).second) {
        add({DifferenceKind::generation,
             ref.Num,
             {},
             {},
             false,
             base::Sprintf("tham chiếu %d %d R không đúng thế hệ của đối tượng, có trình xem coi như không có", ref.Num,
                           ref.Gen)});
      }
    }
    if (!seen.insert(ref.Num)) continue;
    const bool freeInTable = std::binary_search(r.FreeInHybridTable.begin(), r.FreeInHybridTable.end(), ref.Num);
    if (e->typ == 1 && !freeInTable) {
      auto s = settled.find(ref.Num);
      if (s != settled.end() && s->second.holds(*e, limit)) {
        if (!packed) packed = &packedByMupdf(r);
        if (packed->count(ref.Num) == 0) {
          for (const Ref& next : s->second.refs) todo.push_back(next);
          continue;
        }
      }
    }
    bool exact = true;
    const CopyId mine = chainCopy(r, ref.Num, exact);
    if (freeInTable && !valueOf(r, ref.Num, mine).IsNull()) {
      add({DifferenceKind::freeInTable,
           ref.Num,
           mine,
           {},
           false,
           base::Sprintf("bảng tham chiếu chéo đánh dấu đối tượng %d là trống còn /XRefStm của nó ghi là đang dùng, "
                         "có trình xem coi như không có",
                         ref.Num)});
    }
    if (!exact) out.givesUp = true;
    std::set<CopyId> other;
    for (Rebuilder who : kRebuilders) {
      CopyId c = rebuilt(ref.Num, limit, who, mine.kind == 2 ? &streamsOf : nullptr, &r);
      // Where only PDF.js finds a compressed object at all, the others show nothing of it (they
      // do not rebuild object streams): that is less, not something else. PDF.js takes its entry
      // from the cross-reference streams it finds in the bytes: modelled by the chain's streams,
      // and left alone where this reader rebuilt the table itself (the chain is not known).
      if (mine.kind == 2 && c.kind == 0 && (who != Rebuilder::pdfjs || r.Repaired)) continue;
      if (c != mine) other.insert(c);
    }
    if (!other.empty()) {
      const Object value = valueOf(r, ref.Num, mine);
      for (const CopyId& c : other) {
        const Object alt = valueOf(r, ref.Num, c);
        StrictResolver chainSide(r);
        if (equalObj(value, alt, &chainSide, &rebuiltBy(Rebuilder::pdfjs))) continue;
        // A value of an object stream the chain itself reads, which a later copy replaced (every
        // file whose compressed objects an update rewrote reads so in MuPDF's rebuild), is what no
        // signer can avoid; so is an object moved from one object stream into another.
        bool streamExact = true;
        const CopyId stm = c.kind == 2 ? chainCopy(r, c.stm, streamExact) : CopyId{};
        // (A table this reader rebuilt itself is no writer's chain.)
        const bool unavoidable = (mine.kind == 2 && c.kind == 2) || (!r.Repaired && stm.kind == 1 && stm.at == c.at);
        add({DifferenceKind::object, ref.Num, mine, c, unavoidable, objectText(ref.Num, c)});
      }
    }
    std::vector<Ref> refs = refsOf(r, ref.Num, mine, exact);
    for (const Ref& next : refs) todo.push_back(next);
    // (References scanned from the copy's bytes: parsed ones may depend on other objects.)
    if (e->typ == 1 && exact && !freeInTable && other.empty() && scanAt(mine.at, ref.Num)) {
      const auto [after, until] = headersAround(ref.Num, limit);
      settled.insert_or_assign(ref.Num, Settled{*e, after, until, std::move(refs)});
    }
  }

  // The catalog each rebuild takes, from the trailer its rule picks: where it is another object
  // than the chain's, it must read the same.
  std::vector<std::pair<Rebuilder, std::size_t>> picks;  // (who, trailer position)
  {
    auto validFor = [&](Rebuilder who, const TrailerKeys& t, bool needCount) {
      const Ref* rr = t.root.GetRef();
      if (!rr) return false;
      RebuiltResolver& res = rebuiltBy(who);
      Object cat = res.resolve(*rr);
      if (!cat.IsDict()) return false;
      Object pages = cat.GetDict().Get("Pages");
      if (const Ref* pr = pages.GetRef()) pages = res.resolve(*pr);
      if (!pages.IsDict()) return false;
      if (!needCount) return true;
      Object count = pages.GetDict().Get("Count");
      if (const Ref* cr = count.GetRef()) count = res.resolve(*cr);
      return count.IsInt();
    };
    std::optional<std::size_t> pdfjsLast, pdfjsFirstWithID, popplerFirst, mupdfLast;
    const std::int64_t rootNum = root ? root->Num : -1;
    const std::vector<std::size_t>& trailers = index->Trailers();
    for (std::size_t pos : trailers) {
      if (pos >= limit) break;
      if ((++steps & 1023) == 0 && ctx.Done()) break;
      const TrailerKeys* t = trailerAt(pos, limit);
      if (!t) continue;
      const Ref* rr = t->root.GetRef();
      if (!rr) continue;
      if (!pdfjsFirstWithID && validFor(Rebuilder::pdfjs, *t, true)) {
        pdfjsLast = pos;
        if (t->hasID) pdfjsFirstWithID = pos;
      }
      if (!popplerFirst && rr->Num != rootNum && validFor(Rebuilder::poppler, *t, false)) popplerFirst = pos;
    }
    for (auto it = trailers.rbegin(); it != trailers.rend(); ++it) {
      if (*it >= limit) continue;
      const TrailerKeys* t = trailerAt(*it, limit);
      if (t && validFor(Rebuilder::mupdf, *t, false)) {
        mupdfLast = *it;
        break;
      }
    }
    if (pdfjsFirstWithID) pdfjsLast = pdfjsFirstWithID;
    if (pdfjsLast) picks.emplace_back(Rebuilder::pdfjs, *pdfjsLast);
    if (popplerFirst) picks.emplace_back(Rebuilder::poppler, *popplerFirst);
    if (mupdfLast) picks.emplace_back(Rebuilder::mupdf, *mupdfLast);
  }
  // The catalog as this engine's reader takes it (a root whose generation is wrong included).
  Object chainRoot;
  if (!picks.empty()) {
    base::Result<Dict> c = r.Catalog();
    if (c.ok()) chainRoot = Object(*c);
  }
  for (const auto& [who, pos] : picks) {
    const Object other = trailerAt(pos, limit)->root;
    const Ref* rr = other.GetRef();
    if (!rr || (root && *rr == *root)) continue;
    StrictResolver chainSide(r);
    if (catalogsShowAlike(r, chainRoot, other, chainSide, rebuiltBy(who))) continue;
    add({DifferenceKind::root,
         rr->Num,
         {},
         CopyId{1, static_cast<std::int64_t>(pos), -1, -1},
         false,
         base::Sprintf("trình xem lấy mục gốc (Root) khác, đối tượng %d (trailer ở "
                       "byte %d)",
                       rr->Num, static_cast<std::int64_t>(pos))});
  }
  return readings.emplace(limit, std::move(out)).first->second;
}

FileReadings::FileReadings(const base::Context& ctx, std::string_view data) : p_(std::make_unique<Impl>()) {
  p_->ctx = ctx;
  p_->data = data;
  p_->ownIndex = std::make_unique<KeywordIndex>(data);
  p_->index = p_->ownIndex.get();
}

FileReadings::FileReadings(const base::Context& ctx, Reader& whole) : p_(std::make_unique<Impl>()) {
  p_->ctx = ctx;
  p_->data = whole.Data;
  p_->index = &whole.Keywords();
}
FileReadings::~FileReadings() = default;
FileReadings::FileReadings(FileReadings&&) noexcept = default;
FileReadings& FileReadings::operator=(FileReadings&&) noexcept = default;

const std::vector<ObjectHeader>& FileReadings::HeadersFrom(std::size_t cut) { return p_->from(cut); }

std::size_t FileReadings::NextHeaderAfter(std::int64_t offset) { return p_->nextHeaderAfter(offset); }

const std::optional<ValueScan>& FileReadings::ScanAt(std::int64_t offset, std::int64_t num) {
  return p_->scanAt(offset, num);
}

std::vector<std::string> FileReadings::Ambiguities(Reader& revision) {
  std::vector<std::string> out;
  for (const Difference& d : p_->analyze(revision).differences) {
    // Every revision of a file whose objects moved from one object stream into another reads so
    // in PDF.js's rebuild (it takes the first stream's entries), and every update of a compressed
    // object so in MuPDF's (the object stream's value comes back): what no signer can avoid is no
    // warning here; a later update that makes viewers rebuild is still a problem (Problems).
    if (d.unavoidable) continue;
    if (out.size() < kMaxTexts) {
      const bool rebuilt = d.kind != DifferenceKind::generation && d.kind != DifferenceKind::freeInTable;
      out.push_back(rebuilt ? "khi dựng lại bảng tham chiếu chéo, " + d.text : d.text);
    }
  }
  return out;
}

std::vector<std::string> FileReadings::Problems(Reader& signedRevision, Reader& newest) {
  std::vector<std::string> out;
  RevisionReading& now = p_->analyze(newest);
  RevisionReading& then = p_->analyze(signedRevision);
  auto signedAlready = [&](const Difference& d) {
    return std::any_of(then.differences.begin(), then.differences.end(),
                       [&](const Difference& o) { return o.key() == d.key(); });
  };
  // What the newest table marks free and gives at once: PDF.js and MuPDF no longer see what poppler
  // and this reader see. A signed object so removed is a problem of its own (SectionProblems).
  for (const Difference& d : now.differences) {
    if (d.kind != DifferenceKind::freeInTable || signedAlready(d)) continue;
    std::optional<XrefEntry> was = signedRevision.Entry(d.num);
    if (was && was->typ != 0) continue;
    if (out.size() < kMaxTexts) out.push_back("tệp được sửa sau khi ký để trình xem PDF đọc khác nhau: " + d.text);
  }
  if (!now.givesUp) return out;
  for (const Difference& d : now.differences) {
    // A changed value of its own, judged as such; or judged above.
    if (d.kind == DifferenceKind::generation || d.kind == DifferenceKind::freeInTable) continue;
    // A signed object that the newest table frees, leaves out or lists under another generation
    // is a problem of its own already (SectionProblems).
    if (d.kind == DifferenceKind::object) {
      std::optional<XrefEntry> was = signedRevision.Entry(d.num), is = newest.Entry(d.num);
      auto gen = [](const XrefEntry& e) { return e.typ == 1 ? e.gen : 0; };
      if (was && was->typ != 0 && (!is || is->typ == 0 || gen(*is) != gen(*was))) continue;
    }
    // Viewers rebuilt the signed revision already, and read it so when it was signed.
    if (then.givesUp && signedAlready(d)) continue;
    if (out.size() < kMaxTexts)
      out.push_back("tệp được sửa sau khi ký để trình xem dựng lại bảng tham chiếu chéo, khi đó " + d.text);
  }
  return out;
}

std::string AmbiguityWarning(const std::string& difference) {
  return "bản đã ký được các trình xem PDF đọc khác nhau: " + difference;
}

std::string AmbiguityRefusal(const std::string& difference) {
  return "tệp được các trình xem PDF đọc khác nhau (" + difference + "), không ký được";
}

}  // namespace pdf
