/*
 * Runs the text helpers over GoogleTest tables of sample strings, many written as raw bytes so
 * that malformed UTF-8 can be spelled out. The conversion test sends one input through several
 * encodings and expects them to agree on the repaired text. The other tests cover lone surrogates,
 * trimming, case folding and splitting. The tests share no state, so their order does not matter.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace {

using base::UTF8ToUTF16;

// The number of U+FFFD per fault is part of what is checked. A sequence cut short after a good
// start gives one (E2 82 at the end), while bytes that cannot go on from the lead give one each:
// 80 may not follow E0, so E0 80 AF gives three.
TEST(Text, BadUTF8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string valid;  // ToValidUTF8
  } cases[] = {
      {"plain Vietnamese", "Ký số tệp", "Ký số tệp"},
      {"four-byte sequence kept", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
      {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"truncated at end", "ab\xE2\x82", "ab" + fffd},
      {"truncated before ASCII",
       "\xE2\x82"
       "A",
       fffd + "A"},
      {"truncated four-byte",
       "\xF0\x9F\x98"
       "x",
       fffd + "x"},
      {"invalid lead byte", "\xFF\xFE", fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::ToValidUTF8(c.in), c.valid);
    // Valid input is exactly what repair leaves unchanged, so the table needs no separate flag.
    EXPECT_EQ(base::ValidUTF8(c.in), c.in == c.valid);
    // Every conversion agrees with the repaired text.
    EXPECT_EQ(base::UTF16ToUTF8(UTF8ToUTF16(c.in)), c.valid);
    EXPECT_EQ(base::UTF32ToUTF8(base::UTF8ToUTF32(c.in)), c.valid);
    EXPECT_EQ(base::WideToUTF8(base::UTF8ToWide(c.in)), c.valid);
  }
}

TEST(Text, UTF16SurrogatePairsAndLoneSurrogates) {
  // U+1F600 less 0x10000 is 0xF600: its top ten bits 0x3D give D83D, its low ten bits 0x200 give
  // DE00.
  EXPECT_EQ(UTF8ToUTF16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(UTF8ToUTF16("Đ"), std::u16string(1, u'\u0110'));
  EXPECT_EQ(base::UTF16ToUTF8(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  // A high surrogate without its pair, a low one alone, and a pair in the wrong order.
  EXPECT_EQ(base::UTF16ToUTF8(std::u16string{u'a', 0xD83D, u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(base::UTF16ToUTF8(std::u16string{0xDE00}), "\xEF\xBF\xBD");
  EXPECT_EQ(base::UTF16ToUTF8(std::u16string{0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The high surrogate is the last unit, so there is no next one to look at.
  EXPECT_EQ(base::UTF16ToUTF8(std::u16string{0xD83D}), "\xEF\xBF\xBD");
  // UTF-32 has its own bad values: a surrogate, and 0x110000, the first number past the Unicode
  // range. The x shows that conversion goes on after them.
  EXPECT_EQ(base::UTF32ToUTF8(std::u32string{0xD800, 0x110000, U'x'}), "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  Nguyễn Văn A  ", "Nguyễn Văn A"},
      {"\xC2\xA0x\xC2\x85", "x"},                // no-break space, next line
      {"\xE3\x80\x80x\xE2\x80\xAF", "x"},        // ideographic space, narrow no-break space
      {"\xE2\x80\xA8 a b \xE2\x80\x89", "a b"},  // line separator, thin space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not white space
      {" \x80 ", "\x80"},                        // bad bytes stay, they are not space
      {" \xE2\x80", "\xE2\x80"},
      {"\xC2 ", "\xC2"},
  };
  // Trimming has to work on whole characters from both ends, and stop at a malformed byte rather
  // than drop it.
  for (const auto& c : cases) EXPECT_EQ(base::TrimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(base::IsSpace(U'\u2000'));
  EXPECT_TRUE(base::IsSpace(U'\u1680'));
  // U+200B comes right after the spaces U+2000 to U+200A, so a range one too long fails here.
  EXPECT_FALSE(base::IsSpace(U'\u200B'));
}

// The × and ÷ row guards the Latin-1 range: they are 0x20 apart, as À and à are, but are not a
// letter pair.
TEST(Text, CaseFoldingOfVietnameseNames) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"C:\\Users\\An\\HỢP ĐỒNG.PDF", "c:\\users\\an\\hợp đồng.pdf", true},
      {"ƯỚC TÍNH Ơ", "ước tính ơ", true},
      {"ÀÁẢÃẠĂẰẮẲẴẶÂẦẤẨẪẬ", "àáảãạăằắẳẵặâầấẩẫậ", true},
      {"ỲÝỶỸỴ Đ", "ỳýỷỹỵ đ", true},
      {"ÄÖÜ ŁŃ ΣΩ ДЖ Ё", "äöü łń σω дж ё", true},
      {"hợp đồng", "hop dong", false},  // letters with marks are other letters
      {"a", "à", false},
      {"ab", "abc", false},
      {"\xff"
       "A",
       "\xff"
       "a",
       true},  // bad bytes compare as bytes
      {"\xff", "\xfe", false},
      {"×", "÷", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(base::ToLower("KÝ SỐ TỆP ĐÃ KÝ.PDF"), "ký số tệp đã ký.pdf");
  // The literal is split because B is a hex digit and would otherwise be read as part of the \x80
  // escape.
  EXPECT_EQ(base::ToLower("A\x80"
                          "B"),
            "a\x80"
            "b");
}

TEST(Text, ASCIICaseLeavesOtherBytesAlone) {
  EXPECT_EQ(base::ToLowerASCII("ABC Đ xyz"), "abc Đ xyz");
  EXPECT_EQ(base::ToUpperASCII("abc đ"), "ABC đ");
  EXPECT_TRUE(base::EqualFoldASCII("C:\\Users\\A.PDF", "c:\\users\\a.pdf"));
  // Đ and đ are C4 90 and C4 91 in UTF-8; neither byte is an ASCII letter, so they stay different.
  EXPECT_FALSE(base::EqualFoldASCII("Đ", "đ"));
  EXPECT_FALSE(base::EqualFoldASCII("ab", "abc"));
}

TEST(Text, SplitDropsEmptyParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(base::Split("a;b", ';'), (V{"a", "b"}));
  EXPECT_EQ(base::Split(";a;;b c;", ';'), (V{"a", "b c"}));
  EXPECT_EQ(base::Split("", ';'), V{});
  EXPECT_EQ(base::Split(";;", ';'), V{});
  EXPECT_EQ(base::Split("a\nb\n", '\n'), (V{"a", "b"}));
}

}  // namespace
