// Anti-aliased filling of paths: exact-area coverage accumulated per scanline over flattened
// contours, the same for glyph outlines and for the drawn shapes.
//
// Winding is non-zero: the coverage of a pixel is the absolute value of the accumulated signed
// area, limited to 1. Contours of opposite direction cancel (rings are cut that way), contours of
// the same direction merge, so every shape that is a union must trace its parts alike.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "internal/image/image.h"

namespace sigappear {

struct Point {
  double x = 0, y = 0;
};

struct RGBA {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// Closed contours of straight segments in pixel coordinates (y downwards).
class Path {
 public:
  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void QuadTo(double cx, double cy, double x, double y);
  void CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y);
  // Adds a closed polygon; reversed traces the points backwards.
  void AddPolygon(const std::vector<Point>& pts, bool reversed = false);

  const std::vector<std::vector<Point>>& contours() const { return contours_; }
  bool empty() const { return contours_.empty(); }

 private:
  std::vector<std::vector<Point>> contours_;
};

// Twice the signed area of a closed polygon (positive when clockwise on a y-down raster).
double SignedArea2(const std::vector<Point>& pts);

// Fills the path into img with the colour that paint gives for each pixel row, composited over
// what is there (straight alpha). Parts outside the image are clipped; nothing outside the
// path's bounding box is touched.
void FillPath(image::Image& img, const Path& path, const std::function<RGBA(int row)>& paint);
void FillPath(image::Image& img, const Path& path, RGBA colour);

// Source-over of a colour with the given coverage (0..1) onto one pixel.
void BlendPixel(std::uint8_t* px, RGBA c, double coverage);

}  // namespace sigappear
