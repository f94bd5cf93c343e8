// Internals of stamp rendering, shared with the built-in stamps and the tests.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/image.h"
#include "internal/sigappear/fonts.h"
#include "internal/sigappear/template.h"

namespace sigappear {

struct TextLine {
  std::string text;
  double frac = 1;  // share of the text width in which the line wraps
};

struct LayoutLine {
  std::string text;
  std::int64_t w = 0;  // measured width, 1/64 pixel
  bool centered = false;
};

// A rectangle given by two corners, normalised so that x0 <= x1 and y0 <= y1.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  static Rect Of(int ax, int ay, int bx, int by);
  int Dx() const { return x1 - x0; }
  int Dy() const { return y1 - y0; }
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
};

double nameFrac(const Template& t);
std::vector<TextLine> textLines(const Template& t, const Data& d);
std::vector<LayoutLine> wrap(const Face& face, const std::vector<TextLine>& lines, std::int64_t maxWidth);
void drawFit(image::Image& canvas, const image::Image* img, Rect r, double opacity);
// The result of the fitting loop, for tests: the size drawn and the lines.
struct TextFit {
  double size = 0;
  std::vector<LayoutLine> lines;
};
// scale: how many times the picture is larger than the template's own box (at least 1); the
// automatic size's start and floor grow with it, so that the text fills a larger box as it fills
// the own one.
base::Result<TextFit> drawText(image::Image& canvas, const Template& t, const std::vector<TextLine>& lines, Rect area,
                               RGBA colour, double scale = 1);
double aspect(const image::Image& img);

// Case-insensitive comparison of UTF-8 texts (simple Unicode case folding of Latin, Vietnamese,
// Greek and Cyrillic letters).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace sigappear
