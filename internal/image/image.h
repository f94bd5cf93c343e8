// Raster images shared by the PDF engine and the stamps: one pixel layout, header probing,
// decoding, encoding and Catmull-Rom scaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace image {

// 8-bit RGBA with straight (non-premultiplied) alpha, row-major, top row first, rows packed
// (stride = 4 × width). An image with a zero side holds no pixels.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  Image() = default;
  // A width × height image, every pixel transparent black. Negative sides count as 0.
  Image(int w, int h);

  bool empty() const { return width <= 0 || height <= 0; }
  std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
  std::uint8_t* at(int x, int y) {
    return pixels.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
  }
  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
  }
};

enum class Format { Unknown, PNG, JPEG, GIF, BMP, TIFF };

// Colour model as the file declares it. For JPEG: Gray (1 component), YCbCr (3 components,
// JFIF or no Adobe transform saying otherwise), RGB (3 components, Adobe transform 0),
// CMYK (4 components, Adobe transform 0 or no marker), YCCK (4 components, Adobe transform 2).
enum class ColorModel { Unknown, Gray, GrayAlpha, RGB, RGBA, YCbCr, CMYK, YCCK, Palette };

struct Header {
  Format format = Format::Unknown;
  int width = 0;
  int height = 0;
  ColorModel color = ColorModel::Unknown;
  int components = 0;       // samples per pixel as stored (a palette counts 1)
  int bitsPerSample = 0;    // as stored; 0 when the format does not say without decoding
  bool adobe = false;       // JPEG: an Adobe APP14 marker is present
  int adobeTransform = -1;  // JPEG: its transform flag (0, 1, 2); -1 without the marker
};

// Errors. Every failure of Probe is (Is) ErrNotImage; every failure of Decode after a good
// header is (Is) ErrDecode, the pixel budget included (ErrTooLarge wraps ErrDecode).
extern const base::Error ErrNotImage;  // no known format, or its header does not read
extern const base::Error ErrDecode;    // the header reads but the pixels do not
extern const base::Error ErrTooLarge;  // beyond the pixel budget (checked before decoding)

// The pixel budget of Decode: at most this many pixels and this many on either side.
inline constexpr std::int64_t kMaxPixels = 50'000'000;
inline constexpr int kMaxSide = 20'000;

// The format and size from the first bytes of a file, without decoding pixels.
base::Result<Header> Probe(std::string_view data);

// Decodes PNG, JPEG (grey, YCbCr, RGB, CMYK, YCCK), GIF (first frame), BMP or TIFF (baseline:
// strips or tiles; none, PackBits, LZW, Deflate; predictor 2; 8-bit grey, RGB, RGBA, palette).
// The header is read first and an image beyond the pixel budget is refused before any large
// allocation.
base::Result<Image> Decode(std::string_view data);

// PNG (8-bit RGBA, zlib) of the image.
base::Result<std::string> EncodePNG(const Image& img);
// Baseline JPEG (YCbCr 4:2:0) of the colour channels at the quality (1..100; others are clamped).
// Alpha is ignored: flatten first where it matters.
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

// Separable Catmull-Rom resampling of the whole image to w × h (each at least 1). The kernel
// widens with the shrink factor, taps stay inside the source and the weights are renormalised;
// colours are filtered premultiplied by alpha, so transparent pixels do not bleed.
Image Resize(const Image& src, int w, int h);

// Sets every pixel to the colour.
void Fill(Image& img, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
// Source-over compositing of src onto dst with src's top-left corner at (x, y); parts outside dst
// are clipped.
void DrawOver(Image& dst, const Image& src, int x, int y);

}  // namespace image
