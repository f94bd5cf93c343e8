/*
 * Turns bytes into base64, hexadecimal and percent-escaped text and back. The public base64
 * functions and hex encoders are thin wrappers that pick an alphabet or digit table for a shared
 * routine. The strict decoders return an error that wraps a sentinel and, except for odd-length
 * hex, names the zero-based input position, while DecodeHexEscapes never fails and leaves what it
 * cannot read as it stands.
 */
#include "internal/base/encoding.h"

#include "internal/base/format.h"

namespace base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8, an upper
  // bound when padding is left off.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts stop a byte of 0x80 or more from being sign-extended over its neighbours. For
    // "Man" v is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                      static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  // A last single byte fills two characters and a last pair three, with zero bits making up the
  // rest: "M" becomes "TQ", then "==" if padded.
  if (rest) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

int value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error badBase64(std::size_t at) {
  return Wrap(ErrInvalidBase64(), Sprintf("illegal base64 data at input byte %d", at));
}

// Strict: the exact alphabet, no white space, padding exactly where (and only where) the form
// wants it, and zero bits after the last byte, so every byte string has one text.
Result<std::string> decode(std::string_view text, bool url) {
  std::size_t n = text.size();
  std::size_t body = n;
  if (!url) {
    if (n % 4 != 0) return badBase64(n - n % 4);
    if (n >= 1 && text[n - 1] == '=') {
      --body;
      if (n >= 2 && text[n - 2] == '=') --body;
    }
  } else if (n % 4 == 1) {
    // One left-over character carries 6 bits, too few for a byte.
    return badBase64(n - 1);
  }
  std::string out;
  out.reserve(body * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = value(text[i], url);
    if (v < 0) return badBase64(i);
    // Old bits may fall off the top of acc: no more than 12 are still unread after this step, and
    // the mask below picks out one byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (body % 4 == 1) return badBase64(body - 1);
  // Left-over bits must be zero: "TQ==" decodes to "M", but "TR==" leaves 0001 and is refused at
  // position 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return badBase64(body - 1);
  return out;
}

std::string hex(std::string_view data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

const Error& ErrInvalidBase64() {
  static const Error e = NewSentinel("illegal base64 data");
  return e;
}

const Error& ErrInvalidHex() {
  static const Error e = NewSentinel("invalid hexadecimal data");
  return e;
}

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, true); }

std::string HexEncode(std::string_view data) { return hex(data, "0123456789abcdef"); }
std::string HexEncodeUpper(std::string_view data) { return hex(data, "0123456789ABCDEF"); }

int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeHexEscapes(std::string_view s, char escape) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == escape && i + 2 < s.size()) {
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the digits so that the output is not decoded again: with % as escape, "%2541"
        // gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Wrap(ErrInvalidHex(), Sprintf("invalid hexadecimal byte at %d", hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // Checked last, so a bad digit in a full pair is reported before an odd length.
  if (text.size() % 2 != 0) return Wrap(ErrInvalidHex(), "odd length hexadecimal data");
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // keep is tested first, so a space listed there stays a space even with spaceAsPlus. A literal
    // + becomes %2B unless kept, which tells it from an encoded space.
    if (unreserved || (keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace base
