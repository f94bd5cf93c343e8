/*
 * Compares two UTF-8 strings without regard to case. Both are decoded to code points, must have
 * equal counts, and are matched pair by pair through a one-to-one lower-casing by ranges.
 */
#include "internal/base/text.h"
#include "internal/sigappear/render_internal.h"

namespace sigappear {

namespace {

// Simple lower-case mapping of the scripts a signer's or organisation's name is written in.
char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Capitals are even here, so 0x110 becomes 0x111; in the ranges of the next line they are odd,
  // so 0x139 becomes 0x13A.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x1A0 || c == 0x1AF) return c + 1;  // Ơ, Ư
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::u32string x = base::UTF8ToUTF32(a), y = base::UTF8ToUTF32(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i] && lower(x[i]) != lower(y[i])) return false;
  }
  return true;
}

}  // namespace sigappear
