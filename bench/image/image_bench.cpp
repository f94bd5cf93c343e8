// bench_image <folder>: builds a 6000 × 4000 photo-like JPEG in the folder, then prints the
// median time and the peak memory of each step: ImagesToPDF keeping the JPEG, ImagesToPDF
// re-encoding it at 2480 and at 7000 pixels, and Decode, Resize and EncodeJPEG on their own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/image/image.h"
#include "internal/pdf/images_to_pdf.h"

namespace {

// Peak resident memory in MiB since the last reset (Linux /proc; -1 where there is none).
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this figure in kB and stod stops at the unit, so "204800 kB" becomes 200.0
    // MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}
// Writing 5 to clear_refs lowers the kernel's peak mark to the memory resident now. What is still
// held at that moment therefore counts in the next step's peak, which is why main drops big
// buffers between steps.
void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Needs times of at least 1, since the median is read from the list of timings. The output size
// printed is that of the last run.
void run(const char* name, int times, std::size_t bytesIn, const std::function<std::size_t()>& step) {
  resetPeak();
  std::vector<double> ms;
  std::size_t bytesOut = 0;
  for (int i = 0; i < times; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    bytesOut = step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 5 runs this is the third fastest; with 20 it is index 10, the eleventh, with no averaging
  // of the middle pair.
  double med = ms[ms.size() / 2];
  std::printf("%s\n", base::Sprintf("%-34s median %s ms (of %d), %s MB/s in, out %d bytes, peak %s MiB", name,
                                    base::FormatFixed(med, 1), times,
                                    base::FormatFixed(double(bytesIn) / 1e6 / (med / 1000), 1),
                                    static_cast<std::int64_t>(bytesOut), base::FormatFixed(peakMiB(), 1))
                          .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  // A photo-like picture: smooth colour fields with fine texture, so the JPEG is of camera size.
  image::Image src(6000, 4000);
  // A fixed seed gives the same picture on each run, so figures can be compared.
  std::uint32_t noise = 12345;
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, shifted to -8 to 7. One value serves the three colours of
      // a pixel, so the grain changes brightness rather than hue.
      int n = int(noise >> 28) - 8;
      std::uint8_t* p = src.at(x, y);
      double fx = x / 6000.0, fy = y / 4000.0;
      p[0] = std::uint8_t(std::clamp(int(128 + 100 * std::sin(fx * 9 + fy * 3)) + n, 0, 255));
      p[1] = std::uint8_t(std::clamp(int(128 + 90 * std::cos(fy * 7 - fx * 2)) + n, 0, 255));
      p[2] = std::uint8_t(std::clamp(int(100 + 80 * std::sin((fx + fy) * 13)) + n, 0, 255));
      p[3] = 255;
    }
  }
  auto jpg = image::EncodeJPEG(src, 90);
  if (!jpg) {
    std::fprintf(stderr, "%s\n", jpg.error().Message().c_str());
    return 1;
  }
  // Drops the 24 million source pixels before the first measurement, so they do not weigh on the
  // peaks.
  src = image::Image();
  {
    // The inner scope closes the file, and so flushes it, before its path is printed.
    std::ofstream out(dir + "/photo-24mp.jpg", std::ios::binary);
    out.write(jpg->data(), std::streamsize(jpg->size()));
  }
  std::printf("%s\n", base::Sprintf("input: 6000 x 4000 JPEG, %d bytes (%s)", static_cast<std::int64_t>(jpg->size()),
                                    dir + "/photo-24mp.jpg")
                          .c_str());
  const std::string& data = *jpg;
  std::vector<pdf::ImageInput> list{{data, "photo-24mp.jpg"}};
  auto pdfStep = [&](int q, int side, bool keep) {
    // The settings are captured by value because the returned step outlives this call; list is
    // captured by reference and must outlive the steps. A step can return just a size, so a failed
    // conversion ends the program here.
    return [&list, q, side, keep]() -> std::size_t {
      auto r = pdf::ImagesToPDF(list, q, side, keep);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().Message().c_str());
        std::exit(1);
      }
      return r->size();
    };
  };
  run("ImagesToPDF keep JPEG (7000)", 20, data.size(), pdfStep(92, 7000, true));
  run("ImagesToPDF re-encode 2480 q85", 5, data.size(), pdfStep(85, 2480, false));
  // Same quality and side as the first step, with keep off, so the gap between the two is the
  // price of re-encoding.
  run("ImagesToPDF re-encode 7000 q92", 5, data.size(), pdfStep(92, 7000, false));

  image::Image decoded;
  run("Decode 24 MP JPEG", 5, data.size(), [&]() -> std::size_t {
    auto d = image::Decode(data);
    // Kept outside the step for the resizing below. From the second run on, the previous picture
    // is still held while the new one is decoded, and the peak includes both.
    decoded = std::move(*d);
    return decoded.pixels.size();
  });
  // The input size is now raw pixels, not JPEG bytes, so this MB/s does not compare with the
  // decoding figure. The height follows from 2480 x 4000 / 6000 = 1653.3.
  run("Resize 6000x4000 -> 2480x1653", 5, decoded.pixels.size(),
      [&]() -> std::size_t { return image::Resize(decoded, 2480, 1653).pixels.size(); });
  // Resized once more, untimed, because the measured step gives back a size and not the picture.
  image::Image small = image::Resize(decoded, 2480, 1653);
  image::Fill(decoded, 0, 0, 0, 0);
  // Releases the full-size picture so the last peak reflects encoding the small one.
  decoded = image::Image();
  run("EncodeJPEG 2480x1653 q85", 5, small.pixels.size(),
      [&]() -> std::size_t { return image::EncodeJPEG(small, 85)->size(); });
  return 0;
}
