#include "internal/sigappear/background.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sigappear {
namespace {

void set(image::Image& img, int x, int y, RGBA c) {
  std::uint8_t* p = img.at(x, y);
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

image::Image paper(int w, int h, RGBA c) {
  image::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) set(img, x, y, c);
  return img;
}

// One grey pixel of level v in the middle of a 5 × 5 white paper: its alpha and red after removal
// (the 2-pixel trimming margin keeps the picture at 5 × 5 while the pixel is visible).
std::pair<int, int> probe(int v, int strength) {
  image::Image img = paper(5, 5, RGBA{255, 255, 255, 255});
  set(img, 2, 2, RGBA{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 255});
  image::Image out = RemoveBackground(img, strength);
  if (out.width != 5) return {out.at(0, 0)[3], -1};  // fully transparent: untrimmed
  return {out.at(2, 2)[3], out.at(2, 2)[0]};
}

TEST(BackgroundTest, Thresholds) {
  // Grey level v on white is at distance (255 - v)·√3. Strength 0, 101 and -5 act as 50 (lo 63,
  // hi 108); 30 gives 45 / 90; 75 gives 85.5 / 130.5.
  auto level = [](double d) { return int(std::lround(255 - d / std::sqrt(3.0))); };
  for (int s : {0, 101, -5, 50}) {
    EXPECT_EQ(probe(level(62), s).first, 0) << s;
    EXPECT_EQ(probe(level(109), s).first, 255) << s;
    EXPECT_NEAR(probe(level(85.5), s).first, 128, 4) << s;
  }
  EXPECT_EQ(probe(level(44), 30).first, 0);
  EXPECT_EQ(probe(level(91), 30).first, 255);
  EXPECT_EQ(probe(level(84), 75).first, 0);
  EXPECT_EQ(probe(level(132), 75).first, 255);
  EXPECT_NEAR(probe(level(108), 75).first, 128, 4);
}

TEST(BackgroundTest, BlackSignatureOnWhitePaper) {
  image::Image img = paper(100, 60, RGBA{255, 255, 255, 255});
  for (int x = 30; x < 70; ++x) {
    set(img, x, 30, RGBA{0, 0, 0, 255});
    set(img, x, 31, RGBA{0, 0, 0, 255});
    set(img, x, 32, RGBA{140, 140, 140, 255});  // an anti-aliased edge
  }
  image::Image out = RemoveBackground(img, 50);
  // Trimmed to the strokes plus 2 pixels.
  EXPECT_EQ(out.width, 40 + 4);
  EXPECT_EQ(out.height, 3 + 4);
  const std::uint8_t* ink = out.at(10, 2);
  EXPECT_EQ(ink[0], 0);
  EXPECT_EQ(ink[3], 255);
  // Grey edge: d = 115·√3 ≈ 199 ≥ hi, so it stays opaque; a lighter edge gets partial alpha and
  // its colour is pushed back toward the ink.
  EXPECT_EQ(out.at(10, 4)[3], 255);
  EXPECT_EQ(out.at(0, 0)[3], 0);

  image::Image soft = paper(20, 20, RGBA{255, 255, 255, 255});
  set(soft, 10, 10, RGBA{0, 0, 0, 255});
  set(soft, 11, 10, RGBA{205, 205, 205, 255});  // d ≈ 86.6: A ≈ 0.52
  image::Image s = RemoveBackground(soft, 50);
  const std::uint8_t* edge = s.at(3, 2);
  double a = (50 * std::sqrt(3.0) - 63) / 45;
  EXPECT_EQ(edge[3], std::lround(255 * a));
  EXPECT_EQ(edge[0], static_cast<int>((205 - 255) / a + 255));
  EXPECT_LT(edge[0], 205);
}

TEST(BackgroundTest, GreyPaperIsFoundAtTheBorder) {
  image::Image img = paper(300, 200, RGBA{170, 168, 160, 255});
  // A little noise on the border still lands in the grey bucket.
  for (int x = 0; x < 300; x += 7) set(img, x, 0, RGBA{174, 171, 163, 255});
  for (int y = 80; y < 120; ++y)
    for (int x = 100; x < 200; ++x) set(img, x, y, RGBA{20, 30, 120, 255});
  RGBA bg = borderColor(img);
  EXPECT_NEAR(bg.r, 170, 2);
  EXPECT_NEAR(bg.g, 168, 2);
  EXPECT_NEAR(bg.b, 160, 2);
  image::Image out = RemoveBackground(img, 50);
  EXPECT_EQ(out.width, 104);
  EXPECT_EQ(out.height, 44);
  EXPECT_EQ(out.at(50, 20)[2], 120);
  EXPECT_EQ(out.at(50, 20)[3], 255);
  EXPECT_EQ(out.at(0, 0)[3], 0);
}

TEST(BackgroundTest, TransparentBorderMeansWhitePaper) {
  image::Image img(40, 40);  // transparent everywhere
  for (int y = 10; y < 30; ++y)
    for (int x = 10; x < 30; ++x) set(img, x, y, RGBA{250, 250, 250, 255});
  set(img, 20, 20, RGBA{0, 0, 0, 255});
  EXPECT_EQ(borderColor(img), (RGBA{255, 255, 255, 255}));
  image::Image out = RemoveBackground(img, 50);
  EXPECT_EQ(out.width, 5);
  EXPECT_EQ(out.at(2, 2)[3], 255);
}

TEST(BackgroundTest, EmptyResultIsKeptWholeAndBorderContentIsNotCut) {
  image::Image blank = paper(30, 20, RGBA{255, 255, 255, 255});
  image::Image out = RemoveBackground(blank, 50);
  EXPECT_EQ(out.width, 30);
  EXPECT_EQ(out.height, 20);
  EXPECT_EQ(out.at(5, 5)[3], 0);

  image::Image seal = paper(50, 50, RGBA{255, 255, 255, 255});
  for (int y = 0; y < 10; ++y)
    for (int x = 20; x < 50; ++x) set(seal, x, y, RGBA{200, 0, 0, 255});  // touches top and right
  out = RemoveBackground(seal, 50);
  EXPECT_EQ(out.width, 30 + 2);
  EXPECT_EQ(out.height, 10 + 2);
  EXPECT_EQ(out.at(out.width - 1, 0)[3], 255);

  image::Image none;
  EXPECT_TRUE(RemoveBackground(none, 50).empty());
}

TEST(BackgroundTest, TrimKeepsEverythingAboveAlphaEight) {
  image::Image img(10, 10);
  set(img, 4, 4, RGBA{0, 0, 0, 9});
  set(img, 8, 8, RGBA{0, 0, 0, 8});
  image::Image t = trim(img, 1);
  EXPECT_EQ(t.width, 3);
  EXPECT_EQ(t.height, 3);
  EXPECT_EQ(t.at(1, 1)[3], 9);
}

}  // namespace
}  // namespace sigappear
