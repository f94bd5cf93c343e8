/*
 * Formats text in the manner of Go's fmt package and builds errors from the same format strings.
 * One parser walks the format, takes the arguments in order and hands each to a function that
 * applies a single verb; besides the text it collects the wrapped cause and the system words of
 * the other errors. Plain formatting keeps just the text, while the error builder picks the error
 * type from all three. A wrong verb or argument count does not fail but leaves a "%!" marker in
 * the text.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/base/encoding.h"

namespace base {

namespace {

// The index is the position of the alternative in Arg::Value, with 0 for no value. The same
// numbers are used throughout the formatting code, so reordering the variant means changing them
// all.
const char* typeName(const Arg::Value& v) {
  switch (v.index()) {
    case 1: return "string";
    case 2: return "int64";
    case 3: return "uint64";
    case 4: return "float64";
    case 5: return "bool";
    case 6: return "*errors.errorString";
    default: return "<nil>";
  }
}

template <class I>
std::string toChars(I value, int base = 10, bool upper = false) {
  // 64 bits in base 2 with a sign need 65 characters, so the buffer suffices for any base and the
  // result code needs no check.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, value, base);
  std::string s(buf, res.ptr);
  if (upper) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// Go's %v of a float64 (%g with the shortest digits): exponent form when the decimal exponent is
// below -4 or at least 6 ("1e+06", "1.5e-05"), plain digits otherwise ("100000", "0.0001").
std::string shortestDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because it shows the decimal exponent that decides the
  // layout: 1500000 gives "1.5e+06" and stays so, 0.0001 gives "1e-04" and goes on to the fixed
  // form.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string e(buf, sci.ptr);
  std::size_t at = e.find('e');
  int exp = 0;
  // from_chars accepts "-" but not "+", so a plus sign is stepped over: "e+06" is read from "06",
  // "e-05" from "-05".
  if (at != std::string::npos) std::from_chars(e.data() + at + (e[at + 1] == '+' ? 2 : 1), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return e;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// The first n code points of s (a bad byte counts as one).
std::string firstRunes(const std::string& s, int n) {
  std::size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    // Takes one byte and then the continuation bytes (10xxxxxx) after it, so the cut does not
    // split a character: n = 1 on "é!" keeps both bytes of "é".
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::string withPlus(std::string s, bool plus) {
  if (plus && !s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

std::string plainText(const Arg::Value& v) {
  switch (v.index()) {
    case 1: return std::get<1>(v);
    case 2: return toChars(std::get<2>(v));
    case 3: return toChars(std::get<3>(v));
    case 4: return shortestDouble(std::get<4>(v));
    case 5: return std::get<5>(v) ? "true" : "false";
    case 6: {
      const Error& e = std::get<6>(v);
      return e ? e.Message() : "<nil>";
    }
    default: return "<nil>";
  }
}

// Text already as wide as asked is returned whole. Left alignment wins over zeros, and zeros go
// after a sign: "-42" at width 6 becomes "-00042".
std::string pad(std::string s, int width, bool zero, bool left) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  std::size_t n = static_cast<std::size_t>(width) - s.size();
  if (left) return s + std::string(n, ' ');
  if (zero) {
    std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, n, '0');
    return s;
  }
  return std::string(n, ' ') + s;
}

// Shows verb, type and value, so "%d" given the string "x" yields "%!d(string=x)".
std::string badVerb(char verb, const Arg::Value& v) {
  return std::string("%!") + verb + "(" + typeName(v) + "=" + plainText(v) + ")";
}

// One verb applied to one value.
std::string formatOne(char verb, const Arg::Value& v, int width, int precision, bool zero, bool left, bool plus) {
  std::string s;
  switch (verb) {
    case 's':
    case 'v':
    case 'w':
      // "%s" takes strings and errors only, while "%v" and "%w" take every kind of value. A
      // missing value gets the short "%!s(<nil>)" without a type.
      if (verb == 's' && v.index() != 1 && v.index() != 6) {
        if (v.index() == 0) return "%!s(<nil>)";
        return badVerb(verb, v);
      }
      if (verb == 's' && v.index() == 6 && !std::get<6>(v)) return "%!s(<nil>)";
      s = plainText(v);
      if (v.index() == 4) s = withPlus(s, plus);
      // Precision shortens strings only, and before padding, so the width applies to the shortened
      // text.
      if (precision >= 0 && v.index() == 1) s = firstRunes(s, precision);
      return pad(s, width, false, left);
    case 'd':
      if (v.index() == 2) s = toChars(std::get<2>(v));
      else if (v.index() == 3) s = toChars(std::get<3>(v));
      else return badVerb(verb, v);
      // The sign goes on before the padding, which lets the zeros fall behind it: "%+05d" of 42
      // gives "+0042".
      return pad(withPlus(s, plus), width, zero, left);
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (v.index() == 2) {
        std::int64_t i = std::get<2>(v);
        // The magnitude is computed in unsigned arithmetic, as negating the smallest int64 would
        // overflow. -255 gives "-ff", the smallest value "-8000000000000000".
        s = i < 0 ? "-" + toChars(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i), 16, upper)
                  : toChars(static_cast<std::uint64_t>(i), 16, upper);
      } else if (v.index() == 3) {
        s = toChars(std::get<3>(v), 16, upper);
      } else if (v.index() == 1) {
        // A string is written byte by byte: "Hi" gives "4869".
        s = upper ? HexEncodeUpper(std::get<1>(v)) : HexEncode(std::get<1>(v));
      } else {
        return badVerb(verb, v);
      }
      return pad(s, width, zero, left);
    }
    case 'q':
      if (v.index() == 1) return pad(Quote(std::get<1>(v)), width, false, left);
      if (v.index() == 6) return pad(Quote(plainText(v)), width, false, left);
      return badVerb(verb, v);
    case 'f': {
      if (v.index() != 4) return badVerb(verb, v);
      s = withPlus(FormatFixed(std::get<4>(v), precision < 0 ? 6 : precision), plus);
      return pad(s, width, zero, left);
    }
    case 't':
      if (v.index() == 5) return pad(plainText(v), width, false, left);
      return badVerb(verb, v);
    default: return std::string("%!") + verb + "(" + typeName(v) + "=" + plainText(v) + ")";
  }
}

struct Formatted {
  std::string text;
  Error cause;
  std::string system;  // the SystemText of the errors given for other verbs than the cause's %w
};

Formatted format(std::string_view f, const std::vector<Arg>& args) {
  Formatted out;
  // Index of the next unused argument. "%%" and an unfinished directive use none.
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.text.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    bool zero = false, left = false, plus = false;
    // Flags are read before the width, so the 0 in "%05d" is a flag and the 5 the width. A blank
    // and "#" are accepted without effect.
    while (j < f.size() && (f[j] == '0' || f[j] == '-' || f[j] == '+' || f[j] == ' ' || f[j] == '#')) {
      if (f[j] == '0') zero = true;
      if (f[j] == '-') left = true;
      if (f[j] == '+') plus = true;
      ++j;
    }
    // -1 means not given, which differs from a precision of 0: "%f" prints six decimals, "%.f"
    // none.
    int width = -1, precision = -1;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      width = (width < 0 ? 0 : width) * 10 + (f[j] - '0');
      // Capped after each digit, so a long run of digits cannot overflow the int.
      if (width > 1000) width = 1000;
      ++j;
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      precision = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        precision = precision * 10 + (f[j] - '0');
        if (precision > 100) precision = 100;
        ++j;
      }
    }
    if (j >= f.size()) {
      out.text += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    // Moves the loop to the verb before any of the branches below continues, so that parsing
    // resumes right after it.
    i = j;
    if (verb == '%') {
      out.text.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.text += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Arg::Value& v = args[next++].value();
    // The first non-empty "%w" error becomes the cause. A later one, like an error under another
    // verb, adds only its system words, joined with "; ".
    if (verb == 'w' && v.index() == 6 && !out.cause) {
      out.cause = std::get<6>(v);
    } else if (v.index() == 6) {
      const std::string sys = std::get<6>(v).SystemText();
      if (!sys.empty()) out.system += (out.system.empty() ? "" : "; ") + sys;
    }
    out.text += formatOne(verb, v, width, precision, zero, left, plus);
  }
  // Arguments left over are listed with type and value: a spare 7 as int64 adds "%!(EXTRA
  // int64=7)".
  if (next < args.size()) {
    out.text += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.text += ", ";
      out.text += typeName(args[k].value());
      out.text += "=";
      out.text += plainText(args[k].value());
    }
    out.text += ")";
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view f, const std::vector<Arg>& args) { return format(f, args).text; }

namespace {

// A %w error whose own system words (of the other errors it was made from) come before its cause's.
class WrapWithSystemText final : public ErrorBase {
 public:
  WrapWithSystemText(std::string m, Error cause, std::string system)
      : message_(std::move(m)), cause_(std::move(cause)), system_(std::move(system)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }
  std::string SystemText() const override {
    // The cause's words are added here because this override replaces the base version that would
    // have fetched them.
    const std::string inner = cause_.SystemText();
    return inner.empty() ? system_ : system_ + "; " + inner;
  }

 private:
  std::string message_;
  Error cause_;
  std::string system_;
};

}  // namespace

Error ErrorfArgs(std::string_view f, const std::vector<Arg>& args) {
  Formatted r = format(f, args);
  // Extra system words need the class that holds both them and a cause. With a cause alone Wrap is
  // enough, as its SystemText comes from the cause; with none the error ends its own chain and
  // keeps whatever words were collected.
  if (r.cause && !r.system.empty())
    return Error(std::make_shared<WrapWithSystemText>(std::move(r.text), std::move(r.cause), std::move(r.system)));
  if (r.cause) return Wrap(r.cause, std::move(r.text));
  return NewWithSystemText(std::move(r.text), std::move(r.system));
}

namespace {

// Code points that Go's %q escapes rather than shows: C1 controls, separators other than the
// ASCII space, format characters, private use and non-characters. (Unassigned code points are
// shown as they are.)
bool unprintable(char32_t c) {
  if (c >= 0x80 && c <= 0xA0) return true;
  switch (c) {
    case 0xAD:
    case 0x61C:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF: return true;
    default: break;
  }
  // Among these are the zero width space U+200B and the right-to-left override U+202E, which would
  // be invisible or reorder the quoted text if shown as they are.
  return (c >= 0x2000 && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c >= 0xF0000 || (c >= 0xFDD0 && c <= 0xFDEF);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char digits[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c == '\a' || c == '\b' || c == '\f' || c == '\v') {
      out.push_back('\\');
      out.push_back(c == '\a' ? 'a' : c == '\b' ? 'b' : c == '\f' ? 'f' : 'v');
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // Keep a well-formed UTF-8 sequence; escape a bad byte.
      int n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
      // The length is checked before any following byte is read, so a sequence cut off by the end
      // of s counts as bad. n is 0 for a byte that cannot start a sequence.
      bool good = n > 0 && i + n <= s.size();
      for (int k = 1; good && k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) good = false;
      }
      if (good && n == 3) {
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        // E0 followed by less than A0 is an overlong form, and ED followed by A0 or more encodes a
        // surrogate; neither is valid UTF-8.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) good = false;
      }
      if (good && n == 4) {
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        // Likewise F0 below 90 is overlong, and F4 from 90 on lies beyond U+10FFFF.
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) good = false;
      }
      if (good) {
        // The mask keeps the payload bits of the lead byte: 1F, 0F or 07 for two, three or four
        // bytes. "é" (C3 A9) gives 3, then 3 * 64 + 0x29 = U+00E9.
        char32_t cp = static_cast<char32_t>(c & (0x7F >> n));
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (unprintable(cp)) {
          int digitsWanted = cp > 0xFFFF ? 8 : 4;
          out += cp > 0xFFFF ? "\\U" : "\\u";
          for (int k = digitsWanted - 1; k >= 0; --k) out.push_back(digits[(cp >> (4 * k)) & 15]);
        } else {
          out.append(s.substr(i, n));
        }
        i += n;
      } else {
        // Only this byte is escaped and reading resumes at the next, so good text after a bad byte
        // survives.
        out += "\\x";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        ++i;
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatFixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (decimals < 0) decimals = 0;
  if (decimals > 17) decimals = 17;
  // to_chars with fixed precision rounds the exact binary value correctly (like glibc's printf),
  // and gives the same bytes under mingw, whose msvcrt printf rounds differently.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return shortestDouble(value);
  return std::string(buf, res.ptr);
}

std::string HumanSize(std::int64_t bytes) {
  constexpr std::int64_t kGiB = 1LL << 30, kMiB = 1LL << 20;
  // The first "." becomes "," as the users write decimals.
  auto decimalComma = [](std::string s) {
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
    return s;
  };
  // Units are tried from the largest down, in steps of 1024: 1610612736 bytes give "1,50 GB" and
  // 1572864 give "1,5 MB".
  if (bytes >= kGiB) return decimalComma(FormatFixed(static_cast<double>(bytes) / kGiB, 2)) + " GB";
  if (bytes >= kMiB) return decimalComma(FormatFixed(static_cast<double>(bytes) / kMiB, 1)) + " MB";
  // Adding 512 rounds to the nearest whole number: 1535 bytes give "1 KB", 1536 give "2 KB".
  if (bytes >= 1024) return Sprintf("%d KB", (bytes + 512) / 1024);
  return Sprintf("%d byte", bytes);
}

}  // namespace base
