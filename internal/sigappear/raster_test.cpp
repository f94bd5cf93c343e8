#include "internal/sigappear/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace sigappear {
namespace {

constexpr RGBA kInk{10, 20, 200, 255};

std::vector<Point> rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

int alphaAt(const image::Image& img, int x, int y) { return img.at(x, y)[3]; }

TEST(RasterTest, CoverageIsTheExactAreaInsideEachPixel) {
  // A rectangle from (1.25, 1.5) to (3.75, 3.5): border pixels are a quarter, a half or
  // three-quarters covered (or products of those at the corners).
  image::Image img(5, 5);
  Path p;
  p.AddPolygon(rect(1.25, 1.5, 3.75, 3.5));
  FillPath(img, p, kInk);
  const double want[5][5] = {
      {0, 0, 0, 0, 0}, {0, 0.375, 0.5, 0.375, 0}, {0, 0.75, 1, 0.75, 0}, {0, 0.375, 0.5, 0.375, 0}, {0, 0, 0, 0, 0},
  };
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      EXPECT_NEAR(alphaAt(img, x, y), want[y][x] * 255, 1) << x << "," << y;
      if (want[y][x] > 0) {
        // Over a transparent pixel the colour is the ink's own, whatever the coverage.
        EXPECT_EQ(img.at(x, y)[0], kInk.r);
        EXPECT_EQ(img.at(x, y)[2], kInk.b);
      }
    }
  }
}

TEST(RasterTest, SlantedEdgeSplitsPixelsByArea) {
  // The triangle below the diagonal of a 4 × 4 square: diagonal pixels are half covered.
  image::Image img(4, 4);
  Path p;
  p.AddPolygon({{0, 0}, {4, 4}, {0, 4}});
  FillPath(img, p, kInk);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(alphaAt(img, i, i), 128, 1);
    if (i > 0) {
      EXPECT_EQ(alphaAt(img, i - 1, i), 255);
    }
    if (i < 3) {
      EXPECT_EQ(alphaAt(img, i + 1, i), 0);
    }
  }
}

TEST(RasterTest, OppositeDirectionsCutHolesAndLikeDirectionsMerge) {
  image::Image img(20, 20);
  Path ring;
  ring.AddPolygon(rect(2, 2, 18, 18));
  ring.AddPolygon(rect(6, 6, 14, 14), /*reversed=*/true);
  FillPath(img, ring, kInk);
  EXPECT_EQ(alphaAt(img, 10, 10), 0);
  EXPECT_EQ(alphaAt(img, 3, 10), 255);

  image::Image two(20, 20);
  Path overlap;
  overlap.AddPolygon(rect(2, 2, 12, 12));
  overlap.AddPolygon(rect(8, 8, 18, 18));
  FillPath(two, overlap, RGBA{200, 0, 0, 128});
  // One fill: the overlap is covered once, not twice, and is as transparent as the rest.
  EXPECT_EQ(alphaAt(two, 10, 10), alphaAt(two, 4, 4));
  EXPECT_EQ(alphaAt(two, 10, 10), 128);
  // Reversed contours alone (winding -1) fill as well.
  image::Image rev(4, 4);
  Path r;
  r.AddPolygon(rect(0, 0, 4, 4), true);
  FillPath(rev, r, kInk);
  EXPECT_EQ(alphaAt(rev, 2, 2), 255);
}

TEST(RasterTest, ShapesBeyondTheEdgesAreClippedNotLost) {
  image::Image img(10, 10);
  Path p;
  p.AddPolygon(rect(-50, -3, 4.5, 200));  // mostly outside on the left, top and bottom
  FillPath(img, p, kInk);
  for (int y = 0; y < 10; ++y) {
    EXPECT_EQ(alphaAt(img, 0, y), 255);
    EXPECT_EQ(alphaAt(img, 3, y), 255);
    EXPECT_NEAR(alphaAt(img, 4, y), 128, 1);
    EXPECT_EQ(alphaAt(img, 5, y), 0);
  }
  image::Image right(10, 10);
  Path q;
  q.AddPolygon(rect(7.5, 2, 1e6, 3));
  FillPath(right, q, kInk);
  EXPECT_NEAR(alphaAt(right, 7, 2), 128, 1);
  EXPECT_EQ(alphaAt(right, 9, 2), 255);
  EXPECT_EQ(alphaAt(right, 9, 3), 0);
}

TEST(RasterTest, CirclesFromCubicsHaveTheirArea) {
  // A disc of radius 40 drawn with four cubic arcs: total coverage within 0.1 % of pi r²
  // (flattening into chords loses a little).
  image::Image img(100, 100);
  Path p;
  const double k = 0.5522847498 * 40;
  p.MoveTo(90, 50);
  p.CubicTo(90, 50 + k, 50 + k, 90, 50, 90);
  p.CubicTo(50 - k, 90, 10, 50 + k, 10, 50);
  p.CubicTo(10, 50 - k, 50 - k, 10, 50, 10);
  p.CubicTo(50 + k, 10, 90, 50 - k, 90, 50);
  FillPath(img, p, kInk);
  double sum = 0;
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) sum += img.pixels[i] / 255.0;
  EXPECT_NEAR(sum, std::numbers::pi * 1600, std::numbers::pi * 1600 * 0.001);
}

TEST(RasterTest, BlendsOverWhatIsThere) {
  image::Image img(1, 1);
  std::uint8_t* px = img.at(0, 0);
  px[0] = 255;
  px[3] = 255;
  BlendPixel(px, RGBA{0, 0, 255, 255}, 0.5);
  EXPECT_NEAR(px[0], 128, 1);
  EXPECT_NEAR(px[2], 128, 1);
  EXPECT_EQ(px[3], 255);
}

}  // namespace
}  // namespace sigappear
