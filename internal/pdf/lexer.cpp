/*
 * Turns bytes into PDF values by recursive descent: parseObject looks at the first byte after
 * white space and comments and hands over to the reader for that kind, and arrays and dictionaries
 * call it back with depth + 1. The readers share and move pos: they start on the first byte of
 * their token and, on success, leave pos right behind it. Tokens that are no value come back as
 * Keyword objects, which the containers drop, turn into null or take as a sign of damage.
 */
#include "internal/pdf/lexer.h"

#include <charconv>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/result.h"

namespace pdf {

// One static instance handed out by reference, so callers can tell a plain end of input from
// damage with Is() instead of comparing texts.
const base::Error& ErrEndOfData() {
  static const base::Error e = base::NewSentinel("pdf: hết dữ liệu");
  return e;
}

namespace {

bool isSign(char c) { return c == '+' || c == '-'; }

// The ordinary decimal spelling: optional sign, digits with an optional fraction (at least one
// digit in all), optional exponent. Checked before from_chars, which would also take "inf"/"nan".
bool decimalForm(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && isSign(t[i])) ++i;
  std::size_t digits = 0;
  while (i < n && isDigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && isDigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && isSign(t[i])) ++i;
    std::size_t exp = 0;
    while (i < n && isDigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == n;
}

// Leaves out untouched on failure. A well-formed number can still fail here: from_chars reports a
// value out of a double's range as an error.
bool readDouble(std::string_view t, double& out) {
  if (!decimalForm(t)) return false;
  // from_chars takes a leading '-' but no '+'. Reading t[0] needs no length check, since
  // decimalForm has already found a digit.
  if (t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = v;
  return true;
}

// Fails on integers beyond 64 bits instead of clamping them; parseNumber then tries the same text
// as a real, so 99999999999999999999 becomes the real 1e20.
bool readInt(std::string_view t, std::int64_t& out) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return false;
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = v;
  return true;
}

}  // namespace

// A comment is skipped up to its line end but not over it; the next turn of the loop takes that
// byte as white space.
void Lexer::skipWS() {
  while (pos < data.size()) {
    auto c = static_cast<unsigned char>(data[pos]);
    if (isWhite(c)) {
      ++pos;
    } else if (c == '%') {
      while (pos < data.size() && data[pos] != '\r' && data[pos] != '\n') ++pos;
    } else {
      break;
    }
  }
}

// The result is a view into data, not a copy, so it lives only as long as the bytes under the
// lexer.
std::string_view Lexer::readRegular() {
  std::size_t start = pos;
  while (pos < data.size() && isRegular(static_cast<unsigned char>(data[pos]))) ++pos;
  return data.substr(start, pos - start);
}

bool Lexer::expectKeyword(std::string_view word) {
  skipWS();
  std::size_t start = pos;
  if (readRegular() == word) return true;
  pos = start;
  return false;
}

// Repairs the signs first, then picks the kind: a token with a '.' gives a real, others an integer
// if they fit and a real if not. Of several leading signs the last one counts, so "+-5" is -5 and
// "-+5" is 5.
base::Result<Object> Lexer::parseNumber() {
  std::size_t at = pos;
  std::string_view t = readRegular();
  if (t.empty()) return base::Errorf("pdf: số rỗng tại %d", at);
  while (t.size() > 1 && isSign(t[0]) && isSign(t[1])) t.remove_prefix(1);
  // Viewers skip a '-' past a number's first character ("595.-" is 595), an exponent's sign aside:
  // read as 0 here, such a box would be written back empty.
  std::string kept;
  // "5-3" becomes "53", while "1e-2-" becomes "1e-2" because the sign after the 'e' stays. t then
  // views kept, which is why kept is declared outside this block.
  if (t.find('-', 1) != std::string_view::npos) {
    kept.push_back(t[0]);
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] != '-' || t[i - 1] == 'e' || t[i - 1] == 'E') kept.push_back(t[i]);
    }
    t = kept;
  }
  // With a '.' in it, a malformed token such as "1.2.3" reads as 0 and the parse goes on; without
  // one, as in "1x", it is an error.
  if (t.find('.') != std::string_view::npos) {
    double v = 0;
    if (t == "." || t == "-." || t == "+." || !readDouble(t, v)) v = 0;
    return Object(v);
  }
  std::int64_t i = 0;
  if (readInt(t, i)) return Object(i);
  double v = 0;
  if (readDouble(t, v)) return Object(v);
  return base::Errorf("pdf: số không hợp lệ %q", t);
}

std::string Lexer::parseName() {
  ++pos;  // "/"
  return base::DecodeHexEscapes(readRegular(), '#');
}

// depth counts open parentheses, so balanced inner ones belong to the text: "(a(b)c)" gives a(b)c.
// Escaped parentheses take the default branch below and leave depth alone.
base::Result<std::string> Lexer::parseLiteralString() {
  ++pos;  // "("
  std::string out;
  int depth = 1;
  while (pos < data.size()) {
    char c = data[pos++];
    if (c == '(') {
      ++depth;
      out.push_back(c);
    } else if (c == ')') {
      if (depth == 1) return out;
      --depth;
      out.push_back(c);
    } else if (c == '\\') {
      // A string that ends right after a backslash is unclosed like any other.
      if (pos >= data.size()) break;
      char e = data[pos++];
      switch (e) {
        // A backslash before a line end joins the two lines and adds no byte; CR LF counts as one
        // line end.
        case '\n': break;
        case '\r':
          if (pos < data.size() && data[pos] == '\n') ++pos;
          break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            // At most three octal digits make one byte: \101 is 64 + 1 = 65, "A", and \0053 is
            // byte 5 followed by the character 3. \777 is 511, of which the low eight bits, 255,
            // are kept.
            for (int k = 0; k < 2 && pos < data.size() && data[pos] >= '0' && data[pos] <= '7'; ++k) {
              v = v * 8 + static_cast<unsigned>(data[pos++] - '0');
            }
            out.push_back(static_cast<char>(v & 0xFF));
          } else {
            out.push_back(e);
          }
      }
    } else {
      out.push_back(c);
    }
  }
  return base::New("pdf: chuỗi không đóng");
}

base::Result<std::string> Lexer::parseHexString() {
  ++pos;  // "<"
  std::string out;
  std::string_view rest = data.substr(std::min(pos, data.size()));
  // Room for the whole string at once: a signature's Contents is tens of kilobytes.
  if (std::size_t end = rest.find('>'); end != std::string_view::npos) out.reserve(end / 2 + 1);
  // close counts from the start of rest, that is from pos, hence the addition below.
  std::size_t close = decodeHexDigits(rest, out);
  if (close != std::string_view::npos) {
    pos += close + 1;
    return out;
  }
  pos = data.size();
  return base::New("pdf: chuỗi hex không đóng");
}

base::Result<Dict> Lexer::parseDict(int depth) {
  pos += 2;  // "<<"
  Dict d = NewDict();
  while (true) {
    skipWS();
    if (atEnd()) return base::New("pdf: từ điển không đóng");
    char c = data[pos];
    if (c == '>') {
      ++pos;
      if (pos < data.size() && data[pos] == '>') {
        ++pos;
        return d;
      }
      continue;  // a lone ">"
    }
    if (c == '/') {
      std::string key = parseName();
      KX_TAKE(v, parseObject(depth + 1));
      // The key has no value: parseObject has already taken the first '>' of the closing ">>" as a
      // keyword, so only the second is left to step over.
      if (v.IsKeyword(">")) {
        d.Set(key, Object());
        if (pos < data.size() && data[pos] == '>') ++pos;
        return d;
      }
      // A stray word in the value's place gives null, which keeps the key present.
      if (v.IsKeyword()) {
        d.Set(key, Object());
      } else {
        d.Set(key, std::move(v));
      }
      continue;
    }
    // Something other than a key stands here, such as the 2 in "<</A 1 2 /B 3>>"; it is parsed to
    // get past it and then dropped. Meeting "endobj" or "stream" instead means the closing ">>" is
    // missing, so reading on would swallow what follows.
    KX_TAKE(v, parseObject(depth + 1));
    if (v.IsKeyword("endobj") || v.IsKeyword("stream")) return base::New("pdf: từ điển hỏng");
  }
}

base::Result<Object> Lexer::parseArray(int depth) {
  ++pos;  // "["
  Array a;
  while (true) {
    skipWS();
    if (atEnd()) return base::New("pdf: mảng không đóng");
    if (data[pos] == ']') {
      ++pos;
      return Object(std::move(a));
    }
    KX_TAKE(v, parseObject(depth + 1));
    // Stray words are left out, so "[1 /A obj (s)]" has three elements.
    if (!v.IsKeyword()) a.push_back(std::move(v));
  }
}

base::Result<Object> Lexer::parseObject(int depth) {
  if (depth > kMaxDepth) return base::New("pdf: lồng quá sâu");
  skipWS();
  if (atEnd()) return ErrEndOfData();
  auto c = static_cast<unsigned char>(data[pos]);
  switch (c) {
    case '(': {
      KX_TAKE(s, parseLiteralString());
      return Object(String{std::move(s), false});
    }
    // Returning a stray delimiter as a one-byte keyword moves pos on, so the loops in parseDict
    // and parseArray make progress on damaged input.
    case ')':
    case '>':
    case ']':
    case '{':
    case '}': ++pos; return Object(Keyword{std::string(1, static_cast<char>(c))});
    case '/': return Object(Name{parseName()});
    case '<': {
      if (pos + 1 < data.size() && data[pos + 1] == '<') {
        KX_TAKE(d, parseDict(depth));
        return Object(std::move(d));
      }
      KX_TAKE(s, parseHexString());
      return Object(String{std::move(s), true});
    }
    case '[': return parseArray(depth);
    default: break;
  }
  // "12 0 R" can be told from the plain number 12 only by reading ahead: a second non-negative
  // integer, then an R that ends its token. If any part is missing, pos goes back to just behind
  // the first number, so "12 0 RG" gives 12 and the 0 is read next. A malformed second number is
  // no error here; it fails when it is parsed in its own turn.
  if (c == '+' || c == '-' || c == '.' || isDigit(c)) {
    auto n = parseNumber();
    if (!n) return n;
    const std::int64_t* first = n->GetInt();
    if (!first || *first < 0) return n;
    std::size_t back = pos;
    skipWS();
    if (pos < data.size() && isDigit(static_cast<unsigned char>(data[pos]))) {
      auto g = parseNumber();
      if (g && g->GetInt() && *g->GetInt() >= 0) {
        std::int64_t gen = *g->GetInt();
        skipWS();
        if (pos < data.size() && data[pos] == 'R' &&
            (pos + 1 == data.size() || !isRegular(static_cast<unsigned char>(data[pos + 1])))) {
          ++pos;
          return Object(Ref{*first, gen});
        }
      }
    }
    pos = back;
    return n;
  }
  std::string_view word = readRegular();
  if (word.empty()) {  // cannot happen for the bytes left here; advance all the same
    ++pos;
    return Object(Keyword{std::string(1, static_cast<char>(c))});
  }
  if (word == "null") return Object();
  if (word == "true") return Object(true);
  if (word == "false") return Object(false);
  return Object(Keyword{std::string(word)});
}

}  // namespace pdf
