/*
 * Makes the paper around a scanned mark transparent and crops to what remains. RemoveBackground
 * takes the paper colour from borderColor, sets each pixel's alpha by its distance from that
 * colour, and passes the result to trim. Pixels are four bytes each, with alpha last.
 */
#include "internal/sigappear/background.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace sigappear {

namespace {

struct Acc {
  std::int64_t n = 0, r = 0, g = 0, b = 0;
};

}  // namespace

RGBA borderColor(const image::Image& img) {
  const int W = img.width, H = img.height;
  if (img.empty()) return RGBA{255, 255, 255, 255};
  // Limits the work on large images: 3000 x 2000 gives a step of 3, and anything below 2000 in
  // total samples each border pixel.
  const int step = (W + H) / 2000 + 1;
  std::vector<Acc> buckets(4096);
  auto sample = [&](int x, int y) {
    const std::uint8_t* p = img.at(x, y);
    if (p[3] < 128) return;
    // 16 levels per channel: (200, 100, 50) falls in 12 * 256 + 6 * 16 + 3 = 3171.
    Acc& a = buckets[(p[0] / 16) * 256 + (p[1] / 16) * 16 + p[2] / 16];
    a.n++;
    a.r += p[0];
    a.g += p[1];
    a.b += p[2];
  };
  for (int x = 0; x < W; x += step) {
    sample(x, 0);
    sample(x, H - 1);
  }
  for (int y = 0; y < H; y += step) {
    sample(0, y);
    sample(W - 1, y);
  }
  const Acc* best = nullptr;
  for (const Acc& a : buckets) {
    if (a.n > 0 && (best == nullptr || a.n > best->n)) best = &a;
  }
  if (best == nullptr) return RGBA{255, 255, 255, 255};
  // Averages the bucket's real values, which is finer than its 16-level grid.
  return RGBA{static_cast<std::uint8_t>(best->r / best->n), static_cast<std::uint8_t>(best->g / best->n),
              static_cast<std::uint8_t>(best->b / best->n), 255};
}

image::Image trim(const image::Image& img, int margin) {
  int minx = img.width, miny = img.height, maxx = -1, maxy = -1;
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* p = img.at(0, y);
    for (int x = 0; x < img.width; ++x, p += 4) {
      if (p[3] > 8) {
        minx = std::min(minx, x);
        maxx = std::max(maxx, x);
        miny = std::min(miny, y);
        maxy = std::max(maxy, y);
      }
    }
  }
  // Nothing visible: the image comes back uncropped, not with a negative size.
  if (maxx < 0) return img;
  int x0 = std::max(0, minx - margin), y0 = std::max(0, miny - margin);
  int x1 = std::min(img.width, maxx + 1 + margin), y1 = std::min(img.height, maxy + 1 + margin);
  image::Image out(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y) std::memcpy(out.at(0, y - y0), img.at(x0, y), out.stride());
  return out;
}

image::Image RemoveBackground(const image::Image& img, int strength) {
  const double t = (strength >= 1 && strength <= 100) ? strength : 50;
  image::Image out = img;
  if (out.empty()) return out;
  const RGBA bg = borderColor(out);
  // Strength 50 gives lo = 63 and hi = 108; a distance of 85.5 then yields alpha 0.5.
  const double lo = 18 + 0.9 * t, hi = lo + 45;
  const double bgc[3] = {double(bg.r), double(bg.g), double(bg.b)};
  for (std::size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
    std::uint8_t* p = &out.pixels[i];
    double dr = p[0] - bgc[0], dg = p[1] - bgc[1], db = p[2] - bgc[2];
    double d = std::sqrt(dr * dr + dg * dg + db * db);
    double a = d <= lo ? 0 : d >= hi ? 1 : (d - lo) / 45;
    // Very small shares are skipped, as dividing by them would mostly magnify noise.
    if (a < 1 && a > 0.02) {
      // The pixel mixes ink (share a) with paper: take the paper out again.
      for (int c = 0; c < 3; ++c) {
        // With a = 0.5 and paper at 250, a value of 200 becomes 150.
        double v = (p[c] - bgc[c]) / a + bgc[c];
        p[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
    // Scales the existing alpha, so transparent pixels stay transparent.
    p[3] = static_cast<std::uint8_t>(std::round(p[3] * a));
  }
  return trim(out, 2);
}

}  // namespace sigappear
