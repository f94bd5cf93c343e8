/*
 * Rewrites one BER element by recursive descent. Each call reads a tag and a length, gathers the
 * re-encoded content, and only then writes the header, since a child may shrink and change its
 * parent's length. For example, 30 80 02 01 05 00 00 becomes 30 03 02 01 05.
 */
#include "internal/cms/ber.h"

#include <cstdint>

#include "internal/cms/der.h"

namespace cms::der {
namespace {

// Each level of nesting is a recursive call, so this bounds the stack that an input can use.
constexpr int kMaxDepth = 64;

base::Error berError(const char* what) { return base::New(std::string("ber: ") + what); }

struct Converter {
  std::string_view in;
  std::size_t pos = 0;

  std::uint8_t byte() { return static_cast<std::uint8_t>(in[pos++]); }

  // Appends the element at pos, re-encoded, to out.
  base::Error element(std::string& out, int depth) {
    if (depth > kMaxDepth) return berError("nested too deep");
    // byte() does no checking of its own, so the tag and first length octet must be known to exist
    // here.
    if (in.size() - pos < 2) return berError("data truncated");
    const std::size_t tagStart = pos;
    const std::uint8_t tag = byte();
    if ((tag & 0x1F) == 0x1F) {  // high tag number: base-128 digits, the last without bit 8
      for (;;) {
        if (pos >= in.size()) return berError("data truncated");
        if ((byte() & 0x80) == 0) break;
      }
      if (pos >= in.size()) return berError("data truncated");
    }
    const std::string_view tagBytes = in.substr(tagStart, pos - tagStart);
    const bool constructed = (tag & 0x20) != 0;
    const std::uint8_t first = byte();
    std::string content;
    if (first == 0x80) {
      if (!constructed) return berError("indefinite length of a primitive element");
      for (;;) {
        if (in.size() - pos < 2) return berError("missing end-of-contents");
        if (in[pos] == 0 && in[pos + 1] == 0) {
          pos += 2;
          break;
        }
        KX_TRY_ERR(element(content, depth + 1));
      }
    } else {
      std::size_t len = first;
      // In the long form the low seven bits count the length octets: 82 01 00 has n = 2 and len =
      // 256.
      if (first > 0x80) {
        const int n = first & 0x7F;
        if (n > 8 || in.size() - pos < static_cast<std::size_t>(n)) return berError("bad length");
        len = 0;
        for (int i = 0; i < n; ++i) {
          // Checked before the shift, so len stays below 2^56 and cannot overflow.
          if (len >> 48) return berError("length too large");
          len = (len << 8) | byte();
        }
      }
      // Comparing with what remains avoids computing pos + len, which could wrap.
      if (len > in.size() - pos) return berError("data truncated");
      if (constructed) {
        // The inner converter sees only these len bytes, so a child cannot read past its parent's
        // end.
        Converter inner{in.substr(pos, len)};
        while (inner.pos < inner.in.size()) KX_TRY_ERR(inner.element(content, depth + 1));
      } else {
        content.assign(in.substr(pos, len));
      }
      // Moves by the length as read; content may be shorter after re-encoding.
      pos += len;
    }
    out.append(tagBytes);
    out += Length(content.size());
    out += content;
    return nullptr;
  }
};

}  // namespace

base::Result<std::string> DefiniteLengths(std::string_view ber) {
  Converter c{ber};
  std::string out;
  KX_TRY_ERR(c.element(out, 0));
  return out;
}

}  // namespace cms::der
