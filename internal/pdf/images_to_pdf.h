// A new PDF made from images: one A4 page per image, each drawn as a JPEG centred on its page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace pdf {

// One image to place. Data is a view: the caller keeps the bytes alive during the call.
struct ImageInput {
  std::string_view Data;
  std::string Name;  // for the error message; empty means "ảnh <position>"
};

// The whole new file (PDF 1.7, classic cross-reference table, fresh /ID). quality: 1..100, other
// values mean 90; largestSide: pixel limit, 0 or less means 3508; keepJPEG: a YCbCr JPEG that
// already fits is embedded byte for byte.
base::Result<std::string> ImagesToPDF(const std::vector<ImageInput>& images, int quality, int largestSide,
                                      bool keepJPEG);

struct JpegImage {
  std::string Data;
  int Width = 0;
  int Height = 0;
};

// One image as a baseline JPEG flattened onto white and shrunk to the largest side when larger;
// a suitable JPEG is returned unchanged when keepJPEG allows it.
base::Result<JpegImage> toJPEG(std::string_view data, int quality, int largestSide, bool keepJPEG);

}  // namespace pdf
