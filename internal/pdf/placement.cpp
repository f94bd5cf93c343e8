/*
 * Turns a rectangle given as fractions of the displayed page into PDF user space, and builds the
 * form XObject that draws a picture there. Place runs first, and the size and rotation it stores
 * drive placementAppearance, which gets the picture from a callback, embeds it through
 * imageXObject and wraps it with appearanceForm. New objects go into the shared Update, while the
 * caller's cache lets placements reuse one embedded image.
 */
#include "internal/pdf/placement.h"
#include "internal/pdf/image_xobject.h"

#include <algorithm>
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/pdf/filters.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/serialize.h"
#include "internal/pdf/writer.h"

namespace pdf {
namespace {

double clamp01(double v) {
  if (!(v > 0)) return 0;  // NaN counts as 0 too
  return v > 1 ? 1 : v;
}

}  // namespace

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Display coordinates start at the top left with y down; page coordinates start at the bottom left
// with y up. At Rotate 90 the page's lower-left corner is shown at the top left, so display (0, 0)
// maps to (llx, lly).
std::array<double, 2> displayToPage(const Page& page, double x, double y) {
  const auto& c = page.CropBox;  // llx lly urx ury
  switch (page.Rotate) {
    case 90: return {c[0] + y, c[1] + x};
    case 180: return {c[2] - x, c[1] + y};
    case 270: return {c[2] - y, c[3] - x};
    default: return {c[0] + x, c[3] - y};
  }
}

Placement Place(const Page& page, double x, double y, double w, double h) {
  auto [dw, dh] = page.DisplaySize();
  double x0 = clamp01(x) * dw, y0 = clamp01(y) * dh;
  // Clamping the far edge crops an overhang instead of shifting the box: with dw 600, x 0.9 and w
  // 0.3 give 540 to 600, so DispW is 60, not 180.
  double x1 = clamp01(x + w) * dw, y1 = clamp01(y + h) * dh;
  auto a = displayToPage(page, x0, y0);
  auto b = displayToPage(page, x1, y1);
  Placement p;
  p.Page = page.Index;
  // Flipping y or rotating can swap the corners, so min and max restore lower-left, upper-right
  // order.
  p.Rect = {round3(std::min(a[0], b[0])), round3(std::min(a[1], b[1])), round3(std::max(a[0], b[0])),
            round3(std::max(a[1], b[1]))};
  // Sizes stay in display axes; at 90 or 270 DispW runs along the page's y axis.
  p.DispW = round3(x1 - x0);
  p.DispH = round3(y1 - y0);
  p.Rotate = page.Rotate;
  return p;
}

base::Result<Ref> imageXObject(Update& u, const image::Image& picture) {
  int w = std::max(picture.width, 0), h = std::max(picture.height, 0);
  std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::string rgb, alpha;
  rgb.reserve(3 * n);
  alpha.reserve(n);
  bool opaque = true;
  if (picture.pixels.size() >= 4 * n) {
    const std::uint8_t* p = picture.pixels.data();
    for (std::size_t i = 0; i < n; ++i, p += 4) {
      rgb.push_back(static_cast<char>(p[0]));
      rgb.push_back(static_cast<char>(p[1]));
      rgb.push_back(static_cast<char>(p[2]));
      alpha.push_back(static_cast<char>(p[3]));
      if (p[3] != 255) opaque = false;
    }
  }
  Dict d = imageXObjectDict(w, h, "DeviceRGB", "FlateDecode");
  if (!opaque) {
    Dict m = imageXObjectDict(w, h, "DeviceGray", "FlateDecode");
    KX_TAKE(alphaData, flateEncode(alpha));
    // The mask is added first because the colour image's dictionary needs its Ref.
    d.Set("SMask", u.Add(NewStream(m, std::move(alphaData))));
  }
  KX_TAKE(rgbData, flateEncode(rgb));
  return u.Add(NewStream(d, std::move(rgbData)));
}

Ref appearanceForm(Update& u, double width, double height, int rotation, Ref image, bool hasImage) {
  Dict d = NewDict();
  d.Set("Type", Name{"XObject"});
  d.Set("Subtype", Name{"Form"});
  d.Set("BBox", Array{Object(0), Object(0), Object(width), Object(height)});
  // These matrices turn the content counterclockwise, cancelling the page's clockwise rotation so
  // it appears upright.
  switch (rotation) {
    case 90: d.Set("Matrix", Array{Object(0), Object(1), Object(-1), Object(0), Object(0), Object(0)}); break;
    case 180: d.Set("Matrix", Array{Object(-1), Object(0), Object(0), Object(-1), Object(0), Object(0)}); break;
    case 270: d.Set("Matrix", Array{Object(0), Object(-1), Object(1), Object(0), Object(0), Object(0)}); break;
    default: break;
  }
  Dict res = NewDict();
  std::string content;
  if (hasImage) {
    Dict xo = NewDict();
    xo.Set("Im0", image);
    res.Set("XObject", xo);
    // An image fills a 1 by 1 unit square, so cm scales it to the form's size.
    content = "q " + formatReal(width) + " 0 0 " + formatReal(height) + " 0 0 cm /Im0 Do Q";
  }
  d.Set("Resources", res);
  return u.Add(NewStream(d, std::move(content)));
}

base::Result<Ref> placementAppearance(Update& u, AppearanceCache& cache, const Placement& p,
                                      const AppearanceFunc& defaultAppearance) {
  const AppearanceFunc& cb = p.Appearance ? p.Appearance : defaultAppearance;
  if (!cb || p.DispW <= 0 || p.DispH <= 0) {
    return appearanceForm(u, std::max(p.DispW, 0.0), std::max(p.DispH, 0.0), p.Rotate, Ref{}, false);
  }
  // Rotation is left out of the key because it affects only the form, not the image. Different
  // pictures of equal size need different AppearanceKey values.
  std::string key = p.AppearanceKey + "|" + base::FormatFixed(p.DispW, 2) + "x" + base::FormatFixed(p.DispH, 2);
  Ref img;
  if (auto it = cache.find(key); it != cache.end()) {
    img = it->second;
  } else {
    KX_TAKE(pic, cb(p.DispW, p.DispH));
    if (!pic || pic->empty()) {
      return appearanceForm(u, p.DispW, p.DispH, p.Rotate, Ref{}, false);
    }
    KX_TAKE(made, imageXObject(u, *pic));
    img = made;
    cache[key] = img;
  }
  return appearanceForm(u, p.DispW, p.DispH, p.Rotate, img, true);
}

}  // namespace pdf
