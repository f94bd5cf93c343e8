/*
 * Checks the PDF value layer from both ends: values are built in memory, then either written out
 * and compared byte for byte, or changed, copied and converted and read back. Expected output is
 * spelled out in full, so a change in spacing, key order or escaping fails here. The serializer
 * tests also cover the file positions recorded while writing, which depend on the exact bytes
 * written before them. The container tests settle which copies share storage and which are
 * separate.
 */
#include "internal/pdf/objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "internal/pdf/serialize.h"

namespace pdf {
namespace {

// Uses a fresh Serializer per call, so no output or error carries over between cases. The
// expectation is non-fatal: after a failed write the partial buffer is still returned and
// compared.
std::string ser(const Object& o) {
  Serializer s;
  EXPECT_FALSE(s.write(o));
  return s.buf;
}

// Reals come out in plain digits without an exponent, whatever their size. Negative zero, NaN and
// the infinities all become 0, and 0.30000000000000004 keeps the 17 digits needed to read the same
// double back.
TEST(FormatReal, Forms) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {100.0, "100"},
      {-0.5, "-0.5"},
      {-0.0, "0"},
      {std::nan(""), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {2.0, "2"},
      {123.456, "123.456"},
      {-612.25, "-612.25"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatReal(c.x), c.want) << c.x;
  EXPECT_EQ(formatReal(1.5e300), "15" + std::string(299, '0'));
  EXPECT_EQ(formatReal(5e-324), "0." + std::string(323, '0') + "5");
}

// Each dictionary entry ends with a space, hence "null >>" but "<<>>" when empty. A null stored
// under a key is still written. In names, the space, '/', '#' and non-ASCII bytes become # and two
// uppercase hex digits; in literal strings, bytes without a short escape here become three octal
// digits.
TEST(Serializer, ValueForms) {
  Dict d = NewDict();
  d.Set("Type", Name{"Page"});
  d.Set("Nothing", Object());
  Array arr{Object(1), Object(-2), Object(0.5), Object(true), Object(Ref{12, 0})};
  struct Case {
    Object o;
    std::string want;
  } cases[] = {
      {Object(), "null"},
      {Object(false), "false"},
      {Object(-42), "-42"},
      {Object(Name{"A B"}), "/A#20B"},
      {Object(Name{"a/b#c"}), "/a#2Fb#23c"},
      {Object(Name{"Ch\xE1\xBB\xAF"}), "/Ch#E1#BB#AF"},
      {Object(Name{""}), "/"},
      {Object(String{"(x)", false}), "(\\(x\\))"},
      {Object(String{std::string("a\x08\t\n\r\\\xFF", 7), false}), "(a\\010\\t\\n\\r\\\\\\377)"},
      {Object(String{std::string("\x01\xAB", 2), true}), "<01AB>"},
      {Object(String{"", true}), "<>"},
      {Object(arr), "[1 -2 0.5 true 12 0 R]"},
      {Object(Array{}), "[]"},
      {Object(d), "<</Type /Page /Nothing null >>"},
      {Object(NewDict()), "<<>>"},
      {Object(Ref{3, 1}), "3 1 R"},
  };
  for (const auto& c : cases) EXPECT_EQ(ser(c.o), c.want);
}

TEST(Serializer, StreamLengthAndPlaceholders) {
  Dict d = NewDict();
  d.Set("Length", Object(5));
  d.Set("Filter", Name{"FlateDecode"});
  // The data has 7 bytes, so the stale /Length 5 is written as 7 in its old place among the keys.
  // Without a /Length, as in the next case, it is added after the other keys.
  Stream s = NewStream(d, "1234567");
  EXPECT_EQ(ser(Object(s)), "<</Length 7 /Filter /FlateDecode >>\nstream\n1234567\nendstream");
  EXPECT_EQ(*s->Dict.Get("Length").GetInt(), 5);  // the stream's own dictionary is untouched

  Dict d2 = NewDict();
  d2.Set("Type", Name{"XObject"});
  EXPECT_EQ(ser(Object(NewStream(d2, ""))), "<</Type /XObject /Length 0 >>\nstream\n\nendstream");

  // The constructor argument is a base added to each recorded position, as if 1000 bytes came
  // before this buffer.
  Serializer w(1000);
  w.raw("abc");
  Dict sig = NewDict();
  sig.Set("ByteRange", ByteRangePlaceholder{});
  sig.Set("Contents", ContentsPlaceholder{4});
  EXPECT_FALSE(w.write(Object(sig)));
  EXPECT_EQ(w.buf, "abc<</ByteRange [0 0000000000 0000000000 0000000000] /Contents <00000000> >>");
  // 3 bytes of "abc" and 13 of "<</ByteRange " put the opening bracket at 1016. The 36 bytes are
  // two brackets, the 0, three spaces and three ten-digit fields.
  EXPECT_EQ(w.byteRangePos, 1000 + 3 + 13);
  EXPECT_EQ(w.byteRangeLen, 36);
  // Searching from 20 skips the "<<" at offset 3 and finds the '<' of the hex string. Four
  // reserved bytes take 8 digits plus two angle brackets, so the end is one past the '>'.
  EXPECT_EQ(w.contentsStart, 1000 + w.buf.find('<', 20));
  EXPECT_EQ(w.contentsEnd, w.contentsStart + 10);
  EXPECT_EQ(w.pos(), 1000 + static_cast<std::int64_t>(w.buf.size()));

  Serializer bad;
  auto err = bad.write(Object(Array{Object(1), Object(Keyword{"obj"})}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pdf: không ghi được kiểu pdf.keyword");
  EXPECT_EQ(bad.err(), err);
}

TEST(Dict, OrderAndCopy) {
  Dict d = NewDict();
  d.Set("B", Object(1));
  d.Set("A", Object(2));
  // Setting an existing key replaces its value but keeps its position, so B stays first.
  d.Set("B", Object(3));
  d.Set("C", Object());
  EXPECT_EQ(d.Keys(), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_TRUE(d.Has("C"));
  d.Del("A");
  d.Del("missing");
  EXPECT_EQ(d.Keys(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(*d.Get("B").GetInt(), 3);

  // A default-constructed Dict reads as empty, and copying it yields a real dictionary that tests
  // true.
  Dict absent;
  EXPECT_TRUE(absent.Get("X").IsNull());
  EXPECT_EQ(absent.Len(), 0u);
  EXPECT_EQ(absent.Copy().Len(), 0u);
  EXPECT_TRUE(absent.Copy());

  Dict inner = NewDict();
  Dict src = NewDict();
  src.Set("Arr", Array{Object(1)});
  src.Set("In", inner);
  Dict cp = src.Copy();
  cp.Set("New", Object(1));
  // Writing through the const pointer bypasses MutableArray, so the source keeping one element
  // shows that Copy itself separated the array. The nested dictionary, by contrast, stays shared.
  const_cast<Array*>(cp.Get("Arr").GetArray())->push_back(Object(2));
  cp.Get("In").GetDict().Set("Shared", Object(true));
  EXPECT_EQ(src.Get("Arr").GetArray()->size(), 1u);
  EXPECT_FALSE(src.Has("New"));
  EXPECT_TRUE(inner.Has("Shared"));

  // Large dictionaries switch to an index; order and lookups stay right through deletions.
  Dict big = NewDict();
  for (int i = 0; i < 100; ++i) big.Set("K" + std::to_string(i), Object(i));
  big.Del("K10");
  big.Set("K5", Object(-5));
  EXPECT_EQ(big.Len(), 99u);
  // Deleting K10 moves K99 from position 99 to 98, so lookups must follow the shift.
  EXPECT_EQ(*big.Get("K99").GetInt(), 99);
  EXPECT_EQ(*big.Get("K5").GetInt(), -5);
  EXPECT_TRUE(big.Get("K10").IsNull());
  EXPECT_EQ(big.Keys()[10], "K11");
}

TEST(Values, ArraysAreSharedUntilChanged) {
  Array widths;
  for (int i = 0; i < 65549; ++i) widths.push_back(Object(i));
  Object a(std::move(widths));
  Object b = a;  // a copy shares the elements
  ASSERT_EQ(a.GetArray(), b.GetArray());
  EXPECT_EQ(a, b);
  // Changing one copy changes only that copy.
  b.MutableArray()->push_back(Object(-1));
  EXPECT_NE(a.GetArray(), b.GetArray());
  EXPECT_EQ(a.GetArray()->size(), 65549u);
  EXPECT_EQ(b.GetArray()->size(), 65550u);
  EXPECT_NE(a, b);
  // A sole holder changes its elements in place; equal contents compare equal apart.
  const Array* before = b.GetArray();
  // The earlier push_back left b with its own array, so this change must keep the same address.
  b.MutableArray()->pop_back();
  EXPECT_EQ(b.GetArray(), before);
  EXPECT_EQ(a, b);
}

// Reals are cut toward zero and clamped to the 64-bit limits; NaN gives 0.
TEST(Values, AsIntAndAsFloat) {
  EXPECT_EQ(AsInt(Object(7)), 7);
  EXPECT_EQ(AsInt(Object(-2.9)), -2);
  EXPECT_EQ(AsInt(Object(1e300)), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(AsInt(Object(-1e300)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(AsInt(Object(std::nan(""))), 0);
  EXPECT_FALSE(AsInt(Object(Name{"x"})));
  EXPECT_EQ(AsFloat(Object(3)), 3.0);
  EXPECT_FALSE(AsFloat(Object()));
  EXPECT_EQ(Ref({12, 3}).String(), "12 3 R");
}

TEST(TextStrings, EncodeAndDecode) {
  EXPECT_EQ(TextString(""), (String{"", false}));
  EXPECT_EQ(TextString("Ky ten"), (String{"Ky ten", false}));
  // The 14 bytes are the FE FF mark and six two-byte characters. The literal is split before "C"
  // because C is a hex digit and would join the \x00 escape.
  EXPECT_EQ(TextString("Ch\xE1\xBB\xAF k\xC3\xBD"), (String{std::string("\xFE\xFF\x00"
                                                                        "C\x00h\x1E\xEF\x00 \x00k\x00\xFD",
                                                                        14),
                                                            true}));
  EXPECT_EQ(TextString("a\tb").Hex, true);
  EXPECT_EQ(TextString("a\x7F").Hex, true);
  // U+1F600 lies beyond 16 bits: less 0x10000 it is 0xF600, which splits into the surrogates D83D
  // and DE00.
  EXPECT_EQ(TextString("\xF0\x9F\x98\x80").B, std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6));
  EXPECT_EQ(TextString("\xFF").B, std::string("\xFE\xFF\xFF\xFD", 4));

  // The odd last byte is dropped. The next two cases read little-endian text after FF FE, and turn
  // a lone high surrogate into U+FFFD.
  EXPECT_EQ(DecodeTextString(std::string("\xFE\xFF\x00\x41\x00", 5)), "A");
  EXPECT_EQ(DecodeTextString(std::string("\xFF\xFE\x41\x00\x13\x20", 6)), "A\xE2\x80\x93");
  EXPECT_EQ(DecodeTextString(std::string("\xFE\xFF\xD8\x3D", 4)), "\xEF\xBF\xBD");
  EXPECT_EQ(DecodeTextString("\xEF\xBB\xBF"
                             "Ch\xE1\xBB\xAF"),
            "Ch\xE1\xBB\xAF");
  EXPECT_EQ(DecodeTextString("\xE9"), "\xC3\xA9");
  // PDFDocEncoding where it is not Latin-1; its undefined 0x9F and 0xAD as Latin-1.
  EXPECT_EQ(DecodeTextString("Amount\x85"), "Amount\xE2\x80\x93");
  EXPECT_EQ(DecodeTextString("\x80\x93\xA0\x18"), "\xE2\x80\xA2\xEF\xAC\x81\xE2\x82\xAC\xCB\x98");
  EXPECT_EQ(DecodeTextString("\x9F\xAD"), "\xC2\x9F\xC2\xAD");
  EXPECT_EQ(DecodeTextString(TextString("Ch\xE1\xBB\xAF k\xC3\xBD").B), "Ch\xE1\xBB\xAF k\xC3\xBD");
}

}  // namespace
}  // namespace pdf
