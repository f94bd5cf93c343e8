// Helpers shared by this component's tests: fixtures made by ImageMagick, pixel comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/image/image.h"
#include "tests/support/tool.h"

namespace image::testing {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;

// The file that Convert writes for a name with an optional format prefix ("PNG24:x.png").
inline std::string ConvertedPath(const std::string& dir, const std::string& name) {
  auto colon = name.find(':');
  return dir + "/" + (colon == std::string::npos ? name : name.substr(colon + 1));
}

// Runs `convert <args>` writing to dir/name and returns the file's bytes ("" on failure).
inline std::string Convert(const std::string& dir, const std::string& args, const std::string& name) {
  auto colon = name.find(':');
  std::string path = ConvertedPath(dir, name);
  std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon + 1);
  auto r = RunTool("convert " + args + " " + prefix + ShellQuote(path));
  EXPECT_EQ(r.exitCode, 0) << args << ": " << r.output;
  return ReadFile(path);
}

// ImageMagick's own decoding of a file as 8-bit RGBA (the reference for ours).
inline Image Reference(const std::string& path, int w, int h, const std::string& extra = "") {
  auto r = RunTool("convert " + ShellQuote(path) + "[0] " + extra +
                   " -alpha on -depth 8 rgba:" + ShellQuote(path + ".rgba"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  Image img(w, h);
  std::string raw = ReadFile(path + ".rgba");
  EXPECT_EQ(raw.size(), img.pixels.size()) << path;
  if (raw.size() == img.pixels.size()) std::copy(raw.begin(), raw.end(), img.pixels.begin());
  return img;
}

// Peak signal-to-noise ratio over the colour channels, in dB (99 when identical).
inline double PSNR(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 0;
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    se += d * d;
    ++n;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// The largest difference of any sample; the colour of pixels transparent in both is not compared.
inline int MaxDiff(const Image& a, const Image& b) {
  if (a.pixels.size() != b.pixels.size()) return 256;
  int m = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    bool clear = a.pixels[i + 3] == 0 && b.pixels[i + 3] == 0;
    for (std::size_t c = clear ? 3 : 0; c < 4; ++c)
      m = std::max(m, std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c])));
  }
  return m;
}

}  // namespace image::testing
