// Stamp rendering speed: the median time of Render for the default template at 190 × 60 pt and
// for a 600 × 400 pt template with an image behind the text, and the process's peak memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include "internal/sigappear/render.h"

namespace {

// Windows reports the peak in bytes, Linux gives ru_maxrss in KiB, hence the two divisors. The
// peak covers the process's whole life, so main asks for it last, after both renderings.
double peakMiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return double(pmc.PeakWorkingSetSize) / (1 << 20);
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024;
#endif
}

// A scanned-signature-like picture: a soft blue stroke on transparency.
image::Image signature(int w, int h) {
  image::Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The centre line leaves mid-height in proportion to x, by at most 0.3 × 0.4 = 12% of h: for
      // h = 1200 it starts at row 600 and ends up to 144 rows away. The remainder of x * 7919
      // picks the side.
      double cy = h * (0.5 + 0.3 * ((x * 7919 % w) > w / 2 ? 0.4 : -0.4) * double(x) / w);
      // d is the distance in units of 2% of the height, 24 rows for h = 1200. Below 1 the stroke
      // is opaque, then alpha falls to 0 at 2: 36 rows away gives 127.
      double d = std::abs(y - cy) / (h * 0.02);
      std::uint8_t* p = img.at(x, y);
      p[0] = 20;
      p[1] = 40;
      p[2] = 160;
      p[3] = static_cast<std::uint8_t>(d < 1 ? 255 : d < 2 ? 255 * (2 - d) : 0);
    }
  }
  return img;
}

template <class F>
double medianMillis(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  // An even count takes the upper middle value, t[100] of 200. An empty t has no such element,
  // which is why main raises runs to at least 1.
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (runs < 1) runs = 1;
  sigappear::Data data{"NGUYỄN THỊ HỒNG NHUNG", "Công ty Cổ phần Đầu tư Xây dựng Hưng Thịnh", "0312345678",
                       base::Time::FromCivil(2026, 12, 15, 14, 3, 9, 0, 7 * 3600)};
  sigappear::Template def = sigappear::Default();
  std::size_t pixels = 0;
  double small = medianMillis(runs * 4, [&] {
    auto r = sigappear::Render(def, nullptr, data, 190, 60);
    if (r.ok()) pixels = r->pixels.size() / 4;
  });
  std::printf("Render default 190x60 pt (%zu px): median %.3f ms over %d runs\n", pixels, small, runs * 4);

  // Drawn outside the timed lambda, so its cost stays out of the median.
  image::Image sig = signature(2400, 1200);
  sigappear::Template big = sigappear::Default();
  big.Layout = "image-bg";
  big.ImageFile = "chu-ky.png";
  big.ImageOpacity = 0.5;
  big.ShowOrg = big.ShowTaxCode = true;
  big.Border = true;
  double large = medianMillis(runs, [&] {
    auto r = sigappear::Render(big, &sig, data, 600, 400);
    if (r.ok()) pixels = r->pixels.size() / 4;
  });
  std::printf("Render image-bg 600x400 pt (%zu px, image 2400x1200): median %.3f ms over %d runs\n", pixels, large,
              runs);
  std::printf("peak memory: %.1f MiB\n", peakMiB());
  return 0;
}
