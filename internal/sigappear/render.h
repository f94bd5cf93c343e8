// Stamp rendering: a template and the signer's data to a transparent picture at 4 pixels per
// point, and decoding of the signature and seal images that templates show.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/image/image.h"
#include "internal/sigappear/template.h"

namespace sigappear {

// Pixels per PDF point of a rendered stamp, and the cap on the picture's larger side.
inline constexpr int kPixelsPerPoint = 4;
inline constexpr int kMaxCanvas = 4000;

// Fails only for a size that is not positive (errBadBoxSize's text).
// `img` is the decoded signature or seal image, or nullptr.
base::Result<image::Image> Render(const Template& t, const image::Image* img, const Data& data, double width,
                                  double height);

// PNG, JPEG, GIF (first frame), BMP or TIFF by content; anything else fails with a fixed text
// (the decoder's reason stays reachable as the cause).
base::Result<image::Image> DecodeImage(std::string_view bytes);

// Render's failure for a size that is not positive, for identity tests (Is).
const base::Error& ErrBadBoxSize();

}  // namespace sigappear
