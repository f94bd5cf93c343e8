/*
 * Converts text between UTF-8, UTF-16, UTF-32 and wide strings, and trims, folds, splits, wipes
 * and compares it. Nearly all the Unicode work goes through decodeOne, which reads one code point
 * and moves the index on, and through the append helpers, which write one. Malformed input never
 * stops a conversion: it becomes U+FFFD, while ToLower and EqualFold keep or compare the original
 * bytes. The ASCII variants work on single bytes and leave the rest alone. The functions keep no
 * state between calls.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace base {

namespace {

// One piece of a version as a number: an optional sign and digits; anything else is 0.
std::int64_t versionPiece(std::string_view s) {
  // from_chars accepts no plus sign, so the sign is stepped over here and a minus is applied at
  // the end.
  std::size_t at = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) at = 1;
  std::int64_t v = 0;
  const char* first = s.data() + at;
  const char* last = s.data() + s.size();
  auto [p, ec] = std::from_chars(first, last, v);
  // Trailing text or a number too large for int64 makes the whole piece 0: "3rc1" is 0, not 3.
  if (ec != std::errc() || p != last || first == last) return 0;
  return !s.empty() && s[0] == '-' ? -v : v;
}

// Real text may hold U+FFFD too, so decodeOne reports a bad sequence through its flag and not
// through this value alone.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]. A bad sequence yields U+FFFD and advances over its maximal
// well-formed prefix (at least one byte), as Unicode recommends, so "E2 82" followed by "A" is
// one U+FFFD and an "A".
char32_t decodeOne(std::string_view s, std::size_t& i, bool& bad) {
  // Callers keep i below s.size(). Every path moves i on by at least one byte, which is what ends
  // their loops.
  bad = false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so they fall
  // to the last branch with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;       // overlong
    else if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++i;
    bad = true;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < n; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      bad = true;
      return kReplacement;
    }
    unsigned char cc = static_cast<unsigned char>(s[j]);
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      // The byte that did not fit is not consumed, since it may start the next character.
      i = j;
      bad = true;
      return kReplacement;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3, then becomes 0xC0 | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  i = j;
  return cp;
}

void appendUTF8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so the output stays well-formed
  // whatever the caller passes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+1EC5, for example, is written as E1 BB 85.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <class Str>
void appendUTF16(Str& out, char32_t cp) {
  using C = typename Str::value_type;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x10000) {
    out.push_back(static_cast<C>(cp));
  } else {
    // A pair carries 20 bits, ten in each half: U+1F600 leaves 0xF600, which gives D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<C>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<C>(0xDC00 + (cp & 0x3FF)));
  }
}

template <class View>
std::string fromUTF16(View s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = static_cast<char16_t>(s[i]);
    // A high surrogate counts only with a low one right after it. Otherwise it is written alone
    // and the next unit is examined afresh.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      char32_t v = static_cast<char16_t>(s[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUTF8(out, u);  // a lone surrogate becomes U+FFFD there
  }
  return out;
}

// The last code point before s[end], for trimming from the right: its start is returned in start.
char32_t decodeLast(std::string_view s, std::size_t end, std::size_t& start) {
  // end must be at least 1.
  std::size_t b = end - 1;
  // Step back over at most three continuation bytes to a lead byte.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (b > limit && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t i = b;
  bool bad;
  char32_t cp = decodeOne(s, i, bad);
  // The sequence must stop exactly at end. In C3 A9 80 the step back reaches C3, but its character
  // ends one byte early, so only the stray 80 is reported as bad.
  if (bad || i != end) {
    start = end - 1;
    return kReplacement;
  }
  start = b;
  return cp;
}

}  // namespace

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 has bytes, even for four-byte characters, so this
  // one reservation is enough.
  out.reserve(s.size());
  bool bad;
  for (std::size_t i = 0; i < s.size();) appendUTF16(out, decodeOne(s, i, bad));
  return out;
}

std::string UTF16ToUTF8(std::u16string_view s) { return fromUTF16(s); }

std::wstring UTF8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  bool bad;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decodeOne(s, i, bad);
    // wchar_t is 16 bits on Windows and needs surrogate pairs; where it is 32 bits, one element
    // holds a whole code point.
    if constexpr (sizeof(wchar_t) == 2) {
      appendUTF16(out, cp);
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}

std::string WideToUTF8(std::wstring_view s) {
  if constexpr (sizeof(wchar_t) == 2) {
    return fromUTF16(s);
  } else {
    std::string out;
    out.reserve(s.size());
    for (wchar_t c : s) appendUTF8(out, static_cast<char32_t>(c));
    return out;
  }
}

bool ValidUTF8(std::string_view s) {
  bool bad;
  for (std::size_t i = 0; i < s.size();) {
    decodeOne(s, i, bad);
    // The flag decides, so a correctly encoded U+FFFD counts as valid.
    if (bad) return false;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // A single bad byte grows to the three bytes of U+FFFD, so the extra 8 is only a head start and
  // the string may still grow.
  out.reserve(s.size() + 8);
  bool bad;
  for (std::size_t i = 0; i < s.size();) appendUTF8(out, decodeOne(s, i, bad));
  return out;
}

std::u32string UTF8ToUTF32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  bool bad;
  for (std::size_t i = 0; i < s.size();) out.push_back(decodeOne(s, i, bad));
  return out;
}

std::string UTF32ToUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) appendUTF8(out, c);
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+2000 to U+200A are the typographic spaces; the zero width space U+200B is not among them.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  bool bad;
  while (begin < s.size()) {
    std::size_t next = begin;
    char32_t cp = decodeOne(s, next, bad);
    if (bad || !IsSpace(cp)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start;
    char32_t cp = decodeLast(s, end, start);
    // Bad bytes come back as U+FFFD and end the trimming, so they stay in the result.
    if (cp == kReplacement || !IsSpace(cp) || start < begin) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  // 0xD7 is the multiplication sign, which has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    // These have no partner next to them in the block, so the odd and even rule below would give a
    // wrong letter.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    // In most of this block the capital is even, as in 0x110 to 0x111. In these two runs it is
    // odd, as in 0x139 to 0x13A.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  if (c == 0x1A0 || c == 0x1AF) return c + 1;  // Ơ Ư
  // The Vietnamese letters with marks: capitals are even, each followed by its small letter.
  if (c >= 0x1EA0 && c <= 0x1EF9) return (c & 1) ? c : c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = decodeOne(s, i, bad);
    // Bad bytes are copied unchanged, not replaced, so lowering loses nothing of them.
    if (bad) out.append(s.substr(start, i - start));
    else appendUTF8(out, SimpleLower(cp));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  bool badA, badB;
  while (i < a.size() && j < b.size()) {
    std::size_t si = i, sj = j;
    char32_t x = decodeOne(a, i, badA);
    char32_t y = decodeOne(b, j, badB);
    if (badA || badB) {
      // All bad sequences decode to U+FFFD, so the raw bytes are compared; otherwise 80 and 81
      // would pass as equal.
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    if (x != y && SimpleLower(x) != SimpleLower(y)) return false;
  }
  // Both must be used up, or a text would equal its own prefix.
  return i == a.size() && j == b.size();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const std::size_t at = s.find(sep);
    // Empty pieces are dropped: "a,,b," split at the comma gives "a" and "b".
    if (at != 0) out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

void Wipe(std::string& s) {
  // Writes through a volatile pointer may not be optimised away, as plain ones before clear could
  // be. The clear comes last because the loop needs the size.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

int CompareVersions(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
      const auto dot = s.find('.');
      out.push_back(s.substr(0, dot));
      if (dot == std::string_view::npos) return out;
      s.remove_prefix(dot + 1);
    }
  };
  const auto pa = split(a), pb = split(b);
  // Missing pieces count as 0, so "1.2" equals "v1.2.0", and pieces compare as numbers, so "1.10"
  // is above "1.9".
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = i < pa.size() ? versionPiece(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? versionPiece(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace base
