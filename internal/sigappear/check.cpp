/*
 * Renders the built-in stamps as images from vector shapes. RenderCheck checks the size, sends the
 * four worded seals to renderStatus and hands other ids to drawCheck once they are found in the
 * CheckStamps table. drawCheck paints on a square Canvas in unit coordinates, later fills covering
 * earlier ones, while renderStatus measures its text first because the picture's width depends on
 * it. Contour direction matters throughout: positive contours of one Path add up, and a reversed
 * contour inside them cuts a hole.
 */
#include "internal/sigappear/check.h"

#include <cmath>
#include <numbers>

#include "internal/base/text.h"
#include "internal/sigappear/fonts.h"
#include "internal/sigappear/raster.h"

namespace sigappear {

namespace {

constexpr RGBA kGreen{0x1F, 0xA1, 0x4A, 255};
constexpr RGBA kDarkGreen{0x15, 0x7F, 0x3A, 255};
constexpr RGBA kWhite{0xFF, 0xFF, 0xFF, 255};
constexpr RGBA kSealGreen{0x1B, 0x9E, 0x46, 255};
constexpr RGBA kBlue{0x1D, 0x5F, 0xD8, 255};
constexpr RGBA kRed{0xC0, 0x2A, 0x2A, 255};

// Control-arm length, as a fraction of the radius, with which one cubic curve closely follows a
// quarter circle.
constexpr double kKappa = 0.5522847498;
constexpr double kPi = std::numbers::pi;

// Blends each colour channel and always returns an opaque colour. Adding 0.5 before the cast
// rounds to nearest: from 83 to 40 at t = 0.5 gives 61.5, stored as 62.
RGBA lerp(RGBA a, RGBA b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(static_cast<int>(x + (double(y) - double(x)) * t + 0.5));
  };
  return RGBA{ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), 255};
}

// Traces the contour so that its signed area is positive: parts of one shape then add up and
// never cut holes into each other.
void addPositive(Path& p, std::vector<Point> pts) {
  if (SignedArea2(pts) < 0) std::reverse(pts.begin(), pts.end());
  p.AddPolygon(pts);
}

// A circle of four cubic arcs, in the positive direction unless reversed (for holes).
void circle(Path& p, double cx, double cy, double r, bool reversed) {
  // Flipping only the y offsets turns the direction round while the start and end stay at the
  // rightmost point, so both directions trace the same circle.
  double k = kKappa * r;
  double sy = reversed ? -1 : 1;
  p.MoveTo(cx + r, cy);
  p.CubicTo(cx + r, cy + sy * k, cx + k, cy + sy * r, cx, cy + sy * r);
  p.CubicTo(cx - k, cy + sy * r, cx - r, cy + sy * k, cx - r, cy);
  p.CubicTo(cx - r, cy - sy * k, cx - k, cy - sy * r, cx, cy - sy * r);
  p.CubicTo(cx + k, cy - sy * r, cx + r, cy - sy * k, cx + r, cy);
}

// A rounded rectangle of four quarter arcs with `n` points each, traced positively unless
// reversed.
std::vector<Point> roundedRect(double x0, double y0, double x1, double y1, double r, int n, bool reversed) {
  // Corner centres run top right, bottom right, bottom left, top left on the y-down raster, each
  // with the angle where its arc begins. The straight sides come from joining the last point of
  // one arc to the first of the next.
  struct Corner {
    double cx, cy, from;
  };
  const Corner corners[4] = {
      {x1 - r, y0 + r, -kPi / 2}, {x1 - r, y1 - r, 0}, {x0 + r, y1 - r, kPi / 2}, {x0 + r, y0 + r, kPi}};
  std::vector<Point> pts;
  for (const Corner& c : corners) {
    for (int i = 0; i < n; ++i) {
      // Both ends of the quarter turn are included, hence the division by n - 1; n must be at
      // least 2.
      double a = c.from + (kPi / 2) * i / (n - 1);
      pts.push_back(Point{c.cx + r * std::cos(a), c.cy + r * std::sin(a)});
    }
  }
  if (reversed) std::reverse(pts.begin(), pts.end());
  return pts;
}

// A square raster and its primitives in unit coordinates.
struct Canvas {
  image::Image img;
  int size;

  explicit Canvas(int s) : img(s, s), size(s) {}

  Point at(double x, double y) const { return Point{x * size, y * size}; }

  void fill(const Path& p, RGBA c) { FillPath(img, p, c); }

  void disc(double cx, double cy, double r, RGBA c) {
    Path p;
    circle(p, cx * size, cy * size, r * size, false);
    fill(p, c);
  }

  // The inner circle runs the other way, so the two windings cancel inside it and whatever lay
  // there before stays visible.
  void ring(double cx, double cy, double outer, double inner, RGBA c) {
    Path p;
    circle(p, cx * size, cy * size, outer * size, false);
    circle(p, cx * size, cy * size, inner * size, true);
    fill(p, c);
  }

  void polygon(const std::vector<Point>& unitPts, RGBA c) {
    std::vector<Point> pts;
    for (const Point& u : unitPts) pts.push_back(at(u.x, u.y));
    Path p;
    p.AddPolygon(pts);
    fill(p, c);
  }

  // Builds one path from a rectangle per segment and a disc at each point, which gives round joins
  // and caps. Filling them together keeps the overlaps from being painted twice.
  void stroke(double width, const std::vector<Point>& unitPts, RGBA c) {
    Path p;
    double hw = width * size / 2;
    for (std::size_t i = 0; i + 1 < unitPts.size(); ++i) {
      Point a = at(unitPts[i].x, unitPts[i].y), b = at(unitPts[i + 1].x, unitPts[i + 1].y);
      double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
      // A segment without length has no normal and would divide by zero; the discs below still
      // mark its points.
      if (len == 0) continue;
      double nx = -dy / len * hw, ny = dx / len * hw;
      addPositive(p, {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
    }
    for (const Point& u : unitPts) circle(p, u.x * size, u.y * size, hw, false);
    fill(p, c);
  }

  // x, y and s give the box the mark is placed in, but width is a fraction of the whole canvas and
  // does not shrink with s. With x = y = 0.04 and s = 0.92 the stroke starts at (0.224, 0.5276)
  // and turns at (0.4264, 0.7208).
  void check(double x, double y, double s, double width, RGBA c) {
    stroke(width, {{x + 0.2 * s, y + 0.53 * s}, {x + 0.42 * s, y + 0.74 * s}, {x + 0.8 * s, y + 0.28 * s}}, c);
  }

  void roundRect(double x0, double y0, double x1, double y1, double r, RGBA c) {
    Path p;
    p.AddPolygon(roundedRect(x0 * size, y0 * size, x1 * size, y1 * size, r * size, 13, false));
    fill(p, c);
  }

  // A tapered check: one polygon around a centre line with varying half-widths, rounded ends.
  void softCheck(RGBA c) {
    std::vector<Point> centre;
    std::vector<double> half;
    const Point a{0.30, 0.508}, b{0.436, 0.642}, ctrl{0.56, 0.452}, e{0.706, 0.33};
    for (int i = 0; i < 7; ++i) {
      double t = i / 6.0;
      centre.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
      half.push_back(0.078 + (0.090 - 0.078) * t);
    }
    // The long arm is a quadratic curve from b to e. It starts at i = 1 because the short arm
    // already ended on b, and a repeated point would disturb the directions computed below.
    for (int i = 1; i <= 20; ++i) {
      double t = i / 20.0, u = 1 - t;
      centre.push_back(
          {u * u * b.x + 2 * u * t * ctrl.x + t * t * e.x, u * u * b.y + 2 * u * t * ctrl.y + t * t * e.y});
      half.push_back(0.090 + (0.055 - 0.090) * t);
    }
    const std::size_t n = centre.size();
    std::vector<Point> left, right;
    for (std::size_t i = 0; i < n; ++i) {
      // The direction at a point is taken from its two neighbours, which smooths the turn at b;
      // the first and last points use their single neighbour.
      const Point& prev = centre[i == 0 ? 0 : i - 1];
      const Point& next = centre[i + 1 == n ? n - 1 : i + 1];
      double dx = next.x - prev.x, dy = next.y - prev.y, len = std::hypot(dx, dy);
      double nx = len > 0 ? -dy / len : 0, ny = len > 0 ? dx / len : 0;
      left.push_back(at(centre[i].x + nx * half[i], centre[i].y + ny * half[i]));
      right.push_back(at(centre[i].x - nx * half[i], centre[i].y - ny * half[i]));
    }
    std::vector<Point> outline = left;
    // Going out along the left side and back along the right closes the outline without crossing
    // the centre line at the ends.
    outline.insert(outline.end(), right.rbegin(), right.rend());
    Path p;
    addPositive(p, outline);
    // The cap radii equal the half-widths at the two ends, 0.078 and 0.055, so the caps meet the
    // outline without a step; change them together.
    circle(p, centre.front().x * size, centre.front().y * size, 0.078 * size, false);
    circle(p, centre.back().x * size, centre.back().y * size, 0.055 * size, false);
    fill(p, c);
  }
};

// An id without a branch here yields a blank picture, not an error, so a new check mark needs both
// a table entry and a branch.
image::Image drawCheck(const std::string& id, int size) {
  Canvas cv(size);
  if (id == "tich-don") {
    cv.check(0.04, 0.04, 0.92, 0.15, kGreen);
  } else if (id == "tich-lon-mo") {
    cv.check(0.02, 0.02, 0.96, 0.07, kGreen);
  } else if (id == "tich-o-vuong") {
    cv.roundRect(0.05, 0.05, 0.95, 0.95, 0.18, kGreen);
    cv.check(0.17, 0.17, 0.66, 0.11, kWhite);
  } else if (id == "tich-vong-tron") {
    cv.ring(0.5, 0.5, 0.47, 0.40, kGreen);
    cv.check(0.19, 0.19, 0.62, 0.10, kGreen);
  } else if (id == "tich-vong-kep") {
    cv.ring(0.5, 0.5, 0.48, 0.455, kGreen);
    cv.ring(0.5, 0.5, 0.42, 0.36, kGreen);
    cv.check(0.23, 0.23, 0.54, 0.085, kDarkGreen);
  } else if (id == "tich-tron-dac") {
    cv.disc(0.5, 0.5, 0.47, kGreen);
    cv.ring(0.5, 0.5, 0.47, 0.44, kDarkGreen);
    cv.check(0.18, 0.18, 0.64, 0.10, kWhite);
  } else if (id == "tich-rang-cua") {
    std::vector<Point> badge;
    // Half-degree steps give each of the 24 teeth 30 points; the radius swings between 0.433 and
    // 0.477.
    for (int i = 0; i < 720; ++i) {
      double th = 2 * kPi * i / 720;
      double r = 0.455 + 0.022 * std::cos(24 * th);
      badge.push_back({0.5 + r * std::cos(th), 0.5 + r * std::sin(th)});
    }
    cv.polygon(badge, kGreen);
    cv.ring(0.5, 0.5, 0.36, 0.345, kWhite);
    cv.check(0.21, 0.21, 0.58, 0.095, kWhite);
  } else if (id == "tich-khien") {
    // Height of the shield's side at d from 0 to 1: 0.17 at the shoulder, 0.54 halfway and 0.96 at
    // the tip, where both sides meet at x = 0.5.
    auto y = [](double d) { return 0.17 + 0.79 * d - 0.1 * d * (1 - d); };
    std::vector<Point> shield{{0.5, 0.04}, {0.88, 0.17}};
    for (int i = 0; i <= 24; ++i) {
      double d = i / 24.0;
      shield.push_back({0.88 - 0.38 * d * d, y(d)});
    }
    for (int i = 23; i >= 0; --i) {
      double d = i / 24.0;
      shield.push_back({0.12 + 0.38 * d * d, y(d)});
    }
    shield.push_back({0.12, 0.17});
    cv.polygon(shield, kGreen);
    cv.check(0.22, 0.17, 0.56, 0.095, kWhite);
  } else if (id == "tich-xac-nhan") {
    const RGBA top{83, 212, 129, 255}, mid{40, 185, 84, 255}, bottom{23, 156, 64, 255};
    Path p;
    circle(p, 0.5 * size, 0.5 * size, 0.47 * size, false);
    // The gradient spans the full picture height, not just the disc: top to mid in the upper half,
    // mid to bottom in the lower.
    FillPath(cv.img, p, [&](int row) {
      double t = size > 1 ? double(row) / (size - 1) : 0;
      return t < 0.5 ? lerp(top, mid, 2 * t) : lerp(mid, bottom, 2 * (t - 0.5));
    });
    cv.softCheck(kWhite);
  }
  // A member of a local is not moved implicitly on return, so without the move the pixels would be
  // copied.
  return std::move(cv.img);
}

base::Result<image::Image> renderStatus(const std::string& text, RGBA colour, int s) {
  FontSet fonts = loadFonts("arial");
  if (!fonts.bold) return base::New("thiếu phông chữ");
  Face face(fonts.bold, 0.4 * s, true);
  std::u32string t = base::UTF8ToUTF32(text);
  double tw = double(face.Measure(t)) / 64.0;
  // The 0.95 × s beside the text leaves 0.475 × s per side, of which margin and frame use 0.175 ×
  // s. Short words fall back to the minimum width, 280 pixels at s = 200.
  int W = std::max(static_cast<int>(0.95 * s + tw + 0.5), static_cast<int>(1.4 * s));
  image::Image img(W, s);
  const double inset = 0.075 * s, r = 0.26 * s;
  Path frame;
  frame.AddPolygon(roundedRect(0.1 * s, 0.1 * s, W - 0.1 * s, 0.9 * s, r, 9, false));
  // The reversed inner outline leaves only a band 0.075 × s thick; its smaller radius keeps the
  // corners rounded in step with the outer ones.
  frame.AddPolygon(
      roundedRect(0.1 * s + inset, 0.1 * s + inset, W - 0.1 * s - inset, 0.9 * s - inset, r - 0.7 * inset, 9, true));
  FillPath(img, frame, colour);
  // Places the middle of the ascent-to-descent box at half the height; the division by 64 turns
  // the face's units into pixels.
  double baseline = s / 2.0 + (double(face.Ascent26()) - double(face.Descent26())) / 64.0 / 2;
  face.Draw(img, (W - tw) / 2, baseline, t, colour);
  return img;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CheckStamp& s) { j = {{"id", s.ID}, {"name", s.Name}}; }

// Built on the first call and kept for the life of the process, so references to its entries stay
// valid.
const std::vector<CheckStamp>& CheckStamps() {
  static const std::vector<CheckStamp> stamps{
      {"tich-don", "Dấu tích"},
      {"tich-xac-nhan", "Tích xác nhận (tròn xanh)"},
      {"tich-tron-dac", "Tích trong hình tròn"},
      {"tich-vong-tron", "Tích trong vòng tròn"},
      {"tich-vong-kep", "Vòng tròn kép"},
      {"tich-rang-cua", "Huy hiệu răng cưa"},
      {"tich-khien", "Tấm khiên"},
      {"tich-o-vuong", "Ô vuông bo góc"},
      {"tich-lon-mo", "Tích lớn nét mảnh (làm nền)"},
      {"da-ky", "Đã ký"},
      {"da-trinh-ky", "Đã trình ký"},
      {"da-phe-duyet", "Đã phê duyệt"},
      {"mat", "MẬT"},
  };
  return stamps;
}

base::Result<image::Image> RenderCheck(const std::string& id, int size) {
  if (size < 16 || size > 2048) return base::New("kích thước ảnh không hợp lệ");
  // The seals are also in the table, so they must be taken out before the loop; drawCheck has no
  // branch for them and would return a blank picture.
  if (id == "da-ky") return renderStatus("ĐÃ KÝ", kSealGreen, size);
  if (id == "da-trinh-ky") return renderStatus("ĐÃ TRÌNH KÝ", kBlue, size);
  if (id == "da-phe-duyet") return renderStatus("ĐÃ PHÊ DUYỆT", kRed, size);
  if (id == "mat") return renderStatus("MẬT", kRed, size);
  for (const CheckStamp& s : CheckStamps()) {
    if (s.ID == id) return drawCheck(id, size);
  }
  return base::New("không có mẫu tích xanh này");
}

}  // namespace sigappear
