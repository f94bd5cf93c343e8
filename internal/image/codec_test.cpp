// Probing and decoding against ImageMagick: every format and colour model, TIFF of each layout and
// compression, the pixel budget and damaged input.
#include <gtest/gtest.h>

#include <random>

#include "internal/image/image.h"
#include "internal/image/test_helpers.h"

namespace image {
namespace {

using testing::Convert;
using testing::MaxDiff;
using testing::PSNR;
using testing::Reference;

// Makes sample files with external tools or byte by byte, runs Probe, Decode and the two encoders
// on them, and checks headers, pixels and error kinds. The first test walks the table of cases: a
// row gives the arguments that make a file, the header Probe must report and how far the decoded
// samples may stray from ImageMagick's reading of that file. Other tests patch the bytes in memory
// to get headers or damage a converter would not write. The tests pass no state to each other, and
// those that write files use a scratch directory of their own.
struct Case {
  const char* name;
  const char* args;  // convert arguments before the output
  const char* file;  // output name, with ImageMagick's format prefix where needed
  Format format;
  ColorModel color;
  // Samples per pixel as stored in the file, so a palette row has 1 although Decode yields RGBA.
  int components;
  int maxDiff;  // lossless formats: exact; JPEG: two decoders' rounding
  // Passed on to Reference. The YCCK row uses it to bring the reference to sRGB before comparing
  // it with the decoded RGBA pixels.
  const char* refExtra = "";
};

// The second gradient becomes the alpha channel, so opacity falls from the top row to the bottom
// one and partly transparent pixels are tested too, not just 0 and 255. The parentheses are quoted
// for the shell.
constexpr const char* kAlpha =
    "-size 40x30 gradient:red-blue '(' -size 40x30 gradient:white-black ')' -alpha off -compose copy_opacity -composite";

// A maxDiff of 0 demands identical samples. The value 1 is for files that store 16-bit numbers,
// which includes the colour map of a palette TIFF, because rounding to 8 bits can go either way.
// Any value above 0 also turns on the PSNR check in the test below.
const Case kCases[] = {
    {"png-rgb", "rose:", "PNG24:rgb.png", Format::PNG, ColorModel::RGB, 3, 0},
    {"png-rgba", kAlpha, "PNG32:rgba.png", Format::PNG, ColorModel::RGBA, 4, 0},
    {"png-palette", "rose: -colors 64", "PNG8:pal.png", Format::PNG, ColorModel::Palette, 1, 0},
    {"png-grey", "rose: -colorspace Gray -define png:color-type=0", "grey.png", Format::PNG, ColorModel::Gray, 1, 0},
    {"png-grey16", "rose: -colorspace Gray -depth 16 -define png:color-type=0", "grey16.png", Format::PNG,
     ColorModel::Gray, 1, 1},
    {"jpeg-ycbcr", "rose: -quality 95", "ycc.jpg", Format::JPEG, ColorModel::YCbCr, 3, 12},
    {"jpeg-progressive", "rose: -quality 95 -interlace JPEG", "prog.jpg", Format::JPEG, ColorModel::YCbCr, 3, 12},
    {"jpeg-grey", "rose: -colorspace Gray -quality 95", "grey.jpg", Format::JPEG, ColorModel::Gray, 1, 12},
    // ImageMagick writes CMYK as YCCK (Adobe transform 2); plain CMYK comes from Ghostscript below.
    {"jpeg-ycck", "rose: -colorspace CMYK -quality 95", "ycck.jpg", Format::JPEG, ColorModel::YCCK, 4, 16,
     "-colorspace sRGB"},
    {"gif", "rose: -colors 100", "rose.gif", Format::GIF, ColorModel::Palette, 1, 0},
    {"gif-transparent", kAlpha, "alpha.gif", Format::GIF, ColorModel::Palette, 1, 0},
    {"bmp24", "rose:", "BMP3:rose.bmp", Format::BMP, ColorModel::RGB, 3, 0},
    {"bmp8", "rose: -colors 50 -type Palette -compress None", "BMP3:pal.bmp", Format::BMP, ColorModel::Palette, 1, 0},
    {"bmp-rle8", "rose: -colors 200 -type Palette", "BMP3:rle8.bmp", Format::BMP, ColorModel::Palette, 1, 0},
    {"bmp-rle8-flat", "-size 300x30 gradient:navy-gold -colors 40 -type Palette", "BMP3:rle8b.bmp", Format::BMP,
     ColorModel::Palette, 1, 0},
    {"bmp4", "rose: -colors 16 -type Palette", "BMP3:pal4.bmp", Format::BMP, ColorModel::Palette, 1, 0},
    {"bmp32", kAlpha, "BMP:alpha.bmp", Format::BMP, ColorModel::RGBA, 4, 0},
    {"tiff-none", "rose: -compress None", "none.tif", Format::TIFF, ColorModel::RGB, 3, 0},
    {"tiff-packbits", "rose: -compress RLE", "packbits.tif", Format::TIFF, ColorModel::RGB, 3, 0},
    {"tiff-lzw", "rose: -compress LZW", "lzw.tif", Format::TIFF, ColorModel::RGB, 3, 0},
    {"tiff-lzw-predictor", "rose: -compress LZW -define tiff:predictor=2", "lzwp.tif", Format::TIFF, ColorModel::RGB, 3,
     0},
    {"tiff-deflate", "rose: -compress Zip", "zip.tif", Format::TIFF, ColorModel::RGB, 3, 0},
    {"tiff-deflate-predictor", "rose: -compress Zip -define tiff:predictor=2", "zipp.tif", Format::TIFF,
     ColorModel::RGB, 3, 0},
    {"tiff-strips", "rose: -compress LZW -define tiff:rows-per-strip=7", "strips.tif", Format::TIFF, ColorModel::RGB, 3,
     0},
    {"tiff-tiles", "rose: -compress Zip -define tiff:tile-geometry=32x16", "tiles.tif", Format::TIFF, ColorModel::RGB,
     3, 0},
    {"tiff-big-endian", "rose: -compress LZW -endian MSB", "msb.tif", Format::TIFF, ColorModel::RGB, 3, 0},
    {"tiff-rgba",
     "-size 40x30 gradient:red-blue '(' -size 40x30 gradient:white-black ')' -alpha off -compose copy_opacity -composite -compress LZW",
     "rgba.tif", Format::TIFF, ColorModel::RGBA, 4, 1},  // 16-bit: rounding to 8 bits may differ by 1
    {"tiff-grey", "rose: -colorspace Gray -compress Zip", "grey.tif", Format::TIFF, ColorModel::Gray, 1, 0},
    {"tiff-grey16-predictor", "rose: -colorspace Gray -depth 16 -compress Zip -define tiff:predictor=2", "grey16.tif",
     Format::TIFF, ColorModel::Gray, 1, 1},
    {"tiff-bilevel", "rose: -colorspace Gray -threshold 50% -type Bilevel -compress None", "bilevel.tif", Format::TIFF,
     ColorModel::Gray, 1, 0},
    {"tiff-palette", "rose: -colors 60 -type Palette -compress RLE", "pal.tif", Format::TIFF, ColorModel::Palette, 1,
     1},
    {"tiff-palette-lzw", "rose: -colors 200 -type Palette -compress LZW", "pal-lzw.tif", Format::TIFF,
     ColorModel::Palette, 1, 1},
};

TEST(Codec, FormatsMatchImageMagick) {
  std::string dir = testsupport::ScratchDir("image-codec");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string data = Convert(dir, c.args, c.file);
    ASSERT_FALSE(data.empty());
    // The header is checked on its own first; its size then serves as the expected size of the
    // decoded picture and of the reference.
    auto h = Probe(data);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(h->format, c.format);
    EXPECT_EQ(h->color, c.color);
    EXPECT_EQ(h->components, c.components);
    auto img = Decode(data);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    ASSERT_EQ(img->width, h->width);
    ASSERT_EQ(img->height, h->height);
    // c.file may carry a format prefix such as PNG24:, which is not part of the name on disk, so
    // the path is not simply joined from dir and c.file.
    std::string path = testing::ConvertedPath(dir, c.file);
    Image ref = Reference(path, h->width, h->height, c.refExtra);
    EXPECT_LE(MaxDiff(*img, ref), c.maxDiff);
    // The limit per sample alone would let a whole picture be off by up to 12 or 16. The PSNR
    // floor bounds the average error as well: 35 dB at a peak of 255 is a root mean square error
    // of about 4.5.
    if (c.maxDiff > 0) {
      EXPECT_GE(PSNR(*img, ref), 35.0);
    }
  }
}

// A JPEG header with one frame of the given components, preceded by optional JFIF/Adobe segments.
std::string jpegHeader(int components, int adobeTransform, const char* ids = "\x01\x02\x03\x04") {
  std::string s("\xFF\xD8", 2);
  if (adobeTransform >= 0) {
    // The segment length 0x0E counts its own two bytes but not the marker: 13 of the 15 bytes here
    // plus the transform byte pushed next make 14. The explicit 15 keeps the zero bytes, and the
    // literal is split before Adobe because A and d would otherwise be read as hex digits of the
    // escape.
    s += std::string(
        "\xFF\xEE\x00\x0E"
        "Adobe\x00\x64\x00\x00\x00\x00",
        15);
    s.push_back(char(adobeTransform));
  }
  std::string sof("\xFF\xC0", 2);
  // Two bytes of length, one of precision, four of height and width and one for the count make 8;
  // each component adds three. Three components give 17.
  int len = 8 + 3 * components;
  sof.push_back(char(len >> 8));
  sof.push_back(char(len));
  sof += std::string("\x08\x00\x10\x00\x20", 5);  // 8 bits, 16 high, 32 wide
  sof.push_back(char(components));
  // Each component has its id, 1 × 1 sampling and quantisation table 0. ids must therefore hold at
  // least as many characters as there are components.
  for (int i = 0; i < components; ++i) sof += std::string{ids[i], '\x11', '\x00'};
  // The scan header is empty and no pixel data follows. That is enough for Probe, while Decode has
  // to fail even when the size is allowed.
  return s + sof + std::string("\xFF\xDA\x00\x02", 4);
}

TEST(Codec, JPEGColourModelFromMarkers) {
  // An adobe value of -1 leaves the marker out. Without it, three components count as YCbCr unless
  // their ids spell RGB, and four count as CMYK; with it, transform 0 means RGB or CMYK, and with
  // four components both 1 and 2 give YCCK.
  struct {
    int comps, adobe;
    const char* ids;
    ColorModel want;
  } cases[] = {
      {1, -1, "\x01", ColorModel::Gray},
      {3, -1, "\x01\x02\x03", ColorModel::YCbCr},
      {3, 1, "\x01\x02\x03", ColorModel::YCbCr},
      {3, 0, "\x01\x02\x03", ColorModel::RGB},
      {3, -1, "RGB", ColorModel::RGB},
      {4, -1, "\x01\x02\x03\x04", ColorModel::CMYK},
      {4, 0, "\x01\x02\x03\x04", ColorModel::CMYK},
      {4, 2, "\x01\x02\x03\x04", ColorModel::YCCK},
      {4, 1, "\x01\x02\x03\x04", ColorModel::YCCK},
  };
  for (auto& c : cases) {
    auto h = Probe(jpegHeader(c.comps, c.adobe, c.ids));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(h->color, c.want) << c.comps << " " << c.adobe;
    EXPECT_EQ(h->adobe, c.adobe >= 0);
    EXPECT_EQ(h->width, 32);
    EXPECT_EQ(h->height, 16);
  }
}

// A CMYK JPEG (Adobe transform 0, inverted samples), and the same without its Adobe marker: stb
// alone would read the latter as YCbCr and drop K.
TEST(Codec, CMYKJPEG) {
  std::string dir = testsupport::ScratchDir("image-cmyk");
  std::string ps = dir + "/c.ps", path = dir + "/cmyk.jpg";
  testsupport::WriteFile(ps,
                         "%!PS\n<< /PageSize [40 30] >> setpagedevice 0.8 0.1 0.3 0.05 setcmykcolor 0 0 20 30 rectfill "
                         "0.1 0.6 0.9 0.2 setcmykcolor 20 0 20 15 rectfill 0 0 0 0.5 setcmykcolor 20 15 20 15 rectfill "
                         "showpage\n");
  // At 72 dpi one PostScript point is one pixel, so the 40 × 30 page becomes the 40 × 30 picture
  // that Reference is asked for below.
  auto r = testsupport::RunTool("gs -q -dNOPAUSE -dBATCH -sDEVICE=jpegcmyk -dJPEGQ=95 -r72 -sOutputFile=" +
                                testsupport::ShellQuote(path) + " " + testsupport::ShellQuote(ps));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string data = testsupport::ReadFile(path);
  auto h = Probe(data);
  ASSERT_TRUE(h.ok());
  // The rest of the test rests on this: there must be a marker to cut out, and its transform must
  // be 0 for the colour model to stay CMYK without it.
  ASSERT_TRUE(h->adobe);
  ASSERT_EQ(h->adobeTransform, 0);
  EXPECT_EQ(h->color, ColorModel::CMYK);
  auto withMarker = Decode(data);
  ASSERT_TRUE(withMarker.ok());
  EXPECT_GE(PSNR(*withMarker, Reference(path, 40, 30, "-colorspace sRGB")), 35.0);
  // Cut the Adobe segment out: the same pixels must come back.
  std::size_t p = data.find("\xFF\xEE", 2);
  ASSERT_NE(p, std::string::npos);
  // The big-endian length counts its own two bytes but not the marker, hence the 2 + len in the
  // cut: a length of 14 removes 16 bytes. The casts to unsigned keep bytes from 0x80 up from being
  // sign-extended.
  std::size_t len = (std::size_t(std::uint8_t(data[p + 2])) << 8) | std::uint8_t(data[p + 3]);
  std::string noMarker = data.substr(0, p) + data.substr(p + 2 + len);
  auto h2 = Probe(noMarker);
  ASSERT_TRUE(h2.ok());
  EXPECT_FALSE(h2->adobe);
  EXPECT_EQ(h2->color, ColorModel::CMYK);
  auto without = Decode(noMarker);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(MaxDiff(*withMarker, *without), 0);
}

// RLE4, which ImageMagick does not write: a 6 × 2 picture made by hand, one repeated run, one
// literal run and pixels the runs skip (colour 0).
TEST(Codec, RunLength4BMP) {
  // Least significant byte first: 40 becomes 28 00 00 00.
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string palette = std::string("\x00\x00\x00\x00", 4) + std::string("\x00\x00\xFF\x00", 4) +
                        std::string("\xFF\x00\x00\x00", 4);  // black, red, blue (BGRX)
  // The first row stored is the bottom one, because the height in the info header is positive. In
  // a run, the count 6 is followed by two colour indices, 1 and 2, that alternate; a zero followed
  // by 3 starts three literal indices, two to a byte.
  std::string pixels = std::string("\x06\x12\x00\x00", 4)    // bottom row: 1 2 1 2 1 2, end of line
                       + std::string("\x00\x03\x21\x00", 4)  // top row: literal 2 1 0 (padded)
                       + std::string("\x00\x01", 2);         // end of bitmap
  // After the header size, width and height come one plane and 4 bits per pixel, then compression
  // 2, which is RLE4. The 3 near the end is the number of palette entries and must match the
  // palette above.
  std::string info = le32(40) + le32(6) + le32(2) + std::string("\x01\x00\x04\x00", 4) + le32(2) +
                     le32(std::uint32_t(pixels.size())) + le32(2835) + le32(2835) + le32(3) + le32(0);
  // 14 bytes of file header, 40 of info header and 12 of palette put the pixels at offset 66; with
  // their 10 bytes the file is 76 long.
  std::uint32_t offset = 14 + 40 + std::uint32_t(palette.size());
  std::string file = "BM" + le32(offset + std::uint32_t(pixels.size())) + le32(0) + le32(offset) + info + palette +
                     pixels;
  auto img = Decode(file);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  ASSERT_EQ(img->width, 6);
  ASSERT_EQ(img->height, 2);
  // The decoded bytes are in RGBA order, unlike the palette's BGR, so swapped channels would turn
  // r into b. An unexpected colour shows up as a question mark in the compared string.
  auto colour = [&](int x, int y) {
    const std::uint8_t* p = img->at(x, y);
    return p[0] == 255 ? 'r' : p[2] == 255 ? 'b' : p[0] == 0 && p[1] == 0 && p[2] == 0 ? 'k' : '?';
  };
  std::string top, bottom;
  for (int x = 0; x < 6; ++x) {
    top.push_back(colour(x, 0));
    bottom.push_back(colour(x, 1));
  }
  // The literal gives blue, red and black; the bitmap ends there, and the last three pixels keep
  // colour 0.
  EXPECT_EQ(top, "brkkkk");
  EXPECT_EQ(bottom, "rbrbrb");
}

TEST(Codec, PixelBudgetRefusedFromHeader) {
  std::string dir = testsupport::ScratchDir("image-budget");
  // Headers that declare huge images in a few bytes: refused as too large, never decoded.
  std::string png = Convert(dir, "-size 8x8 xc:white", "PNG24:small.png");
  // Width and height are big-endian at offsets 16 and 20, after the 8-byte signature and the
  // length and type of the first chunk. A width of 30000 is written as 00 00 75 30. The chunk's
  // CRC is left as it was, and the size must be refused all the same.
  auto setPNG = [&](std::uint32_t w, std::uint32_t h) {
    std::string s = png;
    for (int i = 0; i < 4; ++i) {
      s[16 + i] = char(w >> (24 - 8 * i));
      s[20 + i] = char(h >> (24 - 8 * i));
    }
    return s;
  };
  std::string jpeg = jpegHeader(3, -1);
  // From the frame marker, two bytes of marker, two of length and one of precision come first, so
  // the height is at p + 5 and the width at p + 7.
  auto setJPEG = [&](int w, int h) {
    std::string s = jpeg;
    std::size_t p = s.find("\xFF\xC0");
    s[p + 5] = char(h >> 8);
    s[p + 6] = char(h);
    s[p + 7] = char(w >> 8);
    s[p + 8] = char(w);
    return s;
  };
  // The rows separate the two limits: 20001 × 10 breaks only the side limit and 8000 × 7000 only
  // the pixel count. 10000 × 5001 is 50,010,000 pixels, just over, while 10000 × 5000 is exactly
  // the 50,000,000 allowed and must fail for its lack of data instead.
  struct {
    const char* name;
    std::string data;
    bool tooLarge;
  } cases[] = {
      {"png 30000 square", setPNG(30000, 30000), true},
      {"png 20001 wide", setPNG(20001, 10), true},
      {"png 8000x7000 (56 MP)", setPNG(8000, 7000), true},
      {"jpeg 65535x65535", setJPEG(65535, 65535), true},
      {"jpeg 10000x5001", setJPEG(10000, 5001), true},
      {"jpeg 10000x5000 (budget, but no data)", setJPEG(10000, 5000), false},
  };
  for (auto& c : cases) {
    auto img = Decode(c.data);
    ASSERT_FALSE(img.ok()) << c.name;
    // This holds for the oversized rows too, since ErrTooLarge wraps ErrDecode; the next check
    // tells the two apart.
    EXPECT_TRUE(base::Is(img.error(), ErrDecode)) << c.name;
    EXPECT_EQ(base::Is(img.error(), ErrTooLarge), c.tooLarge) << c.name;
  }
  // TIFF: the same through our own reader.
  std::string tif = Convert(dir, "-size 8x8 xc:white -compress None", "small.tif");
  auto h = Probe(tif);
  ASSERT_TRUE(h.ok());
  std::string big = Convert(dir, "-size 8x8 xc:white -compress None", "big.tif");
  // Find the width field (tag 256, little-endian SHORT or LONG) and make it 30000.
  for (std::size_t i = 8; i + 12 <= big.size(); i += 2) {
    // A directory entry is a 2-byte tag, a 2-byte type, a 4-byte count and a 4-byte value. The
    // match needs tag 256, type 3 or 4, a count of 1 and the value 8, the width the file was made
    // with.
    if (big[i] == 0x00 && big[i + 1] == 0x01 && (big[i + 2] == 3 || big[i + 2] == 4) && big[i + 3] == 0 &&
        big[i + 4] == 1 && big[i + 5] == 0 && big[i + 6] == 0 && big[i + 7] == 0 && big[i + 8] == 8) {
      // 30000 is 0x7530, stored as 30 75. Two bytes are enough even for a LONG, whose upper half
      // is already zero.
      big[i + 8] = char(30000 & 0xFF);
      big[i + 9] = char(30000 >> 8);
      break;
    }
  }
  auto bh = Probe(big);
  ASSERT_TRUE(bh.ok());
  // Proves that the search found the width field; without it, a failure below could have another
  // cause.
  ASSERT_EQ(bh->width, 30000);
  auto bi = Decode(big);
  ASSERT_FALSE(bi.ok());
  EXPECT_TRUE(base::Is(bi.error(), ErrTooLarge));
}

TEST(Codec, NotImagesAndDamagedData) {
  // None of these has a header that reads, so Probe and Decode must both report ErrNotImage. The
  // damaged files further down keep a good header and must give ErrDecode.
  struct {
    const char* name;
    std::string data;
  } notImages[] = {
      {"empty", ""},
      {"text", "hello, this is text"},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xD9", 4)},
      {"gif short", "GIF89a\x01"},
      {"bmp short", "BM\x00\x00"},
      {"tiff short", std::string("II*\x00\x08\x00\x00\x00", 8)},
      {"tiff directory outside", std::string("II*\x00\xFF\xFF\xFF\x00", 8)},
  };
  for (auto& c : notImages) {
    EXPECT_TRUE(base::Is(Probe(c.data).error(), ErrNotImage)) << c.name;
    auto d = Decode(c.data);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_TRUE(base::Is(d.error(), ErrNotImage)) << c.name;
  }

  // A Huffman table whose counts add up to more than 256 symbols (stb 2.27 writes past its
  // tables on such a file): refused before decoding.
  {
    std::string dir = testsupport::ScratchDir("image-dht");
    std::string jpg = Convert(dir, "rose: -quality 80", "dht.jpg");
    std::size_t p = jpg.find("\xFF\xC4");
    ASSERT_NE(p, std::string::npos);
    // The 16 counts, one for each code length, start at p + 5, after marker, length and table id.
    // Setting each to 32 claims 512 symbols.
    for (int i = 0; i < 16; ++i) jpg[p + 5 + std::size_t(i)] = char(0x20);
    auto d = Decode(jpg);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(base::Is(d.error(), ErrDecode));
  }

  // No Huffman tables at all: the scans refer to tables the file never defines (stb 2.27 would read
  // its uncleared state).
  {
    std::string dir = testsupport::ScratchDir("image-nodht");
    std::string jpg = Convert(dir, "rose: -quality 80", "nodht.jpg");
    // Searches from the start again after each cut until no table segment is left. Compressed scan
    // data cannot match by chance, because JPEG puts a zero after an 0xFF byte there.
    for (std::size_t p; (p = jpg.find("\xFF\xC4")) != std::string::npos;) {
      std::size_t len = (std::size_t(std::uint8_t(jpg[p + 2])) << 8) | std::uint8_t(jpg[p + 3]);
      jpg.erase(p, 2 + len);
    }
    auto d = Decode(jpg);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(base::Is(d.error(), ErrDecode));
  }

  // A run-length BMP cut inside its info header (found by fuzzing).
  {
    std::string bmp(
        "\x42\x4D\xB4\x17\x00\x00\x00\x00\x00\x00\x36\x04\x00\x00\x28\x00\x00\x00\x46\x00\x00\x00\x2E\x00\x00\x00\x01\x00\x08\x00\x01\x00\x00\x00\x7E\x13\x00\x79\x01\x17\x80\x0A\x13\x0A\x0A\x13\x28",
        47);
    auto d = Decode(bmp);
    EXPECT_FALSE(d.ok());
  }

  // Every format cut short and with bytes flipped at random: errors or pictures, never a crash
  // (the sanitizer build checks every access).
  std::string dir = testsupport::ScratchDir("image-damaged");
  const char* files[][2] = {
      {"rose: -compress LZW -define tiff:predictor=2", "a.tif"},
      {"rose: -compress Zip -define tiff:tile-geometry=16x16", "b.tif"},
      {"rose: -compress RLE", "c.tif"},
      {"rose: -colors 16 -type Palette -compress None", "d.tif"},
      {"rose:", "PNG24:e.png"},
      {"rose: -quality 80", "f.jpg"},
      {"rose:", "g.gif"},
      {"rose:", "BMP3:h.bmp"},
  };
  // The fixed seed gives the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (auto& f : files) {
    std::string good = Convert(dir, f[0], f[1]);
    ASSERT_FALSE(good.empty());
    // Half the file, all but the last byte, and 40 bytes, which leaves little more than a header.
    // Success and failure are both accepted, so the result is dropped.
    for (std::size_t cut : {good.size() / 2, good.size() - 1, std::size_t(40)}) (void)Decode(good.substr(0, cut));
    for (int round = 0; round < 150; ++round) {
      std::string bad = good;
      // One to eight bytes are overwritten; a position may be drawn twice, and the new byte may
      // equal the old one.
      int flips = 1 + int(rng() % 8);
      for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] = char(rng());
      auto d = Decode(bad);
      if (d.ok()) {
        // Damaged bytes may still decode, perhaps to another size, but the buffer must match the
        // size reported: callers reach pixels through width and height alone.
        EXPECT_EQ(d->pixels.size(), std::size_t(d->width) * std::size_t(d->height) * 4);
      }
    }
  }
}

TEST(Codec, EncodePNGRoundTrip) {
  std::string dir = testsupport::ScratchDir("image-png");
  std::string src = Convert(dir, kAlpha, "PNG32:src.png");
  auto img = Decode(src);
  ASSERT_TRUE(img.ok());
  // The source has partly transparent pixels, so the round trip covers alpha as well as colour.
  auto png = EncodePNG(*img);
  ASSERT_TRUE(png.ok());
  testsupport::WriteFile(dir + "/ours.png", *png);
  // ImageMagick reads our file back to the same pixels, and so do we.
  EXPECT_EQ(MaxDiff(Reference(dir + "/ours.png", img->width, img->height), *img), 0);
  auto back = Decode(*png);
  ASSERT_TRUE(back.ok());
  // Compares the raw buffers, so even the colour under fully transparent pixels has to survive.
  EXPECT_EQ(back->pixels, img->pixels);
  // An image without pixels has to come back as an error, not as an empty file.
  EXPECT_FALSE(EncodePNG(Image()).ok());
}

TEST(Codec, EncodeJPEGHonoursQuality) {
  std::string dir = testsupport::ScratchDir("image-jpeg");
  auto img = Decode(Convert(dir, "rose:", "PNG24:rose.png"));
  ASSERT_TRUE(img.ok());
  // Each quality must give a strictly larger file than the one before, so the list below has to
  // stay in rising order.
  std::size_t lastSize = 0;
  for (int q : {20, 60, 95}) {
    auto jpg = EncodeJPEG(*img, q);
    ASSERT_TRUE(jpg.ok());
    // Baseline: the frame is SOF0.
    EXPECT_NE(jpg->find("\xFF\xC0"), std::string::npos);
    // SOF2 would mark a progressive frame.
    EXPECT_EQ(jpg->find("\xFF\xC2"), std::string::npos);
    EXPECT_GT(jpg->size(), lastSize);
    lastSize = jpg->size();
    std::string path = dir + "/q" + std::to_string(q) + ".jpg";
    testsupport::WriteFile(path, *jpg);
    // ImageMagick estimates the quality from the quantisation tables, so this checks that the
    // parameter reaches the tables and does not merely change the size.
    auto est = testsupport::RunTool("identify -format %Q " + testsupport::ShellQuote(path));
    ASSERT_EQ(est.exitCode, 0);
    EXPECT_NEAR(std::stoi(est.output), q, 3) << "ImageMagick's estimate of the quality";
    auto h = Probe(*jpg);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->color, ColorModel::YCbCr);
    // As faithful as ImageMagick's own encoder at the same quality.
    std::string theirs = dir + "/im" + std::to_string(q) + ".jpg";
    ASSERT_EQ(testsupport::RunTool("convert rose: -quality " + std::to_string(q) + " " + theirs).exitCode, 0);
    // Both files are measured against the same source pixels. The bar is relative because the
    // error grows as quality falls; 1.5 dB allows a root mean square error about 19% above that of
    // ImageMagick's file.
    EXPECT_GE(PSNR(Reference(path, img->width, img->height), *img),
              PSNR(Reference(theirs, img->width, img->height), *img) - 1.5);
  }
  EXPECT_FALSE(EncodeJPEG(Image(), 90).ok());
}

}  // namespace
}  // namespace image
