// Separable Catmull-Rom resampling on premultiplied values.
//
// Each output sample is centred at (i + 0.5) × scale − 0.5 in source coordinates. When shrinking,
// the kernel is stretched by the shrink factor (so it averages every source pixel it covers);
// taps outside the source are left out and the remaining weights renormalised. Rows are filtered
// horizontally on demand and kept in a small ring, so memory stays near one output row per tap.
#include <algorithm>
#include <cmath>
#include <vector>

#include "internal/image/image.h"

namespace image {
namespace {

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

struct Taps {
  std::vector<int> start;  // first source index for each output index
  std::vector<int> count;  // number of taps
  int maxCount = 0;
  std::vector<float> weights;  // maxCount per output index
};

Taps makeTaps(int src, int dst) {
  Taps t;
  double scale = double(src) / dst;
  double stretch = std::max(1.0, scale);
  double support = 2 * stretch;
  t.maxCount = int(std::ceil(2 * support)) + 2;
  t.start.resize(std::size_t(dst));
  t.count.resize(std::size_t(dst));
  t.weights.assign(std::size_t(dst) * std::size_t(t.maxCount), 0.f);
  std::vector<double> w(std::size_t(t.maxCount));
  for (int i = 0; i < dst; ++i) {
    double centre = (i + 0.5) * scale - 0.5;
    int lo = std::max(0, int(std::floor(centre - support)) + 1);
    int hi = std::min(src - 1, int(std::ceil(centre + support)) - 1);
    if (hi - lo + 1 > t.maxCount) hi = lo + t.maxCount - 1;
    double sum = 0;
    int n = 0;
    for (int j = lo; j <= hi; ++j, ++n) {
      w[std::size_t(n)] = catmullRom((j - centre) / stretch);
      sum += w[std::size_t(n)];
    }
    if (n == 0 || std::fabs(sum) < 1e-12) {  // cannot happen with this kernel; nearest pixel then
      lo = std::clamp(int(std::lround(centre)), 0, src - 1);
      n = 1;
      w[0] = sum = 1;
    }
    t.start[std::size_t(i)] = lo;
    t.count[std::size_t(i)] = n;
    for (int k = 0; k < n; ++k)
      t.weights[std::size_t(i) * std::size_t(t.maxCount) + std::size_t(k)] = float(w[std::size_t(k)] / sum);
  }
  return t;
}

}  // namespace

Image Resize(const Image& src, int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  Image out(w, h);
  if (src.empty()) return out;
  const Taps tx = makeTaps(src.width, w), ty = makeTaps(src.height, h);

  // Premultiplied source row, then the horizontally filtered rows in a ring.
  const int ring = ty.maxCount;
  std::vector<float> pre(std::size_t(src.width) * 4);
  std::vector<float> rows(std::size_t(ring) * std::size_t(w) * 4);
  std::vector<int> held(std::size_t(ring), -1);  // source row held by each ring slot
  auto filteredRow = [&](int sy) -> const float* {
    float* dst = rows.data() + std::size_t(sy % ring) * std::size_t(w) * 4;
    if (held[std::size_t(sy % ring)] == sy) return dst;
    const std::uint8_t* s = src.at(0, sy);
    for (int x = 0; x < src.width; ++x, s += 4) {
      float a = s[3] * (1.f / 255.f);
      float* p = pre.data() + std::size_t(x) * 4;
      p[0] = s[0] * a;
      p[1] = s[1] * a;
      p[2] = s[2] * a;
      p[3] = s[3];
    }
    for (int x = 0; x < w; ++x) {
      const float* wt = tx.weights.data() + std::size_t(x) * std::size_t(tx.maxCount);
      const float* p = pre.data() + std::size_t(tx.start[std::size_t(x)]) * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0; k < tx.count[std::size_t(x)]; ++k, p += 4) {
        r += wt[k] * p[0];
        g += wt[k] * p[1];
        b += wt[k] * p[2];
        a += wt[k] * p[3];
      }
      float* d = dst + std::size_t(x) * 4;
      d[0] = r;
      d[1] = g;
      d[2] = b;
      d[3] = a;
    }
    held[std::size_t(sy % ring)] = sy;
    return dst;
  };

  std::vector<const float*> srcRows(static_cast<std::size_t>(ring));
  for (int y = 0; y < h; ++y) {
    const int n = ty.count[std::size_t(y)], s0 = ty.start[std::size_t(y)];
    const float* wt = ty.weights.data() + std::size_t(y) * std::size_t(ty.maxCount);
    for (int k = 0; k < n; ++k) srcRows[std::size_t(k)] = filteredRow(s0 + k);
    std::uint8_t* o = out.at(0, y);
    for (int x = 0; x < w; ++x, o += 4) {
      float r = 0, g = 0, b = 0, a = 0;
      std::size_t off = std::size_t(x) * 4;
      for (int k = 0; k < n; ++k) {
        const float* p = srcRows[std::size_t(k)] + off;
        r += wt[k] * p[0];
        g += wt[k] * p[1];
        b += wt[k] * p[2];
        a += wt[k] * p[3];
      }
      // The kernel's lobes can overshoot. Colour is divided by the alpha as filtered (so an
      // overshoot at an alpha edge does not brighten the colour), then both are clamped.
      std::uint8_t a8 = std::uint8_t(std::lround(std::clamp(a, 0.f, 255.f)));
      if (a8 == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      float inv = 255.f / a;
      o[0] = std::uint8_t(std::lround(std::clamp(r * inv, 0.f, 255.f)));
      o[1] = std::uint8_t(std::lround(std::clamp(g * inv, 0.f, 255.f)));
      o[2] = std::uint8_t(std::lround(std::clamp(b * inv, 0.f, 255.f)));
      o[3] = a8;
    }
  }
  return out;
}

}  // namespace image
