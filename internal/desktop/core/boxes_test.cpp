/*
 * Checks the path of signature boxes from JSON and grouping to placements and stamp pictures. The
 * grouping and sizing tests run tables of cases, with groupsText turning a grouping result into
 * one line of text, so that order, page, height, flags and template are compared at once. The
 * placement and picture tests work in scratch folders with a real AppearanceCache. Error cases
 * compare codes, and in places the full message the user sees.
 */
#include "internal/desktop/core/boxes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/image/image.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

// The first four characters differ because groupsText prints only those.
const std::string kA = "AAAA000000000000000000000000000000000001";
const std::string kB = "BBBB000000000000000000000000000000000002";
const std::string kC = "CCCC000000000000000000000000000000000003";

// The fixed Y of 0.2 shows up as "@20" in the expected group texts, which tells these boxes from
// generated ones at 83, 69 and so on. W and H stay 0, so the template gives the size.
Box box(int page, const std::string& cert = "", const std::string& tmpl = "") {
  Box b;
  b.Page = page;
  b.X = 0.1;
  b.Y = 0.2;
  b.Cert = cert;
  b.Template = tmpl;
  return b;
}

// For the placeBox cases, which set the position and size themselves; the page number plays no
// part there.
Box sized(double x, double y, double w, double h) {
  Box b;
  b.Page = 1;
  b.X = x;
  b.Y = y;
  b.W = w;
  b.H = h;
  return b;
}

std::string groupsText(const base::Result<std::vector<SigGroup>>& r) {
  if (!r.ok()) return apperr::As(r.error())->code;
  std::string out;
  for (const SigGroup& g : *r) {
    out += g.thumb.substr(0, 4) + (g.invisible ? " invisible" : "") + ":";
    for (const Box& b : g.boxes) {
      out += " " + std::to_string(b.Page) + "@" + std::to_string(std::lround(b.Y * 100)) + (b.All ? "*" : "") + "/" +
             b.Template;
    }
    out += ";";
  }
  return out;
}

TEST(Groups, ByCertificateOfTheBoxesOrTheDefaults) {
  Config cfg;
  cfg.Templates = {sigappear::Default()};
  // A fixed ID lets the expected texts name the template.
  cfg.Templates[0].ID = "mac-dinh";
  const std::string t = "mac-dinh";
  struct Case {
    const char* what;
    std::vector<Box> boxes;
    std::string rowTemplate;
    bool allPages;
    std::vector<std::string> certs;
    std::string want;
  } cases[] = {
      {"generated, one per certificate",
       {},
       t,
       false,
       {kA, kB, kC},
       "AAAA: 0@83/mac-dinh;BBBB: 0@69/mac-dinh;CCCC: 0@55/mac-dinh;"},
      {"the seventh generated box is clamped",
       {},
       t,
       false,
       {kA, kB, kC, "D1", "E1", "F1", "G1"},
       "AAAA: 0@83/mac-dinh;BBBB: 0@69/mac-dinh;CCCC: 0@55/mac-dinh;D1: 0@41/mac-dinh;E1: 0@27/mac-dinh;F1: "
       "0@13/mac-dinh;G1: 0@2/mac-dinh;"},
      {"invisible row, one signature each",
       {},
       "invisible",
       false,
       {kA, " " + base::ToLowerASCII(kB) + " ", ""},
       "AAAA invisible:;BBBB invisible:;"},
      {"invisible row without certificates", {}, "invisible", false, {}, "KX-101"},
      {"visible row without certificates", {}, t, false, {"  "}, "KX-101"},
      {"one group for both cases of a thumbprint",
       {box(1, kA), box(2, base::ToLowerASCII(kA)), box(3, kB)},
       t,
       false,
       {kA, kB},
       "AAAA: 1@20/mac-dinh 2@20/mac-dinh;BBBB: 3@20/mac-dinh;"},
      {"the groups follow the boxes, not the list", {box(1, kB)}, t, false, {kA, kB}, "BBBB: 1@20/mac-dinh;"},
      {"an empty certificate takes the first",
       {box(1), box(2, kB)},
       t,
       true,
       {kB, kA},
       "BBBB: 1@20*/mac-dinh 2@20*/mac-dinh;"},
      {"no certificate at all", {box(1)}, t, false, {}, "KX-101"},
      {"only invisible boxes",
       {box(1, kA, "invisible"), box(2, kB)},
       t,
       false,
       {kA, kB},
       "AAAA invisible:;BBBB: 2@20/mac-dinh;"},
      {"a certificate outside the chosen list signs as the first",
       {box(1, kC), box(2, kB)},
       t,
       false,
       {kA, kB},
       "AAAA: 1@20/mac-dinh;BBBB: 2@20/mac-dinh;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // foreignCerts is left at its default of false, so a box naming an unchosen certificate goes
    // to the first chosen one.
    EXPECT_EQ(groupsText(groupsForCerts(c.boxes, c.rowTemplate, c.allPages, c.certs, cfg)), c.want);
  }
  // A workflow step's own boxes keep their certificate.
  EXPECT_EQ(groupsText(groupsForCerts({box(1, kC)}, t, false, {kA}, cfg, true)), "CCCC: 1@20/mac-dinh;");
  // The settings' default boxes stand in for a row without boxes.
  cfg.DefaultBoxes = BoxesToJSON({box(2, "", "khac"), box(1, kB)});
  // The first default box has no certificate and takes kA, but keeps its own template; the second
  // keeps kB and takes the row's template. "khac" is not in cfg.Templates, which shows that
  // grouping passes a box's template name on without looking it up.
  EXPECT_EQ(groupsText(groupsForCerts({}, t, false, {kA, kB}, cfg)), "AAAA: 2@20/khac;BBBB: 1@20/mac-dinh;");
}

// The media and crop boxes are equal and start at 0,0, so the expected rectangles need no offset.
pdf::Page page(double w, double h, int rotate = 0, int index = 0) {
  pdf::Page p;
  p.Index = index;
  p.MediaBox = p.CropBox = {0, 0, w, h};
  p.Rotate = rotate;
  return p;
}

// x0 is the left edge and y1 the top edge of the rectangle in PDF coordinates, where y grows
// upward: a box 0.2 down an A4 page has its top at 841.89 - 0.2 * 841.89. On the page turned by 90
// degrees, the 100 points of displayed width run along the page's own y axis, so the top is at 100
// although the displayed height is 50.
TEST(Boxes, PlaceBoxSizesAndKeepsTheBoxOnThePage) {
  sigappear::Template tmpl;  // no size of its own
  struct Case {
    const char* what;
    pdf::Page pg;
    Box b;
    double dispW, dispH, x0, y1;
  } cases[] = {
      {"A4, template size", page(595.28, 841.89), sized(0.1, 0.2, 0, 0), 190, 60, 59.528, 841.89 - 0.2 * 841.89},
      {"A3 landscape scales with the width", page(1190.55, 841.89), sized(0.1, 0.2, 0, 0), 379.997, 119.999, 119.055,
       841.89 - 0.2 * 841.89},
      {"too wide for A4 is shrunk", page(595.28, 841.89), sized(0, 0, 600, 60), 583.374, 58.337, 0, 841.89},
      {"off the right edge moves left", page(595.28, 841.89), sized(0.9, 0, 119.056, 10), 119.056, 10, 476.224, 841.89},
      {"a negative x becomes 0", page(595.28, 841.89), sized(-0.1, 0.5, 100, 10), 100, 10, 0, 420.945},
      {"rotated page: displayed size", page(595.28, 841.89, 90), sized(0, 0, 100, 50), 100, 50, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pdf::Placement p = placeBox(c.pg, c.b, tmpl);
    EXPECT_NEAR(p.DispW, c.dispW, 0.002);
    EXPECT_NEAR(p.DispH, c.dispH, 0.002);
    EXPECT_NEAR(p.Rect[0], c.x0, 0.002);
    EXPECT_NEAR(p.Rect[3], c.y1, 0.002);
  }
  // With a size in the template, a box of 0 by 0 takes it unchanged, as the page is no wider than
  // A4.
  tmpl.Width = 100;
  tmpl.Height = 30;
  pdf::Placement p = placeBox(page(595.28, 841.89), sized(0, 0, 0, 0), tmpl);
  EXPECT_NEAR(p.DispW, 100, 0.001);
  EXPECT_NEAR(p.DispH, 30, 0.001);
}

TEST(Boxes, PlacementsPerPageWithTheirStamp) {
  std::string dir = testsupport::ScratchDir("boxes-place");
  Config cfg;
  AppearanceCache cache(dir);
  CertEntry cert;
  cert.Info.SubjectCN = "Nguyễn Văn An";
  std::vector<pdf::Page> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(page(595.28, 841.89, 0, i));
  // Returns the page indexes of the placements, counted from 0 and each followed by a space, or
  // the error code and message.
  auto pagesOf = [&](std::vector<Box> boxes) -> std::string {
    SigGroup g{kA, std::move(boxes), false};
    auto r = placements(pages, g, cert, base::Time::FromUnix(1790000000), cfg, cache, "hợp đồng.pdf");
    if (!r.ok()) {
      auto e = apperr::As(r.error());
      return e->code + " " + e->message;
    }
    std::string out;
    for (const auto& p : *r) {
      out += std::to_string(p.Page) + " ";
      EXPECT_TRUE(p.Appearance);
      // The config has no templates of its own and the boxes name none, so the expected key is the
      // ID that resolving an empty name gives.
      EXPECT_EQ(p.AppearanceKey, cfg.resolveTemplate("").first.ID);
    }
    return out;
  };
  Box all = box(0);
  all.All = true;
  // Of four pages, 0 and -1 both mean the last (index 3), 2 is index 1, and the all-pages box adds
  // 0 to 3. The results follow the order of the boxes, not of the pages.
  EXPECT_EQ(pagesOf({box(0), box(-1), box(2), all}), "3 3 1 0 1 2 3 ");
  EXPECT_EQ(pagesOf({box(5)}), "KX-204 Tọa độ ký nằm ở trang 5 nhưng tệp “hợp đồng.pdf” chỉ có 4 trang.");
  EXPECT_EQ(pagesOf({}), "");
  SigGroup inv{kA, {}, true};
  // An invisible group is a success with no placements, not an error.
  EXPECT_TRUE(placements(pages, inv, cert, base::Time(), cfg, cache, "a.pdf")->empty());

  // The callback draws the stamp at the size asked.
  SigGroup g{kA, {box(1)}, false};
  auto r = placements(pages, g, cert, base::Time::FromUnix(1790000000), cfg, cache, "a.pdf");
  ASSERT_TRUE(r.ok());
  // Rendering happens only here: placements just stores the callback.
  auto pic = (*r)[0].Appearance(190, 60);
  ASSERT_TRUE(pic.ok()) << pic.error().Message();
  ASSERT_TRUE(*pic);
  EXPECT_GT((*pic)->width, 0);
}

TEST(Boxes, StampPicturesAreReadOnceAndFailuresNamed) {
  std::string dir = testsupport::ScratchDir("boxes-stamp");
  image::Image img(4, 3);
  auto png = image::EncodePNG(img);
  ASSERT_TRUE(png.ok());
  testsupport::WriteFile(dir + "/sig.png", *png);
  testsupport::WriteFile(dir + "/bad.png", "not a picture");
  AppearanceCache cache(dir);
  sigappear::Template t;
  t.Name = "Mẫu 1";
  // A template without an image file gives a null picture inside a successful result.
  EXPECT_FALSE(*cache.stamp(t));            // no picture
  t.ImageFile = "C:\\old\\place\\sig.png";  // only the last element counts
  auto first = cache.stamp(t);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ((*first)->width, 4);
  // With the file gone, the second call can succeed only from the cache. The comparison below is
  // between pointers, so it has to be the same decoded object.
  std::remove((dir + "/sig.png").c_str());
  auto again = cache.stamp(t);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  t.ImageFile = "gone.png";
  auto e = apperr::As(cache.stamp(t).error());
  EXPECT_EQ(e->code, "KX-402");
  EXPECT_EQ(e->message, "Mẫu ký chưa hợp lệ: không tìm thấy ảnh của mẫu “Mẫu 1”");
  // This file exists but does not decode, which has its own code, apart from the missing file
  // above.
  t.ImageFile = "bad.png";
  e = apperr::As(cache.stamp(t).error());
  EXPECT_EQ(e->code, "KX-223");
  EXPECT_EQ(e->message, "Ảnh “bad.png” không đọc được.");
}

TEST(Boxes, SanitizeAndJSON) {
  // The fields in order are page, X, Y, W, H, all pages, template and certificate. All but the
  // flag and the template need correcting.
  Box b{-3, -0.2, 1.5, 5, 2000, true, "t1", base::ToLowerASCII(kA)};
  std::vector<Box> many(60, b);
  auto clean = sanitizeBoxes(many);
  // Of 60 boxes the first 50 stay; the surplus is cut without an error.
  ASSERT_EQ(clean.size(), 50u);
  EXPECT_EQ(clean[0], (Box{0, 0, 1, 10, 1200, true, "t1", kA}));
  EXPECT_EQ(sanitizeBoxes({Box{2, 0.5, 0.5, 1300, 3, false, "", ""}})[0], (Box{2, 0.5, 0.5, 1200, 8, false, "", ""}));

  // The page is written as an integer and the sizes as fractions; the flag, template and
  // certificate are left out at their defaults.
  EXPECT_EQ(BoxToJSON(Box{2, 0.5, 0.25, 190, 60, false, "", ""}).dump(),
            R"({"page":2,"x":0.5,"y":0.25,"w":190.0,"h":60.0})");
  std::vector<Box> round = BoxesFromJSON(BoxesToJSON({clean[0], box(3)}));
  EXPECT_EQ(round, (std::vector<Box>{clean[0], box(3)}));
  Json mixed = Json::parse(R"([{"page":1,"x":0.5}, 7, {"page":"two"}, {"x":0.1,"cert":"ab","all":true},
                                {"all":"yes"}, {"page":2.7,"x":null,"cert":null}, {"page":1e12}, {"page":-1e12,"w":"1"}])");
  auto got = BoxesFromJSON(mixed);
  // Four of the eight entries stay: the bare 7, the page "two", the flag "yes" and the width "1"
  // have the wrong kind. The last one shows that a valid page does not save a box whose other
  // field is wrong.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Page, 1);
  EXPECT_EQ(got[1].Cert, "ab");
  EXPECT_TRUE(got[1].All);
  // A fraction of a page is cut, a page beyond a billion held there; null keeps the default.
  EXPECT_EQ(got[2], (Box{2, 0, 0, 0, 0, false, "", ""}));
  EXPECT_EQ(got[3].Page, 1000000000);
  // A null value is not a list and gives no boxes.
  EXPECT_TRUE(BoxesFromJSON(Json()).empty());
}

}  // namespace
}  // namespace desktop
