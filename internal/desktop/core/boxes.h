// Signature boxes: where visible signatures go, as the pages, the file list and the configuration
// hold them, and the steps that turn the boxes of one file into what the PDF engine writes:
// groups per certificate, placements on the pages, and the decoded pictures of the templates.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/platform.h"
#include "internal/image/image.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/placement.h"
#include "internal/sigappear/template.h"

namespace desktop {

// One signature box. Page counts from 1 (below 1: the last page); X and Y are the top-left corner
// as fractions of the displayed page; W and H are points (0 or less: the template's size).
struct Box {
  int Page = 0;          // "page"
  double X = 0;          // "x"
  double Y = 0;          // "y"
  double W = 0;          // "w"
  double H = 0;          // "h"
  bool All = false;      // "all", omitted when false: on every page
  std::string Template;  // "template", omitted when empty: the row's template; "invisible": no stamp
  std::string Cert;      // "cert", omitted when empty: the first chosen certificate

  friend bool operator==(const Box&, const Box&) = default;
};

// A page number as a box keeps it: written as an integer, read from any JSON number (a fraction
// cut, the value held to plus or minus a billion).
// (In a namespace of its own, where the JSON mapping finds its functions and no other name of
// desktop is hidden by them.)
namespace boxfield {
struct PageNumber {
  int& v;
};
inline bool empty(const PageNumber& p) { return p.v == 0; }
inline Json writeOne(const PageNumber& p) { return p.v; }
base::Error readOne(const Json& j, std::string_view key, PageNumber& p);
}  // namespace boxfield

template <class V>
void Fields(V& v, Box& r) {
  v("page", boxfield::PageNumber{r.Page});
  v("x", r.X);
  v("y", r.Y);
  v("w", r.W);
  v("h", r.H);
  v.omit("all", r.All);
  v.omit("template", r.Template);
  v.omit("cert", r.Cert);
}

Json BoxToJSON(const Box& b);
Json BoxesToJSON(const std::vector<Box>& boxes);
// A list of box records; anything that is not a list gives none, and entries that are not
// objects, or whose keys have the wrong kind, are left out.
std::vector<Box> BoxesFromJSON(const Json& j);

// At most 50 boxes; sizes clamped to 10..1200 (width) and 8..1200 (height) points, fractions to
// 0..1, a negative page to 0; thumbprints upper-cased.
std::vector<Box> sanitizeBoxes(const std::vector<Box>& boxes);

// Trimmed, upper-cased, blanks and repeats dropped, order kept.
std::vector<std::string> normalizeCerts(const std::vector<std::string>& certs);

// The signatures one certificate makes on one file.
struct SigGroup {
  std::string thumb;       // upper case
  std::vector<Box> boxes;  // visible boxes, template and all-pages flag filled from the row
  bool invisible = false;  // no visible box: exactly one invisible signature
};

// One group per certificate of the row's boxes (or of the defaults when it has none), in the
// order the certificates first appear; rowTemplate fills boxes without a template and allPages
// marks every box all-pages. With foreignCerts false (local batches and large files), a box that
// names a certificate outside the chosen list is signed by the first chosen one; with it true (a
// workflow step's own boxes) such a box keeps its certificate. No group at all is "KX-101".
base::Result<std::vector<SigGroup>> groupsForCerts(const std::vector<Box>& rowBoxes, const std::string& rowTemplate,
                                                   bool allPages, const std::vector<std::string>& certs,
                                                   const Config& cfg, bool foreignCerts = false);

// The decoded template pictures of one signed file (or one preview), read from the gallery
// folder at most once each.
class AppearanceCache {
 public:
  explicit AppearanceCache(std::string templatesDir) : dir_(std::move(templatesDir)) {}
  // The template's picture; none when it has no image file. "KX-402" when the file cannot be
  // read, "KX-223" when it is not a picture.
  base::Result<std::shared_ptr<const image::Image>> stamp(const sigappear::Template& t);

 private:
  std::string dir_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<const image::Image>> imgs_ GUARDED_BY(mu_);
};

// Fits one box on one page: the template's size (scaled up on pages wider than A4) unless the
// box has its own, shrunk to 98 % of the page when larger, moved inside the page.
pdf::Placement placeBox(const pdf::Page& page, const Box& box, const sigappear::Template& tmpl);

// The placements of one group on the file as signed so far, each with the callback that renders
// its stamp for the certificate at the group's time. "KX-204" for a page beyond the file.
base::Result<std::vector<pdf::Placement>> placements(const std::vector<pdf::Page>& pages, const SigGroup& group,
                                                     const CertEntry& cert, const base::Time& signingTime,
                                                     const Config& cfg, AppearanceCache& cache,
                                                     std::string_view rowName);

}  // namespace desktop
