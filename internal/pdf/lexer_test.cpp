/*
 * Checks the lexer through one helper that parses a value and writes it back, so most expectations
 * are a pair of input and PDF text. The table covers well-formed values and the lenient readings
 * of damaged ones; separate tests cover what text can't show, namely where pos ends up, which
 * error object comes back and how deep values may nest.
 */
#include "internal/pdf/lexer.h"

#include <gtest/gtest.h>

#include "internal/pdf/serialize.h"

namespace pdf {
namespace {

// Parses one value and writes it back, so a case can state the value in PDF form; keywords are
// shown as "kw:<word>" and errors as "err:<text>".
std::string parsed(std::string_view in, std::size_t* endPos = nullptr) {
  // The position is stored before the error check, so a caller gets it for failed parses too.
  // Keywords return before the serializer is reached, as they are never written. The "real:"
  // prefix is needed because the real 595 is written like the integer 595.
  Lexer lx(in);
  auto v = lx.parseObject(0);
  if (endPos) *endPos = lx.pos;
  if (!v) return "err:" + v.error().Message();
  if (auto* k = v->GetKeyword()) return "kw:" + k->V;
  Serializer s;
  (void)s.write(*v);
  if (v->IsReal()) return "real:" + s.buf;
  return s.buf;
}

TEST(Lexer, Values) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"12 0 R", "12 0 R"},
      {"12 0 RG", "12"},
      {"-1 0 R", "-1"},
      {"12 -0 R", "12"},
      {"12 0", "12"},
      {"12 0 R%c", "12 0 R"},
      {"12 %c\n 0 R", "12 0 R"},
      {"--5", "-5"},
      {"+-5", "-5"},
      {"-+5", "5"},
      {"+7", "7"},
      {".", "real:0"},
      {"-.", "real:0"},
      {"1.2.3", "real:0"},
      {"-.5", "real:-0.5"},
      {"+3.25", "real:3.25"},
      // A '-' past the first character is skipped, as viewers do; an exponent keeps its sign.
      {"595.-", "real:595"},
      {"-.5-", "real:-0.5"},
      {"--.5", "real:-0.5"},
      {"842-", "842"},
      {"5-3", "53"},
      {"1e-2-", "real:0.01"},
      {"-", "err:pdf: số không hợp lệ \"-\""},
      {"1e5", "real:100000"},
      {"99999999999999999999", "real:100000000000000000000"},
      {"+", "err:pdf: số không hợp lệ \"+\""},
      {"1x", "err:pdf: số không hợp lệ \"1x\""},
      {"inf", "kw:inf"},
      {"-inf", "err:pdf: số không hợp lệ \"-inf\""},
      {"nan.", "kw:nan."},
      {"[1 /A obj (s)]", "[1 /A (s)]"},
      {"[1 %comment ]\n 2]", "[1 2]"},
      {"[1 2", "err:pdf: mảng không đóng"},
      {"[null]", "[null]"},
      {"<</A /B /C>>", "<</A /B /C null >>"},
      {"<</A>>", "<</A null >>"},
      {"<</A 1 2 /B 3>>", "<</A 1 /B 3 >>"},
      {"<</A 1 > /B 2>>", "<</A 1 /B 2 >>"},
      {"<</A 1 endobj", "err:pdf: từ điển hỏng"},
      {"<</A 1 stream", "err:pdf: từ điển hỏng"},
      {"<</A obj /B 1>>", "<</A null /B 1 >>"},
      {"<</A 1 /A 2 /B 3>>", "<</A 2 /B 3 >>"},
      {"<</A %c >>\n1>>", "<</A 1 >>"},
      {"<</A 1", "err:pdf: từ điển không đóng"},
      {"/A#20B", "/A#20B"},
      {"/A#2", "/A#232"},
      {"/A#zz", "/A#23zz"},
      {"/", "/"},
      {"(a\\(b)", "(a\\(b)"},
      {"(\\101)", "(A)"},
      {"(\\0053)", "(\\0053)"},
      {"(a(b)c)", "(a\\(b\\)c)"},
      {"(a\\\nb\\\r\nc\\\rd)", "(abcd)"},
      {"(\\n\\t\\x\\\\)", "(\\n\\tx\\\\)"},
      {"(\\777)", "(\\377)"},
      {"(abc", "err:pdf: chuỗi không đóng"},
      {"(abc\\", "err:pdf: chuỗi không đóng"},
      {"<41 4 2>", "<4142>"},
      {"<4>", "<40>"},
      {"<ABC>", "<ABC0>"},
      {"<41", "err:pdf: chuỗi hex không đóng"},
      {"null", "null"},
      {"true", "true"},
      {"endobj", "kw:endobj"},
      {"]", "kw:]"},
      {"{", "kw:{"},
      {"   % only a comment", "err:pdf: hết dữ liệu"},
  };
  // The input is added to the failure message, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in), c.want) << c.in;
}

TEST(Lexer, Positions) {
  std::size_t end = 0;
  EXPECT_EQ(parsed("12 0 RG", &end), "12");
  EXPECT_EQ(end, 2u);  // before the 0
  EXPECT_EQ(parsed("12 0 R x", &end), "12 0 R");
  EXPECT_EQ(end, 6u);

  // The failed match still skips the two blanks and leaves pos at 2, the start of "obj"; the
  // second call then matches it and ends at 2 + 3 = 5.
  Lexer lx("  obj endobj");
  EXPECT_FALSE(lx.expectKeyword("endobj"));
  EXPECT_EQ(lx.pos, 2u);
  EXPECT_TRUE(lx.expectKeyword("obj"));
  EXPECT_EQ(lx.pos, 5u);

  // parseNumber is called directly because parseObject enters it only on a sign, a '.' or a digit,
  // so its empty-token error can't be reached that way. The same lexer then shows that an empty
  // input gives the sentinel itself.
  Lexer empty("");
  auto n = empty.parseNumber();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "pdf: số rỗng tại 0");
  auto eod = empty.parseObject(0);
  ASSERT_FALSE(eod);
  EXPECT_TRUE(eod.error().Is(ErrEndOfData()));
}

// The outermost array has depth 0, so the 201st has depth 200 and still passes, being empty; the
// 202nd would have depth 201, above kMaxDepth.
TEST(Lexer, NestingLimit) {
  auto nested = [](int n) {
    return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']');
  };
  EXPECT_EQ(parsed(nested(201)), nested(201));
  EXPECT_EQ(parsed(nested(202)), "err:pdf: lồng quá sâu");
  // These dictionaries are never closed either, but the depth error comes first: the 202nd opening
  // is refused before the end of the input is reached.
  std::string dicts;
  for (int i = 0; i < 250; ++i) dicts += "<</A ";
  EXPECT_EQ(parsed(dicts), "err:pdf: lồng quá sâu");
}

}  // namespace
}  // namespace pdf
