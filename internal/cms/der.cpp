/*
 * Turns DER bytes into values and back. ReadElement splits one element off the front of a view,
 * Reader repeats that along a constructed element's content, and the Parse functions check the tag
 * of an Element before they decode its content. Reading errors come back as values whose text
 * starts with "der: ". Encoders with content to write build it first and hand it to Wrap, which
 * adds tag and length. An Element only views the caller's bytes, so those must outlive it, while
 * parsed values are copies.
 */
#include "internal/cms/der.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace cms::der {

namespace {

base::Error derError(std::string_view what) { return base::New("der: " + std::string(what)); }

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// True for an empty view as well, so the Oid constructor tests for an empty part itself.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers check the digits first, since text that is no number would give 0. Nine digits are the
// longest input used here, and 999999999 still fits an int.
int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Seven bits per byte, high group first, with the top bit set on each byte but the last: 840
// becomes 86 48. Ten groups hold 64 bits, and the do-while still writes one byte for 0.
void appendBase128(std::string& out, std::uint64_t v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v);
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(tmp[i] | (i ? 0x80 : 0)));
}

void appendUTF8(std::string& out, char32_t c) { out += base::UTF32ToUTF8(std::u32string_view(&c, 1)); }

}  // namespace

// ---- Oid ----

Oid::Oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t i = 0;
  // The bound is <= so that a closing dot, as in "1.2.", leads to one more round with an empty
  // part, which is refused. Without one, i ends at size + 1 and the loop stops.
  while (i <= dotted.size()) {
    std::size_t j = dotted.find('.', i);
    if (j == std::string_view::npos) j = dotted.size();
    std::string_view part = dotted.substr(i, j - i);
    std::uint64_t v = 0;
    if (part.empty() || !allDigits(part)) return;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size()) return;
    arcs.push_back(v);
    i = j + 1;
  }
  // The first two arcs share one number, 40 * first + second. Dotted can split it again only if
  // the second stays below 40 under 0 and 1; under 2 it may be larger, so 2.999 is stored as 1079.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return;
  std::string out;
  appendBase128(out, arcs[0] * 40 + arcs[1]);
  for (std::size_t k = 2; k < arcs.size(); ++k) appendBase128(out, arcs[k]);
  content_ = std::move(out);
}

// Takes the bytes unchecked; ParseOID validates them before it calls this.
Oid Oid::FromContent(std::string content) {
  Oid o;
  o.content_ = std::move(content);
  return o;
}

std::string Oid::Dotted() const {
  std::string out;
  std::uint64_t v = 0;
  bool first = true;
  char buf[24];
  for (char ch : content_) {
    auto c = static_cast<std::uint8_t>(ch);
    v = (v << 7) | (c & 0x7F);
    if (c & 0x80) continue;
    if (first) {
      // Undoes the merging of the first two arcs: 42 gives 1.2, while from 80 upwards the first
      // arc is 2, so 1079 gives 2.999.
      std::uint64_t a = v < 80 ? v / 40 : 2;
      std::uint64_t b = v - a * 40;
      auto r = std::to_chars(buf, buf + sizeof buf, a);
      out.append(buf, r.ptr);
      out.push_back('.');
      r = std::to_chars(buf, buf + sizeof buf, b);
      out.append(buf, r.ptr);
      first = false;
    } else {
      out.push_back('.');
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
    }
    v = 0;
  }
  return out;
}

// ---- reading ----

base::Result<Element> ReadElement(std::string_view in) {
  if (in.size() < 2) return derError("data truncated");
  std::uint8_t tag = byteAt(in, 0);
  // Five set low bits announce a tag number that continues in further bytes, which the one-byte
  // Element::tag could not hold.
  if ((tag & 0x1F) == 0x1F) return derError("high tag number not supported");
  std::uint8_t first = byteAt(in, 1);
  std::size_t pos = 2;
  std::size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    std::size_t n = first & 0x7F;
    if (n == 0) return derError("indefinite length");
    if (n > 4) return derError("length too large");
    if (in.size() < pos + n) return derError("data truncated");
    // Two checks together enforce the shortest form: this one refuses a leading zero byte (82 00
    // 01), the one after the loop a value that the single-byte form could carry (81 7F).
    if (byteAt(in, pos) == 0) return derError("non-minimal length");
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | byteAt(in, pos + i);
    if (len < 0x80) return derError("non-minimal length");
    pos += n;
  }
  // Compared by subtraction because pos never exceeds in.size() here, so nothing can wrap, whereas
  // pos + len might on a narrow size_t.
  if (len > in.size() - pos) return derError("data truncated");
  Element e;
  e.tag = tag;
  e.full = in.substr(0, pos + len);
  e.content = in.substr(pos, len);
  return e;
}

base::Result<Element> Reader::Next() {
  KX_TAKE(e, ReadElement(rest_));
  // The full view spans tag, length and content, so removing its size puts the next element's tag
  // at the front.
  rest_.remove_prefix(e.full.size());
  return e;
}

base::Result<Element> Reader::Expect(std::uint8_t tag) {
  // Tested before the tag, because PeekTag gives -1 at the end and the caller would otherwise be
  // told of an odd tag instead of a missing element.
  if (rest_.empty()) return derError("missing element");
  if (PeekTag() != tag) return derError(base::Sprintf("unexpected tag %02X, want %02X", PeekTag(), int(tag)));
  return Next();
}

base::Result<std::optional<Element>> Reader::Optional(std::uint8_t tag) {
  // At the end PeekTag is -1, which equals no tag byte, so an absent last field is reported as
  // nothing and not as an error.
  if (PeekTag() != tag) return std::optional<Element>();
  KX_TAKE(e, Next());
  return std::optional<Element>(e);
}

base::Error Reader::End(std::string_view what) const {
  if (rest_.empty()) return nullptr;
  return derError("trailing data in " + std::string(what));
}

base::Result<Oid> ParseOID(const Element& e) {
  if (e.tag != kOID) return derError("not an object identifier");
  std::string_view c = e.content;
  if (c.empty()) return derError("empty object identifier");
  if (byteAt(c, c.size() - 1) & 0x80) return derError("truncated object identifier");
  bool start = true;
  int arcLen = 0;
  for (char ch : c) {
    auto b = static_cast<std::uint8_t>(ch);
    // A leading 80 only adds seven zero bits, so accepting it would allow several encodings of one
    // identifier, and Oid compares raw bytes.
    if (start && b == 0x80) return derError("non-minimal object identifier");
    start = !(b & 0x80);
    arcLen = start ? 0 : arcLen + 1;
    // arcLen counts continuation bytes. Eight of them and a final byte carry 63 bits, which fits
    // the 64-bit accumulator in Dotted.
    if (arcLen > 8) return derError("object identifier arc too large");
  }
  return Oid::FromContent(std::string(c));
}

base::Result<std::string> ParseInteger(const Element& e) {
  if (e.tag != kInteger) return derError("not an integer");
  std::string_view c = e.content;
  if (c.empty()) return derError("empty integer");
  // A first byte is redundant when it merely repeats the sign bit of the second: 00 01 and FF 80
  // are refused, 00 80 and FF 7F are kept.
  if (c.size() > 1 &&
      ((byteAt(c, 0) == 0x00 && !(byteAt(c, 1) & 0x80)) || (byteAt(c, 0) == 0xFF && (byteAt(c, 1) & 0x80))))
    return derError("integer not minimally-encoded");
  return std::string(c);
}

base::Result<std::int64_t> ParseSmallInt(const Element& e) {
  KX_TAKE(v, ParseInteger(e));
  if (v.size() > 8) return derError("integer too large");
  // Starting from all ones extends the sign of a short negative number: FF 7F ends as -129. The
  // shift is done unsigned so that no negative value is shifted.
  std::int64_t r = IntegerIsNegative(v) ? -1 : 0;
  for (char ch : v) r = static_cast<std::int64_t>((static_cast<std::uint64_t>(r) << 8) | static_cast<std::uint8_t>(ch));
  return r;
}

base::Result<bool> ParseBoolean(const Element& e) {
  if (e.tag != kBoolean) return derError("not a boolean");
  if (e.content.size() != 1) return derError("invalid boolean");
  auto b = byteAt(e.content, 0);
  if (b != 0x00 && b != 0xFF) return derError("invalid boolean");
  return b == 0xFF;
}

base::Result<std::string> ParseOctetString(const Element& e) {
  if (e.tag != kOctetString) return derError("not an octet string");
  return std::string(e.content);
}

bool BitString::Bit(int i) const {
  if (i < 0 || static_cast<std::size_t>(i / 8) >= bytes.size()) return false;
  // The padding bits of the last byte are not part of the string. With unusedBits 4, positions 4
  // to 7 of that byte read as false, like positions past the end.
  if (static_cast<std::size_t>(i / 8) == bytes.size() - 1 && (i % 8) >= 8 - unusedBits) return false;
  return (static_cast<std::uint8_t>(bytes[i / 8]) >> (7 - i % 8)) & 1;
}

base::Result<BitString> ParseBitString(const Element& e) {
  if (e.tag != kBitString) return derError("not a bit string");
  if (e.content.empty()) return derError("invalid bit string");
  int unused = byteAt(e.content, 0);
  // An empty bit string is the single byte 00; without data bytes there is nothing for unused bits
  // to belong to.
  if (unused > 7 || (e.content.size() == 1 && unused != 0)) return derError("invalid bit string");
  BitString b;
  b.bytes = std::string(e.content.substr(1));
  b.unusedBits = unused;
  // Padding must be zero; three unused bits give the mask 07. The check above ensures that a last
  // byte exists when unused is not 0.
  if (unused && (byteAt(b.bytes, b.bytes.size() - 1) & ((1 << unused) - 1)))
    return derError("invalid bit string padding");
  return b;
}

base::Result<base::Time> ParseTime(const Element& e) {
  std::string_view s = e.content;
  int year = 0;
  std::size_t p = 0;
  if (e.tag == kUTCTime) {
    // Eleven is ten digits, year to minute, plus at least a zone character; the seconds are looked
    // for later.
    if (s.size() < 11 || !allDigits(s.substr(0, 10))) return derError("invalid UTCTime");
    year = num(s.substr(0, 2));
    // Two-digit years turn at 50: 49 is 2049 and 50 is 1950. EncodeTime picks its form by the same
    // range.
    year += year < 50 ? 2000 : 1900;
    p = 2;
  } else if (e.tag == kGeneralizedTime) {
    if (s.size() < 15 || !allDigits(s.substr(0, 14))) return derError("invalid GeneralizedTime");
    year = num(s.substr(0, 4));
    p = 4;
  } else {
    return derError("not a time");
  }
  // From the month on both forms have the same layout, so only the start p differs.
  int month = num(s.substr(p, 2)), day = num(s.substr(p + 2, 2)), hour = num(s.substr(p + 4, 2)),
      minute = num(s.substr(p + 6, 2));
  p += 8;
  int second = 0;
  int nanos = 0;
  if (e.tag == kGeneralizedTime) {
    second = num(s.substr(p, 2));
    p += 2;
    if (p < s.size() && s[p] == '.') {
      std::size_t q = p + 1;
      while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
      std::string_view frac = s.substr(p + 1, q - p - 1);
      // A closing zero would be a second spelling of the same instant, and more than nine digits
      // would be finer than nanoseconds.
      if (frac.empty() || frac.size() > 9 || frac.back() == '0') return derError("invalid GeneralizedTime fraction");
      nanos = num(frac);
      // Scales the digits to nanoseconds: "25" is multiplied by ten seven times and gives
      // 250000000.
      for (std::size_t k = frac.size(); k < 9; ++k) nanos *= 10;
      p = q;
    }
  } else if (p + 2 <= s.size() && allDigits(s.substr(p, 2))) {
    second = num(s.substr(p, 2));
    p += 2;
  }
  int offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-') && s.size() == p + 5 && allDigits(s.substr(p + 1, 4))) {
    int oh = num(s.substr(p + 1, 2)), om = num(s.substr(p + 3, 2));
    if (oh > 23 || om > 59) return derError("invalid time zone");
    // Seconds east of UTC, negative for '-': +0700 gives 25200.
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 5;
  } else {
    return derError("invalid time zone");
  }
  if (p != s.size()) return derError("trailing data in time");
  // February is listed with 29 days so that the table lets the day through; the leap year test
  // below then settles it. By that rule 2000 has a 29 February and 1900 has none.
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > mdays[month - 1] || hour > 23 || minute > 59 || second > 59)
    return derError("time out of range");
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return derError("time out of range");
  return base::Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

std::optional<std::string> DecodeText(const Element& e) {
  std::string_view c = e.content;
  switch (e.tag) {
    case kUTF8String:
    case kPrintableString:
    case kIA5String:
    case kNumericString:
    // These five share one path, so the narrower alphabets of PrintableString or NumericString are
    // not enforced.
    case kVisibleString: return base::ToValidUTF8(c);
    case kTeletexString: {  // taken as Latin-1
      std::string out;
      // The cast to an unsigned byte comes first, since a signed char E9 would otherwise widen to
      // a huge code point instead of U+00E9.
      for (char ch : c) appendUTF8(out, static_cast<std::uint8_t>(ch));
      return out;
    }
    case kBMPString: {
      if (c.size() % 2) return std::nullopt;
      std::u16string u;
      for (std::size_t i = 0; i < c.size(); i += 2)
        u.push_back(static_cast<char16_t>((byteAt(c, i) << 8) | byteAt(c, i + 1)));
      return base::UTF16ToUTF8(u);
    }
    case kUniversalString: {
      if (c.size() % 4) return std::nullopt;
      std::u32string u;
      // The top byte is widened to 32 unsigned bits before its shift by 24, which could otherwise
      // reach the sign bit of an int.
      for (std::size_t i = 0; i < c.size(); i += 4)
        u.push_back(static_cast<char32_t>((std::uint32_t(byteAt(c, i)) << 24) | (byteAt(c, i + 1) << 16) |
                                          (byteAt(c, i + 2) << 8) | byteAt(c, i + 3)));
      return base::UTF32ToUTF8(u);
    }
    default: return std::nullopt;
  }
}

// ---- integers ----

bool IntegerIsNegative(std::string_view twos) { return !twos.empty() && (byteAt(twos, 0) & 0x80); }

std::string IntegerMagnitude(std::string_view twos) {
  std::string m(twos);
  if (IntegerIsNegative(twos)) {
    // two's complement negation: invert and add one
    for (auto& ch : m) ch = static_cast<char>(~static_cast<std::uint8_t>(ch));
    // Adds one from the last byte, carrying left only while a byte was FF. ED CC inverts to 12 33
    // and becomes 12 34; FF 00 inverts to 00 FF and becomes 01 00.
    for (std::size_t i = m.size(); i-- > 0;) {
      auto b = static_cast<std::uint8_t>(m[i]);
      m[i] = static_cast<char>(b + 1);
      if (b != 0xFF) break;
    }
  }
  std::size_t z = 0;
  while (z < m.size() && m[z] == 0) ++z;
  return m.substr(z);
}

std::string IntegerFromUnsigned(std::string_view bigEndian) {
  std::size_t z = 0;
  while (z < bigEndian.size() && bigEndian[z] == 0) ++z;
  std::string m(bigEndian.substr(z));
  if (m.empty()) return std::string(1, '\0');
  // A set top bit would read as a minus sign, so 80 is written as 00 80.
  if (byteAt(m, 0) & 0x80) m.insert(m.begin(), '\0');
  return m;
}

std::string IntegerFromU64(std::uint64_t v) {
  std::string be(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) be[i] = static_cast<char>(v & 0xFF);
  return IntegerFromUnsigned(be);
}

// ---- writing ----

std::string Length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string be;
  // Collects the length bytes from the low end: 70000 gives 01 11 70, preceded by 83 for three
  // bytes.
  while (n) {
    be.insert(be.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | be.size())) + be;
}

std::string Wrap(std::uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += Length(content.size());
  out += content;
  return out;
}

std::string Retag(std::string_view der, std::uint8_t tag) {
  std::string out(der);
  // Overwriting one byte is enough because tags here are a single byte long; empty input stays
  // empty.
  if (!out.empty()) out[0] = static_cast<char>(tag);
  return out;
}

std::string EncodeOID(const Oid& oid) { return Wrap(kOID, oid.content()); }
std::string EncodeInteger(std::string_view twos) {
  // The view gets its length explicitly, as a plain "\0" literal would be taken for an empty
  // string.
  return Wrap(kInteger, twos.empty() ? std::string_view("\0", 1) : twos);
}
std::string EncodeU64(std::uint64_t v) { return Wrap(kInteger, IntegerFromU64(v)); }
std::string EncodeOctetString(std::string_view bytes) { return Wrap(kOctetString, bytes); }
std::string EncodeNull() { return std::string("\x05\x00", 2); }
std::string EncodeBoolean(bool v) { return Wrap(kBoolean, v ? "\xFF" : std::string_view("\0", 1)); }

namespace {
std::string twoDigits(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}
std::string fourDigits(int v) { return twoDigits(v / 100) + twoDigits(v % 100); }
// Month to second plus Z, shared by both time forms. The Z is fixed, so callers convert to UTC
// first.
std::string clock(const base::CivilTime& c) {
  return twoDigits(c.month) + twoDigits(c.day) + twoDigits(c.hour) + twoDigits(c.minute) + twoDigits(c.second) + "Z";
}
}  // namespace

// Keeps the four-digit year for every date, unlike EncodeTime.
std::string EncodeGeneralizedTime(const base::Time& t) {
  base::CivilTime c = t.UTC().Civil();
  return Wrap(kGeneralizedTime, fourDigits(c.year) + clock(c));
}

std::string EncodeTime(const base::Time& t) {
  base::CivilTime c = t.UTC().Civil();
  if (c.year >= 1950 && c.year <= 2049) return Wrap(kUTCTime, twoDigits(c.year % 100) + clock(c));
  return Wrap(kGeneralizedTime, fourDigits(c.year) + clock(c));
}

// The parts must already be encoded elements; they are joined in the given order.
std::string Sequence(std::initializer_list<std::string_view> parts) {
  std::string content;
  for (auto p : parts) content += p;
  return Wrap(kSequence, content);
}

std::string SetOf(std::vector<std::string> elements) {
  std::sort(elements.begin(), elements.end());  // std::string compares bytes as unsigned char
  std::string content;
  for (auto& e : elements) content += e;
  return Wrap(kSet, content);
}

}  // namespace cms::der
