#include "internal/pdf/pages.h"

#include <algorithm>
#include <unordered_set>

#include "internal/pdf/reader.h"

namespace pdf {

namespace {

// Deeper nodes are skipped: a damaged tree still gives the pages that can be reached.
constexpr int kMaxTreeDepth = 64;

const Rect kLetter = {0, 0, 612, 792};

struct walker {
  Reader& r;
  std::vector<Page>& pages;
  std::unordered_set<std::int64_t> visited;

  base::Error walk(const Ref& ref, std::optional<Rect> media, std::optional<Rect> crop, std::optional<std::int64_t> rotate,
                   int depth) {
    if (depth > kMaxTreeDepth) return nullptr;
    if (!visited.insert(ref.Num).second) return nullptr;
    auto d = r.GetDict(Object(ref));
    if (!d) return d.error();
    Dict node = *d;
    Rect box;
    if (readBox(r.R(node.Get("MediaBox")), box)) media = box;
    if (readBox(r.R(node.Get("CropBox")), box)) crop = box;
    if (auto rot = AsInt(r.R(node.Get("Rotate")))) rotate = rot;

    const Object& type = node.Get("Type");
    bool inner = type.IsName("Pages");
    Object kids;
    if (inner || !type.IsName()) {
      kids = r.R(node.Get("Kids"));
      if (!type.IsName() && kids.IsArray()) inner = true;
    }
    if (inner) {
      if (const Array* a = kids.GetArray()) {
        for (const Object& k : *a) {
          if (const Ref* kr = k.GetRef()) KX_TRY_ERR(walk(*kr, media, crop, rotate, depth + 1));
        }
      }
      return nullptr;
    }
    Page p;
    p.Index = static_cast<int>(pages.size());
    p.Ref = ref;
    p.Dict = node;
    p.MediaBox = media.value_or(kLetter);
    p.CropBox = p.MediaBox;
    if (crop) {
      Rect c = {std::max((*crop)[0], p.MediaBox[0]), std::max((*crop)[1], p.MediaBox[1]),
                std::min((*crop)[2], p.MediaBox[2]), std::min((*crop)[3], p.MediaBox[3])};
      if (c[0] < c[2] && c[1] < c[3]) p.CropBox = c;
    }
    std::int64_t rot = ((rotate.value_or(0) % 360) + 360) % 360;
    p.Rotate = rot % 90 == 0 ? static_cast<int>(rot) : 0;
    pages.push_back(std::move(p));
    return nullptr;
  }
};

}  // namespace

bool readBox(const Object& v, Rect& out) {
  const Array* a = v.GetArray();
  if (!a || a->size() < 4) return false;
  Rect r;
  for (std::size_t i = 0; i < 4; ++i) {
    auto f = AsFloat((*a)[i]);
    if (!f) return false;
    r[i] = *f;
  }
  if (r[0] > r[2]) std::swap(r[0], r[2]);
  if (r[1] > r[3]) std::swap(r[1], r[3]);
  out = r;
  return true;
}

std::pair<double, double> Page::DisplaySize() const {
  double w = CropBox[2] - CropBox[0], h = CropBox[3] - CropBox[1];
  if (Rotate == 90 || Rotate == 270) return {h, w};
  return {w, h};
}

base::Result<std::vector<Page>> Reader::Pages() {
  auto cat = Catalog();
  if (!cat) return cat.error();
  const Ref* root = cat->Get("Pages").GetRef();
  if (!root) return base::New("PDF không có cây trang");
  std::vector<Page> pages;
  walker w{*this, pages, {}};
  KX_TRY_ERR(w.walk(*root, std::nullopt, std::nullopt, std::nullopt, 0));
  if (pages.empty()) return base::New("PDF không có trang nào");
  return pages;
}

}  // namespace pdf
