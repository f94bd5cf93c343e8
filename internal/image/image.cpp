/*
 * Defines the error values and the pixel work that needs no file format: allocating, filling and
 * compositing. ErrTooLarge is built from ErrDecode, so their order here matters: constants in one
 * file are initialised from top to bottom. The functions rely on the buffer holding width × height
 * × 4 bytes, which the constructor sets up.
 */
#include "internal/image/image.h"

#include <algorithm>

namespace image {

const base::Error ErrNotImage = base::NewSentinel("image: unknown format or unreadable header");
const base::Error ErrDecode = base::NewSentinel("image: cannot decode");
const base::Error ErrTooLarge = base::Wrap(ErrDecode, "image: too large");

Image::Image(int w, int h) : width(std::max(w, 0)), height(std::max(h, 0)) {
  // One zero side clears both, so a request for 0 × 5 ends as 0 × 0.
  if (width == 0 || height == 0) {
    width = height = 0;
    return;
  }
  pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
}

void Fill(Image& img, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
}

void DrawOver(Image& dst, const Image& src, int x, int y) {
  // Clipping: with x = -3, drawing starts at column 0 of dst and reads src from column 3.
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + src.width, dst.width), y1 = std::min(y + src.height, dst.height);
  for (int dy = y0; dy < y1; ++dy) {
    const std::uint8_t* s = src.at(x0 - x, dy - y);
    std::uint8_t* d = dst.at(x0, dy);
    for (int dx = x0; dx < x1; ++dx, s += 4, d += 4) {
      unsigned sa = s[3];
      if (sa == 255) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
        continue;
      }
      if (sa == 0) continue;
      // Straight alpha: out = (src·sa + dst·da·(1−sa)) / outA, all in units of 255.
      unsigned da = d[3];
      unsigned dw = da * (255 - sa);   // dst weight ×255
      unsigned oa255 = sa * 255 + dw;  // out alpha ×255
      for (int c = 0; c < 3; ++c) {
        // With s = 200, sa = 128 over an opaque d = 100, dw is 32385, oa255 is 65025 and the
        // result is 150. The divisor cannot be zero, since sa is at least 1 here.
        unsigned num = s[c] * sa * 255 + d[c] * dw;
        d[c] = static_cast<std::uint8_t>((num + oa255 / 2) / oa255);
      }
      d[3] = static_cast<std::uint8_t>((oa255 + 127) / 255);
    }
  }
}

}  // namespace image
