/*
 * Renders a signature stamp: a template, the signer's data and an optional picture become one
 * canvas. Render turns the box size into pixels, picks the layout, draws the picture, then the
 * text, and the border last. The text passes through textLines, which chooses the lines, wrap,
 * which breaks them to the width, and drawText, which looks for a size that fits and draws the
 * result. A line's share of the width travels along with it and also decides whether it is
 * centred. DecodeImage is separate and reads a picture from bytes.
 */
#include "internal/sigappear/render.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/sigappear/render_internal.h"

namespace sigappear {

namespace {

// A fixed text whose cause (the decoder's own reason) stays reachable for logs.
class FixedTextError : public base::ErrorBase {
 public:
  FixedTextError(std::string text, base::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  base::Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  base::Error cause_;
};

// Beyond this a face only grows past the largest picture; sizes are held there so that the
// arithmetic stays finite.
constexpr double kMaxTextPx = 4.0 * kMaxCanvas;

void twoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// A zero time stands for the present moment. Day and month get two digits and the year at least
// four, so year 45 is written 0045.
std::string dateText(base::Time t, bool withTime) {
  if (t.IsZero()) t = base::SystemClock()->Now();
  base::CivilTime c = t.Civil();
  std::string s;
  twoDigits(s, c.day);
  s += '/';
  twoDigits(s, c.month);
  s += '/';
  char buf[16];
  int year = c.year;
  if (year >= 0 && year < 1000) {
    s += std::string(year < 10 ? "000" : year < 100 ? "00" : "0");
  }
  auto r = std::to_chars(buf, buf + sizeof buf, year);
  s.append(buf, r.ptr);
  if (withTime) {
    s += ' ';
    twoDigits(s, c.hour);
    s += ':';
    twoDigits(s, c.minute);
    s += ':';
    twoDigits(s, c.second);
  }
  return s;
}

std::vector<std::u32string> words(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : base::UTF8ToUTF32(text)) {
    if (base::IsSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // The clear is needed after the move, which leaves cur in an unspecified state. Runs of
      // spaces give no empty words.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

const base::Error& ErrBadBoxSize() {
  static const base::Error e = base::NewSentinel("kích thước ô chữ ký không hợp lệ");
  return e;
}

const char kBadImageText[] = "không đọc được ảnh (chỉ nhận PNG, JPG, BMP, GIF, TIFF)";

Rect Rect::Of(int ax, int ay, int bx, int by) {
  return Rect{std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

// Share of the text width for the lines about the signer. Zero, negative values and 100 or more
// mean the full width; values under 30 are held at 0.3.
double nameFrac(const Template& t) {
  if (t.NameWidth <= 0 || t.NameWidth >= 100) return 1;
  if (t.NameWidth < 30) return 0.3;
  return t.NameWidth / 100;
}

std::vector<TextLine> textLines(const Template& t, const Data& d) {
  std::vector<TextLine> out;
  // Every line goes through here, so blank ones vanish, whichever field they come from.
  auto add = [&](std::string text, double frac) {
    text = base::TrimSpace(text);
    if (!text.empty()) out.push_back(TextLine{std::move(text), frac});
  };
  const double share = nameFrac(t);
  std::string name = base::TrimSpace(d.SignerName);
  if (t.ShowSignedBy && !name.empty()) {
    std::string label = t.SignedByLabel.empty() ? "Ký bởi:" : t.SignedByLabel;
    if (t.NameOwnLine) {
      add(label, 1);
      add(name, share);
    } else {
      add(base::TrimSpace(label) + " " + name, share);
    }
  }
  std::string org = base::TrimSpace(d.Org);
  // An organisation that equals the signer's name is left out, so the stamp does not show it
  // twice.
  if (t.ShowOrg && !org.empty() && !equalFold(org, name)) add(org, share);
  add(t.Title, 1);
  std::string tax = base::TrimSpace(d.TaxCode);
  if (t.ShowTaxCode && !tax.empty()) add("MST: " + tax, share);
  if (t.ShowDate) {
    std::string label = t.DateLabel.empty() ? "Ký ngày:" : t.DateLabel;
    add(base::TrimSpace(label) + " " + dateText(d.Time, t.ShowTime), 1);
  }
  std::string extra;
  for (char c : t.ExtraText) {
    if (c != '\r') extra.push_back(c);
  }
  std::size_t start = 0;
  // start ends one past the size, which stops the loop even when the text ends in a line break.
  // "a\n\nb" gives the lines a and b, as add drops the empty one.
  while (start <= extra.size()) {
    std::size_t nl = extra.find('\n', start);
    if (nl == std::string::npos) nl = extra.size();
    add(extra.substr(start, nl - start), 1);
    start = nl + 1;
  }
  return out;
}

// Greedy wrapping: words join the line while it stays within the limit. A single word wider than
// the limit is not broken but keeps a line of its own, so callers must check the widths. Widths
// are in 64ths of a pixel: 100 pixels are 6400, and a share of 0.3 leaves 1920.
std::vector<LayoutLine> wrap(const Face& face, const std::vector<TextLine>& lines, std::int64_t maxWidth) {
  std::vector<LayoutLine> out;
  for (const TextLine& line : lines) {
    std::vector<std::u32string> ws = words(line.text);
    if (ws.empty()) continue;
    bool centered = line.frac > 0 && line.frac < 1;
    std::int64_t limit = centered ? static_cast<std::int64_t>(double(maxWidth) * line.frac) : maxWidth;
    std::u32string cur = ws[0];
    auto emit = [&](const std::u32string& text) {
      out.push_back(LayoutLine{base::UTF32ToUTF8(text), face.Measure(text), centered});
    };
    for (std::size_t i = 1; i < ws.size(); ++i) {
      std::u32string joined = cur + U" " + ws[i];
      if (face.Measure(joined) <= limit) {
        cur = std::move(joined);
      } else {
        emit(cur);
        cur = ws[i];
      }
    }
    emit(cur);
  }
  return out;
}

double aspect(const image::Image& img) {
  if (img.height <= 0) return 0;
  return double(img.width) / double(img.height);
}

// Scales the picture evenly to the largest size that fits and centres it: 200 × 100 in a 100 × 100
// area becomes 100 × 50, 25 rows down. A side that would fall below one pixel means nothing is
// drawn. Opacity changes the alpha of the scaled copy, not the caller's picture.
void drawFit(image::Image& canvas, const image::Image* img, Rect r, double opacity) {
  if (img == nullptr || img->empty() || r.Empty()) return;
  double s = std::min(double(r.Dx()) / img->width, double(r.Dy()) / img->height);
  int dw = static_cast<int>(img->width * s);
  int dh = static_cast<int>(img->height * s);
  if (dw < 1 || dh < 1) return;
  image::Image scaled = image::Resize(*img, dw, dh);
  if (scaled.empty()) return;
  if (opacity < 1) {
    for (std::size_t i = 3; i < scaled.pixels.size(); i += 4) {
      scaled.pixels[i] = static_cast<std::uint8_t>(scaled.pixels[i] * opacity);
    }
  }
  image::DrawOver(canvas, scaled, r.x0 + (r.Dx() - dw) / 2, r.y0 + (r.Dy() - dh) / 2);
}

base::Result<TextFit> drawText(image::Image& canvas, const Template& t, const std::vector<TextLine>& lines, Rect area,
                               RGBA colour, double scale) {
  FontSet fonts = loadFonts(t.Font);
  std::shared_ptr<const Font> font = t.Bold ? fonts.bold : fonts.regular;
  if (!font) return base::New("thiếu phông chữ");
  const bool fixed = t.FontSize > 0;
  double size;
  if (fixed) {
    size = std::min(4 * t.FontSize, kMaxTextPx);
  } else {
    // 1.22 is slightly more than the line height of 1.2 used below, so lines that need no wrapping
    // fit in height at the first try. Three lines in 120 pixels start at 120 / 3.66 = 32.8, unless
    // the cap is lower.
    size = std::min(52.0 * scale, area.Dy() / (1.22 * double(lines.size())));
  }
  const double floor = 20 * scale;
  const std::int64_t maxWidth = std::int64_t(area.Dx()) * 64;
  TextFit fit;
  double lineHeight;
  // Each round wraps anew, because a smaller face can need fewer lines. A fixed size gets one
  // round. Otherwise the size shrinks by 7 % until all fits or it is at or below the floor; the
  // last step may land just under it, and the text may then still overrun the area.
  for (;;) {
    Face face(font, size);
    fit.lines = wrap(face, lines, maxWidth);
    lineHeight = 1.2 * size;
    bool fits = area.Dy() + 0.5 >= double(fit.lines.size()) * lineHeight;
    for (const LayoutLine& l : fit.lines) {
      if (l.w > maxWidth) fits = false;
    }
    if (fits || size <= floor || fixed) break;
    size *= 0.93;
  }
  fit.size = size;
  Face face(font, size);
  // Centres the block vertically; text taller than the area starts at its top edge.
  double start = std::max(0.0, (area.Dy() - double(fit.lines.size()) * lineHeight) * 0.5);
  bool allCentered = t.Align == "center" || (t.NameWidth >= 30 && t.NameWidth < 100);
  for (std::size_t i = 0; i < fit.lines.size(); ++i) {
    const LayoutLine& l = fit.lines[i];
    // Half of the spare line height goes above the glyphs, and rounding puts each baseline on a
    // whole pixel row.
    double baseline = std::round(area.y0 + start + double(i) * lineHeight + face.AscentPx() +
                                 (lineHeight - size) * 0.5);
    std::int64_t x = area.x0;
    if (allCentered || l.centered) x = area.x0 + (area.Dx() - Round26(l.w)) / 2;
    face.Draw(canvas, double(x), baseline, base::UTF8ToUTF32(l.text), colour);
  }
  return fit;
}

base::Result<image::Image> Render(const Template& t, const image::Image* img, const Data& data, double width,
                                  double height) {
  // The negated comparisons reject NaN as well. The second check below is for finite sizes that
  // overflow once multiplied.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return ErrBadBoxSize();
  double fw = std::round(kPixelsPerPoint * width), fh = std::round(kPixelsPerPoint * height);
  if (!std::isfinite(fw) || !std::isfinite(fh)) return ErrBadBoxSize();
  // The larger side becomes exactly the cap and the other follows it; no side is ever 0 pixels.
  if (fw > kMaxCanvas || fh > kMaxCanvas) {
    // A box twice as wide as the cap and 100 pixels high comes out at the cap by 50.
    if (fw >= fh) {
      fh = std::trunc(fh * kMaxCanvas / fw);
      fw = kMaxCanvas;
    } else {
      fw = std::trunc(fw * kMaxCanvas / fh);
      fh = kMaxCanvas;
    }
  }
  const int W = std::max(1, static_cast<int>(fw));
  const int H = std::max(1, static_cast<int>(fh));
  // A box larger than the template's own (a larger page's, or one drawn larger) shows the stamp
  // of the own box enlarged, not the same text in more room.
  const Size own = OwnBox(t);
  // The smaller ratio counts, so that the enlarged text fits both ways: twice the own width and
  // three times the own height give 2.
  const double scale = std::max(1.0, std::min(W / (kPixelsPerPoint * own.w), H / (kPixelsPerPoint * own.h)));
  image::Image canvas(W, H);
  const RGBA colour = ParseColor(t.Color);
  // The margin is 4 % of the shorter side and at least 2 pixels, the thickness of the border.
  const int m = static_cast<int>(std::max(2.0, 0.04 * std::min(W, H)));

  std::string layout = t.Layout.empty() ? "text" : t.Layout;
  // Without a picture every layout falls back to text, which is why image-left may dereference img
  // below.
  if (img == nullptr || img->empty()) layout = "text";
  Rect area = Rect::Of(m, m, W - m, H - m);
  bool text = true;
  if (layout == "image-bg") {
    double op = t.ImageOpacity;
    // Anything outside (0, 1], an unset 0 included, takes the default opacity.
    if (!(op > 0 && op <= 1)) op = 0.35;
    drawFit(canvas, img, area, op);
  } else if (layout == "image-top") {
    int half = static_cast<int>(0.5 * H);
    drawFit(canvas, img, Rect::Of(m, m, W - m, m + half), 1);
    area = Rect::Of(m, m + half, W - m, H - m);
  } else if (layout == "image-left") {
    double a = aspect(*img);
    // The picture gets the width it needs at full height, but at most 45 % of the canvas. With W =
    // 400, H = 200, m = 8 and a square picture that is min(180, 184) = 180, and the text starts at
    // 196.
    int iw = a > 0 ? static_cast<int>(std::min(0.45 * W, a * (H - 2 * m))) : static_cast<int>(0.36 * W);
    drawFit(canvas, img, Rect::Of(m, m, m + iw, H - m), 1);
    area = Rect::Of(iw + 2 * m, m, W - m, H - m);
  } else if (layout == "image-only") {
    drawFit(canvas, img, area, 1);
    text = false;
  }
  if (text && !area.Empty()) {
    std::vector<TextLine> lines = textLines(t, data);
    if (!lines.empty()) {
      KX_TRY_ERR(drawText(canvas, t, lines, area, colour, scale).error());
    }
  }
  if (t.Border) {
    // Two pixels on each side are overwritten, not blended, on top of picture and text. With W =
    // 100, x goes from 2 to 97 and the loop's increment makes it 98; a canvas up to 4 pixels wide
    // or high is filled completely.
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        if (x >= 2 && x < W - 2 && y >= 2 && y < H - 2) {
          x = W - 3;  // jump to the right-hand band
          continue;
        }
        std::uint8_t* p = canvas.at(x, y);
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
        p[3] = 255;
      }
    }
  }
  return canvas;
}

// On failure the caller sees the fixed text, and the decoder's error stays available through
// Unwrap.
base::Result<image::Image> DecodeImage(std::string_view bytes) {
  auto img = image::Decode(bytes);
  if (!img.ok()) {
    return base::Error(std::make_shared<FixedTextError>(kBadImageText, img.error()));
  }
  return std::move(img.value());
}

}  // namespace sigappear
