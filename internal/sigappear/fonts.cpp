/*
 * Loads fonts and turns text into filled outlines. loadFonts looks in the Windows fonts folder,
 * then on Linux among the installed faces, then takes the built-in font, and caches the outcome by
 * name under fontMu. Face converts font units to 1/64 pixel; Measure and Draw step through text
 * with the same rounding, so the measured width is exactly how far the pen travels.
 */
#include "internal/sigappear/fonts.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/sys/file.h"

// stb_truetype's implementation lives here; its own code is not held to our warning flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wcast-function-type"
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>
#pragma GCC diagnostic pop

extern "C" {
// Start and end symbols of each built-in font; their difference is the size in bytes.
extern const unsigned char kx_dejavu_sans_book[];
extern const unsigned char kx_dejavu_sans_book_end[];
extern const unsigned char kx_dejavu_sans_bold[];
extern const unsigned char kx_dejavu_sans_bold_end[];
}

namespace sigappear {

// info keeps pointers into the font's bytes, so owned must not change once the font is
// initialised.
struct Font::Impl {
  std::string owned;  // the file's bytes, unless the font is built in
  stbtt_fontinfo info{};
};

Font::Font() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Font::~Font() = default;

namespace {

// Reads the metrics once the bytes are in place; false when the data is not a usable font.
bool initFont(Font& f, stbtt_fontinfo& info, const unsigned char* data, std::size_t size, int& upem, int& ascent,
              int& descent) {
  // Font offsets are handled as int, so larger data is refused before anything is read.
  if (size < 12 || size > 0x7fffffff) return false;
  int offset = stbtt_GetFontOffsetForIndex(data, 0);
  if (offset < 0 || static_cast<std::size_t>(offset) >= size) return false;
  if (!stbtt_InitFont(&info, data, offset)) return false;
  // unitsPerEm from the head table.
  if (info.head <= 0 || static_cast<std::size_t>(info.head) + 20 > size) return false;
  upem = ttUSHORT(info.data + info.head + 18);
  // The lower bound also keeps later scaling from dividing by zero.
  if (upem < 16 || upem > 16384) return false;
  int a, d, gap;
  stbtt_GetFontVMetrics(&info, &a, &d, &gap);
  ascent = a;
  // The library reports the descent as negative below the baseline; Font stores it as positive.
  descent = -d;
  (void)f;
  return true;
}

std::int64_t scaleRound(std::int64_t v, std::int64_t ppem26, std::int64_t upem) {
  // Half away from zero, as the face's integer scaling does.
  std::int64_t x = v * ppem26;
  // Integer division cuts toward zero, so half of upem is first added away from zero: 500 / 1000
  // becomes 1 and -500 / 1000 becomes -1.
  if (x >= 0) return (x + upem / 2) / upem;
  return (x - upem / 2) / upem;
}

}  // namespace

// A character the font lacks gives glyph 0, which is then measured and drawn like any other.
int Font::GlyphIndex(char32_t c) const { return stbtt_FindGlyphIndex(&impl_->info, static_cast<int>(c)); }

int Font::AdvanceUnits(int glyph) const {
  int adv = 0, lsb = 0;
  stbtt_GetGlyphHMetrics(&impl_->info, glyph, &adv, &lsb);
  return adv;
}

int Font::KernUnits(int left, int right) const {
  if (!impl_->info.kern) return 0;
  // The library's internal reader is called directly because its public function prefers the GPOS
  // table when the font has one.
  return stbtt__GetGlyphKernInfoAdvance(&impl_->info, left, right);
}

void Font::AppendOutline(int glyph, double scale, double x, double y, Path& out) const {
  stbtt_vertex* v = nullptr;
  int n = stbtt_GetGlyphShape(&impl_->info, glyph, &v);
  for (int i = 0; i < n; ++i) {
    // Font coordinates grow upward and raster rows downward, so y is subtracted here and in the
    // control points.
    double px = x + v[i].x * scale, py = y - v[i].y * scale;
    switch (v[i].type) {
      case STBTT_vmove: out.MoveTo(px, py); break;
      case STBTT_vline: out.LineTo(px, py); break;
      case STBTT_vcurve: out.QuadTo(x + v[i].cx * scale, y - v[i].cy * scale, px, py); break;
      case STBTT_vcubic:
        out.CubicTo(x + v[i].cx * scale, y - v[i].cy * scale, x + v[i].cx1 * scale, y - v[i].cy1 * scale, px, py);
        break;
      default: break;
    }
  }
  stbtt_FreeShape(&impl_->info, v);
}

base::Result<std::shared_ptr<const Font>> parseFontFile(std::string bytes) {
  std::shared_ptr<Font> f(new Font());
  // The bytes must reach their final place before the data pointer is taken, since moving a string
  // can change its address.
  f->impl_->owned = std::move(bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(f->impl_->owned.data());
  if (!initFont(*f, f->impl_->info, data, f->impl_->owned.size(), f->unitsPerEm_, f->ascent_, f->descent_)) {
    return base::New("không đọc được phông chữ");
  }
  return std::shared_ptr<const Font>(std::move(f));
}

// Each weight is parsed once, on the first call; a failed parse leaves a null pointer, which
// callers must expect.
std::shared_ptr<const Font> embeddedFont(bool bold) {
  static const std::shared_ptr<const Font> fonts[2] = {
      [] {
        std::shared_ptr<Font> f(new Font());
        if (!initFont(*f, f->impl_->info, kx_dejavu_sans_book,
                      static_cast<std::size_t>(kx_dejavu_sans_book_end - kx_dejavu_sans_book), f->unitsPerEm_,
                      f->ascent_, f->descent_)) {
          return std::shared_ptr<const Font>();
        }
        return std::shared_ptr<const Font>(std::move(f));
      }(),
      [] {
        std::shared_ptr<Font> f(new Font());
        if (!initFont(*f, f->impl_->info, kx_dejavu_sans_bold,
                      static_cast<std::size_t>(kx_dejavu_sans_bold_end - kx_dejavu_sans_bold), f->unitsPerEm_,
                      f->ascent_, f->descent_)) {
          return std::shared_ptr<const Font>();
        }
        return std::shared_ptr<const Font>(std::move(f));
      }(),
  };
  return fonts[bold ? 1 : 0];
}

std::string windowsFontsDir() {
  const char* w = std::getenv("WINDIR");
  if (w == nullptr || *w == '\0') return "C:\\Windows\\Fonts";
#ifdef _WIN32
  return std::string(w) + "\\Fonts";
#else
  return std::string(w) + "/Fonts";
#endif
}

base::Mutex fontMu;

namespace {

// The returned reference may be used only while fontMu is held.
std::map<std::string, FontSet>& fontCache() REQUIRES(fontMu) {
  static std::map<std::string, FontSet> cache;
  return cache;
}

// Every failure becomes null, which lets loadFonts go on to its next source; an empty path means
// no installed face was found.
std::shared_ptr<const Font> readFile(const std::string& path) {
  if (path.empty()) return nullptr;
  auto bytes = sys::ReadFileToString(path);
  if (!bytes.ok()) return nullptr;
  auto f = parseFontFile(std::move(bytes.value()));
  if (!f.ok()) return nullptr;
  return f.value();
}

std::shared_ptr<const Font> readFace(const std::string& dir, const char* file) {
#ifdef _WIN32
  return readFile(dir + "\\" + file);
#else
  return readFile(dir + "/" + file);
#endif
}

}  // namespace

FontSet loadFonts(const std::string& name) {
  base::MutexLock lock(fontMu);
  auto& cache = fontCache();
  // Callers get a copy whose shared pointers keep the fonts alive even after the cache is cleared.
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  FontSet set;
  // Names other than the two below have no files and go straight to the built-in fonts.
  const char* files[2] = {nullptr, nullptr};
  if (name == "arial") {
    files[0] = "arial.ttf";
    files[1] = "arialbd.ttf";
  } else if (name == "times") {
    files[0] = "times.ttf";
    files[1] = "timesbd.ttf";
  }
  if (files[0] != nullptr) {
    std::string dir = windowsFontsDir();
    set.regular = readFace(dir, files[0]);
    set.bold = readFace(dir, files[1]);
#ifndef _WIN32
    // Linux has no Windows fonts folder, but the faces with their metrics.
    if (!set.regular) set.regular = readFile(installedFontFile(name, false));
    if (!set.bold) set.bold = readFile(installedFontFile(name, true));
#endif
  }
  // Regular and bold fall back separately, so one set can mix two families. The result is cached
  // even then, and fonts installed later go unnoticed until the cache is reset.
  if (!set.regular) set.regular = embeddedFont(false);
  if (!set.bold) set.bold = embeddedFont(true);
  cache.emplace(name, set);
  return set;
}

void resetFontCacheForTest() {
  base::MutexLock lock(fontMu);
  fontCache().clear();
#ifndef _WIN32
  resetInstalledFonts();
#endif
}

Face::Face(std::shared_ptr<const Font> font, double sizePx, bool hinting)
    : font_(std::move(font)), size_(sizePx), hinting_(hinting) {
  double p = 0.5 + sizePx * 64;
  // The size is held in 1/64 pixel, rounded: 38.4 pixels become 2458. Sizes that are negative or
  // not a number give 0, and huge ones are capped so that the cast stays in range.
  ppem26_ = (p > 0 && p < 1e12) ? static_cast<std::int64_t>(p) : (p > 0 ? std::int64_t(1e12) : 0);
  if (font_) {
    ascent26_ = scaleUnits(font_->Ascent());
    descent26_ = scaleUnits(font_->Descent());
    if (hinting_) {
      // Rounds up to a multiple of 64: 2281 becomes 2304, which is 36 pixels.
      ascent26_ = (ascent26_ + 63) & ~std::int64_t(63);
      descent26_ = (descent26_ + 63) & ~std::int64_t(63);
    }
  }
}

std::int64_t Face::scaleUnits(std::int64_t units) const { return scaleRound(units, ppem26_, font_->UnitsPerEm()); }

std::int64_t Face::Measure(std::u32string_view text) const {
  if (!font_) return 0;
  std::int64_t w = 0;
  int prev = -1;
  for (char32_t c : text) {
    int g = font_->GlyphIndex(c);
    // Kerning and advance are rounded separately, and Draw must do the same or centred text would
    // shift.
    if (prev >= 0) w += quantise(scaleUnits(font_->KernUnits(prev, g)));
    w += quantise(scaleUnits(font_->AdvanceUnits(g)));
    prev = g;
  }
  return w;
}

void Face::Draw(image::Image& img, double x, double baseline, std::u32string_view text, RGBA colour) const {
  if (!font_) return;
  // Lines wholly above or below the picture (text overflowing a small box) cost nothing.
  if (baseline - 2 * size_ > img.height || baseline + size_ < 0) return;
  // Uses the rounded size, not size_, so that outlines match the advances.
  double scale = double(ppem26_) / 64.0 / font_->UnitsPerEm();
  std::int64_t pen = 0;
  int prev = -1;
  for (char32_t c : text) {
    int g = font_->GlyphIndex(c);
    if (prev >= 0) pen += quantise(scaleUnits(font_->KernUnits(prev, g)));
    double gx = x + double(pen) / 64.0;
    // Glyphs wholly outside the picture cost nothing.
    if (gx < img.width + size_ * 2 && gx > -size_ * 4) {
      Path p;
      font_->AppendOutline(g, scale, gx, baseline, p);
      FillPath(img, p, colour);
    }
    // The pen moves on even past a skipped glyph, because later ones may still fall inside the
    // picture.
    pen += quantise(scaleUnits(font_->AdvanceUnits(g)));
    prev = g;
  }
}

}  // namespace sigappear
