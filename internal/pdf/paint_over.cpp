#include "internal/pdf/paint_over.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "internal/pdf/filters.h"
#include "internal/pdf/lexer.h"

namespace pdf {
namespace {

// Bounds of the work for one page: beyond them, what is left counts as unread (marks all over
// on the signed side, opaque paint on the later side).
constexpr std::int64_t kMaxOperators = 2'000'000;
constexpr int kMaxFormDepth = 12;
constexpr std::size_t kMaxOperands = 64;
constexpr std::size_t kMaxSaved = 256;
constexpr std::size_t kMaxPathPoints = 100'000;
constexpr std::size_t kMaxMarks = 200'000;
constexpr std::size_t kMaxEdges = 2'000'000;
constexpr std::size_t kMaxPieces = 50'000;
constexpr std::size_t kMaxContentBytes = 64u << 20;
constexpr std::int64_t kMaxMaskPixels = 16'000'000;
// Grid work: a cell written for one row of its samples, an image sample looked up; a piece of
// paint drawn costs kPieceWork besides.
constexpr std::int64_t kMaxRasterWork = 64'000'000;
constexpr std::int64_t kPieceWork = 1024;
// Bounds of the work for all pages together (pages may share one content stream, one appearance
// and one font, each read again on every page): once spent, every page left counts as hidden.
constexpr std::int64_t kMaxOperatorsInAll = 16'000'000;
constexpr std::int64_t kMaxBytesInAll = 256 << 20;  // content decoded and read, image samples decoded
constexpr std::int64_t kMaxPixelsInAll = 64'000'000;
constexpr std::int64_t kMaxRasterWorkInAll = 256'000'000;
// The grid of one page's later paint: at most this many cells a side, none smaller than kMinCell
// points, each sampled kSub × kSub times.
constexpr int kMaxCells = 1024;
constexpr double kMinCell = 0.25;
constexpr int kSub = 4;
constexpr int kSamples = kSub * kSub;
// Curves are drawn as this many straight pieces.
constexpr int kCurvePieces = 8;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Point {
  double x = 0, y = 0;
};

// [a b c d e f]: (x, y) → (a x + c y + e, b x + d y + f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // This one first, then m.
  Matrix then(const Matrix& m) const {
    return {a * m.a + b * m.c, a * m.b + b * m.d,       c * m.a + d * m.c,
            c * m.b + d * m.d, e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
  bool finite() const {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(e) &&
           std::isfinite(f);
  }
  std::optional<Matrix> inverse() const {
    const double det = a * d - b * c;
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return std::nullopt;
    Matrix m{d / det, -b / det, -c / det, a / det, 0, 0};
    m.e = -(e * m.a + f * m.c);
    m.f = -(e * m.b + f * m.d);
    if (!m.finite()) return std::nullopt;
    return m;
  }
  // How much a length grows at most under the matrix.
  double stretch() const {
    const double s = a * a + b * b + c * c + d * d;
    const double det = a * d - b * c;
    const double disc = std::sqrt(std::max(0.0, s * s / 4 - det * det));
    return std::sqrt(std::max(0.0, s / 2 + disc));
  }
};

Matrix translate(double x, double y) { return {1, 0, 0, 1, x, y}; }

constexpr Rect kNoBox{kInf, kInf, -kInf, -kInf};
constexpr Rect kEverywhere{-kInf, -kInf, kInf, kInf};

bool empty(const Rect& r) { return !(r[0] < r[2] && r[1] < r[3]); }
Rect meet(const Rect& a, const Rect& b) {
  return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3])};
}
void grow(Rect& r, Point p) {
  r[0] = std::min(r[0], p.x);
  r[1] = std::min(r[1], p.y);
  r[2] = std::max(r[2], p.x);
  r[3] = std::max(r[3], p.y);
}
void grow(Rect& r, const Rect& o) {
  if (empty(o)) return;
  grow(r, Point{o[0], o[1]});
  grow(r, Point{o[2], o[3]});
}
Rect widen(const Rect& r, double by) { return {r[0] - by, r[1] - by, r[2] + by, r[3] + by}; }
// The box that holds r mapped by m.
Rect mapped(const Matrix& m, const Rect& r) {
  Rect out = kNoBox;
  for (Point p : {Point{r[0], r[1]}, Point{r[2], r[1]}, Point{r[0], r[3]}, Point{r[2], r[3]}}) grow(out, m.apply(p));
  return out;
}
// v cut to [lo, hi] as a whole number (NaN gives lo).
int toIndex(double v, int lo, int hi) {
  if (!(v > lo)) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

bool finite(const Rect& r) {
  return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]) && std::isfinite(r[3]);
}

std::optional<double> number(const Object& o) {
  std::optional<double> v = AsFloat(o);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// An array of exactly N finite numbers; nothing for anything else.
template <std::size_t N>
std::optional<std::array<double, N>> numbers(Reader& r, const Object& v) {
  Object o = r.R(v);
  const Array* a = o.GetArray();
  if (!a || a->size() != N) return std::nullopt;
  std::array<double, N> x;
  for (std::size_t i = 0; i < N; ++i) {
    std::optional<double> n = number(r.R((*a)[i]));
    if (!n) return std::nullopt;
    x[i] = *n;
  }
  return x;
}

// Four numbers, normalised; nothing for anything else.
std::optional<Rect> fourNumbers(Reader& r, const Object& v) {
  const auto x = numbers<4>(r, v);
  if (!x) return std::nullopt;
  const auto& [a, b, c, d] = *x;
  return Rect{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
}

std::optional<Matrix> sixNumbers(Reader& r, const Object& v) {
  const auto x = numbers<6>(r, v);
  if (!x) return std::nullopt;
  const auto& [a, b, c, d, e, f] = *x;
  return Matrix{a, b, c, d, e, f};
}

// An image's opacity, one value a pixel (0 clear, 255 opaque), top row first; and which pixels
// are light (empty: all of them).
struct AlphaMap {
  int w = 0, h = 0;
  std::vector<std::uint8_t> a;
  std::vector<bool> light;
};

// How paint combines with what is under it (the graphics state's blend mode), judged by the result:
// under Multiply, Darken and ColorBurn the result is never lighter than the backdrop, so light
// paint leaves the page as it was and dark paint darkens the paper around the text until it is
// gone; under Screen, Lighten and ColorDodge never darker, so dark paint leaves it and light paint
// erases. The other modes count as normal paint (a white box under Difference leaves the text
// inverted and readable, but is judged as the white box it is).
enum class Blend { normal, darkens, lightens };

// One piece of later paint, in default user space, cut to clip.
struct Piece {
  std::vector<std::vector<Point>> paths;  // a filled area (when alpha is null)
  bool evenOdd = false;
  Matrix image;                           // an image's unit square (paths empty)
  std::shared_ptr<const AlphaMap> alpha;  // its opacity; null: opaque throughout
  bool isImage = false;
  bool light = true;  // light paint, which erases where it is wider than kEraserWidth
  // An image's pixels under a blend mode other than normal: those whose colour then leaves the
  // page as it was (known from alpha's light pixels) paint nothing.
  Blend blend = Blend::normal;
  Rect clip = kNoBox;
};

// What a walk found.
struct Findings {
  std::vector<Rect> marks;   // signed side
  std::vector<Piece> paint;  // later side
  std::size_t edges = 0;
};

enum class Side { signedMarks, laterPaint };

struct FontInfo {
  bool type3 = false;
  bool twoBytes = false;
  bool vertical = false;
  double unit = 0.001;  // glyph units to text space units at size 1
  std::int64_t first = 0;
  std::vector<double> widths;
  double missing = 1000;  // a generous em where the font gives no width
  // [from, to] → width, in the order listed (the first that holds a code gives its width); then,
  // once settled, runs that do not overlap, in order of code.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, double>> cidWidths;
  bool settled = false;
  std::optional<Rect> bbox;  // Type3: the glyphs' box in text space at size 1

  // Turns the listed ranges of two-byte codes into runs, so that a glyph's width is found by a
  // binary search.
  void settle() {
    constexpr std::int32_t kCodes = 65536;
    if (cidWidths.size() <= 16) return;  // few enough to look through
    settled = true;
    std::vector<double> table(kCodes, -1);
    std::vector<std::int32_t> next(kCodes + 1);  // the first code from here not yet given a width
    for (std::int32_t c = 0; c <= kCodes; ++c) next[static_cast<std::size_t>(c)] = c;
    auto find = [&](std::int32_t x) {
      std::int32_t root = x;
      while (next[static_cast<std::size_t>(root)] != root) root = next[static_cast<std::size_t>(root)];
      while (next[static_cast<std::size_t>(x)] != root)
        std::exchange(x, std::exchange(next[static_cast<std::size_t>(x)], root));
      return root;
    };
    for (const auto& [range, w] : cidWidths) {
      const auto from = static_cast<std::int32_t>(std::clamp<std::int64_t>(range.first, 0, kCodes));
      const auto to = static_cast<std::int32_t>(std::clamp<std::int64_t>(range.second, -1, kCodes - 1));
      for (std::int32_t c = find(from); c <= to; c = find(c + 1)) {
        table[static_cast<std::size_t>(c)] = w;
        next[static_cast<std::size_t>(c)] = c + 1;
      }
    }
    cidWidths.clear();
    for (std::int32_t c = 0; c < kCodes;) {
      const double w = table[static_cast<std::size_t>(c)];
      std::int32_t end = c;
      while (end + 1 < kCodes && table[static_cast<std::size_t>(end + 1)] == w) ++end;
      if (w >= 0) cidWidths.push_back({{c, end}, w});
      c = end + 1;
    }
  }

  double width(std::int64_t code) const {
    if (twoBytes && !settled) {
      for (const auto& [range, w] : cidWidths) {
        if (code >= range.first && code <= range.second) return w;
      }
      return missing;
    }
    if (twoBytes) {
      auto it = std::upper_bound(cidWidths.begin(), cidWidths.end(), code,
                                 [](std::int64_t c, const auto& run) { return c < run.first.first; });
      if (it != cidWidths.begin() && code <= std::prev(it)->first.second) return std::prev(it)->second;
      return missing;
    }
    const std::int64_t i = code - first;
    if (i >= 0 && static_cast<std::size_t>(i) < widths.size()) return widths[static_cast<std::size_t>(i)];
    return missing;
  }
};

// The work one call has spent over all its pages, and the images' opacity it has read.
struct Budget {
  std::int64_t ops = 0;
  std::int64_t opsLimit = kMaxOperators;  // for the page being judged: its own bound, or what is left of all
  std::int64_t bytes = 0;
  std::int64_t pixels = 0;
  std::int64_t raster = 0;
  // By image stream (kept, so that no other stream takes its address): its opacity, null where
  // it is opaque throughout.
  std::map<const StreamBody*, std::pair<Stream, std::shared_ptr<const AlphaMap>>> alphas;
  // The same with the image's light pixels read whether or not it has a mask (for blend modes).
  std::map<const StreamBody*, std::pair<Stream, std::shared_ptr<const AlphaMap>>> blendAlphas;
  // Fonts read: by reader and object number, and those written in place by their dictionary.
  std::map<std::pair<const Reader*, std::int64_t>, FontInfo> fonts;
  std::deque<std::pair<Dict, FontInfo>> directFonts;  // stays where it is as it grows

  // Starts a page: it may read kMaxOperators operators, within what is left of all.
  void startPage() { opsLimit = std::min(ops + kMaxOperators, kMaxOperatorsInAll); }
  bool opsSpent() const { return ops >= opsLimit; }
  bool allSpent() const {
    return ops >= kMaxOperatorsInAll || bytes >= kMaxBytesInAll || raster >= kMaxRasterWorkInAll;
  }
};

struct GState {
  Matrix ctm;
  Rect clip = kNoBox;
  double fillAlpha = 1, strokeAlpha = 1;
  Blend blend = Blend::normal;
  double lineWidth = 1;
  // The colours' luminance (0 black to 1 white), -1 when unknown; the components of a device-like
  // colour space, 0 for any other.
  double fillLum = 0, strokeLum = 0;
  int fillSpace = 1, strokeSpace = 1;
  Object font;  // the font dictionary (or a reference to it)
  double fontSize = 0, charSpace = 0, wordSpace = 0, hscale = 1, leading = 0, rise = 0;
  int render = 0;
};

// The content walk of one side over a page or an appearance.
class Walk {
 public:
  Walk(Reader& r, Side side, const base::Context& ctx, Budget& budget, Findings& out)
      : r_(r), side_(side), ctx_(ctx), b_(budget), out_(out) {}

  bool stopped() const { return stopped_; }

  // Draws a page's content or an appearance's stream under ctm, inside clip.
  void drawStream(const Stream& s, const Dict& resources, const Matrix& ctm, const Rect& clip) {
    top_ = clip;
    GState gs;
    gs.ctm = ctm;
    gs.clip = clip;
    formStream(s, resources, gs, 0);
  }
  void drawContents(const Object& contents, const Dict& resources, const Matrix& ctm, const Rect& clip) {
    top_ = clip;
    GState gs;
    gs.ctm = ctm;
    gs.clip = clip;
    Object c = r_.R(contents);
    // Viewers join the pieces of an array of streams into one content.
    std::string joined;
    if (const Array* a = c.GetArray()) {
      for (const Object& e : *a) {
        Stream st = r_.R(e).GetStream();
        if (!st) continue;
        std::optional<Decoded> d = decoded(st, kMaxContentBytes);
        if (!d || joined.size() + d->bytes().size() > kMaxContentBytes) return unread(gs);
        joined.append(d->bytes());
        joined.push_back('\n');
      }
      content(joined, resources, gs, 0);
      return;
    }
    if (Stream st = c.GetStream()) {
      std::optional<Decoded> d = decoded(st, kMaxContentBytes);
      if (!d) return unread(gs);
      content(d->bytes(), resources, gs, 0);
    }
  }

  // What cannot be read: a mark, or opaque paint, over all of clip.
  void unread(const GState& gs) {
    if (side_ == Side::signedMarks) {
      mark(gs.clip, gs);
    } else {
      Piece p;
      p.paths.push_back(corners(gs.clip));
      p.clip = gs.clip;
      p.light = gs.blend != Blend::darkens;
      addPaint(std::move(p));
    }
  }

 private:
  Reader& r_;
  Side side_;
  const base::Context& ctx_;
  Budget& b_;
  Findings& out_;
  Rect top_ = kEverywhere;
  bool stopped_ = false;
  std::vector<const StreamBody*> forms_;  // the forms being drawn, against cycles

  static std::vector<Point> corners(const Rect& r) { return {{r[0], r[1]}, {r[2], r[1]}, {r[2], r[3]}, {r[0], r[3]}}; }

  // A stream's data, decoded within `limit` and what is left of the call's bound, counted against
  // it. A stream that cannot be decoded counts as all it could have given (zlib gives at most about
  // a thousand bytes a byte).
  std::optional<Decoded> decoded(const Stream& s, std::size_t limit) {
    const std::int64_t left = kMaxBytesInAll - b_.bytes;
    if (left <= 0) return std::nullopt;
    const std::size_t cap = std::min(limit, static_cast<std::size_t>(left));
    base::Result<Decoded> d = decodeStream(s, cap);
    if (!d.ok() || d->bytes().size() > cap) {
      const std::size_t could = s->Data.size() > cap / 1032 ? cap : (s->Data.size() + 1) * 1032;
      b_.bytes += static_cast<std::int64_t>(std::min(cap, could));
      return std::nullopt;
    }
    b_.bytes += static_cast<std::int64_t>(d->bytes().size());
    return std::move(*d);
  }

  void mark(const Rect& box, const GState& gs) {
    Rect m = meet(box, gs.clip);
    if (empty(m)) return;
    if (out_.marks.size() >= kMaxMarks) {
      // Too many to keep apart: one box holds them all.
      Rect all = kNoBox;
      for (const Rect& x : out_.marks) grow(all, x);
      grow(all, m);
      out_.marks.assign(1, all);
      return;
    }
    out_.marks.push_back(m);
  }

  void addPaint(Piece p) {
    p.clip = meet(p.clip, top_);
    if (empty(p.clip)) return;
    if (out_.paint.size() >= kMaxPieces) {
      // Too many to draw: what is left of the appearance is opaque over its box.
      stopped_ = true;
      Piece whole;
      whole.paths.push_back(corners(top_));
      whole.clip = top_;
      if (finite(top_)) out_.paint.push_back(std::move(whole));
      return;
    }
    std::size_t edges = 0;
    for (const auto& path : p.paths) edges += path.size();
    if (p.isImage) edges += 4;
    if (out_.edges + edges > kMaxEdges) {
      // Past the budget every piece counts as its whole box.
      Rect box = kNoBox;
      for (const auto& path : p.paths) {
        for (Point q : path) grow(box, q);
      }
      if (p.isImage) box = mapped(p.image, {0, 0, 1, 1});
      Piece whole;
      whole.paths.push_back(corners(meet(box, p.clip)));
      whole.clip = p.clip;
      p = std::move(whole);
      edges = 4;
    }
    out_.edges += edges;
    out_.paint.push_back(std::move(p));
  }

  // The work budget is spent: what is left of the page or appearance counts as unread.
  void exhausted() {
    stopped_ = true;
    GState gs;
    gs.clip = top_;
    unread(gs);
  }

  static bool light(double lum) { return lum < 0 || lum >= kLightPaint; }
  // Paint of luminance lum (-1 unknown) at opacity alpha under the state's blend mode: nothing when
  // it hides nothing, else whether it counts as light paint (an unknown colour errs toward hiding).
  static std::optional<bool> paintOf(double alpha, double lum, const GState& gs) {
    if (alpha < kHidingAlpha) return std::nullopt;
    switch (gs.blend) {
      case Blend::darkens:
        if (lum >= kLightPaint) return std::nullopt;
        return false;
      case Blend::lightens:
        if (lum >= 0 && lum < kLightPaint) return std::nullopt;
        return true;
      case Blend::normal: break;
    }
    return light(lum);
  }

  Dict resource(const Dict& res, const char* kind, const std::string& name) {
    Object k = r_.R(res.Get(kind));
    if (!k.IsDict()) return Dict();
    Object v = r_.R(k.GetDict().Get(name));
    if (Stream s = v.GetStream()) return s->Dict;
    return v.GetDict();
  }
  Object resourceObject(const Dict& res, const char* kind, const std::string& name) {
    Object k = r_.R(res.Get(kind));
    if (!k.IsDict()) return Object();
    return k.GetDict().Get(name);
  }

  void formStream(const Stream& s, const Dict& resources, GState gs, int depth) {
    if (std::find(forms_.begin(), forms_.end(), s.get()) != forms_.end() || depth > kMaxFormDepth) {
      return unread(gs);
    }
    std::optional<Decoded> d = decoded(s, kMaxContentBytes);
    if (!d) return unread(gs);
    Object own = r_.R(s->Dict.Get("Resources"));
    forms_.push_back(s.get());
    content(d->bytes(), own.IsDict() ? own.GetDict() : resources, gs, depth);
    forms_.pop_back();
  }

  // A form XObject drawn by Do: its matrix, then its box as a clip.
  void drawForm(const Stream& s, const Dict& resources, GState gs, int depth) {
    if (std::optional<Matrix> m = sixNumbers(r_, s->Dict.Get("Matrix"))) gs.ctm = m->then(gs.ctm);
    if (!gs.ctm.finite()) return unread(gs);
    if (std::optional<Rect> bbox = fourNumbers(r_, s->Dict.Get("BBox"))) gs.clip = meet(gs.clip, mapped(gs.ctm, *bbox));
    if (empty(gs.clip)) return;
    formStream(s, resources, gs, depth + 1);
  }

  void drawImage(const Stream& s, const GState& gs) {
    const Rect box = mapped(gs.ctm, {0, 0, 1, 1});
    if (side_ == Side::signedMarks) return mark(box, gs);
    if (gs.fillAlpha < kHidingAlpha) return;
    Piece p;
    p.isImage = true;
    p.image = gs.ctm;
    p.clip = gs.clip;
    const Object imageMask = r_.R(s->Dict.Get("ImageMask"));
    const bool* im = imageMask.GetBool();
    const bool stencilled = im && *im;
    if (stencilled) {
      // A stencil paints the fill colour where its samples say.
      std::optional<bool> k = paintOf(gs.fillAlpha, gs.fillLum, gs);
      if (!k) return;
      p.light = *k;
    } else {
      p.blend = gs.blend;
      p.light = gs.blend != Blend::darkens;
    }
    auto& cache = !stencilled && gs.blend != Blend::normal ? b_.blendAlphas : b_.alphas;
    if (auto it = cache.find(s.get()); it != cache.end()) {
      p.alpha = it->second.second;
    } else {
      std::shared_ptr<const AlphaMap> a = stencilled             ? stencil(s)
                                          : &cache == &b_.alphas ? alphaOf(s)
                                                                 : blendedAlphaOf(s);
      cache.emplace(s.get(), std::make_pair(s, a));
      p.alpha = std::move(a);
    }
    addPaint(std::move(p));
  }

  // Where an image is clear (its soft mask or its stencil mask) and which of its pixels are light;
  // null where it is opaque throughout, or its transparency cannot be read (then it counts as
  // opaque). An image without a soft mask counts as light throughout: its colours are not read.
  std::shared_ptr<const AlphaMap> alphaOf(const Stream& image) {
    const Dict& d = image->Dict;
    std::shared_ptr<AlphaMap> m;
    if (Stream sm = r_.R(d.Get("SMask")).GetStream()) {
      // Images that carry their alpha inside their JPEG 2000 data are not read here.
      if (AsInt(r_.R(d.Get("SMaskInData"))).value_or(0) != 0) return nullptr;
      m = grayMap(sm);
    } else if (Stream mask = r_.R(d.Get("Mask")).GetStream()) {
      m = stencil(mask);
    }
    // A colour key mask needs the image's own samples: read as opaque.
    if (m) lightPixels(image, *m);
    return m;
  }

  // The same with the image's light pixels read whether or not it has a mask, for paint under a
  // blend mode (null where its colours cannot be read and it is opaque throughout).
  std::shared_ptr<const AlphaMap> blendedAlphaOf(const Stream& image) {
    const Dict& d = image->Dict;
    const bool masked = r_.R(d.Get("SMask")).IsStream() || r_.R(d.Get("Mask")).IsStream();
    if (masked) return alphaOf(image);
    const std::int64_t w = AsInt(r_.R(d.Get("Width"))).value_or(0), h = AsInt(r_.R(d.Get("Height"))).value_or(0);
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535 || w * h > kMaxMaskPixels) return nullptr;
    auto m = std::make_shared<AlphaMap>();
    m->w = static_cast<int>(w);
    m->h = static_cast<int>(h);
    m->a.assign(static_cast<std::size_t>(w * h), 255);
    lightPixels(image, *m);
    if (m->light.empty()) return nullptr;
    return m;
  }

  struct Samples {
    std::int64_t w = 0, h = 0, bpc = 0, comps = 1;
    Decoded data;
    std::vector<std::pair<double, double>> decode;
  };
  std::optional<Samples> samples(const Stream& s, std::int64_t bpcDefault, std::int64_t comps) {
    Samples out;
    out.comps = comps;
    out.w = AsInt(r_.R(s->Dict.Get("Width"))).value_or(0);
    out.h = AsInt(r_.R(s->Dict.Get("Height"))).value_or(0);
    out.bpc = AsInt(r_.R(s->Dict.Get("BitsPerComponent"))).value_or(bpcDefault);
    if (out.w <= 0 || out.h <= 0 || out.w > 65535 || out.h > 65535 || out.w * out.h > kMaxMaskPixels) {
      return std::nullopt;
    }
    if (out.bpc != 1 && out.bpc != 2 && out.bpc != 4 && out.bpc != 8 && out.bpc != 16) return std::nullopt;
    if (b_.pixels + out.w * out.h > kMaxPixelsInAll) return std::nullopt;
    b_.pixels += out.w * out.h;
    const std::int64_t row = (out.w * comps * out.bpc + 7) / 8;
    std::optional<Decoded> d = decoded(s, static_cast<std::size_t>(row * out.h));
    if (!d || static_cast<std::int64_t>(d->bytes().size()) < row * out.h) return std::nullopt;
    out.data = std::move(*d);
    Object dec = r_.R(s->Dict.Get("Decode"));
    if (const Array* a = dec.GetArray(); a && a->size() >= static_cast<std::size_t>(2 * comps)) {
      for (std::int64_t c = 0; c < comps; ++c) {
        std::optional<double> d0 = number(r_.R((*a)[static_cast<std::size_t>(2 * c)]));
        std::optional<double> d1 = number(r_.R((*a)[static_cast<std::size_t>(2 * c + 1)]));
        if (!d0 || !d1) return std::nullopt;
        out.decode.emplace_back(*d0, *d1);
      }
    }
    return out;
  }
  // Component c of the sample at (x, y) as a value from 0 to 1 (Decode applied).
  static double sampleAt(const Samples& s, std::int64_t x, std::int64_t y, std::int64_t c = 0) {
    const std::string_view bytes = s.data.bytes();
    const std::int64_t row = (s.w * s.comps * s.bpc + 7) / 8;
    const std::int64_t bit = (x * s.comps + c) * s.bpc;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + y * row;
    std::uint32_t v = 0;
    if (s.bpc == 16) {
      v = (static_cast<std::uint32_t>(p[bit / 8]) << 8) | p[bit / 8 + 1];
    } else if (s.bpc == 8) {
      v = p[bit / 8];
    } else {
      v = (p[bit / 8] >> (8 - s.bpc - bit % 8)) & ((1u << s.bpc) - 1);
    }
    double f = static_cast<double>(v) / static_cast<double>((1u << s.bpc) - 1);
    if (!s.decode.empty()) {
      const auto& [d0, d1] = s.decode[static_cast<std::size_t>(c)];
      f = d0 + f * (d1 - d0);
    }
    return std::clamp(f, 0.0, 1.0);
  }
  // The map of w × h alphas that alpha(x, y) gives.
  template <class F>
  static std::shared_ptr<AlphaMap> alphaMap(const Samples& sm, F alpha) {
    auto m = std::make_shared<AlphaMap>();
    m->w = static_cast<int>(sm.w);
    m->h = static_cast<int>(sm.h);
    m->a.resize(static_cast<std::size_t>(sm.w * sm.h));
    for (std::int64_t y = 0; y < sm.h; ++y) {
      for (std::int64_t x = 0; x < sm.w; ++x) m->a[static_cast<std::size_t>(y * sm.w + x)] = alpha(x, y);
    }
    return m;
  }
  std::shared_ptr<AlphaMap> grayMap(const Stream& s) {
    std::optional<Samples> sm = samples(s, 8, 1);
    if (!sm) return nullptr;
    return alphaMap(*sm, [&](std::int64_t x, std::int64_t y) {
      return static_cast<std::uint8_t>(std::lround(255 * sampleAt(*sm, x, y)));
    });
  }
  // A one-bit stencil: a sample of 0 (after Decode) paints, 1 leaves what is under it.
  std::shared_ptr<AlphaMap> stencil(const Stream& s) {
    std::optional<Samples> sm = samples(s, 1, 1);
    if (!sm || sm->bpc != 1) return nullptr;
    return alphaMap(
        *sm, [&](std::int64_t x, std::int64_t y) -> std::uint8_t { return sampleAt(*sm, x, y) < 0.5 ? 255 : 0; });
  }
  // Which pixels of the mask show a light colour of the image, where its colours can be read (a
  // device-like space); otherwise every pixel stays light.
  void lightPixels(const Stream& image, AlphaMap& m) {
    const int comps = spaceComponents(r_.R(image->Dict.Get("ColorSpace")), Dict());
    if (comps == 0) return;
    std::optional<Samples> px = samples(image, 8, comps);
    if (!px) return;
    m.light.assign(m.a.size(), true);
    std::vector<double> c(static_cast<std::size_t>(comps));
    for (int y = 0; y < m.h; ++y) {
      const std::int64_t iy = std::min<std::int64_t>(px->h - 1, static_cast<std::int64_t>(y) * px->h / m.h);
      for (int x = 0; x < m.w; ++x) {
        const std::int64_t ix = std::min<std::int64_t>(px->w - 1, static_cast<std::int64_t>(x) * px->w / m.w);
        for (int k = 0; k < comps; ++k) c[static_cast<std::size_t>(k)] = sampleAt(*px, ix, iy, k);
        m.light[static_cast<std::size_t>(y) * static_cast<std::size_t>(m.w) + static_cast<std::size_t>(x)] =
            luminance(c, comps) >= kLightPaint;
      }
    }
  }

  const FontInfo& fontOf(const Object& fontRef) {
    static const FontInfo generous;
    if (const Ref* ref = fontRef.GetRef()) {
      const auto key = std::make_pair(static_cast<const Reader*>(&r_), ref->Num);
      if (auto it = b_.fonts.find(key); it != b_.fonts.end()) return it->second;
      if (b_.fonts.size() >= 4096) return generous;
      FontInfo f = readFont(r_.R(fontRef).GetDict());
      return b_.fonts.emplace(key, std::move(f)).first->second;
    }
    const Dict d = fontRef.GetDict();
    if (!d) return generous;
    for (const auto& [dict, f] : b_.directFonts) {
      if (dict == d) return f;
    }
    if (b_.directFonts.size() >= 64) return generous;
    FontInfo f = readFont(d);
    b_.directFonts.emplace_back(d, std::move(f));
    return b_.directFonts.back().second;
  }

  FontInfo readFont(const Dict& d) {
    FontInfo f;
    if (!d) return f;
    const Object subtype = r_.R(d.Get("Subtype"));
    if (subtype.IsName("Type0")) {
      const Object enc = r_.R(d.Get("Encoding"));
      const Name* en = enc.GetName();
      // Identity CMaps take two bytes a code; any other is read a byte a code, each as wide as the
      // widest glyph: more and wider glyphs than it may show.
      const bool identity = en && (en->V == "Identity-H" || en->V == "Identity-V");
      f.vertical = en && en->V.size() > 2 && en->V.compare(en->V.size() - 2, 2, "-V") == 0;
      Object desc = r_.R(d.Get("DescendantFonts"));
      Dict cid;
      if (const Array* a = desc.GetArray(); a && !a->empty()) cid = r_.R((*a)[0]).GetDict();
      if (cid) {
        if (std::optional<double> dw = number(r_.R(cid.Get("DW")))) f.missing = std::max(0.0, *dw);
        Object w = r_.R(cid.Get("W"));
        if (const Array* wa = w.GetArray()) readCidWidths(*wa, f);
      }
      f.twoBytes = identity;
      if (identity && f.cidWidths.size() > 16) {
        b_.ops += 8192;
        f.settle();
      }
      if (!identity) {
        for (const auto& [range, width] : f.cidWidths) f.missing = std::max(f.missing, width);
        f.cidWidths.clear();
      }
      return f;
    }
    f.type3 = subtype.IsName("Type3");
    if (f.type3) {
      std::optional<Matrix> fm = sixNumbers(r_, d.Get("FontMatrix"));
      f.unit = fm ? std::fabs(fm->a) : 0.001;
      if (fm) {
        if (std::optional<Rect> bb = fourNumbers(r_, d.Get("FontBBox"))) f.bbox = mapped(*fm, *bb);
      }
    }
    f.first = AsInt(r_.R(d.Get("FirstChar"))).value_or(0);
    Object widths = r_.R(d.Get("Widths"));
    if (const Array* a = widths.GetArray()) {
      b_.ops += static_cast<std::int64_t>(std::min<std::size_t>(a->size(), 65536));
      f.widths.reserve(std::min<std::size_t>(a->size(), 65536));
      for (std::size_t i = 0; i < a->size() && i < 65536; ++i) {
        f.widths.push_back(std::max(0.0, number(r_.R((*a)[i])).value_or(f.missing)));
      }
    }
    Object fd = r_.R(d.Get("FontDescriptor"));
    if (fd.IsDict()) {
      if (std::optional<double> mw = number(r_.R(fd.GetDict().Get("MissingWidth"))); mw && *mw > 0) f.missing = *mw;
    }
    return f;
  }
  void readCidWidths(const Array& w, FontInfo& f) {
    for (std::size_t i = 0; i < w.size() && f.cidWidths.size() < 65536;) {
      std::optional<double> c = number(r_.R(w[i]));
      if (!c || i + 1 >= w.size()) return;
      Object next = r_.R(w[i + 1]);
      if (const Array* list = next.GetArray()) {
        std::int64_t code = static_cast<std::int64_t>(*c);
        b_.ops += static_cast<std::int64_t>(list->size()) / 8;
        for (const Object& e : *list) {
          if (f.cidWidths.size() >= 65536) return;
          double width = std::max(0.0, number(r_.R(e)).value_or(f.missing));
          f.cidWidths.push_back({{code, code}, width});
          ++code;
        }
        i += 2;
        continue;
      }
      if (i + 2 >= w.size()) return;
      std::optional<double> to = number(next), width = number(r_.R(w[i + 2]));
      if (!to || !width) return;
      f.cidWidths.push_back({{static_cast<std::int64_t>(*c), static_cast<std::int64_t>(*to)}, std::max(0.0, *width)});
      i += 3;
    }
  }

  struct TextState {
    Matrix tm, tlm;
  };

  // Shows a string: its box is a mark, or for a Type3 font (whose glyphs paint anything) opaque
  // paint over the clip; the text matrix moves on.
  void show(const std::string& bytes, GState& gs, TextState& ts) {
    const FontInfo& f = fontOf(gs.font);
    const double size = gs.fontSize;
    const double h = gs.hscale;
    double x = 0, lo = kInf, hi = -kInf;
    const std::size_t step = f.twoBytes ? 2 : 1;
    std::size_t glyphs = 0;
    for (std::size_t i = 0; i + step <= bytes.size(); i += step) {
      std::int64_t code = static_cast<unsigned char>(bytes[i]);
      if (step == 2) code = code * 256 + static_cast<unsigned char>(bytes[i + 1]);
      const double w = f.width(code) * f.unit;
      // A glyph's shape may reach past a small advance: half an em at least.
      const double reach = x + std::max(w, 0.5) * size * h;
      lo = std::min({lo, x, reach});
      hi = std::max({hi, x, reach});
      double adv = (w * size + gs.charSpace + (step == 1 && code == 32 ? gs.wordSpace : 0)) * h;
      x += f.vertical ? 0 : adv;
      ++glyphs;
    }
    if (glyphs == 0) return;
    Rect box;
    if (f.vertical) {
      const double height = static_cast<double>(glyphs) * std::fabs(size);
      box = {-std::fabs(size), -height, std::fabs(size), std::fabs(size)};
    } else {
      const double y0 = gs.rise - 0.3 * size, y1 = gs.rise + size;
      box = {lo, std::min(y0, y1), hi, std::max(y0, y1)};
      if (f.type3 && f.bbox) {
        grow(box, Rect{lo + (*f.bbox)[0] * size * h, gs.rise + (*f.bbox)[1] * size, hi + (*f.bbox)[2] * size * h,
                       gs.rise + (*f.bbox)[3] * size});
      }
    }
    const Matrix m = ts.tm.then(gs.ctm);
    const bool paints = gs.render != 3 && gs.render != 7;
    if (side_ == Side::signedMarks) {
      if (paints && m.finite()) mark(mapped(m, box), gs);
    } else if (f.type3 && paints && gs.fillAlpha >= kHidingAlpha) {
      unread(gs);
    } else if (gs.render == 1 || gs.render == 2 || gs.render == 5 || gs.render == 6) {
      strokedText(box, m, gs);
    }
    if (f.vertical) {
      ts.tm = translate(0, -static_cast<double>(glyphs) * size).then(ts.tm);
    } else {
      ts.tm = translate(x, 0).then(ts.tm);
    }
  }

  // Glyphs stroked (text render modes 1, 2, 5 and 6): their outlines drawn as wide as the line. A
  // line wide enough to hide (kEraserWidth for light paint, kInkWidth for dark) fills the space
  // between the outlines of glyphs of ordinary size, so it counts as paint over the glyphs' box
  // widened by half the line; thinner, outline text leaves what is under it readable, as text
  // does.
  void strokedText(const Rect& box, const Matrix& m, const GState& gs) {
    std::optional<bool> k = paintOf(gs.strokeAlpha, gs.strokeLum, gs);
    if (!k) return;
    const double width = gs.lineWidth * gs.ctm.stretch();
    if (!std::isfinite(width) || !m.finite()) return unread(gs);
    if (width < (*k ? kEraserWidth : kInkWidth)) return;
    Piece p;
    p.paths.push_back(corners(widen(mapped(m, box), width / 2)));
    p.clip = gs.clip;
    p.light = *k;
    addPaint(std::move(p));
  }

  // The path being built, in default user space.
  struct Path {
    std::vector<std::vector<Point>> subpaths;
    Point current;
    bool open = false;
    std::size_t points = 0;
    Rect box = kNoBox;
    bool tooLong = false;

    void add(Point p) {
      grow(box, p);
      if (points >= kMaxPathPoints) {
        tooLong = true;
        return;
      }
      ++points;
      subpaths.back().push_back(p);
    }
    void moveTo(Point p) {
      subpaths.emplace_back();
      open = true;
      add(p);
      current = p;
    }
    void lineTo(Point p) {
      if (!open) return moveTo(p);
      add(p);
      current = p;
    }
    void curveTo(Point p1, Point p2, Point p3) {
      if (!open) moveTo(current);
      const Point p0 = current;
      for (int i = 1; i <= kCurvePieces; ++i) {
        const double t = static_cast<double>(i) / kCurvePieces, u = 1 - t;
        add({u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
             u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
      }
      current = p3;
    }
    void close() {
      if (!subpaths.empty() && !subpaths.back().empty()) current = subpaths.back().front();
      open = false;
    }
    void clear() { *this = Path(); }
  };

  void fill(const Path& p, bool evenOdd, const GState& gs) {
    if (p.subpaths.empty()) return;
    if (side_ == Side::signedMarks) {
      // White paint on white paper shows nothing (many pages start with one over the whole page).
      if (gs.fillLum < 0.999) mark(p.box, gs);
      return;
    }
    std::optional<bool> k = paintOf(gs.fillAlpha, gs.fillLum, gs);
    if (!k) return;
    Piece piece;
    piece.evenOdd = evenOdd;
    piece.clip = gs.clip;
    piece.light = *k;
    if (p.tooLong) {
      piece.paths.push_back(corners(p.box));
    } else {
      piece.paths = p.subpaths;
    }
    addPaint(std::move(piece));
  }

  // A stroke is paint along the path as wide as the line: each straight piece and each corner
  // drawn on its own (ink stays thin and so hides nothing).
  void stroke(const Path& p, bool closed, const GState& gs) {
    if (side_ == Side::signedMarks) return;
    std::optional<bool> k = paintOf(gs.strokeAlpha, gs.strokeLum, gs);
    if (!k) return;
    const double half = std::max(gs.lineWidth * gs.ctm.stretch(), 0.25) / 2;
    if (!std::isfinite(half)) return unread(gs);
    const bool lightInk = *k;
    if (p.tooLong) {
      Piece whole;
      whole.paths.push_back(corners(widen(p.box, half)));
      whole.clip = gs.clip;
      whole.light = lightInk;
      return addPaint(std::move(whole));
    }
    for (const auto& sp : p.subpaths) {
      std::vector<Point> pts = sp;
      if (closed && pts.size() > 2) pts.push_back(pts.front());
      for (std::size_t i = 0; i < pts.size(); ++i) {
        const Point a = pts[i];
        Piece corner;
        corner.paths.push_back(corners({a.x - half, a.y - half, a.x + half, a.y + half}));
        corner.clip = gs.clip;
        corner.light = lightInk;
        addPaint(std::move(corner));
        if (i + 1 == pts.size()) break;
        const Point b = pts[i + 1];
        const double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
        if (!(len > 0)) continue;
        const double nx = -dy / len * half, ny = dx / len * half;
        Piece side;
        side.paths.push_back({{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
        side.clip = gs.clip;
        side.light = lightInk;
        addPaint(std::move(side));
      }
    }
  }

  // The luminance of a colour of n components in a device-like space; -1 when unknown.
  static double luminance(const std::vector<double>& v, int n) {
    if (n == 0 || static_cast<int>(v.size()) != n) return -1;
    auto c = [&](std::size_t i) { return std::clamp(v[i], 0.0, 1.0); };
    if (n == 1) return c(0);
    if (n == 3) return 0.3 * c(0) + 0.59 * c(1) + 0.11 * c(2);
    return (1 - c(3)) * (1 - std::min(1.0, 0.3 * c(0) + 0.59 * c(1) + 0.11 * c(2)));
  }
  // The number of components of a colour space that reads like a device space; 0 for others.
  int spaceComponents(const Object& nameOrArray, const Dict& res) {
    Object cs = nameOrArray;
    if (const Name* n = cs.GetName()) {
      if (n->V == "DeviceGray" || n->V == "G" || n->V == "CalGray") return 1;
      if (n->V == "DeviceRGB" || n->V == "RGB" || n->V == "CalRGB") return 3;
      if (n->V == "DeviceCMYK" || n->V == "CMYK") return 4;
      cs = r_.R(resourceObject(res, "ColorSpace", n->V));
      if (cs.IsName()) {
        const Name* inner = cs.GetName();
        if (inner->V == "DeviceGray") return 1;
        if (inner->V == "DeviceRGB") return 3;
        if (inner->V == "DeviceCMYK") return 4;
        return 0;
      }
    }
    const Array* a = cs.GetArray();
    if (!a || a->empty()) return 0;
    const Object kind = r_.R((*a)[0]);
    if (kind.IsName("CalGray")) return 1;
    if (kind.IsName("CalRGB")) return 3;
    if (kind.IsName("ICCBased") && a->size() > 1) {
      Stream icc = r_.R((*a)[1]).GetStream();
      std::int64_t n = icc ? AsInt(r_.R(icc->Dict.Get("N"))).value_or(0) : 0;
      return n == 1 || n == 3 || n == 4 ? static_cast<int>(n) : 0;
    }
    return 0;
  }

  void setGraphicsState(const Dict& res, const std::string& name, GState& gs) {
    const Dict egs = resource(res, "ExtGState", name);
    if (!egs) return;
    if (std::optional<double> ca = number(r_.R(egs.Get("ca")))) gs.fillAlpha = *ca;
    if (std::optional<double> ca = number(r_.R(egs.Get("CA")))) gs.strokeAlpha = *ca;
    if (std::optional<double> lw = number(r_.R(egs.Get("LW")))) gs.lineWidth = *lw;
    Object bm = r_.R(egs.Get("BM"));
    if (const Array* a = bm.GetArray(); a && !a->empty()) bm = r_.R((*a)[0]);
    if (const Name* n = bm.GetName()) {
      if (n->V == "Multiply" || n->V == "Darken" || n->V == "ColorBurn") {
        gs.blend = Blend::darkens;
      } else if (n->V == "Screen" || n->V == "Lighten" || n->V == "ColorDodge") {
        gs.blend = Blend::lightens;
      } else {
        gs.blend = Blend::normal;
      }
    }
    // A soft mask here is not read: the paint under it keeps the opacity it has without it.
    Object font = r_.R(egs.Get("Font"));
    if (const Array* a = font.GetArray(); a && a->size() == 2) {
      if (std::optional<double> size = number(r_.R((*a)[1]))) {
        gs.font = (*a)[0];
        gs.fontSize = *size;
      }
    }
  }

  // Skips an inline image's data; pos is after "ID". Its end is an "EI" between white space (or
  // at the end of the data). False when there is none.
  static bool skipInlineData(Lexer& lx) {
    std::string_view d = lx.data;
    std::size_t at = lx.pos + 1;
    while (at + 1 < d.size()) {
      at = d.find("EI", at);
      if (at == std::string_view::npos) return false;
      const bool before = at > 0 && isWhite(static_cast<unsigned char>(d[at - 1]));
      const bool after = at + 2 >= d.size() || isWhite(static_cast<unsigned char>(d[at + 2]));
      if (before && after) {
        lx.pos = at + 2;
        return true;
      }
      ++at;
    }
    return false;
  }

  static bool nums(const std::vector<Object>& args, std::size_t n, double* out) {
    if (args.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<double> v = number(args[args.size() - n + i]);
      if (!v) return false;
      out[i] = *v;
    }
    return true;
  }

  void content(std::string_view data, const Dict& res, GState gs, int depth) {
    const GState outer = gs;
    std::vector<GState> saved;
    std::vector<Object> args;
    Path path;
    std::optional<bool> clipNext;  // W or W*: the path painted next becomes the clip
    TextState ts;
    Lexer lx(data);
    auto painted = [&] {
      if (clipNext) gs.clip = meet(gs.clip, path.box);
      clipNext.reset();
      path.clear();
    };
    while (!stopped_) {
      lx.skipWS();
      if (lx.atEnd()) break;
      if ((++b_.ops & 4095) == 0 && ctx_.Done()) {
        stopped_ = true;
        return;
      }
      if (b_.ops > b_.opsLimit) return exhausted();
      base::Result<Object> o = lx.parseObject();
      if (!o.ok()) return unread(outer);
      if (!o->IsKeyword()) {
        if (args.size() >= kMaxOperands) {
          unread(gs);
          args.clear();
        }
        args.push_back(std::move(*o));
        continue;
      }
      const std::string_view op = o->GetKeyword()->V;
      double v[6];
      if (op == "q") {
        if (saved.size() >= kMaxSaved) return exhausted();
        saved.push_back(gs);
      } else if (op == "Q") {
        if (!saved.empty()) {
          gs = std::move(saved.back());
          saved.pop_back();
        }
      } else if (op == "cm") {
        if (nums(args, 6, v)) {
          Matrix m = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}.then(gs.ctm);
          if (m.finite()) {
            gs.ctm = m;
          } else {
            unread(gs);
          }
        }
      } else if (op == "w") {
        if (nums(args, 1, v)) gs.lineWidth = v[0];
      } else if (op == "gs") {
        if (!args.empty() && args.back().GetName()) setGraphicsState(res, args.back().GetName()->V, gs);
      } else if (op == "g" || op == "rg" || op == "k" || op == "G" || op == "RG" || op == "K") {
        const bool fills = op[0] >= 'a';
        const int n = op.size() == 2 ? 3 : (op == "g" || op == "G" ? 1 : 4);
        (fills ? gs.fillSpace : gs.strokeSpace) = n;
        if (nums(args, static_cast<std::size_t>(n), v)) {
          (fills ? gs.fillLum : gs.strokeLum) = luminance(std::vector<double>(v, v + n), n);
        }
      } else if (op == "cs" || op == "CS") {
        const int n = args.empty() ? 0 : spaceComponents(args.back(), res);
        // A new space starts at black (its components all 0, or black for CMYK) where it reads
        // like a device space.
        (op == "cs" ? gs.fillSpace : gs.strokeSpace) = n;
        (op == "cs" ? gs.fillLum : gs.strokeLum) = n == 0 ? -1 : 0;
      } else if (op == "sc" || op == "scn" || op == "SC" || op == "SCN") {
        std::vector<double> c;
        for (const Object& a : args) {
          if (std::optional<double> n = number(a)) c.push_back(*n);
        }
        if (!args.empty() && args.back().IsName()) c.clear();  // a pattern
        const bool fills = op[0] == 's';
        (fills ? gs.fillLum : gs.strokeLum) = luminance(c, fills ? gs.fillSpace : gs.strokeSpace);
      } else if (op == "m" || op == "l") {
        if (nums(args, 2, v)) {
          Point p = gs.ctm.apply({v[0], v[1]});
          op == "m" ? path.moveTo(p) : path.lineTo(p);
        }
      } else if (op == "c") {
        if (nums(args, 6, v)) {
          path.curveTo(gs.ctm.apply({v[0], v[1]}), gs.ctm.apply({v[2], v[3]}), gs.ctm.apply({v[4], v[5]}));
        }
      } else if (op == "v") {
        if (nums(args, 4, v)) path.curveTo(path.current, gs.ctm.apply({v[0], v[1]}), gs.ctm.apply({v[2], v[3]}));
      } else if (op == "y") {
        if (nums(args, 4, v)) {
          Point end = gs.ctm.apply({v[2], v[3]});
          path.curveTo(gs.ctm.apply({v[0], v[1]}), end, end);
        }
      } else if (op == "h") {
        path.close();
      } else if (op == "re") {
        if (nums(args, 4, v)) {
          path.moveTo(gs.ctm.apply({v[0], v[1]}));
          path.lineTo(gs.ctm.apply({v[0] + v[2], v[1]}));
          path.lineTo(gs.ctm.apply({v[0] + v[2], v[1] + v[3]}));
          path.lineTo(gs.ctm.apply({v[0], v[1] + v[3]}));
          path.close();
        }
      } else if (op == "f" || op == "F" || op == "f*") {
        fill(path, op == "f*", gs);
        painted();
      } else if (op == "B" || op == "B*" || op == "b" || op == "b*") {
        fill(path, op.size() == 2, gs);
        stroke(path, op[0] == 'b', gs);
        painted();
      } else if (op == "S" || op == "s") {
        stroke(path, op == "s", gs);
        painted();
      } else if (op == "n") {
        painted();
      } else if (op == "W" || op == "W*") {
        clipNext = op == "W*";
      } else if (op == "BT") {
        ts = TextState();
      } else if (op == "ET") {
      } else if (op == "Tc") {
        if (nums(args, 1, v)) gs.charSpace = v[0];
      } else if (op == "Tw") {
        if (nums(args, 1, v)) gs.wordSpace = v[0];
      } else if (op == "Tz") {
        if (nums(args, 1, v)) gs.hscale = v[0] / 100;
      } else if (op == "TL") {
        if (nums(args, 1, v)) gs.leading = v[0];
      } else if (op == "Ts") {
        if (nums(args, 1, v)) gs.rise = v[0];
      } else if (op == "Tr") {
        if (nums(args, 1, v)) gs.render = static_cast<int>(std::clamp(v[0], -1.0, 8.0));
      } else if (op == "Tf") {
        if (args.size() >= 2 && args[args.size() - 2].GetName() && number(args.back())) {
          gs.font = resourceObject(res, "Font", args[args.size() - 2].GetName()->V);
          gs.fontSize = *number(args.back());
        }
      } else if (op == "Td" || op == "TD") {
        if (nums(args, 2, v)) {
          if (op == "TD") gs.leading = -v[1];
          ts.tlm = translate(v[0], v[1]).then(ts.tlm);
          ts.tm = ts.tlm;
        }
      } else if (op == "Tm") {
        if (nums(args, 6, v)) ts.tm = ts.tlm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
      } else if (op == "T*") {
        ts.tlm = translate(0, -gs.leading).then(ts.tlm);
        ts.tm = ts.tlm;
      } else if (op == "Tj" || op == "'" || op == "\"") {
        if (op == "\"" && args.size() >= 3) {
          gs.wordSpace = number(args[args.size() - 3]).value_or(gs.wordSpace);
          gs.charSpace = number(args[args.size() - 2]).value_or(gs.charSpace);
        }
        if (op != "Tj") {
          ts.tlm = translate(0, -gs.leading).then(ts.tlm);
          ts.tm = ts.tlm;
        }
        if (!args.empty() && args.back().GetString()) show(args.back().GetString()->B, gs, ts);
      } else if (op == "TJ") {
        if (!args.empty() && args.back().GetArray()) {
          for (const Object& e : *args.back().GetArray()) {
            if (const String* s = e.GetString()) {
              show(s->B, gs, ts);
            } else if (std::optional<double> n = number(e)) {
              const double shift = -*n / 1000 * gs.fontSize * gs.hscale;
              const FontInfo& f = fontOf(gs.font);
              ts.tm = (f.vertical ? translate(0, -*n / 1000 * gs.fontSize) : translate(shift, 0)).then(ts.tm);
            }
          }
        }
      } else if (op == "Do") {
        if (!args.empty() && args.back().GetName()) {
          Object x = r_.R(resourceObject(res, "XObject", args.back().GetName()->V));
          Stream s = x.GetStream();
          const Object st = s ? r_.R(s->Dict.Get("Subtype")) : Object();
          if (st.IsName("Image")) {
            drawImage(s, gs);
          } else if (st.IsName("Form")) {
            drawForm(s, res, gs, depth);
          } else {
            unread(gs);
          }
        }
      } else if (op == "BI") {
        // The image's dictionary up to ID, then its data up to EI.
        bool found = false;
        while (!found) {
          base::Result<Object> e = lx.parseObject();
          if (!e.ok()) return unread(outer);
          found = e->IsKeyword("ID");
        }
        if (!skipInlineData(lx)) return unread(outer);
        const Rect box = mapped(gs.ctm, {0, 0, 1, 1});
        if (side_ == Side::signedMarks) {
          mark(box, gs);
        } else if (gs.fillAlpha >= kHidingAlpha) {
          // Its masks and colours are not read: opaque, light unless a blend mode darkens.
          Piece p;
          p.isImage = true;
          p.image = gs.ctm;
          p.clip = gs.clip;
          p.light = gs.blend != Blend::darkens;
          addPaint(std::move(p));
        }
      } else if (op == "sh") {
        if (side_ == Side::signedMarks || gs.fillAlpha >= kHidingAlpha) unread(gs);
      } else if (op == "BMC" || op == "BDC" || op == "EMC" || op == "MP" || op == "DP" || op == "BX" || op == "EX" ||
                 op == "d0" || op == "d1" || op == "i" || op == "ri" || op == "j" || op == "J" || op == "M" ||
                 op == "d") {
        // Nothing that decides what shows where.
      } else {
        unread(gs);
      }
      args.clear();
    }
  }
};

// A placement of an appearance on the page: its matrix into default user space and its clip.
struct Placed {
  Matrix m;
  Rect clip;
};

// Where viewers draw an annotation's appearance: the box its /Matrix makes of its /BBox is fitted
// into /Rect, the content clipped to /BBox. An annotation whose page turns and that does not turn
// with it (NoRotate) is also drawn turned about the top left corner of its Rect. Nothing when the
// Rect is not four numbers (then the caller takes the whole page).
std::vector<Placed> placements(Reader& r, const Dict& annot, const Stream& ap, const Page& page, bool& unknownRect) {
  unknownRect = false;
  std::optional<Rect> rect = fourNumbers(r, annot.Get("Rect"));
  if (!rect) {
    unknownRect = true;
    return {};
  }
  Matrix form;
  if (std::optional<Matrix> m = sixNumbers(r, ap->Dict.Get("Matrix"))) form = *m;
  // Without a box of four numbers viewers take the unit square.
  const Rect bbox = fourNumbers(r, ap->Dict.Get("BBox")).value_or(Rect{0, 0, 1, 1});
  const Rect t = mapped(form, bbox);
  Matrix fit;
  if (t[0] == t[2] || t[1] == t[3]) {
    fit = translate((*rect)[0], (*rect)[1]);
  } else {
    const double sx = ((*rect)[2] - (*rect)[0]) / (t[2] - t[0]);
    const double sy = ((*rect)[3] - (*rect)[1]) / (t[3] - t[1]);
    fit = Matrix{sx, 0, 0, sy, (*rect)[0] - t[0] * sx, (*rect)[1] - t[1] * sy};
  }
  std::vector<Placed> out;
  const Matrix m = form.then(fit);
  if (!m.finite()) {
    unknownRect = true;
    return {};
  }
  const Rect clip = mapped(m, bbox);
  out.push_back({m, clip});
  if ((AnnotationFlags(r, annot) & 16) != 0 && page.Rotate != 0) {
    // A quarter turn counterclockwise for each 90 degrees, exactly.
    const double c = page.Rotate == 180 ? -1 : (page.Rotate == 0 ? 1 : 0);
    const double s = page.Rotate == 90 ? 1 : (page.Rotate == 270 ? -1 : 0);
    const double px = (*rect)[0], py = (*rect)[3];
    const Matrix turn = translate(-px, -py).then(Matrix{c, s, -s, c, 0, 0}).then(translate(px, py));
    out.push_back({m.then(turn), mapped(turn, clip)});
  }
  return out;
}

bool hiddenByFlags(Reader& r, const Dict& annot) {
  const std::int64_t f = AnnotationFlags(r, annot);
  return (f & 2) != 0 || ((f & 32) != 0 && (f & 4) == 0);
}

Rect pageBox(const Page& p) {
  Rect box = p.MediaBox;
  grow(box, p.CropBox);
  return box;
}

// The resources of a page, inherited along /Parent.
Dict pageResources(Reader& r, const Dict& page) {
  Dict cur = page;
  for (int i = 0; i < 32 && cur; ++i) {
    Object res = r.R(cur.Get("Resources"));
    if (res.IsDict()) return res.GetDict();
    cur = r.R(cur.Get("Parent")).GetDict();
  }
  return NewDict();
}

bool white(Reader& r, const Object& color) {
  Object c = r.R(color);
  const Array* a = c.GetArray();
  if (!a) return false;
  std::vector<double> v;
  for (const Object& e : *a) v.push_back(number(r.R(e)).value_or(0));
  if (v.size() == 1) return v[0] >= 0.999;
  if (v.size() == 3) return v[0] >= 0.999 && v[1] >= 0.999 && v[2] >= 0.999;
  if (v.size() == 4) return v[0] <= 0.001 && v[1] <= 0.001 && v[2] <= 0.001 && v[3] <= 0.001;
  return false;
}

// The value of a field or widget, looked up its /Parent chain.
bool hasValue(Reader& r, const Dict& d) {
  Dict cur = d;
  for (int i = 0; i < 10 && cur; ++i) {
    Object v = r.R(cur.Get("V"));
    if (const String* s = v.GetString()) return !s->B.empty();
    if (!v.IsNull()) return true;
    cur = r.R(cur.Get("Parent")).GetDict();
  }
  return false;
}

// An annotation on a page, drawn by one side: its normal appearance, or, where it has none, what
// viewers draw in its place.
// inPlaceOfAppearance: also what viewers draw where the widget has no appearance of its own.
void drawAnnotation(Reader& r, Side side, const base::Context& ctx, Budget& budget, Findings& out, const Dict& annot,
                    const Page& page, const Dict& pageRes, bool needAppearances, bool inPlaceOfAppearance = true) {
  ++budget.ops;
  const Object subtype = r.R(annot.Get("Subtype"));
  const bool widget = subtype.IsName("Widget") || !annot.Has("Subtype");
  Stream ap = NormalAppearance(r, annot);
  auto over = [&](const Rect& box) {
    Walk w(r, side, ctx, budget, out);
    GState gs;
    gs.clip = box;
    w.unread(gs);
  };
  if (ap) {
    bool unknownRect = false;
    for (const Placed& p : placements(r, annot, ap, page, unknownRect)) {
      Walk w(r, side, ctx, budget, out);
      w.drawStream(ap, pageRes, p.m, p.clip);
    }
    if (unknownRect) {
      // Some viewer reads a Rect there and places it: what it draws may lie anywhere on the page.
      Findings probe;
      Walk w(r, side, ctx, budget, probe);
      w.drawStream(ap, pageRes, Matrix(), kEverywhere);
      if (!probe.marks.empty() || !probe.paint.empty()) over(pageBox(page));
    }
  }
  std::optional<Rect> rect = fourNumbers(r, annot.Get("Rect"));
  const Rect box = rect ? *rect : pageBox(page);
  if (!widget) {
    // Markup without an appearance is drawn by each viewer its own way; links and pop-ups show
    // nothing of their own.
    if (!ap && side == Side::signedMarks && !subtype.IsName("Link") && !subtype.IsName("Popup")) over(box);
    return;
  }
  // A widget without an appearance of its own (or any under NeedAppearances) is drawn by viewers
  // from its field: its background colour over its Rect, its value as text.
  if ((ap && !needAppearances) || !inPlaceOfAppearance) return;
  Object mk = r.R(annot.Get("MK"));
  Object bg = mk.IsDict() ? r.R(mk.GetDict().Get("BG")) : Object();
  const bool background = bg.GetArray() && !bg.GetArray()->empty();
  if (side == Side::laterPaint ? background : (background && !white(r, bg)) || (!ap && hasValue(r, annot))) {
    over(box);
  }
}

// The later paint of a page drawn onto a grid of cells, each sampled kSub × kSub times.
class Grid {
 public:
  // Cells over area; drawing may do `work` (at most kMaxRasterWork). Past it every cell counts as
  // painted, or, unless `fullWhenSpent`, none.
  Grid(const Rect& area, const base::Context& ctx, std::int64_t work, bool fullWhenSpent)
      : ctx_(ctx), limit_(std::min(work, kMaxRasterWork)), full_(fullWhenSpent) {
    x0_ = area[0];
    y0_ = area[1];
    const double ext = std::max(area[2] - area[0], area[3] - area[1]);
    cell_ = std::max(kMinCell, ext / kMaxCells);
    w_ = std::clamp(static_cast<int>(std::ceil((area[2] - area[0]) / cell_)), 1, kMaxCells + 1);
    h_ = std::clamp(static_cast<int>(std::ceil((area[3] - area[1]) / cell_)), 1, kMaxCells + 1);
    bits_.assign(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_), 0);
    light_ = bits_;
  }

  int width() const { return w_; }
  int height() const { return h_; }
  double cell() const { return cell_; }
  Point center(int i, int j) const { return {x0_ + (i + 0.5) * cell_, y0_ + (j + 0.5) * cell_}; }
  // The cell holds opaque paint (light paint) over at least half its area.
  bool painted(int i, int j) const { return std::popcount(bits_[index(i, j)]) * 2 >= kSamples; }
  bool paintedLight(int i, int j) const { return std::popcount(light_[index(i, j)]) * 2 >= kSamples; }
  bool stopped() const { return stopped_; }
  std::int64_t work() const { return work_; }
  // The work of making a grid over area and reading it: a few passes over its cells.
  static std::int64_t cost(const Rect& area) {
    const double ext = std::max(area[2] - area[0], area[3] - area[1]);
    const double cell = std::max(kMinCell, ext / kMaxCells);
    const double w = std::min<double>(std::ceil((area[2] - area[0]) / cell), kMaxCells + 1);
    const double h = std::min<double>(std::ceil((area[3] - area[1]) / cell), kMaxCells + 1);
    return static_cast<std::int64_t>(std::max(1.0, w) * std::max(1.0, h)) * 4;
  }

  void draw(const Piece& p) {
    // Each piece costs about as much as a thousand cells written, however small.
    if (stopped_ || !spend(kPieceWork)) return;
    if (p.isImage) return drawImage(p);
    drawArea(p.paths, p.evenOdd, p.clip, p.light);
  }

 private:
  const base::Context& ctx_;
  std::int64_t limit_;
  bool full_;
  double x0_ = 0, y0_ = 0, cell_ = 1;
  int w_ = 1, h_ = 1;
  std::vector<std::uint16_t> bits_, light_;
  std::int64_t work_ = 0, calls_ = 0;
  bool stopped_ = false;

  std::size_t index(int i, int j) const {
    return static_cast<std::size_t>(j) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(i);
  }
  double step() const { return cell_ / kSub; }
  void set(int sx, int sy, bool light) {
    const std::size_t at = index(sx / kSub, sy / kSub);
    const auto bit = static_cast<std::uint16_t>(1u << ((sy % kSub) * kSub + sx % kSub));
    bits_[at] |= bit;
    if (light) light_[at] |= bit;
  }
  // Spends work; false past the bound (then every cell counts as painted, or none) or once the
  // context ends.
  bool spend(std::int64_t n) {
    work_ += n;
    if ((++calls_ & 1023) == 0 && ctx_.Done()) {
      stopped_ = true;
      return false;
    }
    if (work_ <= limit_) return true;
    std::fill(bits_.begin(), bits_.end(), static_cast<std::uint16_t>(full_ ? 0xFFFF : 0));
    light_ = bits_;
    stopped_ = true;
    return false;
  }
  // The sample columns [a, b) and rows of a box cut to the grid.
  bool sampleRange(const Rect& box, int& sx0, int& sx1, int& sy0, int& sy1) const {
    const double s = step();
    auto lo = [&](double v, double o, int n) { return toIndex(std::ceil((v - o) / s - 0.5), 0, n); };
    auto hi = [&](double v, double o, int n) { return toIndex(std::floor((v - o) / s - 0.5) + 1, 0, n); };
    sx0 = lo(box[0], x0_, w_ * kSub);
    sx1 = hi(box[2], x0_, w_ * kSub);
    sy0 = lo(box[1], y0_, h_ * kSub);
    sy1 = hi(box[3], y0_, h_ * kSub);
    return sx0 < sx1 && sy0 < sy1;
  }

  void drawArea(const std::vector<std::vector<Point>>& paths, bool evenOdd, const Rect& clip, bool light) {
    Rect box = kNoBox;
    for (const auto& path : paths) {
      for (Point q : path) grow(box, q);
    }
    if (!finite(box)) {
      // Beyond any number: it may be anywhere in its clip.
      if (!finite(clip)) return;
      return drawArea({{{clip[0], clip[1]}, {clip[2], clip[1]}, {clip[2], clip[3]}, {clip[0], clip[3]}}}, false, clip,
                      true);
    }
    int sx0, sx1, sy0, sy1;
    if (!sampleRange(meet(box, clip), sx0, sx1, sy0, sy1)) return;
    const double s = step();
    struct Crossing {
      int row;
      double x;
      int dir;
    };
    std::vector<Crossing> cross;
    for (const auto& path : paths) {
      for (std::size_t k = 0; k < path.size(); ++k) {
        const Point a = path[k], b = path[(k + 1) % path.size()];
        if (a.y == b.y) continue;
        const int dir = b.y > a.y ? 1 : -1;
        const double ylo = std::min(a.y, b.y), yhi = std::max(a.y, b.y);
        // Rows whose sample line y lies in [ylo, yhi).
        const int r0 = toIndex(std::ceil((ylo - y0_) / s - 0.5), sy0, sy1);
        const int r1 = toIndex(std::ceil((yhi - y0_) / s - 0.5), sy0, sy1);
        if (!spend(std::max(0, r1 - r0) + 1)) return;
        for (int row = r0; row < r1; ++row) {
          const double y = y0_ + (row + 0.5) * s;
          cross.push_back({row, a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y), dir});
        }
      }
    }
    std::sort(cross.begin(), cross.end(),
              [](const Crossing& p, const Crossing& q) { return p.row != q.row ? p.row < q.row : p.x < q.x; });
    // Each row's crossings in order: between two of them the rule says inside or outside.
    for (std::size_t k = 0; k < cross.size();) {
      const int row = cross[k].row;
      int wind = 0;
      std::size_t end = k;
      while (end < cross.size() && cross[end].row == row) ++end;
      for (std::size_t q = k; q + 1 < end; ++q) {
        wind += cross[q].dir;
        const bool inside = evenOdd ? (wind & 1) != 0 : wind != 0;
        if (!inside) continue;
        fillSpan(row, cross[q].x, cross[q + 1].x, sx0, sx1, light);
        if (stopped_) return;
      }
      k = end;
    }
  }
  void fillSpan(int row, double xa, double xb, int sx0, int sx1, bool light) {
    const double s = step();
    const int a = toIndex(std::ceil((xa - x0_) / s - 0.5), sx0, sx1);
    const int b = toIndex(std::floor((xb - x0_) / s - 0.5) + 1, sx0, sx1);
    if (a >= b) return;
    if (!spend((b - a) / kSub + 1)) return;
    // A cell at a time: the samples of this row that lie in it.
    const int shift = (row % kSub) * kSub;
    const std::size_t base = index(0, row / kSub);
    for (int sx = a; sx < b;) {
      const int cellX = sx / kSub, from = sx % kSub, to = std::min(kSub, b - cellX * kSub);
      const auto bits = static_cast<std::uint16_t>(((1u << (to - from)) - 1) << (from + shift));
      bits_[base + static_cast<std::size_t>(cellX)] |= bits;
      if (light) light_[base + static_cast<std::size_t>(cellX)] |= bits;
      sx = (cellX + 1) * kSub;
    }
  }

  void drawImage(const Piece& p) {
    const Rect box = meet(mapped(p.image, {0, 0, 1, 1}), p.clip);
    int sx0, sx1, sy0, sy1;
    if (!finite(box) || !sampleRange(box, sx0, sx1, sy0, sy1)) return;
    std::optional<Matrix> inv = p.image.inverse();
    if (!inv) return;
    const AlphaMap* alpha = p.alpha.get();
    const double s = step();
    // Pixels much smaller than a sample are averaged (a block is light where one of its pixels
    // is), so that clear pixels placed between the samples do not make an opaque picture look
    // clear.
    AlphaMap pooled;
    if (alpha) {
      const Point u = inv->apply({0, 0}), ux = inv->apply({s, 0}), uy = inv->apply({0, s});
      const double du = std::max(std::fabs(ux.x - u.x), std::fabs(uy.x - u.x));
      const double dv = std::max(std::fabs(ux.y - u.y), std::fabs(uy.y - u.y));
      const int fx = toIndex(du * alpha->w, 1, alpha->w);
      const int fy = toIndex(dv * alpha->h, 1, alpha->h);
      if (fx > 1 || fy > 1) {
        pooled.w = (alpha->w + fx - 1) / fx;
        pooled.h = (alpha->h + fy - 1) / fy;
        const auto cells = static_cast<std::size_t>(pooled.w) * static_cast<std::size_t>(pooled.h);
        pooled.a.assign(cells, 0);
        if (!alpha->light.empty()) pooled.light.assign(cells, false);
        // Under a darkening blend a block passes only where all its pixels are light.
        const bool allLight = p.blend == Blend::darkens;
        if (!spend(static_cast<std::int64_t>(alpha->a.size()) / kSamples + 1)) return;
        for (int py = 0; py < pooled.h; ++py) {
          for (int px = 0; px < pooled.w; ++px) {
            std::uint32_t sum = 0, n = 0;
            bool light = allLight;
            for (int y = py * fy; y < std::min(alpha->h, (py + 1) * fy); ++y) {
              for (int x = px * fx; x < std::min(alpha->w, (px + 1) * fx); ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(alpha->w) +
                                       static_cast<std::size_t>(x);
                sum += alpha->a[at];
                ++n;
                const bool one = !alpha->light.empty() && alpha->light[at];
                light = allLight ? light && one : light || one;
              }
            }
            const std::size_t to = static_cast<std::size_t>(py) * static_cast<std::size_t>(pooled.w) +
                                   static_cast<std::size_t>(px);
            pooled.a[to] = static_cast<std::uint8_t>(n ? sum / n : 0);
            if (!pooled.light.empty()) pooled.light[to] = light;
          }
        }
        alpha = &pooled;
      }
    }
    const double threshold = kHidingAlpha * 255;
    for (int sy = sy0; sy < sy1; ++sy) {
      if (!spend(sx1 - sx0 + 1)) return;
      for (int sx = sx0; sx < sx1; ++sx) {
        const Point u = inv->apply({x0_ + (sx + 0.5) * s, y0_ + (sy + 0.5) * s});
        if (!(u.x >= 0 && u.x < 1 && u.y >= 0 && u.y < 1)) continue;
        bool light = p.light;
        if (alpha) {
          const int px = std::min(alpha->w - 1, static_cast<int>(u.x * alpha->w));
          const int py = std::min(alpha->h - 1, static_cast<int>((1 - u.y) * alpha->h));
          const std::size_t at = static_cast<std::size_t>(py) * static_cast<std::size_t>(alpha->w) +
                                 static_cast<std::size_t>(px);
          if (alpha->a[at] < threshold) continue;
          if (!alpha->light.empty()) {
            light = alpha->light[at];
            // Pixels whose colour leaves the page as it was under the blend mode.
            if ((p.blend == Blend::darkens && light) || (p.blend == Blend::lightens && !light)) continue;
          }
        }
        if (p.blend != Blend::normal) light = p.blend == Blend::lightens;
        set(sx, sy, light);
      }
    }
  }
};

// Per cell, whether the square of `width` points centred there is painted throughout (light
// paint only, when `light`): the cell's centre lies inside opaque paint that wide.
std::vector<bool> solid(const Grid& g, double width, bool light) {
  const int w = g.width(), h = g.height();
  const int k = std::max(1, static_cast<int>(std::ceil(width / g.cell() - 1e-9)));
  std::vector<std::int32_t> sum(static_cast<std::size_t>(w + 1) * static_cast<std::size_t>(h + 1), 0);
  auto at = [&](int i, int j) -> std::int32_t& {
    return sum[static_cast<std::size_t>(j) * static_cast<std::size_t>(w + 1) + static_cast<std::size_t>(i)];
  };
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const bool painted = light ? g.paintedLight(i, j) : g.painted(i, j);
      at(i + 1, j + 1) = at(i, j + 1) + at(i + 1, j) - at(i, j) + (painted ? 1 : 0);
    }
  }
  std::vector<bool> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), false);
  const int before = (k - 1) / 2, after = k - 1 - before;
  for (int j = before; j + after < h; ++j) {
    for (int i = before; i + after < w; ++i) {
      const int i0 = i - before, j0 = j - before, i1 = i + after + 1, j1 = j + after + 1;
      if (at(i1, j1) - at(i0, j1) - at(i1, j0) + at(i0, j0) == k * k) {
        out[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)] = true;
      }
    }
  }
  return out;
}

// Per cell, whether its centre lies in a mark (a mark smaller than a cell holds the cell its
// centre lies in).
std::vector<bool> marked(const Grid& g, const Rect& area, const std::vector<Rect>& marks) {
  const int w = g.width(), h = g.height();
  const double c = g.cell();
  std::vector<std::int32_t> diff(static_cast<std::size_t>(w + 1) * static_cast<std::size_t>(h + 1), 0);
  auto at = [&](int i, int j) -> std::int32_t& {
    return diff[static_cast<std::size_t>(j) * static_cast<std::size_t>(w + 1) + static_cast<std::size_t>(i)];
  };
  auto range = [&](double lo, double hi, double origin, int n, int& a, int& b) {
    a = toIndex(std::ceil((lo - origin) / c - 0.5), -1, n);
    b = toIndex(std::floor((hi - origin) / c - 0.5), -1, n);
    if (a > b) a = b = toIndex(std::floor(((lo + hi) / 2 - origin) / c), -1, n);
    a = std::max(a, 0);
    b = std::min(b, n - 1);
    return a <= b;
  };
  for (const Rect& m : marks) {
    if (!finite(m)) continue;
    int i0, i1, j0, j1;
    if (!range(m[0], m[2], area[0], w, i0, i1) || !range(m[1], m[3], area[1], h, j0, j1)) continue;
    at(i0, j0) += 1;
    at(i1 + 1, j0) -= 1;
    at(i0, j1 + 1) -= 1;
    at(i1 + 1, j1 + 1) += 1;
  }
  std::vector<bool> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), false);
  std::vector<std::int32_t> row(static_cast<std::size_t>(w + 1), 0);
  for (int j = 0; j < h; ++j) {
    std::int32_t run = 0;
    for (int i = 0; i < w; ++i) {
      row[static_cast<std::size_t>(i)] += at(i, j);
      run += row[static_cast<std::size_t>(i)];
      out[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)] = run > 0;
    }
  }
  return out;
}

// The box of what an appearance may paint on its page: its placed boxes, or the whole page.
Rect reach(Reader& r, const LaterAppearance& l) {
  Rect box = kNoBox;
  Stream ap = NormalAppearance(r, l.annot);
  if (ap) {
    bool unknownRect = false;
    for (const Placed& p : placements(r, l.annot, ap, *l.page, unknownRect)) grow(box, p.clip);
    if (unknownRect) return pageBox(*l.page);
  }
  if (std::optional<Rect> rect = fourNumbers(r, l.annot.Get("Rect"))) {
    grow(box, *rect);
  } else if (!ap) {
    return pageBox(*l.page);
  }
  return box;
}

bool needAppearances(Reader& r) {
  base::Result<Dict> cat = r.Catalog();
  if (!cat.ok()) return false;
  Object form = r.R(cat->Get("AcroForm"));
  if (!form.IsDict()) return false;
  const Object needs = r.R(form.GetDict().Get("NeedAppearances"));
  const bool* b = needs.GetBool();
  return b && *b;
}

}  // namespace

std::int64_t AnnotationFlags(Reader& r, const Dict& annot) {
  Object fo = r.R(annot.Get("F"));
  if (const std::int64_t* i = fo.GetInt(); i && *i > 0) return *i;
  if (const double* d = fo.GetReal(); d && *d > 0 && *d < 9223372036854775808.0 && std::trunc(*d) == *d) {
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

Stream NormalAppearance(Reader& r, const Dict& annot) {
  Object ap = r.R(annot.Get("AP"));
  if (!ap.IsDict()) return nullptr;
  Object n = r.R(ap.GetDict().Get("N"));
  if (Stream s = n.GetStream()) return s;
  if (!n.IsDict()) return nullptr;
  const Object as = r.R(annot.Get("AS"));
  const Name* state = as.GetName();
  if (!state) return nullptr;
  return r.R(n.GetDict().Get(state->V)).GetStream();
}

base::Result<std::vector<HiddenOnPage>> PaintedOver(Reader& signedR, Reader& newR,
                                                    const std::vector<LaterAppearance>& later,
                                                    const base::Context& ctx) {
  std::vector<HiddenOnPage> out;
  if (later.empty()) return out;
  base::Result<std::vector<Page>> oldPages = signedR.Pages();
  if (!oldPages.ok()) return out;
  const bool oldNeeds = needAppearances(signedR), newNeeds = needAppearances(newR);
  using Spot = std::pair<std::int64_t, std::vector<int>>;
  std::map<Spot, const Page*> oldAt;
  for (const Page& p : *oldPages) oldAt.emplace(Spot{p.Ref.Num, p.Path}, &p);
  // The pages in the order their appearances came, each with its appearances, each once.
  std::vector<std::pair<const Page*, std::vector<const LaterAppearance*>>> order;
  std::map<Spot, std::size_t> slot;
  std::set<std::pair<std::int64_t, std::size_t>> listed;
  for (const LaterAppearance& l : later) {
    if (!l.page) continue;
    auto [at, fresh] = slot.emplace(Spot{l.page->Ref.Num, l.page->Path}, order.size());
    if (fresh) order.push_back({l.page, {}});
    if (l.num >= 0 && !listed.insert({l.num, at->second}).second) continue;
    order[at->second].second.push_back(&l);
  }

  Budget budget;
  for (const auto& [page, here] : order) {
    if (ctx.Done()) return ctx.Err();
    auto found = oldAt.find(Spot{page->Ref.Num, page->Path});
    if (found == oldAt.end()) continue;  // no page there when signed: nothing signed to hide
    const Page* old = found->second;
    if (budget.allSpent()) {
      // Nothing left to judge it by: what appeared may hide anything.
      out.push_back({page, here.front()->subtype});
      continue;
    }
    budget.startPage();
    std::set<std::int64_t> replaced;
    for (const LaterAppearance* l : here) {
      if (l->replaces && l->num >= 0) replaced.insert(l->num);
    }

    // The signed side: the page's content and its annotations' appearances.
    Findings signedSide;
    const Dict oldRes = pageResources(signedR, old->Dict);
    {
      Walk w(signedR, Side::signedMarks, ctx, budget, signedSide);
      w.drawContents(old->Dict.Get("Contents"), oldRes, Matrix(), pageBox(*old));
      Object annots = signedR.R(old->Dict.Get("Annots"));
      if (const Array* a = annots.GetArray()) {
        for (const Object& e : *a) {
          if (budget.opsSpent()) {
            // No work left for the rest: they may have drawn anywhere on the page.
            GState all;
            all.clip = pageBox(*old);
            w.unread(all);
            break;
          }
          if (const Ref* ref = e.GetRef(); ref && replaced.count(ref->Num)) continue;
          Dict d = signedR.R(e).GetDict();
          if (!d || hiddenByFlags(signedR, d)) continue;
          drawAnnotation(signedR, Side::signedMarks, ctx, budget, signedSide, d, *old, oldRes, oldNeeds);
        }
      }
    }
    if (ctx.Done()) return ctx.Err();
    if (signedSide.marks.empty()) continue;
    Rect marksBox = kNoBox;
    for (const Rect& m : signedSide.marks) grow(marksBox, m);

    // The later side: only what reaches near a mark can hide one.
    std::vector<const LaterAppearance*> near;
    Rect area = kNoBox;
    for (const LaterAppearance* l : here) {
      const Rect box = reach(newR, *l);
      const Rect wide = widen(box, kInkWidth);
      if (empty(meet(wide, marksBox))) continue;
      // Looking through the marks is work too: past the page's bound the appearance counts as near.
      budget.ops += static_cast<std::int64_t>(signedSide.marks.size() / 64) + 1;
      if (!budget.opsSpent() && std::none_of(signedSide.marks.begin(), signedSide.marks.end(),
                                             [&](const Rect& m) { return !empty(meet(wide, m)); })) {
        continue;
      }
      near.push_back(l);
      grow(area, box);
    }
    if (near.empty()) continue;
    area = widen(meet(area, widen(marksBox, kInkWidth)), kInkWidth);
    if (empty(area) || !finite(area)) continue;

    Findings newSide, oldSide;
    const Dict newRes = pageResources(newR, page->Dict);
    for (const LaterAppearance* l : near) {
      drawAnnotation(newR, Side::laterPaint, ctx, budget, newSide, l->annot, *page, newRes, newNeeds);
      if (!l->replaces || l->num < 0 || oldNeeds) continue;
      // What the replaced object's own appearance painted when signed was hidden then already in
      // every viewer. What some viewers draw in place of a missing one (a field's background,
      // which PDF.js and MuPDF leave out) or build anew (every field under /NeedAppearances)
      // hid the marks under it in those viewers only.
      base::Result<Object> was = signedR.GetObject(l->num);
      if (!was.ok() || !was->IsDict() || hiddenByFlags(signedR, was->GetDict())) continue;
      drawAnnotation(signedR, Side::laterPaint, ctx, budget, oldSide, was->GetDict(), *old, oldRes, false, false);
    }
    if (ctx.Done()) return ctx.Err();
    if (newSide.paint.empty()) continue;

    const std::int64_t fixed = Grid::cost(area) * (oldSide.paint.empty() ? 1 : 2);
    if (budget.raster + fixed > kMaxRasterWorkInAll) {
      budget.raster = kMaxRasterWorkInAll;
      out.push_back({page, near.front()->subtype});
      continue;
    }
    budget.raster += fixed;
    // Past its bound the later paint covers everything; the old appearance, nothing.
    Grid now(area, ctx, kMaxRasterWorkInAll - budget.raster, true);
    for (const Piece& p : newSide.paint) now.draw(p);
    budget.raster += now.work();
    std::optional<Grid> before;
    if (!oldSide.paint.empty()) {
      before.emplace(area, ctx, kMaxRasterWorkInAll - budget.raster, false);
      for (const Piece& p : oldSide.paint) before->draw(p);
      budget.raster += before->work();
    }
    if (ctx.Done()) return ctx.Err();
    const std::vector<bool> covers = solid(now, kInkWidth, false);
    const std::vector<bool> erases = solid(now, kEraserWidth, true);
    const std::vector<bool> marks = marked(now, area, signedSide.marks);
    std::optional<Point> hit;
    for (int j = 0; j < now.height() && !hit; ++j) {
      for (int i = 0; i < now.width(); ++i) {
        const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(now.width()) +
                               static_cast<std::size_t>(i);
        if ((covers[at] || erases[at]) && marks[at] && !(before && before->painted(i, j))) {
          hit = now.center(i, j);
          break;
        }
      }
    }
    if (!hit) continue;
    HiddenOnPage h{page, near.front()->subtype};
    for (const LaterAppearance* l : near) {
      const Rect box = reach(newR, *l);
      if (hit->x >= box[0] && hit->x <= box[2] && hit->y >= box[1] && hit->y <= box[3]) {
        h.subtype = l->subtype;
        break;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace pdf
