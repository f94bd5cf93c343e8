// Visible signature boxes: a box drawn on the page as displayed, turned into page coordinates,
// and the objects that show its picture (image XObject, soft mask, form XObject).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/image/image.h"
#include "internal/pdf/objects.h"

namespace pdf {

struct Page;
class Update;

// A picture for a box, or nullptr for "no picture" (the box then gets an empty appearance).
using Picture = std::shared_ptr<const image::Image>;
// Draws the picture for a box of the given displayed size in points.
using AppearanceFunc = std::function<base::Result<Picture>(double width, double height)>;

// One visible box of a signature.
struct Placement {
  int Page = 0;                  // 0-based page index
  std::array<double, 4> Rect{};  // llx, lly, urx, ury in page space, rounded to 3 decimals
  double DispW = 0;              // displayed width in points, rounded to 3 decimals
  double DispH = 0;              // displayed height in points, rounded to 3 decimals
  int Rotate = 0;                // the page's /Rotate
  AppearanceFunc Appearance;     // may be empty
  std::string AppearanceKey;     // what Appearance draws (shared images per key and size)
};

// v × 1000 rounded half away from zero, divided by 1000.
double round3(double v);

// The placement of a box given as fractions of the displayed page (x, y of its top-left corner,
// its width and height, from the top-left corner, y downwards). Appearance and key stay empty.
Placement Place(const Page& page, double x, double y, double w, double h);

// A page-space point for a point of the displayed page (origin top left, y downwards).
std::array<double, 2> displayToPage(const Page& page, double x, double y);

// The cache of one signature: "key|WxH" to the shared image XObject.
using AppearanceCache = std::map<std::string, Ref>;

// The form XObject for one placement, with its picture objects added to the update. The
// appearance callback's error comes back unchanged; the other failure is compressing the picture.
base::Result<Ref> placementAppearance(Update& u, AppearanceCache& cache, const Placement& p,
                                      const AppearanceFunc& defaultAppearance);
// The image XObject (and soft mask when some pixel is not opaque) of a picture.
base::Result<Ref> imageXObject(Update& u, const image::Image& picture);
// The form XObject that draws the image (or nothing) in a width × height box turned with the page.
Ref appearanceForm(Update& u, double width, double height, int rotation, Ref image, bool hasImage);

}  // namespace pdf
