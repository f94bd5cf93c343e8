/*
 * Carries signature boxes from their stored form to the placements the PDF engine draws.
 * groupsForCerts sorts the boxes of one file into a SigGroup per certificate, filling gaps from
 * the row, the settings or generated defaults; placements then takes one group, picks the pages of
 * each box, fits it with placeBox and attaches a drawing callback. The template pictures come from
 * the AppearanceCache, whose map is the only state kept between calls here. sanitizeBoxes is a
 * separate step: groupsForCerts neither limits the number of boxes nor clamps those it is given.
 */
#include "internal/desktop/core/boxes.h"

#include <algorithm>

#include "internal/apperr/apperr.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/sigappear/render.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

constexpr std::size_t kMaxBoxes = 50;
// In points: 210 mm / 25.4 * 72 = 595.28.
constexpr double kA4Width = 595.28;

// The default box when neither the row nor the settings have any: the last page, lower right.
constexpr double kDefaultX = 0.58, kDefaultY = 0.83, kStepY = 0.14;

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Splits at both kinds of slash, so a path saved on Windows works on any platform:
// "C:\old\place\sig.png" gives "sig.png". A name without a slash is returned whole.
std::string lastElement(std::string_view p) {
  std::size_t slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

base::Error boxfield::readOne(const Json& j, std::string_view key, PageNumber& p) {
  if (!j.is_number()) return api::json::kindError(key);
  // The clamp must come before the cast, because converting a double outside the range of int is
  // undefined. The cast cuts toward zero, so 2.7 becomes 2.
  p.v = static_cast<int>(clamp(j.get<double>(), -1e9, 1e9));
  return nullptr;
}

Json BoxToJSON(const Box& b) { return api::ToJSON(b); }

Json BoxesToJSON(const std::vector<Box>& boxes) { return api::ToJSON(boxes); }

// A box of which a field has the wrong kind is left out; the others stay.
std::vector<Box> BoxesFromJSON(const Json& j) {
  std::vector<Box> out;
  if (!j.is_array()) return out;
  for (const Json& e : j) {
    Box b;
    // FromJSON returns an error or null, so "!" means success. Each entry starts from a fresh Box,
    // and one that fails halfway is dropped whole.
    if (e.is_object() && !api::FromJSON(e, b)) out.push_back(std::move(b));
  }
  return out;
}

std::vector<Box> sanitizeBoxes(const std::vector<Box>& boxes) {
  std::vector<Box> out;
  for (const Box& in : boxes) {
    if (out.size() == kMaxBoxes) break;
    Box b = in;
    b.W = clamp(b.W, 10, 1200);
    b.H = clamp(b.H, 8, 1200);
    b.X = clamp(b.X, 0, 1);
    b.Y = clamp(b.Y, 0, 1);
    // There is no upper limit here because the page count is not known yet; placements checks it
    // and reports "KX-204".
    if (b.Page < 0) b.Page = 0;
    b.Cert = base::ToUpperASCII(b.Cert);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> normalizeCerts(const std::vector<std::string>& certs) {
  std::vector<std::string> out;
  for (const std::string& c : certs) {
    std::string t = base::ToUpperASCII(base::TrimSpace(c));
    // The first of several equal thumbprints stays in place, which matters because groupsForCerts
    // signs with the front of this list by default.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<SigGroup>> groupsForCerts(const std::vector<Box>& rowBoxes, const std::string& rowTemplate,
                                                   bool allPages, const std::vector<std::string>& certs,
                                                   const Config& cfg, bool foreignCerts) {
  const std::vector<std::string> list = normalizeCerts(certs);
  const std::string first = list.empty() ? std::string() : list.front();
  const bool visible = cfg.resolveTemplate(rowTemplate).second;
  auto noCert = [] { return apperr::Err(apperr::New("KX-101")); };

  std::vector<Box> boxes = rowBoxes;
  // The row's template decides alone only when the row has no boxes. An invisible row then skips
  // the default boxes and gets one invisible group per chosen certificate.
  if (boxes.empty()) {
    if (!visible) {
      if (list.empty()) return noCert();
      std::vector<SigGroup> out;
      for (const std::string& t : list) out.push_back(SigGroup{t, {}, true});
      return out;
    }
    boxes = BoxesFromJSON(cfg.DefaultBoxes);
    if (boxes.empty()) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        Box b;
        b.X = kDefaultX;
        // Each further certificate moves up by 0.14: 0.83, 0.69, 0.55 and so on. The seventh would
        // land at -0.01 and is held at 0.02, as are those after it. Page stays 0, the last page.
        b.Y = clamp(kDefaultY - kStepY * static_cast<double>(i), 0.02, 0.85);
        b.Cert = list[i];
        boxes.push_back(std::move(b));
      }
    }
  }

  // The map sorts by thumbprint, so the order of first appearance is kept in a list beside it.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Box>> byCert;
  for (Box b : boxes) {
    std::string key = base::ToUpperASCII(b.Cert);
    // A local job signs only with the certificates the user chose.
    if (!foreignCerts && !key.empty() && std::find(list.begin(), list.end(), key) == list.end()) key.clear();
    if (key.empty()) key = first;
    if (key.empty()) return noCert();
    if (b.Template.empty()) b.Template = rowTemplate;
    if (allPages) b.All = true;
    auto [it, fresh] = byCert.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(std::move(b));
  }
  if (order.empty()) return noCert();

  std::vector<SigGroup> out;
  for (const std::string& key : order) {
    SigGroup g;
    g.thumb = key;
    // Moving the boxes out is fine because each key stands in order once. A group left without
    // visible boxes is kept and becomes an invisible signature, so its certificate still signs.
    for (Box& b : byCert[key]) {
      if (b.Template != "invisible") g.boxes.push_back(std::move(b));
    }
    g.invisible = g.boxes.empty();
    out.push_back(std::move(g));
  }
  return out;
}

base::Result<std::shared_ptr<const image::Image>> AppearanceCache::stamp(const sigappear::Template& t) {
  if (t.ImageFile.empty()) return std::shared_ptr<const image::Image>();
  // The lock is held through reading and decoding, so two threads wanting the same picture do not
  // both load it. Failures are not stored, and the next call tries the file again.
  base::MutexLock lock(mu_);
  if (auto it = imgs_.find(t.ImageFile); it != imgs_.end()) return it->second;
  auto bytes = sys::ReadFileToString(sys::JoinPath(dir_, lastElement(t.ImageFile)));
  if (!bytes.ok()) {
    return apperr::Err(apperr::Wrap("KX-402", bytes.error(), "không tìm thấy ảnh của mẫu “" + t.Name + "”"));
  }
  KX_TAKE_OR(img, sigappear::DecodeImage(*bytes), apperr::Wrapping("KX-223", t.ImageFile));
  auto shared = std::make_shared<const image::Image>(std::move(img));
  imgs_[t.ImageFile] = shared;
  return std::shared_ptr<const image::Image>(shared);
}

pdf::Placement placeBox(const pdf::Page& page, const Box& box, const sigappear::Template& tmpl) {
  const auto [wp, hp] = page.DisplaySize();
  double w = box.W, h = box.H;
  // Width and height count only together: if either is missing, both come from the template.
  // Written as a negation, the test also sends NaN this way.
  if (!(w > 0 && h > 0)) {
    const sigappear::Size own = sigappear::OwnBox(tmpl);
    w = own.w;
    h = own.h;
    if (wp > kA4Width) {
      w *= wp / kA4Width;
      h *= wp / kA4Width;
    }
  }
  // One factor for both sides keeps the proportions: 600 by 60 on A4 gives f = 0.98 * 595.28 / 600
  // = 0.9723, so 583.37 by 58.34.
  const double f = std::min(0.98 * wp / w, 0.98 * hp / h);
  if (f < 1) {
    w *= f;
    h *= f;
  }
  const double fw = w / wp, fh = h / hp;
  double x = box.X, y = box.Y;
  if (x + fw > 1) x = 1 - fw;
  if (y + fh > 1) y = 1 - fh;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  return pdf::Place(page, x, y, fw, fh);
}

base::Result<std::vector<pdf::Placement>> placements(const std::vector<pdf::Page>& pages, const SigGroup& group,
                                                     const CertEntry& cert, const base::Time& signingTime,
                                                     const Config& cfg, AppearanceCache& cache,
                                                     std::string_view rowName) {
  std::vector<pdf::Placement> out;
  if (group.invisible) return out;
  sigappear::Data data;
  data.SignerName = cert.Info.DisplayName();
  data.Org = cert.Info.Org;
  data.TaxCode = cert.Info.TaxCode;
  data.Time = signingTime;
  const int count = static_cast<int>(pages.size());
  for (const Box& box : group.boxes) {
    const sigappear::Template tmpl = cfg.resolveTemplate(box.Template).first;
    KX_TAKE(picture, cache.stamp(tmpl));
    // Everything is captured by value, since the callback outlives this loop and may run after the
    // cache is gone; the shared pointer keeps the picture alive.
    pdf::AppearanceFunc draw = [tmpl, img = picture, data](double w, double h) -> base::Result<pdf::Picture> {
      KX_TAKE(r, sigappear::Render(tmpl, img.get(), data, w, h));
      return pdf::Picture(std::make_shared<const image::Image>(std::move(r)));
    };
    std::vector<int> on;
    // The all-pages flag wins over the page number. Otherwise a page past the end fails the whole
    // call, and a page below 1 means the last one.
    if (box.All) {
      for (int i = 0; i < count; ++i) on.push_back(i);
    } else if (box.Page > count) {
      return apperr::Err(apperr::New("KX-204", box.Page, std::string(rowName), count));
    } else if (box.Page >= 1) {
      on.push_back(box.Page - 1);
    } else if (count > 0) {
      on.push_back(count - 1);
    }
    for (int i : on) {
      pdf::Placement p = placeBox(pages[static_cast<std::size_t>(i)], box, tmpl);
      p.Appearance = draw;
      p.AppearanceKey = tmpl.ID;
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace desktop
