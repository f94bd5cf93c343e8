// The page tree as a flat list with the inherited boxes and rotation resolved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "internal/pdf/objects.h"

namespace pdf {

// x0, y0, x1, y1 with x0 <= x1 and y0 <= y1.
using Rect = std::array<double, 4>;

struct Page {
  int Index = 0;          // position in the list, from 0
  pdf::Ref Ref;           // the reference through which the page was reached; for a page written
                          // directly in a /Kids array, the object that holds it
  std::vector<int> Path;  // for such a page: the /Kids indices from that object down to it
  pdf::Dict Dict;         // the page dictionary (shared with the reader)
  Rect MediaBox;          // own or inherited, else [0 0 612 792]
  Rect CropBox;           // own or inherited, clipped to MediaBox; MediaBox when that is empty
  int Rotate = 0;         // 0, 90, 180 or 270
  // When the page's /Parent is not the node the walk reached it through: the crop box inherited
  // along /Parent instead (some viewers inherit that way). Only the change analysis reads it.
  std::optional<Rect> ParentCropBox;

  // Width and height as a viewer shows the page: CropBox, swapped for 90 and 270.
  std::pair<double, double> DisplaySize() const;
  // The page has no object of its own: it is written inside the object Ref names.
  bool Direct() const { return !Path.empty(); }
};

// An array of exactly four finite numbers gives their normalised rectangle, when it has a positive
// width and height; anything else is no box.
bool readBox(const Object& v, Rect& out);

}  // namespace pdf
