#include "internal/pdf/placement.h"

#include <gtest/gtest.h>

#include "internal/pdf/filters.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/writer.h"
#include "tests/support/pdf_builder.h"

namespace pdf {
namespace {

Page a4(int rotate) {
  Page p;
  p.Index = 2;
  p.MediaBox = {0, 0, 595.28, 841.89};
  p.CropBox = p.MediaBox;
  p.Rotate = rotate;
  return p;
}

TEST(Place, BoxesOnRotatedPages) {
  struct Case {
    int rotate;
    double x, y, w, h;
    std::array<double, 4> rect;
    double dw, dh;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0.5, 0.25, 0.25, 0.1, {297.64, 547.228, 446.46, 631.418}, 148.82, 84.189},
           {90, 0.5, 0.25, 0.25, 0.1, {148.82, 420.945, 208.348, 631.418}, 210.473, 59.528},
           // 180 and 270 mirror 0 and 90 about the page centre.
           {180, 0.5, 0.25, 0.25, 0.1, {148.82, 210.473, 297.64, 294.662}, 148.82, 84.189},
           {270, 0.5, 0.25, 0.25, 0.1, {386.932, 210.472, 446.46, 420.945}, 210.473, 59.528},
           // Cut at the right edge; a negative X counts as 0.
           {0, 0.9, 0, 0.3, 0.1, {535.752, 757.701, 595.28, 841.89}, 59.528, 84.189},
           {0, -0.2, 0, 0.3, 0.1, {0, 757.701, 59.528, 841.89}, 59.528, 84.189},
       }) {
    Placement p = Place(a4(c.rotate), c.x, c.y, c.w, c.h);
    EXPECT_EQ(p.Rect, c.rect) << c.rotate << " " << c.x;
    EXPECT_DOUBLE_EQ(p.DispW, c.dw) << c.rotate;
    EXPECT_DOUBLE_EQ(p.DispH, c.dh) << c.rotate;
    EXPECT_EQ(p.Rotate, c.rotate);
    EXPECT_EQ(p.Page, 2);
    EXPECT_FALSE(p.Appearance);
    EXPECT_TRUE(p.AppearanceKey.empty());
  }
  // A crop box that does not start at the origin.
  Page cropped = a4(0);
  cropped.CropBox = {50, 100, 550, 800};
  Placement p = Place(cropped, 0, 0, 0.5, 0.5);
  EXPECT_EQ(p.Rect, (std::array<double, 4>{50, 450, 300, 800}));
}

TEST(Place, Round3) {
  EXPECT_DOUBLE_EQ(round3(0.0005), 0.001);
  EXPECT_DOUBLE_EQ(round3(-0.0005), -0.001);
  EXPECT_DOUBLE_EQ(round3(1.23449), 1.234);
  EXPECT_DOUBLE_EQ(round3(2), 2);
}

struct Fixture {
  std::string file = pdftest::ClassicPDF(pdftest::OnePageObjects());
  std::unique_ptr<Reader> r = std::move(Open(file).value());
  Update u{*r};

  Stream stream(Ref ref) { return u.Get(ref.Num)->GetStream(); }
};

Picture picture(int w, int h, std::uint8_t alpha) {
  auto img = std::make_shared<image::Image>(w, h);
  for (std::size_t i = 0; i < img->pixels.size(); i += 4) {
    img->pixels[i] = 200;
    img->pixels[i + 1] = 10;
    img->pixels[i + 2] = 20;
    img->pixels[i + 3] = 255;
  }
  img->pixels[3] = alpha;
  return img;
}

TEST(Appearance, ImageAndMask) {
  Fixture f;
  Ref opaque = *imageXObject(f.u, *picture(3, 2, 255));
  EXPECT_EQ(f.u.order().size(), 1u);
  Stream s = f.stream(opaque);
  EXPECT_EQ(s->Dict.Keys(), (std::vector<std::string>{"Type", "Subtype", "Width", "Height", "ColorSpace",
                                                      "BitsPerComponent", "Filter"}));
  auto raw = flateDecode(s->Data);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, std::string("\xC8\x0A\x14", 3) + std::string("\xC8\x0A\x14", 3) + std::string("\xC8\x0A\x14", 3) +
                      std::string("\xC8\x0A\x14", 3) + std::string("\xC8\x0A\x14", 3) + std::string("\xC8\x0A\x14", 3));

  Ref masked = *imageXObject(f.u, *picture(3, 2, 128));
  ASSERT_EQ(f.u.order().size(), 3u);
  Stream img = f.stream(masked);
  const Ref* mask = img->Dict.Get("SMask").GetRef();
  ASSERT_TRUE(mask);
  EXPECT_LT(mask->Num, masked.Num);  // the mask is numbered first
  EXPECT_EQ(img->Dict.Keys().back(), "SMask");
  Stream m = f.stream(*mask);
  EXPECT_TRUE(m->Dict.Get("ColorSpace").IsName("DeviceGray"));
  EXPECT_EQ(*flateDecode(m->Data), std::string("\x80\xFF\xFF\xFF\xFF\xFF", 6));
}

TEST(Appearance, FormsAndSharedImages) {
  Fixture f;
  AppearanceCache cache;
  int calls = 0;
  AppearanceFunc draw = [&](double w, double h) -> base::Result<Picture> {
    ++calls;
    return picture(static_cast<int>(w), static_cast<int>(h), 255);
  };
  Placement p;
  p.DispW = 190;
  p.DispH = 60;
  p.Rotate = 90;
  p.AppearanceKey = "t";
  Ref a = *placementAppearance(f.u, cache, p, draw);
  Ref b = *placementAppearance(f.u, cache, p, draw);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(a.Num, b.Num);
  ASSERT_EQ(cache.count("t|190.00x60.00"), 1u);
  Stream form = f.stream(a);
  EXPECT_EQ(std::string(form->Data), "q 190 0 0 60 0 0 cm /Im0 Do Q");
  EXPECT_EQ(form->Dict.Keys(), (std::vector<std::string>{"Type", "Subtype", "BBox", "Matrix", "Resources"}));
  const Array* m = form->Dict.Get("Matrix").GetArray();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Array{Object(0), Object(1), Object(-1), Object(0), Object(0), Object(0)}));
  EXPECT_EQ(form->Dict.Get("Resources").GetDict().Get("XObject").GetDict().Get("Im0"),
            f.stream(b)->Dict.Get("Resources").GetDict().Get("XObject").GetDict().Get("Im0"));
  p.DispW = 95.5;
  placementAppearance(f.u, cache, p, draw).value();
  EXPECT_EQ(calls, 2);

  // No size or no callback: an empty form of the full (or zero) size, cache untouched.
  Placement z;
  z.DispW = 0;
  z.DispH = 40;
  Stream empty = f.stream(*placementAppearance(f.u, cache, z, draw));
  EXPECT_EQ(empty->Dict.Get("BBox"), Object(Array{Object(0), Object(0), Object(0.0), Object(40.0)}));
  EXPECT_EQ(empty->Dict.Get("Resources").GetDict().Len(), 0u);
  EXPECT_TRUE(empty->Data.empty());
  Placement none;
  none.DispW = 20;
  none.DispH = 10;
  none.Rotate = 180;
  Stream blank = f.stream(*placementAppearance(f.u, cache, none, nullptr));
  EXPECT_EQ(blank->Dict.Get("BBox"), Object(Array{Object(0), Object(0), Object(20.0), Object(10.0)}));
  EXPECT_EQ(blank->Dict.Get("Matrix"),
            Object(Array{Object(-1), Object(0), Object(0), Object(-1), Object(0), Object(0)}));
  EXPECT_EQ(cache.size(), 2u);

  // A callback that gives no picture, or an empty one, leaves the box empty and caches nothing.
  AppearanceFunc nothing = [](double, double) -> base::Result<Picture> { return Picture(); };
  AppearanceFunc zero = [](double, double) -> base::Result<Picture> {
    return Picture(std::make_shared<image::Image>(0, 5));
  };
  Placement q = p;
  q.AppearanceKey = "other";
  EXPECT_TRUE(f.stream(*placementAppearance(f.u, cache, q, nothing))->Data.empty());
  EXPECT_TRUE(f.stream(*placementAppearance(f.u, cache, q, zero))->Data.empty());
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace pdf
