#include "internal/pdf/reader.h"

#include <algorithm>
#include <limits>
#include <set>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/pdf/checked.h"
#include "internal/pdf/lexer.h"

namespace pdf {

bool XrefTable::pack(const XrefEntry& e, std::uint64_t& slot) {
  auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  auto below = [](std::int64_t v, int bits) { return v >= 0 && v < (std::int64_t{1} << bits); };
  switch (e.typ) {
    case 0:
      if (e.offset != 0 || e.stm != 0 || e.idx != 0 || !below(e.gen, 61)) return false;
      slot = kFree << 61 | u(e.gen);
      return true;
    case 1:
      if (e.stm != 0 || e.idx != 0 || !below(e.offset, 45) || !below(e.gen, 16)) return false;
      slot = kInUse << 61 | u(e.gen) << 45 | u(e.offset);
      return true;
    case 2:
      if (e.offset != 0 || e.gen != 0 || !below(e.stm, 23) || !below(e.idx, 38)) return false;
      slot = kPacked << 61 | u(e.idx) << 23 | u(e.stm);
      return true;
    default: return false;
  }
}

XrefEntry XrefTable::unpack(std::uint64_t slot) {
  auto bits = [&](int from, int count) {
    return static_cast<std::int64_t>((slot >> from) & ((std::uint64_t{1} << count) - 1));
  };
  switch (tag(slot)) {
    case kFree: return {0, 0, bits(0, 61), 0, 0};
    case kInUse: return {1, bits(0, 45), bits(45, 16), 0, 0};
    default: return {2, 0, 0, bits(0, 23), bits(23, 38)};
  }
}

void XrefTable::grow(std::size_t numbers) {
  if (numbers <= flat_.size()) return;
  flat_.resize(numbers, 0);
  for (auto it = other_.begin(); it != other_.end();) {
    std::uint64_t slot = 0;
    if (it->first < 0 || static_cast<std::uint64_t>(it->first) >= numbers) {
      ++it;
    } else if (tag(flat_[static_cast<std::size_t>(it->first)]) != kElsewhere && pack(it->second, slot)) {
      flat_[static_cast<std::size_t>(it->first)] = slot;
      it = other_.erase(it);
    } else {
      flat_[static_cast<std::size_t>(it->first)] = kElsewhere << 61;
      ++it;
    }
  }
}

void XrefTable::clear() {
  std::vector<std::uint64_t>().swap(flat_);
  other_.clear();
  count_ = 0;
}

void XrefTable::reserve(std::size_t entries, std::size_t numbers) {
  if (numbers > flat_.size() && numbers <= 2 * entries + 1024) grow(numbers);
}

std::optional<XrefEntry> XrefTable::get(std::int64_t num) const {
  if (num >= 0 && static_cast<std::uint64_t>(num) < flat_.size()) {
    std::uint64_t slot = flat_[static_cast<std::size_t>(num)];
    if (tag(slot) == kAbsent) return std::nullopt;
    if (tag(slot) != kElsewhere) return unpack(slot);
  }
  auto it = other_.find(num);
  if (it == other_.end()) return std::nullopt;
  return it->second;
}

void XrefTable::set(std::int64_t num, const XrefEntry& e) {
  if (num >= 0 && static_cast<std::uint64_t>(num) >= flat_.size()) {
    // The flat part grows while the numbers stay dense: never past twice the entries and a little.
    std::size_t limit = 2 * (count_ + 1) + 1024;
    if (static_cast<std::uint64_t>(num) < limit)
      grow(std::min(limit, std::max(static_cast<std::size_t>(num) + 1, 2 * flat_.size())));
  }
  if (num >= 0 && static_cast<std::uint64_t>(num) < flat_.size()) {
    std::uint64_t& at = flat_[static_cast<std::size_t>(num)];
    count_ += tag(at) == kAbsent;
    std::uint64_t slot = 0;
    if (pack(e, slot)) {
      if (tag(at) == kElsewhere) other_.erase(num);
      at = slot;
    } else {
      at = kElsewhere << 61;
      other_[num] = e;
    }
    return;
  }
  count_ += other_.insert_or_assign(num, e).second;
}

bool XrefTable::emplace(std::int64_t num, const XrefEntry& e) {
  if (get(num)) return false;
  set(num, e);
  return true;
}

std::int64_t XrefTable::highest() const {
  std::int64_t h = -1;
  for (std::size_t n = flat_.size(); n > 0; --n) {
    if (tag(flat_[n - 1]) != kAbsent) {
      h = static_cast<std::int64_t>(n - 1);
      break;
    }
  }
  for (const auto& [n, e] : other_) h = std::max(h, n);
  return h;
}

XrefTable::iterator XrefTable::begin() const {
  iterator it(this, 0, other_.begin());
  it.settle();
  return it;
}

XrefTable::iterator XrefTable::end() const { return iterator(this, flat_.size(), other_.end()); }

void XrefTable::iterator::settle() {
  const auto& flat = t_->flat_;
  while (i_ < flat.size() && tag(flat[i_]) == kAbsent) ++i_;
  if (i_ < flat.size()) return;
  // The map's numbers inside the flat part were given there.
  while (it_ != t_->other_.end() && it_->first >= 0 && static_cast<std::uint64_t>(it_->first) < flat.size()) ++it_;
}

XrefTable::iterator& XrefTable::iterator::operator++() {
  if (i_ < t_->flat_.size()) {
    ++i_;
  } else {
    ++it_;
  }
  settle();
  return *this;
}

XrefTable::value_type XrefTable::iterator::operator*() const {
  if (i_ < t_->flat_.size()) {
    auto n = static_cast<std::int64_t>(i_);
    std::uint64_t slot = t_->flat_[i_];
    return {n, tag(slot) == kElsewhere ? t_->other_.at(n) : unpack(slot)};
  }
  return {it_->first, it_->second};
}

namespace {

// /Length look-ups that need further objects nest at most this deep; past it the length counts
// as unknown and the stream ends at its "endstream".
constexpr int kMaxLengthNesting = 8;

std::optional<std::int64_t> nonNegInt(const Object& o) {
  auto* i = o.GetInt();
  if (!i || *i < 0) return std::nullopt;
  return *i;
}

// The object parser may go through at most this many bytes per byte of the file (and a floor) in
// one reader: real files, damaged or not, are read a few times over at most, and the budget keeps
// a hostile file from taking time quadratic in its size.
constexpr std::uint64_t kLexFactor = 32;
constexpr std::uint64_t kLexFloor = 64u << 20;

const base::Error& errTooDamaged() {
  static const base::Error e = base::NewSentinel("cấu trúc PDF hỏng quá nặng");
  return e;
}

// A number listed twice in one section keeps its first entry, as viewers read it; the section
// notes the number when the entries differ (readers keeping the last one read another object).
template <class Section>
void keepFirst(Section& sec, std::int64_t num, const XrefEntry& e) {
  if (auto [it, fresh] = sec.entries.emplace(num, e); !fresh && !(it->second == e)) sec.repeated.push_back(num);
}

template <class Section>
void sortRepeated(Section& sec) {
  std::sort(sec.repeated.begin(), sec.repeated.end());
  sec.repeated.erase(std::unique(sec.repeated.begin(), sec.repeated.end()), sec.repeated.end());
}

// Removes the last line end ("\n", then "\r") before an "endstream" found by search.
std::size_t trimEOL(std::string_view data, std::size_t start, std::size_t end) {
  if (end > start && data[end - 1] == '\n') --end;
  if (end > start && data[end - 1] == '\r') --end;
  return end;
}

}  // namespace

const base::Error& ErrEncrypted() {
  static const base::Error e = base::NewSentinel("PDF đang được đặt mật khẩu hoặc mã hóa, không ký được");
  return e;
}

std::size_t Reader::decodeLimit() const {
  // Enough for any real cross-reference or object stream, never more than the file justifies.
  std::uint64_t byFile = static_cast<std::uint64_t>(Data.size()) * 64;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxDecoded, std::max<std::uint64_t>(byFile, 8u << 20)));
}

base::Result<Decoded> Reader::DecodedData(const Stream& s) const { return decodeStream(s, decodeLimit()); }

base::Result<std::int64_t> Reader::findStartXref() const {
  std::size_t from = Data.size() > 4096 ? Data.size() - 4096 : 0;
  std::size_t at = Data.substr(from).rfind("startxref");
  if (at == std::string_view::npos) return base::New("không thấy startxref");
  Lexer lx(Data, from + at + 9);
  KX_TAKE(v, lx.parseObject(0));
  auto off = nonNegInt(v);
  if (!off || !offsetIn(*off, Data.size())) return base::New("startxref sai");
  return *off;
}

base::Error Reader::followChain(const std::function<void(std::int64_t offset, const Section& sec)>& take) {
  KX_TAKE(start, findStartXref());
  std::unordered_set<std::int64_t> seen;
  std::int64_t offset = start + shift_;
  bool newest = true;
  while (true) {
    if (!seen.insert(offset).second) {
      brokenChain_ = true;  // a /Prev back to a section already read
      break;
    }
    auto sec = readXrefSection(offset);
    if (!sec) {
      if (newest) return sec.error();
      brokenChain_ = true;  // a damaged older revision ends the chain
      break;
    }
    newest = false;
    take(offset, **sec);
    const Object& prevValue = (*sec)->dict.Get("Prev");
    if (prevValue.IsNull()) break;
    auto prev = AsInt(prevValue);
    // /Prev 0 and offsets outside the file point at no section: the older revisions are lost.
    std::optional<std::int64_t> at = prev ? checkedAdd(*prev, shift_) : std::nullopt;
    if (!prev || *prev <= 0 || !at || !offsetIn(*at, Data.size())) {
      brokenChain_ = true;
      break;
    }
    offset = *at;
  }
  return nullptr;
}

base::Error Reader::readXrefChain() {
  KX_TAKE(start, findStartXref());
  StartXref = start;
  // PDF.js looks for startxref in the last 1024 bytes only.
  {
    std::size_t from = Data.size() > 1024 ? Data.size() - 1024 : 0;
    if (Data.substr(from).rfind("startxref") == std::string_view::npos) ChainLenient = true;
  }
  bool newest = true;
  KX_TRY_ERR(followChain([&](std::int64_t offset, const Section& sec) {
    if (sec.lenient || !sec.atOffset) ChainLenient = true;
    if (newest) {
      Trailer = sec.dict;
      XrefIsStream = sec.isStream;
      newest = false;
    }
    Sections.push_back(offset);
    if (auto xs = AsInt(sec.dict.Get("XRefStm")); xs && !sec.isStream) Sections.push_back(*xs);
    if (!sec.entries.empty()) {
      std::int64_t top = 0;
      for (const auto& [num, e] : sec.entries) top = std::max(top, num);
      xref.reserve(xref.size() + sec.entries.size(), static_cast<std::size_t>(top) + 1);
    }
    for (std::int64_t num : sec.tableFree) {
      auto it = sec.entries.find(num);
      if (it != sec.entries.end() && it->second.typ != 0 && !xref.get(num)) FreeInHybridTable.push_back(num);
    }
    for (const auto& [num, e] : sec.entries) xref.emplace(num, e);
  }));
  std::sort(FreeInHybridTable.begin(), FreeInHybridTable.end());
  if (brokenChain_) ChainLenient = true;
  indexTableOffsets();
  return nullptr;
}

std::vector<Reader::ChainSection> Reader::ReadChain() {
  std::vector<ChainSection> out;
  const bool broken = brokenChain_;
  (void)followChain([&](std::int64_t offset, const Section& sec) {
    out.push_back(ChainSection{offset, sec.entries, sec.dict, sec.tableFree, sec.repeated, sec.atOffset, sec.lenient});
  });
  brokenChain_ = broken;
  return out;
}

base::Result<Reader::SectionPtr> Reader::readXrefSection(std::int64_t offset) {
  auto at = offsetIn(offset, Data.size());
  if (!at) return base::New("vị trí đối tượng nằm ngoài tệp");
  Lexer lx(Data, *at);
  lx.skipWS();
  if (Data.substr(lx.pos, 4) == "xref") return readXrefTable(lx.pos);
  auto exact = readXrefStreamAt(lx.pos);
  if (exact) return exact;

  // startxref a few bytes off: every "xref" keyword and every object header of the window around
  // it, nearest first.
  std::size_t lo = *at > 64 ? *at - 64 : 0;
  std::size_t hi = std::min(Data.size(), *at + 64 + 4);
  struct Candidate {
    std::size_t pos;
    bool table;
  };
  std::vector<Candidate> cands;
  std::string_view window = Data.substr(lo, hi - lo);
  for (std::size_t f = window.find("xref"); f != std::string_view::npos; f = window.find("xref", f + 1)) {
    std::size_t p = lo + f;
    bool after = p + 4 < Data.size() && isWhite(static_cast<unsigned char>(Data[p + 4]));
    bool before = p == 0 || isWhite(static_cast<unsigned char>(Data[p - 1]));
    if (after && before) cands.push_back({p, true});
  }
  for (const ObjectHeader& h : scanObjectHeaders(window)) {
    std::size_t p = lo + h.start;
    if (p != lx.pos && (p == 0 || !isRegular(static_cast<unsigned char>(Data[p - 1])))) cands.push_back({p, false});
  }
  auto distance = [&](std::size_t p) { return p > *at ? p - *at : *at - p; };
  std::stable_sort(cands.begin(), cands.end(),
                   [&](const Candidate& a, const Candidate& b) { return distance(a.pos) < distance(b.pos); });
  for (const Candidate& c : cands) {
    auto sec = c.table ? readXrefTable(c.pos) : readXrefStreamAt(c.pos);
    if (sec) {
      auto found = std::make_shared<Section>(**sec);
      found->atOffset = false;
      found->lenient = true;
      return SectionPtr(std::move(found));
    }
  }
  return exact.error();
}

base::Result<Reader::SectionPtr> Reader::readXrefStreamAt(std::size_t pos) {
  KX_TAKE(ind, parseIndirectAt(toI64(pos), -1));
  Stream s = ind.value.GetStream();
  if (!s) return base::New("xref stream không hợp lệ");
  if (!s->Dict.Get("Type").IsName("XRef")) return base::New("không phải xref stream");
  Section sec;
  KX_TAKE(entries, parseXrefStream(s, sec.repeated, sec.lenient));
  sec.entries = std::move(entries);
  sortRepeated(sec);
  sec.dict = s->Dict;
  sec.isStream = true;
  // poppler reads a cross-reference stream only with an integer /Size.
  if (!s->Dict.Get("Size").IsInt()) sec.lenient = true;
  return SectionPtr(std::make_shared<Section>(std::move(sec)));
}

bool Reader::acceptNumber(std::int64_t num) {
  if (num >= 0 && num <= kMaxObjectNumber) return true;
  brokenChain_ = true;
  return false;
}

struct Reader::SharedSections {
  const char* bytes = nullptr;  // the start of the bytes every reader of these tables reads
  struct Read {
    SectionPtr sec;
    std::size_t end = 0;     // where its reading ended
    std::int64_t shift = 0;  // the offset shift it was read with
    bool rejected = false;   // it named numbers no object may have (the chain counts as broken)
  };
  std::unordered_map<std::size_t, Read> tables;  // by the position of "xref"
};

std::shared_ptr<Reader::SharedSections> Reader::NewSharedSections() { return std::make_shared<SharedSections>(); }

base::Result<Reader::SectionPtr> Reader::readXrefTable(std::size_t pos) {
  SharedSections* shared = sharedSections_ && sharedSections_->bytes == Data.data() ? sharedSections_.get() : nullptr;
  if (shared) {
    auto it = shared->tables.find(pos);
    if (it != shared->tables.end() && it->second.shift == shift_ && it->second.end <= Data.size()) {
      if (it->second.rejected) brokenChain_ = true;
      return it->second.sec;
    }
  }
  Lexer lx(Data, pos + 4);
  Section sec;
  bool rejected = false;
  while (true) {
    lx.skipWS();
    if (lx.atEnd()) return base::New("bảng xref cụt");
    if (Data.substr(lx.pos, 7) == "trailer") {
      lx.pos += 7;
      KX_TAKE(t, lx.parseObject(0));
      if (!t.IsDict()) return base::New("trailer không hợp lệ");
      sec.dict = t.GetDict();
      for (const auto& [num, e] : sec.entries) {
        if (e.typ == 0) sec.tableFree.push_back(num);
      }
      std::sort(sec.tableFree.begin(), sec.tableFree.end());
      sortRepeated(sec);
      // A hybrid table's stream is read within the bytes at hand: such a table is never shared.
      if (!sec.dict.Has("XRefStm")) {
        auto read = std::make_shared<const Section>(std::move(sec));
        if (shared) shared->tables[pos] = {read, lx.pos, shift_, rejected};
        return SectionPtr(std::move(read));
      }
      auto xs = AsInt(sec.dict.Get("XRefStm"));
      if (xs && *xs > 0) xs = checkedAdd(*xs, shift_);
      if (xs && *xs > 0 && offsetIn(*xs, Data.size())) {
        // A hybrid file: the stream adds what the table lacks or only marks free.
        auto ind = parseIndirectAt(*xs, -1);
        bool taken = false;
        if (ind) {
          if (Stream s = ind->value.GetStream()) {
            auto more = parseXrefStream(s, sec.repeated, sec.lenient);
            taken = more.ok();
            if (more) {
              for (auto& [num, e] : *more) {
                auto it = sec.entries.find(num);
                if (it == sec.entries.end()) {
                  sec.entries.emplace(num, e);
                } else if (it->second.typ == 0) {
                  it->second = e;
                }
              }
            }
          }
        }
        // Strict readers read the stream as a section of the chain, and fail with it.
        if (!taken) sec.lenient = true;
        sortRepeated(sec);
      } else if (!sec.dict.Get("XRefStm").IsNull()) {
        sec.lenient = true;
      }
      return SectionPtr(std::make_shared<const Section>(std::move(sec)));
    }
    KX_TAKE(first, lx.parseNumber());
    lx.skipWS();
    KX_TAKE(count, lx.parseNumber());
    auto f = nonNegInt(first);
    auto c = nonNegInt(count);
    if (!f || !c) return base::New("tiêu đề bảng xref sai");
    for (std::int64_t i = 0; i < *c; ++i) {
      lx.skipWS();
      KX_TAKE(off, lx.parseNumber());
      lx.skipWS();
      KX_TAKE(gen, lx.parseNumber());
      lx.skipWS();
      if (lx.atEnd()) return base::New("bảng xref cụt");
      char type = Data[lx.pos++];
      auto num = checkedAdd(*f, i);
      if (!num) return base::New("tiêu đề bảng xref sai");
      // Strict readers take only the words n and f, and whole numbers.
      if ((type != 'n' && type != 'f') || (!lx.atEnd() && isRegular(static_cast<unsigned char>(Data[lx.pos]))) ||
          !nonNegInt(off) || !nonNegInt(gen)) {
        sec.lenient = true;
      }
      if (!acceptNumber(*num)) {
        rejected = true;
        continue;
      }
      std::int64_t o = AsInt(off).value_or(0);
      std::int64_t g = AsInt(gen).value_or(0);
      // The first object is the head of the free list: PDF.js refuses a table that uses it.
      if (type == 'n' && *num == 0 && o != 0) sec.lenient = true;
      if (type == 'n' && *num == 0 && o == 0) continue;
      keepFirst(sec, *num,
                type == 'n' ? XrefEntry{1, checkedAdd(o, shift_).value_or(-1), g, 0, 0} : XrefEntry{0, 0, g, 0, 0});
    }
  }
}

base::Result<std::unordered_map<std::int64_t, XrefEntry>> Reader::parseXrefStream(const Stream& s,
                                                                                  std::vector<std::int64_t>& repeated,
                                                                                  bool& lenient) {
  KX_TAKE(dec, DecodedData(s));
  std::string_view d = dec.bytes();
  const Array* w = s->Dict.Get("W").GetArray();
  if (!w || w->size() < 3) return base::New("xref stream thiếu /W");
  std::int64_t width[3];
  for (int i = 0; i < 3; ++i) {
    if (!(*w)[static_cast<std::size_t>(i)].IsInt()) lenient = true;
    width[i] = AsInt((*w)[static_cast<std::size_t>(i)]).value_or(0);
    // Fields wider than 8 bytes cannot hold a 64-bit value: the section is broken.
    if (width[i] < 0 || width[i] > 8) return base::New("xref stream /W sai");
  }
  std::int64_t total = width[0] + width[1] + width[2];
  if (total <= 0) return base::New("xref stream /W sai");

  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  if (const Array* idx = s->Dict.Get("Index").GetArray()) {
    for (std::size_t i = 0; i + 1 < idx->size(); i += 2) {
      if (!(*idx)[i].IsInt() || !(*idx)[i + 1].IsInt()) lenient = true;
      pairs.emplace_back(AsInt((*idx)[i]).value_or(0), AsInt((*idx)[i + 1]).value_or(0));
    }
  } else {
    pairs.emplace_back(0, AsInt(s->Dict.Get("Size")).value_or(0));
  }

  std::unordered_map<std::int64_t, XrefEntry> out;
  std::size_t pos = 0;
  auto field = [&](std::int64_t n) {
    std::uint64_t v = 0;
    for (std::int64_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(d[pos++]);
    return v;
  };
  const auto step = static_cast<std::size_t>(total);
  for (auto [start, count] : pairs) {
    for (std::int64_t k = 0; k < count; ++k) {
      if (d.size() - pos < step) {
        lenient = true;  // strict readers fail at the missing bytes
        return out;      // cut short: the entries that fit
      }
      std::uint64_t t = width[0] == 0 ? 1 : field(width[0]);
      std::uint64_t f2 = field(width[1]);
      std::uint64_t f3 = field(width[2]);
      auto num = checkedAdd(start, k);
      if (!num || !acceptNumber(*num)) continue;
      constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (f2 > kMax || f3 > kMax) continue;
      auto a = static_cast<std::int64_t>(f2), b = static_cast<std::int64_t>(f3);
      XrefEntry e;
      if (t == 0) {
        e = XrefEntry{0, 0, 0, 0, 0};
      } else if (t == 1) {
        e = XrefEntry{1, checkedAdd(a, shift_).value_or(-1), b, 0, 0};
      } else if (t == 2) {
        e = XrefEntry{2, 0, 0, a, b};
      } else {
        lenient = true;  // PDF.js and poppler refuse the section
        continue;
      }
      // Overlapping /Index runs: the first entry wins, as in a classic table.
      if (auto [it, fresh] = out.emplace(*num, e); !fresh && !(it->second == e)) repeated.push_back(*num);
    }
  }
  return out;
}

std::optional<std::int64_t> Reader::streamLength(const Object& v, std::int64_t ownNum) {
  if (auto n = AsInt(v)) return n;
  const Ref* r = v.GetRef();
  if (!r || r->Num == ownNum) return std::nullopt;
  if (lengthDepth_ >= kMaxLengthNesting) return std::nullopt;
  ++lengthDepth_;
  auto got = GetObject(r->Num);
  --lengthDepth_;
  if (!got) return std::nullopt;
  return AsInt(*got);
}

std::size_t Reader::findEndstream(std::size_t pos) {
  return endstreams_.next(pos, Data.size(), [&](std::size_t lo, std::size_t hi) {
    // A match starting before hi may end after it.
    std::size_t f = Data.substr(0, std::min(Data.size(), hi + 8)).find("endstream", lo);
    return f < hi ? f : std::string_view::npos;
  });
}

std::size_t Reader::tableLimit(std::int64_t offset) {
  // A rebuilt table's offsets are headers: the next header of any number bounds the object.
  if (boundByHeaders_) return offset < 0 ? Data.size() : headerLimit(static_cast<std::size_t>(offset));
  auto it = std::upper_bound(tableOffsets_.begin(), tableOffsets_.end(), offset);
  if (it == tableOffsets_.end()) return Data.size();
  return static_cast<std::size_t>(*it);
}

void Reader::indexTableOffsets() {
  tableOffsets_.clear();
  for (const auto& [num, e] : xref) {
    if (e.typ == 1 && offsetIn(e.offset, Data.size())) tableOffsets_.push_back(e.offset);
  }
  std::sort(tableOffsets_.begin(), tableOffsets_.end());
}

base::Result<Reader::Indirect> Reader::parseIndirectAt(std::int64_t offset, std::int64_t expected, std::size_t limit) {
  auto at = offsetIn(offset, Data.size());
  if (!at) return base::New("vị trí đối tượng nằm ngoài tệp");
  if (lexed_ > kLexFactor * Data.size() + kLexFloor) return errTooDamaged();
  Lexer lx(Data.substr(0, std::max(std::min(limit, Data.size()), *at)), *at);
  struct Account {
    std::uint64_t& total;
    const Lexer& lx;
    std::size_t from;
    ~Account() { total += lx.pos > from ? lx.pos - from : 0; }
  } spent{lexed_, lx, *at};
  lx.skipWS();
  KX_TAKE(n1, lx.parseNumber());
  lx.skipWS();
  KX_TAKE(n2, lx.parseNumber());
  if (!n1.IsInt() || !n2.IsInt()) return base::New("tiêu đề đối tượng sai");
  Indirect out;
  out.num = *n1.GetInt();
  out.gen = *n2.GetInt();
  if (expected >= 0 && out.num != expected) return base::Errorf("đối tượng %d không ở vị trí khai báo", expected);
  if (!lx.expectKeyword("obj")) return base::New("thiếu từ khóa obj");
  KX_TAKE(v, lx.parseObject(0));
  if (auto* k = v.GetKeyword()) {
    if (k->V == "endobj") return out;  // null
    return base::Errorf("đối tượng %d rỗng", out.num);
  }
  if (!v.IsDict()) {
    out.value = std::move(v);
    return out;
  }
  Dict d = v.GetDict();
  if (!lx.expectKeyword("stream")) {
    out.value = d;
    return out;
  }
  std::size_t start = lx.pos;
  if (start < Data.size() && Data[start] == '\r') ++start;
  if (start < Data.size() && Data[start] == '\n') ++start;

  std::optional<std::size_t> end;
  auto len = streamLength(d.Get("Length"), out.num);
  if (len && rangeIn(toI64(start), *len, Data.size())) {
    std::size_t e = start + static_cast<std::size_t>(*len);
    std::size_t p = e;
    while (p < Data.size() && isWhite(static_cast<unsigned char>(Data[p]))) ++p;
    if (Data.size() - p >= 9 && Data.substr(p, 9) == "endstream") end = e;
  }
  if (!end) {
    std::size_t found = findEndstream(start);
    if (found == std::string_view::npos) return base::New("stream không có endstream");
    end = trimEOL(Data, start, found);
  }
  out.value = NewStreamView(d, Data.substr(start, *end - start));
  return out;
}

base::Result<std::shared_ptr<ObjStm>> Reader::loadObjStmFrom(const Stream& s) {
  KX_TAKE(dec, DecodedData(s));
  auto os = std::make_shared<ObjStm>();
  os->decoded = std::move(dec);
  std::string_view data = os->data();
  auto n = AsInt(s->Dict.Get("N")).value_or(0);
  auto first = AsInt(s->Dict.Get("First")).value_or(0);
  if (n <= 0 || first <= 0 || static_cast<std::uint64_t>(first) > data.size()) return base::New("object stream sai");
  Lexer lx(data.substr(0, static_cast<std::size_t>(first)));
  for (std::int64_t i = 0; i < n; ++i) {
    lx.skipWS();
    auto num = lx.parseNumber();
    if (!num || !num->IsInt()) break;
    lx.skipWS();
    auto off = lx.parseNumber();
    if (!off || !off->IsInt()) break;
    auto at = checkedAdd(first, *off->GetInt());
    os->order.push_back(*num->GetInt());
    os->at.push_back(at && offsetIn(*at, data.size(), true) ? static_cast<std::size_t>(*at) : ObjStm::kOutside);
    if (os->at.back() != ObjStm::kOutside) os->starts.push_back(os->at.back());
  }
  std::sort(os->starts.begin(), os->starts.end());
  return os;
}

base::Result<std::shared_ptr<ObjStm>> Reader::getObjStm(std::int64_t num) {
  if (auto it = objStms_.find(num); it != objStms_.end()) return it->second;
  auto e = xref.get(num);
  if (!e || e->typ != 1) return base::Errorf("không tìm thấy object stream %d", num);
  // Found as a direct object is: at its offset, else by the search a missed offset takes.
  Object value;
  if (auto ind = parseIndirectAt(e->offset, num, tableLimit(e->offset))) {
    value = std::move(ind->value);
  } else {
    KX_TAKE(near, searchNear(num, e->offset));
    value = std::move(near);
  }
  Stream s = value.GetStream();
  if (!s) return base::Errorf("đối tượng %d không phải stream", num);
  KX_TAKE(os, loadObjStmFrom(s));
  objStms_[num] = os;
  return os;
}

base::Result<Object> Reader::GetObject(std::int64_t num) {
  if (auto it = cache_.find(num); it != cache_.end()) return it->second;
  if (loading_.count(num)) return base::Errorf("vòng lặp tham chiếu tại %d", num);
  auto e = xref.get(num);
  if (!e || e->typ == 0) return Object();
  loading_.insert(num);
  struct Unmark {
    std::unordered_set<std::int64_t>& set;
    std::int64_t n;
    ~Unmark() { set.erase(n); }
  } guard{loading_, num};

  XrefEntry entry = *e;
  Object value;
  if (entry.typ == 1) {
    auto ind = parseIndirectAt(entry.offset, num, tableLimit(entry.offset));
    if (ind) {
      value = std::move(ind->value);
    } else {
      KX_TAKE(near, searchNear(num, entry.offset));
      value = std::move(near);
    }
  } else if (entry.typ == 2) {
    KX_TAKE(os, getObjStm(entry.stm));
    KX_TAKE(v, valueInObjStm(*os, num, entry.idx, entry.stm));
    value = std::move(v);
  } else {
    return Object();
  }
  cache_[num] = value;
  return value;
}

base::Result<Object> Reader::valueInObjStm(const ObjStm& os, std::int64_t num, std::int64_t idx, std::int64_t stm) {
  // The value the entry's index names, as viewers take it, and only when its label agrees: a
  // reader that looks the number up among the labels may find another value.
  if (idx < 0 || static_cast<std::uint64_t>(idx) >= os.order.size() || os.order[static_cast<std::size_t>(idx)] != num ||
      os.at[static_cast<std::size_t>(idx)] == ObjStm::kOutside) {
    return base::Errorf("đối tượng %d không có trong object stream %d", num, stm);
  }
  const std::size_t from = os.at[static_cast<std::size_t>(idx)];
  if (lexed_ > kLexFactor * Data.size() + kLexFloor) return errTooDamaged();
  // A value ends where the next one of the stream begins.
  const std::vector<std::size_t>& starts = os.starts;
  auto next = std::upper_bound(starts.begin(), starts.end(), from);
  std::string_view data = os.data();
  Lexer lx(data.substr(0, next == starts.end() ? data.size() : *next), from);
  auto v = lx.parseObject(0);
  lexed_ += lx.pos - from;
  if (!v) return v.error();
  if (v->IsKeyword()) return Object();
  return std::move(*v);
}

base::Result<Object> Reader::ObjectAt(std::int64_t num, const XrefEntry& e, const std::optional<XrefEntry>& stmEntry,
                                      std::size_t limit) {
  limit = std::min(limit, Data.size());
  if (e.typ == 1) {
    if (e.offset < 0 || static_cast<std::uint64_t>(e.offset) >= limit) return Object();
    KX_TAKE(ind, parseIndirectAt(e.offset, num, std::min(limit, tableLimit(e.offset))));
    return std::move(ind.value);
  }
  if (e.typ != 2) return Object();
  if (!stmEntry || stmEntry->typ != 1) return base::Errorf("không tìm thấy object stream %d", e.stm);
  std::shared_ptr<ObjStm> os;
  if (xref.get(e.stm) == stmEntry) {
    KX_TAKE(own, getObjStm(e.stm));
    os = std::move(own);
  } else if (auto it = earlierObjStms_.find(stmEntry->offset); it != earlierObjStms_.end()) {
    os = it->second;
  } else {
    if (stmEntry->offset < 0 || static_cast<std::uint64_t>(stmEntry->offset) >= limit) return Object();
    KX_TAKE(ind, parseIndirectAt(stmEntry->offset, e.stm, std::min(limit, tableLimit(stmEntry->offset))));
    Stream s = ind.value.GetStream();
    if (!s) return base::Errorf("đối tượng %d không phải stream", e.stm);
    KX_TAKE(loaded, loadObjStmFrom(s));
    earlierObjStms_[stmEntry->offset] = loaded;
    os = std::move(loaded);
  }
  return valueInObjStm(*os, num, e.idx, e.stm);
}

base::Result<std::vector<std::int64_t>> Reader::ObjectStreamLabels(std::int64_t num) {
  KX_TAKE(os, getObjStm(num));
  return os->order;
}

namespace {

// Whether a value holds a reference, as far down as a stream's dictionary goes in practice
// (/DecodeParms inside an array); deeper counts as holding one.
bool holdsRef(const Object& v, int depth = 0) {
  if (v.GetRef()) return true;
  if (depth > 3) return v.GetArray() || v.GetDict();
  if (const Array* a = v.GetArray()) {
    for (const Object& e : *a) {
      if (holdsRef(e, depth + 1)) return true;
    }
  } else if (Dict d = v.GetDict()) {
    for (const auto& [k, e] : d.Entries()) {
      if (holdsRef(e, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::vector<std::int64_t>> Reader::ObjectStreamLabelsAt(std::int64_t offset, std::size_t limit,
                                                                     bool* readAlone) {
  bool alone = true;
  if (readAlone) *readAlone = true;
  // Only a stream can be one, and its keyword stands before limit: an object without it (a
  // signature's dictionary with its long hex /Contents, met at every later signature's check) is
  // not parsed at all.
  auto at = offsetIn(offset, Data.size());
  if (!at) return base::New("vị trí đối tượng nằm ngoài tệp");
  const std::size_t end = std::min(limit, Data.size());
  // (Kept only where the keyword was found within the same end.)
  if (auto it = labelsAt_.find(offset); it != labelsAt_.end() && it->second.end == end) {
    if (readAlone) *readAlone = it->second.alone;
    return it->second.labels;
  }
  if (end <= *at || Data.substr(*at, end - *at).find("stream") == std::string_view::npos) {
    return std::vector<std::int64_t>{};
  }
  auto labels = [&]() -> base::Result<std::vector<std::int64_t>> {
    auto ind = parseIndirectAt(offset, -1, limit);
    if (!ind.ok()) {
      alone = false;  // a /Length by reference may be why
      return ind.error();
    }
    Stream s = ind->value.GetStream();
    if (s) {
      for (const auto& [k, v] : s->Dict.Entries()) alone = alone && !holdsRef(v);
    }
    // MuPDF takes the type through a reference too.
    if (!s || !R(s->Dict.Get("Type")).IsName("ObjStm")) return std::vector<std::int64_t>{};
    KX_TAKE(os, loadObjStmFrom(s));
    return os->order;
  }();
  if (readAlone) *readAlone = alone;
  if (labelsAt_.size() < kMaxLabelsKept) labelsAt_.insert_or_assign(offset, LabelsRead{end, labels, alone});
  return labels;
}

base::Result<Object> Reader::Resolve(const Object& v) {
  if (const Ref* r = v.GetRef()) return GetObject(r->Num);
  return v;
}

Object Reader::R(const Object& v) {
  auto r = Resolve(v);
  return r ? std::move(*r) : Object();
}

base::Result<Dict> Reader::GetDict(const Object& v) {
  KX_TAKE(r, Resolve(v));
  if (Stream s = r.GetStream()) return s->Dict;
  if (r.IsDict()) return r.GetDict();
  // The text may reach the user: it names no internal kind.
  if (r.IsNull()) return base::New("thiếu từ điển");
  return base::New("không phải từ điển");
}

base::Result<Dict> Reader::Catalog() {
  auto d = GetDict(Trailer.Get("Root"));
  if (!d) return base::Errorf("không đọc được /Root: %v", d.error());
  return d;
}

std::int64_t Reader::Size() const {
  std::int64_t fromTable = xref.highest() + 1;
  std::int64_t size = AsInt(Trailer.Get("Size")).value_or(0);
  // A damaged /Size must not make the writer number objects (or write tables) into the billions.
  std::int64_t plausible = std::max<std::int64_t>(fromTable, 0) * 2 + 1024;
  if (size > kMaxObjectNumber + 1 || size > plausible) size = 0;
  return std::max(size, fromTable);
}

std::int64_t Reader::Gen(std::int64_t num) const {
  auto e = xref.get(num);
  return e && e->typ == 1 ? e->gen : 0;
}

std::optional<XrefEntry> Reader::Entry(std::int64_t num) const { return xref.get(num); }

namespace {

// Where "%PDF-" starts within the first 1024 bytes, or npos.
std::size_t headerAt(std::string_view data) { return data.substr(0, 1024).find("%PDF-"); }

bool hasRoot(const Dict& t) { return t && !t.Get("Root").IsNull(); }

}  // namespace

void Reader::resetTable() {
  xref.clear();
  cache_.clear();
  objStms_.clear();
  earlierObjStms_.clear();
  Trailer = Dict();
  StartXref = 0;
  XrefIsStream = false;
  brokenChain_ = false;
  ChainLenient = false;
  boundByHeaders_ = false;
  tableOffsets_.clear();
}

bool Reader::chainReads() {
  if (readXrefChain()) return false;
  return hasRoot(Trailer) && Catalog().ok();
}

base::Result<std::unique_ptr<Reader>> Open(std::string_view data) { return Open(data, nullptr); }

base::Result<std::unique_ptr<Reader>> Open(std::string_view data, std::shared_ptr<Reader::SharedSections> sections) {
  std::unique_ptr<Reader> r(new Reader(data));
  if (sections) {
    if (!sections->bytes) sections->bytes = data.data();
    r->sharedSections_ = std::move(sections);
  }
  std::size_t header = headerAt(data);
  if (header == std::string_view::npos) return base::New("tệp không phải PDF");
  r->HeaderAt = static_cast<std::int64_t>(header);
  // Bytes before the header: writers disagree on whether offsets count from the file's start or
  // from the header. The one that reads wins, the file's start first.
  bool read = false;
  if (header > 0) {
    read = r->chainReads();
    if (!read) {
      r->resetTable();
      r->shift_ = r->HeaderAt;
      read = r->chainReads();
      if (!read) {
        r->resetTable();
        r->shift_ = 0;
      }
    }
  }
  if (!read) {
    if (auto err = r->readXrefChain()) {
      if (r->reconstruct()) return base::Errorf("không đọc được cấu trúc PDF: %v", err);
      r->Repaired = true;
    }
  }
  if (!hasRoot(r->Trailer)) {
    if (!r->Repaired) {
      if (r->reconstruct()) return base::New("PDF thiếu /Root");
      r->Repaired = true;
    }
    if (!hasRoot(r->Trailer)) return base::New("PDF thiếu /Root");
  }
  auto encrypted = [&] { return !r->Trailer.Get("Encrypt").IsNull(); };
  if (encrypted()) return ErrEncrypted();
  auto cat = r->Catalog();
  if (!cat) {
    if (r->Repaired) return cat.error();
    if (r->reconstruct()) return cat.error();
    r->Repaired = true;
    // The rebuilt trailer may name /Encrypt where the broken one did not.
    if (encrypted()) return ErrEncrypted();
    cat = r->Catalog();
    if (!cat) return cat.error();
  }
  // A broken chain (an unreadable older section, a /Prev loop or 0, numbers beyond any sane
  // object) can take the page tree with it while the catalog still reads: then the table is
  // rebuilt too, as for an unreadable catalog.
  if (r->brokenChain_ && !r->Repaired && !r->Pages().ok()) {
    if (!r->reconstruct()) {
      r->Repaired = true;
      if (encrypted()) return ErrEncrypted();
      KX_TRY_ERR(r->Catalog().error());
    }
  }
  if (r->Repaired) {
    r->ChainLenient = true;
    r->FreeInHybridTable.clear();  // the rebuilt table comes from no section
  }
  return r;
}

}  // namespace pdf
