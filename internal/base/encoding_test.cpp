/*
 * Checks the encoders and decoders against fixed pairs and against the openssl command, so that a
 * mistake shared by an encoder and its decoder still shows. Input refused by the padded and
 * hexadecimal decoders must also carry the matching sentinel, and one case pins the message with
 * its byte position. The tests share no state, and only the openssl comparison writes to disk.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include "tests/support/tool.h"

namespace {

// The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two places where the
// alphabets differ: "+/+/" against "-_-_".
TEST(Encoding, Base64KnownVectorsBothAlphabets) {
  struct Case {
    std::string data, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {"\xFB\xFF", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(c.data), c.std);
    EXPECT_EQ(base::Base64URLEncode(c.data), c.url);
    auto s = base::Base64Decode(c.std);
    // A failed result has no value to read, so ASSERT leaves the test before the dereference
    // below.
    ASSERT_TRUE(s.ok()) << c.std << ": " << s.error().Message();
    EXPECT_EQ(*s, c.data);
    auto u = base::Base64URLDecode(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(*u, c.data);
  }
}

TEST(Encoding, Base64DecodingIsStrict) {
  const char* badStd[] = {"Zg",   "Zg=",  "Zm9v\n",    " Zm9v",    "Zm9v====", "Z===", "Zg=a", "=Zm8",
                          "Zh==",  // non-zero bits after the last byte
                          "Zm9=", "-_8=", "Zm9v YmFy", "Zm9vYmFy="};
  for (const char* t : badStd) {
    auto r = base::Base64Decode(t);
    EXPECT_FALSE(r.ok()) << t;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(base::ErrInvalidBase64())) << t;
    }
  }
  const char* badURL[] = {"Zg==", "Zm8=", "Z", "+/8", "Zh", "Zm9", "Zm9v\r\n"};
  for (const char* t : badURL) EXPECT_FALSE(base::Base64URLDecode(t).ok()) << t;
  // The position counts from 0: "Zm9v" fills bytes 0 to 3, so the "!" is byte 4.
  EXPECT_EQ(base::Base64Decode("Zm9v!mFy").error().Message(), "illegal base64 data at input byte 4");
}

TEST(Encoding, Base64MatchesOpenSSLOnEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Makes 260 bytes, 86 groups of three and two left over, so the comparison also covers an ending
  // with one "=".
  all += "tail";
  std::string dir = testsupport::ScratchDir("base64");
  testsupport::WriteFile(dir + "/in.bin", all);
  auto r = testsupport::RunTool("openssl base64 -A -in " + testsupport::ShellQuote(dir + "/in.bin"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string theirs = r.output;
  while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
  EXPECT_EQ(base::Base64Encode(all), theirs);
  EXPECT_EQ(*base::Base64Decode(theirs), all);
  EXPECT_EQ(*base::Base64URLDecode(base::Base64URLEncode(all)), all);
}

TEST(Encoding, Hex) {
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(base::HexEncode(std::string("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(base::HexEncodeUpper(std::string("\x00\xAB\xff", 3)), "00ABFF");
  EXPECT_EQ(*base::HexDecode("00aBfF"), std::string("\x00\xAB\xFF", 3));
  EXPECT_EQ(*base::HexDecode(""), "");
  // "0x00" has an even length, so it is the digit check that must refuse it; "abc" fails on length
  // alone.
  for (const char* bad : {"abc", "0g", "zz", " 00", "0x00"}) {
    auto r = base::HexDecode(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(base::ErrInvalidHex())) << bad;
    }
  }
}

TEST(Encoding, PercentEncodeKeepsEachCallersSet) {
  struct {
    std::string in, keep;
    bool plus;
    std::string want;
  } cases[] = {
      // A path segment: only the unreserved bytes stay.
      {"a b/c?d~é", "", false, "a%20b%2Fc%3Fd~%C3%A9"},
      // A query value: a blank is "+", a "+" is escaped.
      {"a b+c&d", "", true, "a+b%2Bc%26d"},
      // A file name in a header, and a file URL's path.
      {"Đơn $&+:=@ #.pdf", "$&+:=@", false, "%C4%90%C6%A1n%20$&+:=@%20%23.pdf"},
      {"/tmp/Lê A/%x:y", "/", false, "/tmp/L%C3%AA%20A/%25x%3Ay"},
      {std::string("\0\x7F\xFF", 3), "", false, "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::PercentEncode(c.in, c.keep, c.plus), c.want) << c.in;
}

}  // namespace
