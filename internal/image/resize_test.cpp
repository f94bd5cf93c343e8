// The Catmull-Rom scaler against ImageMagick's -filter Catrom -resize.
#include <gtest/gtest.h>

#include "internal/image/image.h"
#include "internal/image/test_helpers.h"

namespace image {
namespace {

using testing::Convert;
using testing::PSNR;
using testing::Reference;

TEST(Resize, MatchesImageMagickCatrom) {
  std::string dir = testsupport::ScratchDir("image-resize");
  struct Source {
    const char* name;
    const char* args;
  } sources[] = {
      {"photo", "rose: -resize 320x210!"},
      {"plasma", "-size 300x200 -seed 7 plasma:fractal -blur 0x1"},
      {"gradient", "-size 300x200 gradient:red-blue"},
      {"radial", "-size 300x200 radial-gradient:yellow-navy"},
      {"detail", "-size 300x200 pattern:checkerboard -blur 0x0.7"},
  };
  struct Size {
    int w, h;
  } sizes[] = {{97, 61}, {150, 100}, {31, 200}, {700, 467}, {300, 50}, {1, 1}};
  for (const Source& s : sources) {
    std::string file = std::string(s.name) + ".png";
    std::string data = Convert(dir, s.args, "PNG24:" + file);
    auto src = Decode(data);
    ASSERT_TRUE(src.ok()) << s.name;
    for (const Size& z : sizes) {
      std::string geom = std::to_string(z.w) + "x" + std::to_string(z.h);
      SCOPED_TRACE(std::string(s.name) + " to " + geom);
      std::string out = dir + "/" + s.name + "-" + geom + ".png";
      auto r = testsupport::RunTool("convert " + testsupport::ShellQuote(dir + "/" + file) +
                                    " -filter Catrom -resize " + geom + "! PNG24:" + testsupport::ShellQuote(out));
      ASSERT_EQ(r.exitCode, 0) << r.output;
      Image ours = Resize(*src, z.w, z.h);
      ASSERT_EQ(ours.width, z.w);
      ASSERT_EQ(ours.height, z.h);
      EXPECT_GE(PSNR(ours, Reference(out, z.w, z.h)), 35.0);
    }
  }
}

// Colours are filtered premultiplied: the colour of transparent pixels never bleeds into the
// visible ones, and a fully transparent area stays transparent.
TEST(Resize, TransparentPixelsDoNotBleed) {
  Image src(40, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      std::uint8_t* p = src.at(x, y);
      if (x < 20) {
        p[0] = 200;
        p[1] = 0;
        p[2] = 0;
        p[3] = 255;
      } else {
        p[0] = 0;
        p[1] = 255;
        p[2] = 0;
        p[3] = 0;
      }
    }
  }
  for (auto [w, h] : {std::pair{13, 7}, std::pair{80, 40}}) {
    Image out = Resize(src, w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = out.at(x, y);
        if (p[3] > 0) {
          EXPECT_EQ(p[1], 0) << x << "," << y;
          // Near the edge the kernel's ringing moves the colour a little; the opaque part keeps it.
          if (p[3] == 255) {
            EXPECT_NEAR(p[0], 200, 2) << x << "," << y;
          }
        }
      }
    }
    EXPECT_EQ(out.at(w - 1, h / 2)[3], 0);
    EXPECT_EQ(out.at(0, h / 2)[3], 255);
  }
}

TEST(Resize, EdgesAndDegenerateSizes) {
  // A flat image stays flat at any size (the weights are renormalised where taps leave the source).
  Image flat(17, 9);
  Fill(flat, 10, 120, 240, 255);
  for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 50}, std::pair{100, 2}, std::pair{17, 9}}) {
    Image out = Resize(flat, w, h);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 10);
      ASSERT_EQ(out.pixels[i + 1], 120);
      ASSERT_EQ(out.pixels[i + 2], 240);
      ASSERT_EQ(out.pixels[i + 3], 255);
    }
  }
  // Sides below 1 give one pixel; an empty source gives a transparent image.
  Image one = Resize(flat, 0, -3);
  EXPECT_EQ(one.width, 1);
  EXPECT_EQ(one.height, 1);
  Image fromEmpty = Resize(Image(), 4, 4);
  EXPECT_EQ(fromEmpty.width, 4);
  EXPECT_EQ(fromEmpty.pixels, std::vector<std::uint8_t>(64, 0));
}

TEST(Compose, DrawOverStraightAlpha) {
  Image dst(3, 1);
  Fill(dst, 255, 255, 255, 255);
  Image src(3, 1);
  std::uint8_t px[] = {255, 0, 0, 255, 0, 0, 255, 128, 0, 255, 0, 0};
  std::copy(std::begin(px), std::end(px), src.pixels.begin());
  DrawOver(dst, src, 0, 0);
  std::vector<std::uint8_t> want = {255, 0, 0, 255, 127, 127, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(dst.pixels, want);
  // Over a transparent canvas the colour is kept as it is.
  Image clear(1, 1);
  Image half(1, 1);
  half.pixels = {10, 20, 30, 100};
  DrawOver(clear, half, 0, 0);
  EXPECT_EQ(clear.pixels, (std::vector<std::uint8_t>{10, 20, 30, 100}));
  // Clipped at every side.
  Image big(2, 2);
  Fill(big, 0, 0, 0, 255);
  Image tile(3, 3);
  Fill(tile, 9, 9, 9, 255);
  DrawOver(big, tile, 1, -2);
  EXPECT_EQ(big.at(1, 0)[0], 9);
  EXPECT_EQ(big.at(0, 0)[0], 0);
  EXPECT_EQ(big.at(1, 1)[0], 0);
}

}  // namespace
}  // namespace image
