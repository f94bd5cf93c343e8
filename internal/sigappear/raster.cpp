/*
 * Flattens path calls into straight contours and fills them into an image, blending one colour per
 * row over the pixels there. Curves are cut into lines as they are added, so a contour holds
 * nothing but points. FillPath collects the edges, joining the last point of a contour to its
 * first, and feeds them to an Accumulator one band of rows at a time, clearing it before each
 * band. A cell holds the change in coverage against its left neighbour, so a running sum along the
 * row gives the coverage that BlendPixel composites.
 */
#include "internal/sigappear/raster.h"

#include <algorithm>
#include <cmath>

namespace sigappear {

namespace {

// Flattening tolerance in pixels, and a bound on the pieces of one curve so that a huge glyph
// cannot cost more than the canvas it covers.
constexpr double kTolerance = 0.025;
constexpr int kMaxPieces = 256;
// Rows accumulated at a time: memory stays small for any canvas.
constexpr int kBand = 64;

// Cutting a curve into n pieces divides its distance from the chords by n², hence the square root:
// a deviation of 1 pixel gives sqrt(40) = 6.3, so 7 pieces. The negated comparisons also catch NaN
// (1 piece), and an infinite deviation ends at the cap.
int piecesFor(double deviation) {
  if (!(deviation > 0)) return 1;
  double n = std::ceil(std::sqrt(deviation / kTolerance));
  if (!(n < kMaxPieces)) return kMaxPieces;
  return std::max(1, static_cast<int>(n));
}

struct Segment {
  double x0, y0, x1, y1;
};

// Accumulates the signed area of segments into one band of rows of `w + 2` cells each.
class Accumulator {
 public:
  // x may equal w, and then cells w and w + 1 are written: the two spare cells keep that inside
  // the row.
  Accumulator(int w, int rows) : w_(w), rows_(rows), cells_(static_cast<std::size_t>(w + 2) * rows, 0.f) {}

  // rows must not exceed the number given to the constructor, since the cells are not resized; the
  // last band of a fill may be shorter.
  void reset(int rows) {
    rows_ = rows;
    std::fill(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(w_ + 2) * rows, 0.f);
  }
  float* row(int y) { return cells_.data() + static_cast<std::size_t>(w_ + 2) * y; }

  // A segment in band coordinates: x is split at 0 and w, parts outside are pressed onto
  // those edges (a part left of the band still covers everything to its right).
  void segment(double x0, double y0, double x1, double y1) {
    if (y0 == y1) return;
    double cuts[2];
    int n = 0;
    for (double edge : {0.0, static_cast<double>(w_)}) {
      if ((x0 < edge && x1 > edge) || (x0 > edge && x1 < edge)) cuts[n++] = (edge - x0) / (x1 - x0);
    }
    if (n == 2 && cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
    double px = x0, py = y0;
    // Pieces run from cut to cut. With w = 4, a segment from x = -2 to x = 2 is cut at 0.5: the
    // first half becomes a vertical line at x = 0 that keeps its height, the second runs from 0 to
    // 2.
    for (int i = 0; i <= n; ++i) {
      double nx, ny;
      if (i < n) {
        nx = x0 + (x1 - x0) * cuts[i];
        ny = y0 + (y1 - y0) * cuts[i];
      } else {
        nx = x1;
        ny = y1;
      }
      line(std::clamp(px, 0.0, double(w_)), py, std::clamp(nx, 0.0, double(w_)), ny);
      px = nx;
      py = ny;
    }
  }

 private:
  void line(double x0, double y0, double x1, double y1) {
    if (y0 == y1) return;
    // Lines are walked downwards; dir remembers the original direction, so that opposite contours
    // still cancel.
    double dir = 1;
    if (y0 > y1) {
      std::swap(x0, x1);
      std::swap(y0, y1);
      dir = -1;
    }
    double dxdy = (x1 - x0) / (y1 - y0);
    double h = rows_;
    if (y1 <= 0 || y0 >= h) return;
    if (y0 < 0) {
      x0 += -y0 * dxdy;
      y0 = 0;
    }
    if (y1 > h) {
      x1 = x0 + (h - y0) * dxdy;
      y1 = h;
    }
    if (y0 >= y1) return;
    int ystart = static_cast<int>(std::floor(y0));
    int yend = std::min(rows_, static_cast<int>(std::ceil(y1)));
    double x = x0;
    const double wmax = w_;
    for (int y = ystart; y < yend; ++y) {
      double dy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
      // The clamp stops rounding errors from carrying x past the row's cells.
      double xnext = std::clamp(x + dxdy * dy, 0.0, wmax);
      float* r = row(y);
      double d = dy * dir;
      double xa = std::min(x, xnext), xb = std::max(x, xnext);
      int xai = static_cast<int>(std::floor(xa));
      int xbi = static_cast<int>(std::ceil(xb));
      // Within one pixel column, the pixel gets the part right of the line and the next cell the
      // remainder, so the running sum reaches d from there on. A vertical line at x = 2.25 with d
      // = 1 adds 0.75 to cell 2 and 0.25 to cell 3.
      if (xbi <= xai + 1) {
        double xmf = 0.5 * (x + xnext) - xai;
        r[xai] += static_cast<float>(d * (1 - xmf));
        r[xai + 1] += static_cast<float>(d * xmf);
      } else {
        // Across several columns the shares must also add up to d. From x = 0.5 to 2.5 with d = 1:
        // s = 0.5, a0 = am = 0.0625, a1 = a2 = 0.5, so cells 0 to 3 get 0.0625, 0.4375, 0.4375 and
        // 0.0625.
        double s = 1 / (xb - xa);
        double x0f = xa - xai;
        double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
        double x1f = xb - xbi + 1;
        double am = 0.5 * s * x1f * x1f;
        r[xai] += static_cast<float>(d * a0);
        if (xbi == xai + 2) {
          r[xai + 1] += static_cast<float>(d * (1 - a0 - am));
        } else {
          double a1 = s * (1.5 - x0f);
          r[xai + 1] += static_cast<float>(d * (a1 - a0));
          for (int xi = xai + 2; xi < xbi - 1; ++xi) r[xi] += static_cast<float>(d * s);
          double a2 = a1 + (xbi - xai - 3) * s;
          r[xbi - 1] += static_cast<float>(d * (1 - a2 - am));
        }
        r[xbi] += static_cast<float>(d * am);
      }
      x = xnext;
    }
  }

  int w_;
  int rows_;
  std::vector<float> cells_;
};

}  // namespace

void Path::MoveTo(double x, double y) { contours_.push_back({Point{x, y}}); }

void Path::LineTo(double x, double y) {
  if (contours_.empty()) contours_.push_back({Point{x, y}});
  contours_.back().push_back(Point{x, y});
}

void Path::QuadTo(double cx, double cy, double x, double y) {
  if (contours_.empty()) MoveTo(cx, cy);
  // A copy, not a reference: LineTo appends to the same vector and may move its storage. The same
  // holds in CubicTo.
  Point p0 = contours_.back().back();
  // A quadratic strays from its chord by at most a quarter of this second difference. From (0, 0)
  // by (5, 4) to (10, 0) that is 8 / 4 = 2 pixels, so 9 pieces.
  double dev = std::hypot(p0.x - 2 * cx + x, p0.y - 2 * cy + y) / 4;
  int n = piecesFor(dev);
  for (int i = 1; i <= n; ++i) {
    double t = double(i) / n, u = 1 - t;
    LineTo(u * u * p0.x + 2 * u * t * cx + t * t * x, u * u * p0.y + 2 * u * t * cy + t * t * y);
  }
}

void Path::CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
  if (contours_.empty()) MoveTo(c1x, c1y);
  Point p0 = contours_.back().back();
  double dd = std::max(std::hypot(p0.x - 2 * c1x + c2x, p0.y - 2 * c1y + c2y),
                       std::hypot(c1x - 2 * c2x + x, c1y - 2 * c2y + y));
  int n = piecesFor(0.75 * dd);
  for (int i = 1; i <= n; ++i) {
    double t = double(i) / n, u = 1 - t;
    double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    LineTo(a * p0.x + b * c1x + c * c2x + d * x, a * p0.y + b * c1y + c * c2y + d * y);
  }
}

void Path::AddPolygon(const std::vector<Point>& pts, bool reversed) {
  // An empty contour must not get in: the curve methods read the last point of the last contour.
  if (pts.empty()) return;
  if (reversed) {
    contours_.emplace_back(pts.rbegin(), pts.rend());
  } else {
    contours_.push_back(pts);
  }
}

double SignedArea2(const std::vector<Point>& pts) {
  double a = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Point& p = pts[i];
    const Point& q = pts[(i + 1) % pts.size()];
    a += p.x * q.y - q.x * p.y;
  }
  return a;
}

void BlendPixel(std::uint8_t* px, RGBA c, double coverage) {
  double sa = coverage * c.a / 255.0;
  // Leaving here for zero (or NaN) also keeps oa above 0 for the division below.
  if (!(sa > 0)) return;
  if (sa >= 1) {
    px[0] = c.r;
    px[1] = c.g;
    px[2] = c.b;
    px[3] = 255;
    return;
  }
  double da = px[3] / 255.0;
  // The old colour weighs only as much as its own alpha shows through: over a transparent pixel dw
  // is 0 and the ink keeps its exact colour, with alpha alone carrying the coverage.
  double dw = da * (1 - sa);
  double oa = sa + dw;
  const std::uint8_t src[3] = {c.r, c.g, c.b};
  for (int i = 0; i < 3; ++i) {
    double v = (src[i] * sa + px[i] * dw) / oa;
    px[i] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  }
  px[3] = static_cast<std::uint8_t>(std::clamp(std::lround(oa * 255), 0L, 255L));
}

void FillPath(image::Image& img, const Path& path, const std::function<RGBA(int row)>& paint) {
  if (img.empty() || path.empty()) return;
  std::vector<Segment> segs;
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const auto& c : path.contours()) {
    if (c.size() < 2) continue;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const Point& p = c[i];
      const Point& q = c[(i + 1) % c.size()];
      // One point that is not finite drops the whole fill, before any pixel has changed.
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
      minx = std::min(minx, p.x);
      maxx = std::max(maxx, p.x);
      miny = std::min(miny, p.y);
      maxy = std::max(maxy, p.y);
      if (p.y != q.y) segs.push_back({p.x, p.y, q.x, q.y});
    }
  }
  if (segs.empty()) return;
  // The region touched: the bounding box within the image (everything left of the image still
  // counts, pressed onto its left edge).
  double fx0 = std::max(0.0, std::floor(minx));
  double fx1 = std::min<double>(img.width, std::ceil(maxx));
  double fy0 = std::max(0.0, std::floor(miny));
  double fy1 = std::min<double>(img.height, std::ceil(maxy));
  if (fy0 >= fy1 || maxx <= 0) return;
  if (fx0 >= img.width) return;
  // A path without width on a whole column, such as x = 3 throughout, would give w = 0; it gets
  // one column instead.
  if (fx1 <= fx0) fx1 = std::min<double>(img.width, fx0 + 1);
  int x0 = static_cast<int>(fx0), x1 = static_cast<int>(fx1);
  int y0 = static_cast<int>(fy0), y1 = static_cast<int>(fy1);
  int w = x1 - x0;
  // Sorted by upper end, so that the band loop can stop at the first segment that starts below the
  // band.
  std::sort(segs.begin(), segs.end(),
            [](const Segment& a, const Segment& b) { return std::min(a.y0, a.y1) < std::min(b.y0, b.y1); });
  Accumulator acc(w, std::min(kBand, y1 - y0));
  for (int by = y0; by < y1; by += kBand) {
    int rows = std::min(kBand, y1 - by);
    acc.reset(rows);
    double top = by, bottom = by + rows;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const Segment& s = segs[i];
      if (std::min(s.y0, s.y1) >= bottom) break;
      if (std::max(s.y0, s.y1) <= top) continue;
      acc.segment(s.x0 - x0, s.y0 - by, s.x1 - x0, s.y1 - by);
    }
    for (int r = 0; r < rows; ++r) {
      int y = by + r;
      RGBA c = paint(y);
      float* cells = acc.row(r);
      double sum = 0;
      std::uint8_t* px = img.at(x0, y);
      for (int x = 0; x < w; ++x, px += 4) {
        sum += cells[x];
        double cov = std::min(1.0, std::fabs(sum));
        // Below 1/512 even opaque ink on a transparent pixel would round to alpha 0, so such
        // remainders of the float sums are passed over.
        if (cov > 1.0 / 512) BlendPixel(px, c, cov);
      }
    }
  }
}

void FillPath(image::Image& img, const Path& path, RGBA colour) {
  FillPath(img, path, [colour](int) { return colour; });
}

}  // namespace sigappear
