// Run-length compressed BMP (RLE8 and RLE4), which stb does not read.
#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/image/image.h"

namespace image {

// True for a BMP with an info header whose compression is RLE8 (8 bits) or RLE4 (4 bits).
bool IsRunLengthBMP(std::string_view data);
// Its pixels; h is its probed header (size within the budget). Every read is bounds-checked.
base::Result<Image> DecodeRunLengthBMP(std::string_view data, const Header& h);

}  // namespace image
