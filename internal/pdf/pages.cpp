#include "internal/pdf/pages.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "internal/base/result.h"
#include "internal/pdf/reader.h"

namespace pdf {

namespace {

// Deeper nodes are skipped: a damaged tree still gives the pages that can be reached.
constexpr int kMaxTreeDepth = 64;

const Rect kLetter = {0, 0, 612, 792};

struct Inherited {
  std::optional<Rect> media, crop;
  std::optional<std::int64_t> rotate;
};

// The crop box clipped to the media box; the media box when there is none or nothing is left.
Rect cropWithin(const Rect& media, const std::optional<Rect>& crop) {
  if (!crop) return media;
  Rect c = {std::max((*crop)[0], media[0]), std::max((*crop)[1], media[1]), std::min((*crop)[2], media[2]),
            std::min((*crop)[3], media[3])};
  return c[0] < c[2] && c[1] < c[3] ? c : media;
}

// A node listed twice is walked twice (a page listed twice is two pages); only a node that is its
// own ancestor is skipped. Shared inner nodes could still multiply the walk without end, so it
// stops after a number of nodes that no real tree reaches.
struct PageTreeWalker {
  Reader& r;
  std::vector<Page>& pages;
  std::vector<std::int64_t> ancestors;
  std::size_t budget;
  bool damaged = false;  // a node was skipped: a loop, too deep, or past the budget

  // Viewers resolve the numbers of a box one by one as well as the array.
  std::optional<Rect> boxOf(const Object& v) {
    Object arr = r.R(v);
    const Array* a = arr.GetArray();
    if (!a) return std::nullopt;
    Array resolved;
    for (const Object& e : *a) resolved.push_back(r.R(e));
    Rect box;
    if (!readBox(Object(resolved), box)) return std::nullopt;
    return box;
  }

  // The crop box along the /Parent chain from page d, the nearest node that has a key deciding as
  // in the walk; bounded and loop-safe.
  Rect parentCrop(const Dict& d) {
    std::optional<Rect> media, crop;
    bool hasMedia = false, hasCrop = false;
    std::vector<std::int64_t> seen;
    Dict cur = d;
    for (int i = 0; i <= kMaxTreeDepth && cur && !(hasMedia && hasCrop); ++i) {
      if (!hasMedia && cur.Has("MediaBox")) {
        hasMedia = true;
        media = boxOf(cur.Get("MediaBox"));
      }
      if (!hasCrop && cur.Has("CropBox")) {
        hasCrop = true;
        crop = boxOf(cur.Get("CropBox"));
      }
      const Ref* up = cur.Get("Parent").GetRef();
      if (!up || std::find(seen.begin(), seen.end(), up->Num) != seen.end()) break;
      seen.push_back(up->Num);
      Object o = r.R(Object(*up));
      cur = o.IsDict() ? o.GetDict() : Dict();
    }
    return cropWithin(media.value_or(kLetter), crop);
  }

  // node is a reference or a dictionary written in place; holder and path say where it lives;
  // from is the reference of the node it was listed in, when that node is an object of its own;
  // offPath says an ancestor's /Parent already named another node than the walk came through.
  base::Error walk(const Object& node, Ref holder, std::vector<int> path, Inherited in, int depth,
                   std::optional<std::int64_t> from = std::nullopt, bool offPath = false) {
    if (depth > kMaxTreeDepth || budget == 0) {
      damaged = true;
      return nullptr;
    }
    --budget;
    Dict d;
    if (const Ref* ref = node.GetRef()) {
      if (std::find(ancestors.begin(), ancestors.end(), ref->Num) != ancestors.end()) {
        damaged = true;
        return nullptr;
      }
      KX_TAKE(got, r.GetDict(node));
      d = got;
      holder = *ref;
      path.clear();
    } else {
      d = node.GetDict();
    }
    // The nearest node that has a box decides, as viewers read it: one that is no box there
    // (Letter, or the media box for the crop) does not fall back to an ancestor's.
    if (d.Has("MediaBox")) in.media = boxOf(d.Get("MediaBox"));
    if (d.Has("CropBox")) in.crop = boxOf(d.Get("CropBox"));
    if (auto rot = AsInt(r.R(d.Get("Rotate")))) in.rotate = rot;

    if (const Ref* up = d.Get("Parent").GetRef(); up && (!from || up->Num != *from)) offPath = true;

    const Object& type = d.Get("Type");
    bool inner = type.IsName("Pages");
    Object kids;
    if (inner || !type.IsName()) {
      kids = r.R(d.Get("Kids"));
      if (!type.IsName() && kids.IsArray()) inner = true;
    }
    if (inner) {
      const Array* a = kids.GetArray();
      if (!a) return nullptr;
      // Kids written in an array object of their own live in that object.
      Ref kidsHolder = holder;
      std::vector<int> kidsPath = path;
      if (const Ref* kr = d.Get("Kids").GetRef()) {
        kidsHolder = *kr;
        kidsPath.clear();
      }
      if (const Ref* self = node.GetRef()) ancestors.push_back(self->Num);
      base::Error err;
      for (std::size_t i = 0; i < a->size() && !err; ++i) {
        const Object& k = (*a)[i];
        if (!k.IsRef() && !k.IsDict()) continue;
        std::vector<int> kp = kidsPath;
        kp.push_back(static_cast<int>(i));
        std::optional<std::int64_t> self;
        if (const Ref* sr = node.GetRef()) self = sr->Num;
        err = walk(k, kidsHolder, std::move(kp), in, depth + 1, self, offPath);
      }
      if (node.IsRef()) ancestors.pop_back();
      return err;
    }
    Page p;
    p.Index = static_cast<int>(pages.size());
    p.Ref = holder;
    p.Path = std::move(path);
    p.Dict = d;
    p.MediaBox = in.media.value_or(kLetter);
    p.CropBox = cropWithin(p.MediaBox, in.crop);
    if (offPath) p.ParentCropBox = parentCrop(d);
    std::int64_t rot = ((in.rotate.value_or(0) % 360) + 360) % 360;
    p.Rotate = rot % 90 == 0 ? static_cast<int>(rot) : 0;
    pages.push_back(std::move(p));
    return nullptr;
  }
};

}  // namespace

bool readBox(const Object& v, Rect& out) {
  const Array* a = v.GetArray();
  if (!a || a->size() != 4) return false;
  Rect r;
  for (std::size_t i = 0; i < 4; ++i) {
    auto f = AsFloat((*a)[i]);
    if (!f || !std::isfinite(*f)) return false;
    r[i] = *f;
  }
  if (r[0] > r[2]) std::swap(r[0], r[2]);
  if (r[1] > r[3]) std::swap(r[1], r[3]);
  // Viewers show an empty box, or one of another length, as no box (a Letter page): the sizes
  // judged must be the ones shown.
  if (!(r[2] - r[0] > 0) || !(r[3] - r[1] > 0)) return false;
  out = r;
  return true;
}

std::pair<double, double> Page::DisplaySize() const {
  double w = CropBox[2] - CropBox[0], h = CropBox[3] - CropBox[1];
  if (Rotate == 90 || Rotate == 270) return {h, w};
  return {w, h};
}

base::Result<std::vector<Page>> Reader::Pages() {
  KX_TAKE(cat, Catalog());
  const Ref* root = cat.Get("Pages").GetRef();
  if (!root) return base::New("PDF không có cây trang");
  std::vector<Page> pages;
  PageTreeWalker w{*this, pages, {}, 16 * xref.size() + 4096};
  KX_TRY_ERR(w.walk(Object(*root), *root, {}, {}, 0));
  // A tree that gave nothing because it loops (or runs too deep) is damaged, not empty.
  if (pages.empty() && w.damaged) return base::New("cây trang của PDF bị hỏng");
  if (pages.empty()) return base::New("PDF không có trang nào");
  return pages;
}

}  // namespace pdf
