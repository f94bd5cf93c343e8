/*
 * Exercises the stream decoders from the inside out: predictor rows on their own, then zlib data
 * that is whole, cut short or damaged, then filter chains read from a stream dictionary. Table
 * cases turn a result into one string, the output bytes or "err:" plus the message, so success and
 * failure share one comparison. Compressed inputs for the limit and chain cases come straight from
 * zlib, independent of the encoder tested here.
 */
#include "internal/pdf/filters.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace pdf {
namespace {

Dict parms(std::initializer_list<std::pair<const char*, Object>> kv) {
  Dict d = NewDict();
  for (auto& [k, v] : kv) d.Set(k, v);
  return d;
}

// Taking int lets a case write 200 without a narrowing error; the cast keeps the same eight bits.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The tag byte in front of a PNG row picks the arithmetic, not the Predictor value. Average case:
// the first row gives 10 and 20 + 10/2 = 25, the second 2 + 10/2 = 7 and 2 + (7 + 25)/2 = 18.
// Paeth's last byte has left 11, above 30 and upper left 10; 11 + 30 - 10 = 31 is nearest to 30,
// so the result is 1 + 30 = 31.
TEST(Predictor, Rows) {
  struct Case {
    const char* name;
    std::string in;
    Dict parms;
    std::string want;  // "err:..." for a failure
  } cases[] = {
      {"no parms", "abc", Dict(), "abc"},
      {"predictor 1", "abc", parms({{"Predictor", Object(1)}}), "abc"},
      {"png none and trailing part row dropped", bytes({0, 1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10, 0, 1, 2}),
       parms({{"Predictor", Object(12)}, {"Columns", Object(5)}}), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {"png up", bytes({2, 1, 2, 2, 1, 1}), parms({{"Predictor", Object(12)}, {"Columns", Object(2)}}),
       bytes({1, 2, 2, 3})},
      {"png sub with 2-byte pixels", bytes({1, 1, 2, 3, 4}),
       parms({{"Predictor", Object(15)}, {"Colors", Object(2)}, {"Columns", Object(2)}}), bytes({1, 2, 4, 6})},
      {"png average", bytes({3, 10, 20, 3, 2, 2}), parms({{"Predictor", Object(10)}, {"Columns", Object(2)}}),
       bytes({10, 25, 7, 18})},
      {"png paeth", bytes({4, 10, 20, 4, 1, 1}), parms({{"Predictor", Object(14)}, {"Columns", Object(2)}}),
       bytes({10, 30, 11, 31})},
      {"png wraps mod 256", bytes({1, 200, 100}), parms({{"Predictor", Object(11)}, {"Columns", Object(2)}}),
       bytes({200, 44})},
      {"bad png tag", bytes({5, 1, 2}), parms({{"Predictor", Object(12)}, {"Columns", Object(2)}}),
       "err:pdf: kiểu lọc PNG 5 không hợp lệ"},
      {"tiff 8 bit", bytes({1, 2, 3, 10, 20, 30, 9}),
       parms({{"Predictor", Object(2)}, {"Colors", Object(3)}, {"Columns", Object(2)}}),
       bytes({1, 2, 3, 11, 22, 33, 9})},
      {"tiff 16 bit", "abcd", parms({{"Predictor", Object(2)}, {"BitsPerComponent", Object(16)}}),
       "err:pdf: TIFF predictor chưa hỗ trợ"},
      {"colors 0", "abcd", parms({{"Predictor", Object(12)}, {"Colors", Object(0)}}), "err:pdf: tham số dự đoán sai"},
      {"row wider than the data", "abcd", parms({{"Predictor", Object(12)}, {"Columns", Object(1000000000)}}),
       "err:pdf: tham số dự đoán sai"},
      {"overflowing row size", "abcd",
       parms({{"Predictor", Object(12)}, {"Colors", Object(1LL << 40)}, {"Columns", Object(1LL << 40)}}),
       "err:pdf: tham số dự đoán sai"},
      {"real parms truncated", bytes({0, 7, 8}), parms({{"Predictor", Object(12.9)}, {"Columns", Object(2.7)}}),
       bytes({7, 8})},
  };
  for (auto& c : cases) {
    auto r = applyPredictor(c.in, c.parms);
    std::string got = r ? *r : "err:" + r.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

std::string zlibOf(std::string_view s) {
  // compressBound gives the worst-case size. n goes in as the capacity and comes back as the bytes
  // written, and the resize drops the rest.
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), 6);
  out.resize(n);
  return out;
}

TEST(Flate, DecodeEncodeAndDamage) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string z = *flateEncode(text);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0xDA);  // level 9
  EXPECT_EQ(*flateDecode(z), text);

  // A stream cut in half is a success with the part that could be decoded, and that part must be
  // an exact prefix of the text.
  auto cut = flateDecode(std::string_view(z).substr(0, z.size() / 2));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->empty());
  EXPECT_EQ(text.substr(0, cut->size()), *cut);

  std::string badSum = z;
  // The last byte belongs to the checksum that ends the zlib format, so the compressed data is
  // untouched and the full text must still come out.
  badSum.back() = static_cast<char>(badSum.back() ^ 0xFF);
  EXPECT_EQ(*flateDecode(badSum), text);

  auto notZlib = flateDecode("hello world");
  ASSERT_FALSE(notZlib);
  EXPECT_EQ(notZlib.error().Message(), "pdf: FlateDecode: incorrect header check");
  auto empty = flateDecode("");
  ASSERT_FALSE(empty);

  // A bomb: 64 MiB of zeros from a few KiB stops at the limit instead of filling memory.
  std::string bomb = zlibOf(std::string(64u << 20, '\0'));
  auto r = flateDecode(bomb, 1u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pdf: FlateDecode: dữ liệu giải nén vượt giới hạn");
  // The limit is inclusive: output of exactly 64 MiB passes.
  EXPECT_EQ(flateDecode(bomb, 64u << 20)->size(), 64u << 20);

  EXPECT_EQ(flateEncode("")->size() > 0, true);
  // Empty data still encodes to a header and checksum, so it decodes to an empty success, while
  // zero input bytes are an error above.
  EXPECT_EQ(*flateDecode(*flateEncode("")), "");
}

TEST(DecodeStream, FilterChains) {
  auto stream = [](Object filter, Object dp, std::string data) {
    Dict d = NewDict();
    if (!filter.IsNull()) d.Set("Filter", filter);
    if (!dp.IsNull()) d.Set("DecodeParms", dp);
    return NewStream(d, std::move(data));
  };
  Dict png = parms({{"Predictor", Object(12)}, {"Columns", Object(2)}});
  // Row one has tag 0 and stays "ab"; row two has tag 2, so 1 and 1 are added to the bytes above
  // and give "bc".
  std::string rows = bytes({0, 'a', 'b', 2, 1, 1});

  Stream raw = stream(Object(), Object(), "plain");
  auto r0 = decodeStream(raw);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->bytes(), "plain");
  EXPECT_EQ(r0->bytes().data(), raw->Data.data());  // no copy without filters

  struct Case {
    const char* name;
    Stream s;
    std::string want;
  } cases[] = {
      {"flate with predictor", stream(Object(Name{"FlateDecode"}), Object(png), zlibOf(rows)), "abbc"},
      {"abbreviations", stream(Object(Name{"Fl"}), Object(), zlibOf("xyz")), "xyz"},
      {"AHx then Fl, one parms dict goes to AHx",
       stream(Object(Array{Object(Name{"AHx"}), Object(Name{"Fl"})}), Object(png),
              [&] {
                // The spaces check that whitespace between digit pairs is skipped. If the
                // predictor parameters reached the second filter, the 'h' of "hello" would be
                // taken for a row tag.
                std::string z = zlibOf("hello"), hex;
                const char* d = "0123456789abcdef";
                for (unsigned char c : z) hex += std::string{d[c >> 4], d[c & 15], ' '};
                return hex + ">";
              }()),
       "hello"},
      {"non-name filter skipped", stream(Object(Array{Object(5), Object(Name{"ASCIIHexDecode"})}), Object(), "4142"),
       "AB"},
      {"params array with null", stream(Object(Array{Object(Name{"Fl"})}), Object(Array{Object(png)}), zlibOf(rows)),
       "abbc"},
      {"unsupported", stream(Object(Name{"LZWDecode"}), Object(), "x"), "err:pdf: chưa hỗ trợ bộ lọc LZWDecode"},
  };
  for (auto& c : cases) {
    auto r = decodeStream(c.s);
    std::string got = r ? std::string(r->bytes()) : "err:" + r.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // 41 and 42 give "AB" across the whitespace, the lone 3 before ">" is padded to 0x30, which is
  // '0', and 77 after the end mark is ignored.
  EXPECT_EQ(asciiHexDecode(" 41 4\n2 3>77"), "AB0");
  EXPECT_EQ(asciiHexDecode("6"), "`");
}

}  // namespace
}  // namespace pdf
