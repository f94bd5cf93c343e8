// Background removal for photographed or scanned signatures and seals: the paper becomes
// transparent, the ink keeps its colour and soft edges, and the picture is trimmed to its content.
#pragma once

#include "internal/image/image.h"
#include "internal/sigappear/raster.h"

namespace sigappear {

// strength is the tolerance 1..100 (others count as 50). Never fails.
image::Image RemoveBackground(const image::Image& img, int strength);

// The paper colour estimated from the border (opaque), white when no border pixel is opaque enough.
RGBA borderColor(const image::Image& img);
// The image cut to the pixels with alpha above 8, plus margin on every side within the image;
// unchanged when nothing is visible.
image::Image trim(const image::Image& img, int margin);

}  // namespace sigappear
