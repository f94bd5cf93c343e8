// Our own baseline TIFF reader (first image of the file only).
#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/image/image.h"

namespace image {

struct TIFFResult {
  Header header;
  Image pixels;  // empty unless decoding was asked for
};

// Reads the first image file directory; with decode, also the pixels. Every offset and length
// from the file is checked against the data; header failures are ErrNotImage, pixel failures
// ErrDecode (the pixel budget is checked before anything is allocated).
base::Result<TIFFResult> ReadTIFF(std::string_view data, bool decode);

}  // namespace image
