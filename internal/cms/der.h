// A strict DER reader and a small DER writer.
//
// Reading refuses indefinite lengths, lengths not in their shortest form, high tag numbers and
// non-minimal integers; bytes after the element read are left to the caller, who refuses them
// with Reader::End where a structure has a fixed end. Writing is byte-for-byte determined by its
// inputs: one tag byte, the shortest length, the content; SET OF sorts the encodings of its
// elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace cms::der {

// Tag bytes used here.
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOID = 0x06;
inline constexpr std::uint8_t kUTF8String = 0x0C;
inline constexpr std::uint8_t kNumericString = 0x12;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kTeletexString = 0x14;
inline constexpr std::uint8_t kIA5String = 0x16;
inline constexpr std::uint8_t kUTCTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kVisibleString = 0x1A;
inline constexpr std::uint8_t kUniversalString = 0x1C;
inline constexpr std::uint8_t kBMPString = 0x1E;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
// Context-specific tags: kContext | n (primitive) or kContextCons | n (constructed).
inline constexpr std::uint8_t kContext = 0x80;
inline constexpr std::uint8_t kContextCons = 0xA0;

// An object identifier, kept as the content bytes of its DER encoding.
class Oid {
 public:
  Oid() = default;
  // From dotted text such as "1.2.840.113549.1.7.2"; a malformed text gives an empty Oid.
  explicit Oid(std::string_view dotted);
  static Oid FromContent(std::string content);
  const std::string& content() const { return content_; }
  bool empty() const { return content_.empty(); }
  std::string Dotted() const;
  friend bool operator==(const Oid& a, const Oid& b) { return a.content_ == b.content_; }
  friend bool operator<(const Oid& a, const Oid& b) { return a.content_ < b.content_; }

 private:
  std::string content_;
};

// One element as read: views into the caller's bytes.
struct Element {
  std::uint8_t tag = 0;
  std::string_view full;     // tag, length and content
  std::string_view content;  // the content alone
  bool constructed() const { return (tag & 0x20) != 0; }
};

// Reads one element from the front of `in`; trailing bytes are not looked at.
base::Result<Element> ReadElement(std::string_view in);

// Reads the elements of a constructed element's content one after another.
class Reader {
 public:
  explicit Reader(std::string_view content) : rest_(content) {}
  bool empty() const { return rest_.empty(); }
  // The tag of the next element, or -1 at the end.
  int PeekTag() const { return rest_.empty() ? -1 : static_cast<std::uint8_t>(rest_[0]); }
  base::Result<Element> Next();
  // The next element, which must have the given tag.
  base::Result<Element> Expect(std::uint8_t tag);
  // The next element when it has the given tag; nothing (and nothing read) otherwise.
  base::Result<std::optional<Element>> Optional(std::uint8_t tag);
  std::string_view rest() const { return rest_; }
  // An error when anything is left: a structure that ends here may not carry extra elements,
  // which one reader would skip and another would read as something else.
  base::Error End(std::string_view what) const;

 private:
  std::string_view rest_;
};

// Decoders of primitive contents.
base::Result<Oid> ParseOID(const Element& e);
// INTEGER: the minimal two's-complement content bytes (signed).
base::Result<std::string> ParseInteger(const Element& e);
// INTEGER that fits an int64.
base::Result<std::int64_t> ParseSmallInt(const Element& e);
base::Result<bool> ParseBoolean(const Element& e);
base::Result<std::string> ParseOctetString(const Element& e);
// BIT STRING: the bytes and the number of unused bits of the last byte.
struct BitString {
  std::string bytes;
  int unusedBits = 0;
  bool Bit(int i) const;  // bit i counted from the first (most significant) bit
};
base::Result<BitString> ParseBitString(const Element& e);
// UTCTime (years 1950-2049) or GeneralizedTime, by the element's tag.
base::Result<base::Time> ParseTime(const Element& e);
// A text element (UTF8String, PrintableString, IA5String, ...) decoded to UTF-8; nothing when the
// tag is not one of the text types.
std::optional<std::string> DecodeText(const Element& e);

// Signed integer helpers over minimal two's-complement bytes.
bool IntegerIsNegative(std::string_view twos);
// The magnitude as big-endian bytes without leading zero bytes ("" for zero).
std::string IntegerMagnitude(std::string_view twos);
// Minimal two's-complement bytes of a non-negative number given as big-endian bytes.
std::string IntegerFromUnsigned(std::string_view bigEndian);
std::string IntegerFromU64(std::uint64_t v);

// Writer.
std::string Length(std::size_t n);
std::string Wrap(std::uint8_t tag, std::string_view content);
// Copy of a SET/SEQUENCE encoding with its first byte replaced (same length and content).
std::string Retag(std::string_view der, std::uint8_t tag);
std::string EncodeOID(const Oid& oid);
std::string EncodeInteger(std::string_view twos);  // content bytes as given ("" is written as 00)
std::string EncodeU64(std::uint64_t v);
std::string EncodeOctetString(std::string_view bytes);
std::string EncodeNull();
std::string EncodeBoolean(bool v);
// UTC, whole seconds, closing Z: UTCTime for 1950-2049, GeneralizedTime otherwise.
std::string EncodeTime(const base::Time& t);
std::string EncodeGeneralizedTime(const base::Time& t);
// Concatenation wrapped in a SEQUENCE.
std::string Sequence(std::initializer_list<std::string_view> parts);
// SET OF: copies of the encodings sorted byte-wise (a prefix first), concatenated, tag 31.
std::string SetOf(std::vector<std::string> elements);

}  // namespace cms::der
