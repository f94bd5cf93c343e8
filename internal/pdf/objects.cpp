/*
 * Implements the values the parser builds: dictionaries and streams as shared handles, arrays as
 * copy-on-write values, plus conversions to numbers and UTF-8 text. Dictionary lookups go through
 * Dict::Body, whose entries hold the order and whose index, once there are enough entries, maps
 * keys to positions in it. A change made through one Dict handle shows in all handles of the same
 * body, while MutableArray first detaches an array that other values hold.
 */
#include "internal/pdf/objects.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace pdf {

// Entries in key order; small dictionaries are searched linearly, larger ones get an index.
struct Dict::Body {
  std::vector<std::pair<std::string, Object>> entries;
  // Either empty, which makes find search linearly, or complete, with the position of each key in
  // entries. Code that adds, removes or moves entries has to keep it so, or find misses keys or
  // returns the wrong entry.
  std::unordered_map<std::string, std::size_t> index;  // built from kIndexFrom entries up

  static constexpr std::size_t kIndexFrom = 16;

  std::ptrdiff_t find(std::string_view key) const {
    if (!index.empty()) {
      auto it = index.find(std::string(key));
      return it == index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  // Below kIndexFrom the index stays empty, so a dictionary that shrinks from 16 entries to 15
  // goes back to linear search.
  void rebuildIndex() {
    index.clear();
    if (entries.size() < kIndexFrom) return;
    index.reserve(entries.size() * 2);
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
  }
};

namespace {
// Entries() returns a reference, so an absent dictionary needs an empty list that outlives the
// call.
const std::vector<std::pair<std::string, Object>>& emptyEntries() {
  static const std::vector<std::pair<std::string, Object>> e;
  return e;
}
}  // namespace

const Object& Null() {
  static const Object n;
  return n;
}

// The result has a body and so tests true although its Len is 0, unlike Dict(), which is absent.
Dict NewDict() {
  Dict d;
  d.body_ = std::make_shared<Dict::Body>();
  return d;
}

// The reference points into entries or to the shared null. Adding or deleting a key can move the
// entries, so copy the value before changing the dictionary.
const Object& Dict::Get(std::string_view key) const {
  if (!body_) return Null();
  auto i = body_->find(key);
  return i < 0 ? Null() : body_->entries[static_cast<std::size_t>(i)].second;
}

void Dict::Set(std::string_view key, Object value) {
  // Other copies of an absent handle stay absent: there was no body to share when they were made.
  if (!body_) body_ = std::make_shared<Body>();
  auto i = body_->find(key);
  if (i >= 0) {
    body_->entries[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  body_->entries.emplace_back(std::string(key), std::move(value));
  // An index in use needs just the new last position; otherwise the 16th entry builds it in full.
  if (!body_->index.empty()) {
    body_->index.emplace(body_->entries.back().first, body_->entries.size() - 1);
  } else if (body_->entries.size() >= Body::kIndexFrom) {
    body_->rebuildIndex();
  }
}

void Dict::Del(std::string_view key) {
  if (!body_) return;
  auto i = body_->find(key);
  if (i < 0) return;
  body_->entries.erase(body_->entries.begin() + i);
  // Entries behind the erased one have moved down by one, so their stored positions no longer
  // hold.
  body_->rebuildIndex();
}

bool Dict::Has(std::string_view key) const { return body_ && body_->find(key) >= 0; }

std::vector<std::string> Dict::Keys() const {
  std::vector<std::string> out;
  if (!body_) return out;
  out.reserve(body_->entries.size());
  for (auto& e : body_->entries) out.push_back(e.first);
  return out;
}

std::size_t Dict::Len() const { return body_ ? body_->entries.size() : 0; }

Dict Dict::Copy() const {
  Dict d = NewDict();
  if (!body_) return d;
  // At this point the copied arrays still share their elements with the original, so MutableArray
  // finds more than one holder and gives the copy its own. For other kinds it does nothing.
  d.body_->entries = body_->entries;  // dicts and streams shared
  // Arrays one level deep become the copy's own.
  for (auto& e : d.body_->entries) e.second.MutableArray();
  d.body_->rebuildIndex();
  return d;
}

const std::vector<std::pair<std::string, Object>>& Dict::Entries() const {
  return body_ ? body_->entries : emptyEntries();
}

Stream NewStreamView(Dict dict, std::string_view data) {
  auto s = std::make_shared<StreamBody>();
  s->Dict = dict ? std::move(dict) : NewDict();
  s->Data = data;
  return s;
}

// The bytes move into a shared string first and Data is taken from that one. A view of the
// parameter would dangle after the return, while moving the pointer into owned leaves the string
// where it is.
Stream NewStream(Dict dict, std::string data) {
  auto s = std::make_shared<StreamBody>();
  s->Dict = dict ? std::move(dict) : NewDict();
  auto owned = std::make_shared<const std::string>(std::move(data));
  s->Data = *owned;
  s->owned = std::move(owned);
  return s;
}

std::string Ref::String() const { return base::Sprintf("%d %d R", Num, Gen); }

bool Object::IsName(std::string_view n) const {
  auto* p = GetName();
  return p && p->V == n;
}

bool Object::IsKeyword(std::string_view k) const {
  auto* p = GetKeyword();
  return p && p->V == k;
}

// Copies only when another value holds the same elements; a sole holder changes them in place.
// Don't keep the pointer across a copy of the Object: the copy shares the elements again, and
// writing through the old pointer would change both.
Array* Object::MutableArray() {
  auto* a = std::get_if<SharedArray>(&v_);
  if (!a) return nullptr;
  if (a->elems.use_count() > 1) a->elems = std::make_shared<Array>(*a->elems);
  return a->elems.get();
}

Dict Object::GetDict() const {
  if (auto* d = std::get_if<Dict>(&v_)) return *d;
  return Dict();
}

Stream Object::GetStream() const {
  if (auto* s = std::get_if<Stream>(&v_)) return *s;
  return nullptr;
}

const char* Object::TypeName() const {
  // Indexed by the variant's alternative, so the order must follow Value. The assertion below
  // checks the number of names, not their order.
  static const char* const names[] = {"<nil>",
                                      "bool",
                                      "int64",
                                      "float64",
                                      "pdf.Name",
                                      "pdf.String",
                                      "[]pdf.Object",
                                      "pdf.Dict",
                                      "pdf.Ref",
                                      "*pdf.Stream",
                                      "pdf.keyword",
                                      "pdf.byteRangePlaceholder",
                                      "pdf.contentsPlaceholder"};
  static_assert(sizeof(names) / sizeof(names[0]) == std::variant_size_v<Value>);
  return names[v_.index()];
}

std::optional<std::int64_t> AsInt(const Object& o) {
  if (auto* i = o.GetInt()) return *i;
  if (auto* r = o.GetReal()) {
    double d = *r;
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // values that don't fit the integer type.
    if (std::isnan(d)) return std::int64_t{0};
    // 2^63 exactly is the first double out of range; -2^63 is representable.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);  // truncates toward zero
  }
  return std::nullopt;
}

std::optional<double> AsFloat(const Object& o) {
  // Integers beyond 2^53 may be rounded, as a double can't hold them all.
  if (auto* i = o.GetInt()) return static_cast<double>(*i);
  if (auto* r = o.GetReal()) return *r;
  return std::nullopt;
}

// Control characters count as not plain, so a text with a line break is written as UTF-16 too. For
// example "é" (U+00E9) gives the bytes FE FF 00 E9.
String TextString(std::string_view text) {
  bool plain = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) {
      plain = false;
      break;
    }
  }
  if (plain) return String{std::string(text), false};
  std::u16string u = base::UTF8ToUTF16(text);
  std::string out;
  out.reserve(2 + u.size() * 2);
  out.push_back(static_cast<char>(0xFE));
  out.push_back(static_cast<char>(0xFF));
  // High byte first, to match the FE FF mark. A character beyond U+FFFF is two units here and so
  // takes four bytes.
  for (char16_t c : u) {
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return String{std::move(out), true};
}

std::string DecodeTextString(std::string_view b) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // UTF-16 with its byte order mark: big-endian as written, and little-endian as viewers read it
  // too (a name must read as they name it).
  const bool big = b.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
  const bool little = b.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
  if (big || little) {
    std::u16string u;
    u.reserve((b.size() - 2) / 2);
    // Starts behind the mark and takes whole pairs, so an odd last byte is dropped. FE FF 00 41
    // and FF FE 41 00 both give U+0041.
    for (std::size_t i = 2; i + 1 < b.size(); i += 2) {
      const unsigned hi = big ? byte(i) : byte(i + 1), lo = big ? byte(i + 1) : byte(i);
      u.push_back(static_cast<char16_t>((hi << 8) | lo));
    }
    return base::UTF16ToUTF8(u);
  }
  if (b.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return std::string(b.substr(3));
  // PDFDocEncoding: Latin-1 but for 0x18-0x1F and 0x80-0xA0; its undefined codes stay as Latin-1,
  // as viewers read them. A field's name must read as a viewer names it.
  static constexpr char16_t kLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
  static constexpr char16_t kHigh[33] = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039,
                                         0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A,
                                         0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160, 0x0178, 0x017D, 0x0131,
                                         0x0142, 0x0153, 0x0161, 0x017E, 0x009F, 0x20AC};
  std::u16string u;
  u.reserve(b.size());
  // The ranges match the table sizes: 0x18 to 0x1F give indexes 0 to 7, and 0x80 to 0xA0 give 0 to
  // 32. Other bytes are their own code point.
  for (unsigned char c : b) {
    if (c >= 0x18 && c <= 0x1F) u.push_back(kLow[c - 0x18]);
    else if (c >= 0x80 && c <= 0xA0) u.push_back(kHigh[c - 0x80]);
    else u.push_back(c);
  }
  return base::UTF16ToUTF8(u);
}

}  // namespace pdf
