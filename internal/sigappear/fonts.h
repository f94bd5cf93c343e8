// TrueType fonts for the stamps: parsing, the process-wide font cache, faces that measure and
// draw text with the same advances and kerning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/image/image.h"
#include "internal/sigappear/raster.h"

namespace sigappear {

// A parsed font over bytes that it keeps alive. Shared read-only between threads.
class Font {
 public:
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  int UnitsPerEm() const { return unitsPerEm_; }
  int Ascent() const { return ascent_; }    // font units, above the baseline
  int Descent() const { return descent_; }  // font units, below the baseline (positive)
  int GlyphIndex(char32_t c) const;
  int AdvanceUnits(int glyph) const;
  int KernUnits(int left, int right) const;  // from the kern table only
  // Appends the glyph's outline, scaled and placed with its origin at (x, y) on a y-down raster.
  void AppendOutline(int glyph, double scale, double x, double y, Path& out) const;

 private:
  friend base::Result<std::shared_ptr<const Font>> parseFontFile(std::string bytes);
  friend std::shared_ptr<const Font> embeddedFont(bool bold);
  Font();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int unitsPerEm_ = 0, ascent_ = 0, descent_ = 0;
};

// Parses a TrueType or OpenType file (the first font of a collection).
base::Result<std::shared_ptr<const Font>> parseFontFile(std::string bytes);
// The built-in DejaVu Sans Book (or Bold).
std::shared_ptr<const Font> embeddedFont(bool bold);

struct FontSet {
  std::shared_ptr<const Font> regular;
  std::shared_ptr<const Font> bold;
};

// The Windows fonts folder: "Fonts" inside "WINDIR", or C:\Windows\Fonts.
std::string windowsFontsDir();
// The font cache's lock: loadFonts takes it, and the look-ups below run under it.
extern base::Mutex fontMu;
// The faces for a template's font name, cached for the life of the process.
FontSet loadFonts(const std::string& name) EXCLUDES(fontMu);
// Forgets the cache (tests that change "WINDIR" or fontconfig's files between cases).
void resetFontCacheForTest() EXCLUDES(fontMu);

#ifndef _WIN32
// Linux: the file of the installed face with the metrics of a template's Windows font ("times",
// "arial") in regular or bold, with all Vietnamese letters, as fontconfig finds it; "" when none
// is installed.
std::string installedFontFile(const std::string& name, bool bold) REQUIRES(fontMu);
// Drops fontconfig's configuration: the next look-up reads it again.
void resetInstalledFonts() REQUIRES(fontMu);
#endif

// A font at a pixel size (72 dpi: one point of the face is one pixel). Widths are in 1/64 pixel.
// With hinting, advances and kerning are rounded to whole pixels and the ascent and descent up
// to whole pixels; outlines are never hinted.
class Face {
 public:
  Face(std::shared_ptr<const Font> font, double sizePx, bool hinting = false);

  std::int64_t Measure(std::u32string_view text) const;
  std::int64_t Ascent26() const { return ascent26_; }
  std::int64_t Descent26() const { return descent26_; }
  // The ascent rounded to whole pixels.
  int AscentPx() const { return static_cast<int>((ascent26_ + 32) >> 6); }
  double Size() const { return size_; }
  // Draws the text with the pen starting at x on the baseline y.
  void Draw(image::Image& img, double x, double baseline, std::u32string_view text, RGBA colour) const;

 private:
  std::int64_t scaleUnits(std::int64_t units) const;
  std::int64_t quantise(std::int64_t v26) const { return hinting_ ? ((v26 + 32) & ~std::int64_t(63)) : v26; }

  std::shared_ptr<const Font> font_;
  double size_;
  bool hinting_;
  std::int64_t ppem26_;
  std::int64_t ascent26_ = 0, descent26_ = 0;
};

// Rounds a 1/64-pixel value to whole pixels (half up).
inline std::int64_t Round26(std::int64_t v) { return (v + 32) >> 6; }

}  // namespace sigappear
