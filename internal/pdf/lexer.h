// The lenient PDF lexer and object parser. It reads in place over any byte range (a whole file or
// a decoded object stream), never past its end, and keeps no state besides its position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/pdf/objects.h"

namespace pdf {

// "pdf: hết dữ liệu": the parser reached the end of its input where a value should start.
const base::Error& ErrEndOfData();

// Byte classes shared by the whole engine.
inline bool isWhite(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline bool isDelimiter(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%': return true;
    default: return false;
  }
}
inline bool isRegular(unsigned char c) { return !isWhite(c) && !isDelimiter(c); }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bytes that the hexadecimal digits of `in` give, each passed to sink, up to the first ">" (not
// included) or the end: two digits a byte, other bytes passed over, a lone last digit followed by
// 0. Stops early when sink returns false. Gives where the ">" is, or npos when there is none (or
// the sink stopped).
template <class Sink>
std::size_t forEachHexByte(std::string_view in, Sink&& sink) {
  int high = -1;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '>'; ++i) {
    const int v = base::HexDigitValue(static_cast<unsigned char>(in[i]));
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      if (!sink(static_cast<unsigned char>(high * 16 + v))) return std::string_view::npos;
      high = -1;
    }
  }
  if (high >= 0 && !sink(static_cast<unsigned char>(high << 4))) return std::string_view::npos;
  return i < in.size() ? i : std::string_view::npos;
}

// The same appended to out.
inline std::size_t decodeHexDigits(std::string_view in, std::string& out) {
  return forEachHexByte(in, [&](unsigned char b) {
    out.push_back(static_cast<char>(b));
    return true;
  });
}

// Deeper values than this fail with "pdf: lồng quá sâu".
constexpr int kMaxDepth = 200;

class Lexer {
 public:
  Lexer() = default;
  Lexer(std::string_view data, std::size_t pos = 0) : data(data), pos(pos) {}

  std::string_view data;
  std::size_t pos = 0;

  bool atEnd() const { return pos >= data.size(); }
  // Skips white space and comments.
  void skipWS();
  // The bytes up to the next white-space or delimiter byte (possibly none); pos moves behind them.
  std::string_view readRegular();

  base::Result<Object> parseObject(int depth = 0);
  base::Result<Object> parseNumber();
  std::string parseName();                         // pos on the "/"
  base::Result<std::string> parseLiteralString();  // pos on the "("
  base::Result<std::string> parseHexString();      // pos on the "<"
  base::Result<Dict> parseDict(int depth);         // pos on the first "<" of "<<"
  // Skips white space, reads a regular token: true (pos behind it) when it is `word`, else pos
  // goes back to the token's start.
  bool expectKeyword(std::string_view word);

 private:
  base::Result<Object> parseArray(int depth);
};

}  // namespace pdf
