/*
 * Table-driven and direct checks of the formatter. The first test hands each row of format, values
 * and wanted text to FormatArgs. The others go through the templates that wrap their arguments in
 * Arg, or call FormatFixed and HumanSize directly. Wanted texts are compared in full, so a changed
 * width, sign, rounding or complaint text fails a row. The tests share no state and can run in any
 * order.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using base::Arg;

// Expected texts are what Go's fmt.Sprintf gives for the same verbs and values (with our fixed
// type names: int64, uint64, float64, string, bool).
TEST(Format, VerbsAsGoWritesThem) {
  const base::Error boom = base::New("boom");
  // The rounding rows rest on what a double really holds. 2.675 is stored slightly below its
  // decimal text and gives 2.67, while 0.125 and 0.375 are exact ties and go to the even digit,
  // 0.12 and 0.38.
  struct Case {
    const char* format;
    std::vector<Arg> args;
    std::string want;
  } cases[] = {
      {"%s", {"Ký số"}, "Ký số"},
      {"%d|%d|%+d|%d", {42, -7, 5, std::uint64_t{18446744073709551615ULL}}, "42|-7|+5|18446744073709551615"},
      {"%v %v %v", {3, true, boom}, "3 true boom"},
      {"%v|%v|%v|%v|%v|%v|%v",
       {1.5, 1e6, 100000.0, 0.0001, 0.00001, 123456789.0, -0.5},
       "1.5|1e+06|100000|0.0001|1e-05|1.23456789e+08|-0.5"},
      // %q
      {"%q", {"a\"b\\c\n"}, R"("a\"b\\c\n")"},
      {"%q", {"Ký\t\x01\r"}, R"("Ký\t\x01\r")"},
      {"%q", {"\x80z\xE2\x82"}, R"("\x80z\xe2\x82")"},
      {"%q", {"\a\b\f\v\x7f"}, R"("\a\b\f\v\x7f")"},
      {"%q", {"a\u00a0b\u200bc\u2028"}, R"("a\u00a0b\u200bc\u2028")"},
      {"%q", {"😀 Đ \U000F0000"}, R"("😀 Đ \U000f0000")"},
      {"%q", {boom}, R"("boom")"},
      // %x %X of texts and integers
      {"%x|%X|%x|%x|%X",
       {"hi", "\xff\x01", 255, -255, std::uint64_t{0xFFFFFFFFFFFFFFFFULL}},
       "6869|FF01|ff|-ff|FFFFFFFFFFFFFFFF"},
      {"%08X|%08X|%08x", {0xBEEF, std::uint32_t{3735928559u}, 0x1234567890LL}, "0000BEEF|DEADBEEF|1234567890"},
      // %.1f %.2f: rounded from the exact binary value, ties to even
      {"%.2f|%.2f|%.2f|%.2f", {2.675, 1.005, 0.125, 0.375}, "2.67|1.00|0.12|0.38"},
      {"%.1f|%.1f|%.1f|%.1f|%.1f", {0.25, 0.35, 9.95, 0.05, 2.5}, "0.2|0.3|9.9|0.1|2.5"},
      {"%.2f|%.1f|%f|%.0f|%.0f", {-0.001, 1234567.891, 1.0, 0.5, 1.5}, "-0.00|1234567.9|1.000000|0|2"},
      {"%6.2f|%08.2f|%-7.1f|%+.1f", {3.14159, -3.14159, 2.0, 2.0}, "  3.14|-0003.14|2.0    |+2.0"},
      // %%, widths, precision of texts
      {"100%%", {}, "100%"},
      {"%d%%", {50}, "50%"},
      {"%5s|%-5s|%.2s|%5d|%05d|%-5d|", {"ab", "ab", "Ký số", 42, -42, 7}, "   ab|ab   |Ký|   42|-0042|7    |"},
      // missing and extra values
      {"%s và %d", {"a"}, "a và %!d(MISSING)"},
      {"%s", {}, "%!s(MISSING)"},
      {"%.2f", {}, "%!f(MISSING)"},
      {"%s", {"a", 1, "b"}, "a%!(EXTRA int64=1, string=b)"},
      {"hi", {1}, "hi%!(EXTRA int64=1)"},
      {"hi", {1.5, true}, "hi%!(EXTRA float64=1.5, bool=true)"},
      // values that do not fit their verb
      {"%d|%s|%d|%.1f|%x",
       {"x", 5, true, 5, 1.5},
       "%!d(string=x)|%!s(int64=5)|%!d(bool=true)|%!f(int64=5)|%!x(float64=1.5)"},
      {"%s|%v", {base::Error(), base::Error()}, "%!s(<nil>)|<nil>"},
      {"%z", {1}, "%!z(int64=1)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%", {1}, "%!(NOVERB)%!(EXTRA int64=1)"},
  };
  // The number of values differs from row to row, so the rows call FormatArgs with a vector rather
  // than the variadic Sprintf. The streamed format names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(base::FormatArgs(c.format, c.args), c.want) << c.format;
}

TEST(Format, RuntimeTextIsNeverAFormat) {
  // A text holding verbs is written as it stands when it is a value.
  EXPECT_EQ(base::Sprintf("tệp %s", "50%d %s"), "tệp 50%d %s");
  // The length 3 is given because a plain C string would end at the NUL. It shows that a value's
  // size, not a terminator, decides how much is written.
  EXPECT_EQ(base::Sprintf("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Format, ErrorfKeepsTheFirstWrappedCause) {
  const base::Error notFound = base::NewSentinel("file does not exist");
  const base::Error other = base::NewSentinel("other");
  base::Error e = base::Errorf("open %s: %w", "Hợp đồng.pdf", notFound);
  EXPECT_EQ(e.Message(), "open Hợp đồng.pdf: file does not exist");
  EXPECT_TRUE(e.Is(notFound));
  EXPECT_EQ(e.Unwrap(), notFound);
  base::Error twice = base::Errorf("%w; %w", notFound, other);
  EXPECT_EQ(twice.Message(), "file does not exist; other");
  // The second %w adds its text only; the cause stays the first one.
  EXPECT_TRUE(twice.Is(notFound));
  base::Error v = base::Errorf("open: %v", notFound);  // %v keeps only the text
  EXPECT_EQ(v.Message(), "open: file does not exist");
  EXPECT_FALSE(v.Is(notFound));
  // Without a %w there is no cause, so Unwrap gives an empty Error, which tests as false.
  EXPECT_FALSE(v.Unwrap());
  base::Error chain = base::Errorf("sign: %w", e);
  // Is has to look two levels down here: chain wraps e, and e wraps notFound.
  EXPECT_TRUE(chain.Is(notFound));
  EXPECT_EQ(chain.Message(), "sign: open Hợp đồng.pdf: file does not exist");
}

TEST(Format, FormatFixedIsTheSameOnEveryTarget) {
  EXPECT_EQ(base::FormatFixed(1048576.0 / 1048576.0, 1), "1.0");
  EXPECT_EQ(base::FormatFixed(0.005, 2), "0.01");  // 0.005 is a little above the tie in binary
  // 1e300 has 301 digits before the point; the point and two decimals make 304, with no switch to
  // an exponent.
  EXPECT_EQ(base::FormatFixed(1e300, 2).size(), 304u);
  EXPECT_EQ(base::FormatFixed(-std::numeric_limits<double>::infinity(), 2), "-Inf");
  EXPECT_EQ(base::FormatFixed(std::numeric_limits<double>::quiet_NaN(), 1), "NaN");
  // 2.5 and 3.5 are exact ties, so both go to the even neighbour, 2 and 4.
  EXPECT_EQ(base::FormatFixed(2.5, 0), "2");
  EXPECT_EQ(base::FormatFixed(3.5, 0), "4");
}

TEST(Format, HumanSize) {
  // The sizes sit at the edges between units. 1535 / 1024 is just under 1.5 and rounds to 1 KB,
  // 1536 is exactly 1.5 and gives 2 KB, and one byte under 2 GiB still rounds up to 2,00 GB.
  struct {
    std::int64_t n;
    const char* text;
  } sizes[] = {
      {0, "0 byte"},   {1023, "1023 byte"}, {1024, "1 KB"},      {1535, "1 KB"},         {1536, "2 KB"},
      {-5, "-5 byte"}, {1048576, "1,0 MB"}, {1572864, "1,5 MB"}, {1LL << 30, "1,00 GB"}, {(1LL << 31) - 1, "2,00 GB"}};
  for (const auto& s : sizes) EXPECT_EQ(base::HumanSize(s.n), s.text) << s.n;
}

}  // namespace
