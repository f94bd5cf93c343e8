#include <gtest/gtest.h>

#include "internal/base/result.h"
#include "internal/pdf/reader.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/pdf_print.h"

namespace pdf {
namespace {

using pdftest::Builder;

// A document whose page tree is given by the objects 2 and up (object 1 is the catalog).
base::Result<std::vector<Page>> pagesOf(const std::vector<std::string>& objs, const std::string& catalog = "") {
  Builder b;
  b.obj(1, catalog.empty() ? "<</Type /Catalog /Pages 2 0 R>>" : catalog);
  for (std::size_t i = 0; i < objs.size(); ++i) b.obj(static_cast<int>(i) + 2, objs[i]);
  b.table();
  KX_TAKE(r, Open(b.out));
  return r->Pages();
}

TEST(Pages, InheritedBoxesAndRotation) {
  struct Case {
    const char* name;
    std::string pages, page;
    Rect media, crop;
    int rotate;
  } cases[] = {
      {"defaults to US Letter", "", "", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"reversed box normalised", "", "/MediaBox [612 792 0 0]", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"inherited", "/MediaBox [0 0 595 842] /Rotate 90", "", {0, 0, 595, 842}, {0, 0, 595, 842}, 90},
      {"own wins",
       "/MediaBox [0 0 595 842] /Rotate 90",
       "/MediaBox [0 0 100 200] /Rotate 0",
       {0, 0, 100, 200},
       {0, 0, 100, 200},
       0},
      {"crop clipped", "", "/MediaBox [0 0 200 200] /CropBox [-10 50 300 150]", {0, 0, 200, 200}, {0, 50, 200, 150}, 0},
      {"crop outside ignored",
       "",
       "/MediaBox [0 0 200 200] /CropBox [300 300 400 400]",
       {0, 0, 200, 200},
       {0, 0, 200, 200},
       0},
      // Only four numbers enclosing an area make a box; anything else is none, and the nearest node
      // that has the key decides: an invalid own box is Letter, not the parent's box.
      {"invalid own box is no box",
       "/MediaBox [0 0 10 10]",
       "/MediaBox [0 0 /x 5]",
       {0, 0, 612, 792},
       {0, 0, 612, 792},
       0},
      {"indirect element invalid",
       "/MediaBox [0 0 10 10]",
       "/MediaBox [0 0 9 0 R 5]",
       {0, 0, 612, 792},
       {0, 0, 612, 792},
       0},
      // Each number may be a reference (objects 4 and 5 hold 300 and 200).
      {"numbers by reference", "", "/MediaBox [0 0 4 0 R 5 0 R]", {0, 0, 300, 200}, {0, 0, 300, 200}, 0},
      {"crop numbers by reference",
       "/MediaBox [0 0 595 842]",
       "/CropBox [0 0 4 0 R 5 0 R]",
       {0, 0, 595, 842},
       {0, 0, 300, 200},
       0},
      {"five elements no box", "", "/MediaBox [0 0 10 20 30]", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"three elements no box", "/MediaBox [0 0 10 10]", "/MediaBox [0 0 20]", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"empty box no box", "/MediaBox [0 0 6120 7920]", "/MediaBox [0 0 0 0]", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"invalid own crop is the media box",
       "/MediaBox [0 0 100 100] /CropBox [10 10 50 50]",
       "/CropBox [0 0 0 0]",
       {0, 0, 100, 100},
       {0, 0, 100, 100},
       0},
      {"flat box no box", "", "/MediaBox [0 0 595 0]", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"stray minus read as viewers do", "", "/MediaBox [0 0 595.- 842.-]", {0, 0, 595, 842}, {0, 0, 595, 842}, 0},
      {"reals", "", "/MediaBox [0.5 0 10.25 20]", {0.5, 0, 10.25, 20}, {0.5, 0, 10.25, 20}, 0},
      {"rotate -90", "", "/Rotate -90", {0, 0, 612, 792}, {0, 0, 612, 792}, 270},
      {"rotate 450", "", "/Rotate 450", {0, 0, 612, 792}, {0, 0, 612, 792}, 90},
      {"rotate 45", "", "/Rotate 45", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"rotate 90.7", "", "/Rotate 90.7", {0, 0, 612, 792}, {0, 0, 612, 792}, 90},
      {"rotate huge", "", "/Rotate -9223372036854775808", {0, 0, 612, 792}, {0, 0, 612, 792}, 0},
      {"rotate name", "/Rotate 180", "/Rotate /x", {0, 0, 612, 792}, {0, 0, 612, 792}, 180},
  };
  for (auto& c : cases) {
    auto p = pagesOf({"<</Type /Pages /Kids [3 0 R] " + c.pages + ">>", "<</Type /Page /Parent 2 0 R " + c.page + ">>",
                      "300", "200"});
    ASSERT_TRUE(p) << c.name << p.error().Message();
    ASSERT_EQ(p->size(), 1u) << c.name;
    const Page& pg = (*p)[0];
    EXPECT_EQ(pg.MediaBox, c.media) << c.name;
    EXPECT_EQ(pg.CropBox, c.crop) << c.name;
    EXPECT_EQ(pg.Rotate, c.rotate) << c.name;
    EXPECT_EQ(pg.Ref, (Ref{3, 0})) << c.name;
    EXPECT_FALSE(pg.ParentCropBox) << c.name;
  }
  Page a4;
  a4.CropBox = {0, 0, 595, 842};
  a4.Rotate = 90;
  EXPECT_EQ(a4.DisplaySize(), (std::pair<double, double>{842, 595}));
  a4.Rotate = 180;
  EXPECT_EQ(a4.DisplaySize(), (std::pair<double, double>{595, 842}));
}

// A page whose /Parent is not the node the walk came through also gets the box inherited along
// /Parent (viewers differ on which they show); the chain is bounded and loop-safe.
TEST(Pages, BoxAlongParent) {
  struct Case {
    const char* name;
    std::string page, other;
    std::optional<Rect> parentCrop;
  } cases[] = {
      {"parent names another node", "/Parent 4 0 R", "<</Type /Pages /Kids [3 0 R] /MediaBox [0 0 200 200]>>",
       Rect{0, 0, 200, 200}},
      {"crop along parent", "/Parent 4 0 R",
       "<</Type /Pages /Kids [3 0 R] /MediaBox [0 0 200 200] /CropBox [0 0 100 50]>>", Rect{0, 0, 100, 50}},
      {"inherited from the parent's parent", "/Parent 4 0 R", "<</Type /Pages /Parent 5 0 R>>", Rect{0, 0, 300, 300}},
      {"own box decides on both ways", "/Parent 4 0 R /MediaBox [0 0 50 60]",
       "<</Type /Pages /MediaBox [0 0 200 200]>>", Rect{0, 0, 50, 60}},
      {"parent loop", "/Parent 4 0 R", "<</Type /Pages /Parent 4 0 R>>", Rect{0, 0, 612, 792}},
      {"parent is the tree node", "/Parent 2 0 R", "<</Type /Pages /MediaBox [0 0 200 200]>>", std::nullopt},
      {"no parent", "", "<</Type /Pages /MediaBox [0 0 200 200]>>", std::nullopt},
  };
  for (auto& c : cases) {
    auto p = pagesOf({"<</Type /Pages /Kids [3 0 R] /MediaBox [0 0 595 842]>>", "<</Type /Page " + c.page + ">>",
                      c.other, "<</Type /Pages /MediaBox [0 0 300 300]>>"});
    ASSERT_TRUE(p) << c.name << p.error().Message();
    ASSERT_EQ(p->size(), 1u) << c.name;
    EXPECT_EQ((*p)[0].ParentCropBox, c.parentCrop) << c.name;
  }
  // The page's /Parent is the tree node, but that node's /Parent is not the one above it.
  auto deep = pagesOf({"<</Type /Pages /Kids [4 0 R] /MediaBox [0 0 595 842]>>", "<</Type /Page /Parent 4 0 R>>",
                       "<</Type /Pages /Kids [3 0 R] /Parent 5 0 R>>", "<</Type /Pages /MediaBox [0 0 300 300]>>"});
  ASSERT_TRUE(deep) << deep.error().Message();
  ASSERT_EQ(deep->size(), 1u);
  EXPECT_EQ((*deep)[0].CropBox, (Rect{0, 0, 595, 842}));
  EXPECT_EQ((*deep)[0].ParentCropBox, (std::optional<Rect>(Rect{0, 0, 300, 300})));
  // The placement of a signature keeps to the tree's box.
  auto p = pagesOf({"<</Type /Pages /Kids [3 0 R] /MediaBox [0 0 595 842]>>", "<</Type /Page /Parent 4 0 R>>",
                    "<</Type /Pages /Kids [3 0 R] /MediaBox [0 0 200 200]>>"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)[0].CropBox, (Rect{0, 0, 595, 842}));
}

TEST(Pages, TreeShapes) {
  // A page listed twice is two pages; a kid pointing back to an ancestor is skipped, as is a kid
  // that is neither a reference nor a dictionary; a /Type-less node with /Kids is an inner node; a
  // /Page with /Kids is a page; dictionaries written directly in /Kids are pages (or inner nodes)
  // that live in the object holding them.
  auto p = pagesOf(
      {"<</Type /Pages /Kids [3 0 R 3 0 R 2 0 R 6 0 R (x) 5 0 R <</Type /Page /N 4>> "
       "<</Type /Pages /Kids [<</N 5>>]>>]>>",
       "<</Type /Page /N 1>>", "<</Type /Pages>>", "<</Kids [7 0 R]>>", "<</Type /Page /N 2 /Kids [3 0 R]>>",
       "<</N 3>>"});
  ASSERT_TRUE(p) << p.error().Message();
  struct Want {
    int n;
    std::int64_t ref;
    std::vector<int> path;
  } wants[] = {{1, 3, {}}, {1, 3, {}}, {2, 6, {}}, {3, 7, {}}, {4, 2, {6}}, {5, 2, {7, 0}}};
  ASSERT_EQ(p->size(), std::size(wants));
  for (std::size_t i = 0; i < p->size(); ++i) {
    const Page& pg = (*p)[i];
    EXPECT_EQ(pg.Index, static_cast<int>(i));
    EXPECT_EQ(pg.Dict.Get("N"), Object(wants[i].n)) << i;
    EXPECT_EQ(pg.Ref.Num, wants[i].ref) << i;
    EXPECT_EQ(pg.Path, wants[i].path) << i;
    EXPECT_EQ(pg.Direct(), !wants[i].path.empty()) << i;
  }

  // Each of 40 levels lists the next twice: 2^40 paths. The walk stops long before.
  std::vector<std::string> shared;
  for (int i = 0; i < 40; ++i)
    shared.push_back("<</Type /Pages /Kids [" + std::to_string(i + 3) + " 0 R " + std::to_string(i + 3) + " 0 R]>>");
  shared.push_back("<</Type /Page>>");
  auto sp = pagesOf(shared);
  ASSERT_TRUE(sp) << sp.error().Message();
  EXPECT_GT(sp->size(), 100u);
  EXPECT_LT(sp->size(), 100000u);

  // 70 levels: pages deeper than 64 are not reached.
  std::vector<std::string> deep;
  for (int i = 0; i < 70; ++i) {
    deep.push_back("<</Type /Pages /Kids [" + std::to_string(i + 3) + " 0 R " + std::to_string(i + 100) + " 0 R]>>");
  }
  deep.push_back("<</Type /Page>>");  // object 72, at depth 70
  while (deep.size() < 98) deep.push_back("null");
  for (int i = 0; i < 70; ++i) deep.push_back("<</Type /Page /Depth " + std::to_string(i + 1) + ">>");
  auto d = pagesOf(deep);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->size(), 64u);
  EXPECT_EQ(d->front().Dict.Get("Depth"), Object(64));  // depth first: the deepest reachable page
  EXPECT_EQ(d->back().Dict.Get("Depth"), Object(1));
}

TEST(Pages, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> objs;
    std::string catalog;
    std::string err;
  } cases[] = {
      {"direct /Pages", {"null"}, "<</Type /Catalog /Pages <</Type /Pages /Kids []>>>>", "PDF không có cây trang"},
      {"missing /Pages", {"null"}, "<</Type /Catalog>>", "PDF không có cây trang"},
      {"no pages", {"<</Type /Pages /Kids []>>"}, "", "PDF không có trang nào"},
      {"pages without kids", {"<</Type /Pages>>"}, "", "PDF không có trang nào"},
      {"unreadable node", {"<</Type /Pages /Kids [3 0 R]>>", "42"}, "", "không phải từ điển"},
      {"missing node", {"<</Type /Pages /Kids [3 0 R]>>", "null"}, "", "thiếu từ điển"},
      {"root that is its own kid", {"<</Type /Pages /Kids [2 0 R]>>"}, "", "cây trang của PDF bị hỏng"},
      {"two nodes in a loop",
       {"<</Type /Pages /Kids [3 0 R]>>", "<</Type /Pages /Kids [2 0 R]>>"},
       "",
       "cây trang của PDF bị hỏng"},
  };
  for (auto& c : cases) {
    auto p = pagesOf(c.objs, c.catalog);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace pdf
