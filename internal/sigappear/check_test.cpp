/*
 * Tests the stamp table and the rendered pictures by sampling single pixels at places worked out
 * from the unit coordinates in the drawing code. Changing a radius, inset or colour there means
 * recomputing the sample points here.
 */
#include "internal/sigappear/check.h"

#include <gtest/gtest.h>

namespace sigappear {
namespace {

// Starts at byte 3 and steps by 4 to visit only the alpha values. The picture must have at least
// one pixel, as the count is divided by their number.
double transparentShare(const image::Image& img) {
  std::size_t n = 0;
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) n += img.pixels[i] == 0;
  return double(n) / (img.pixels.size() / 4);
}

TEST(CheckTest, TableOfStamps) {
  const auto& s = CheckStamps();
  ASSERT_EQ(s.size(), 13u);
  EXPECT_EQ(s.front(), (CheckStamp{"tich-don", "Dấu tích"}));
  EXPECT_EQ(s[8], (CheckStamp{"tich-lon-mo", "Tích lớn nét mảnh (làm nền)"}));
  EXPECT_EQ(s.back(), (CheckStamp{"mat", "MẬT"}));
  // Index 9 is the first seal after the nine check marks; the ordered JSON type keeps id ahead of
  // name in the dump.
  nlohmann::ordered_json j = s[9];
  EXPECT_EQ(j.dump(), R"({"id":"da-ky","name":"Đã ký"})");
}

TEST(CheckTest, SizesAndUnknownIDs) {
  // 15 and 2049 lie just outside the accepted range, whose two ends are rendered further down.
  for (int size : {15, 2049, 0, -16}) {
    auto r = RenderCheck("tich-don", size);
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(r.error().Message(), "kích thước ảnh không hợp lệ");
  }
  auto unknown = RenderCheck("tich-vang", 96);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "không có mẫu tích xanh này");
  for (int size : {16, 2048}) {
    auto r = RenderCheck("tich-khien", size);
    ASSERT_TRUE(r.ok()) << size;
    EXPECT_EQ(r->width, size);
    EXPECT_EQ(r->height, size);
  }
}

TEST(CheckTest, CheckMarksAreSquareWithTransparentCorners) {
  for (const CheckStamp& s : CheckStamps()) {
    // Seals are skipped because they are wider than high.
    if (s.ID.rfind("tich-", 0) != 0) continue;
    auto r = RenderCheck(s.ID, 96);
    ASSERT_TRUE(r.ok()) << s.ID;
    const image::Image& img = r.value();
    ASSERT_EQ(img.width, 96);
    ASSERT_EQ(img.height, 96);
    for (auto [x, y] : {std::pair{0, 0}, {95, 0}, {0, 95}, {95, 95}}) EXPECT_EQ(img.at(x, y)[3], 0) << s.ID;
    // A blank picture has a share of 1, so this catches a table entry that drawCheck has no branch
    // for.
    EXPECT_LT(transparentShare(img), 0.97) << s.ID << " draws something";
  }
  EXPECT_GT(transparentShare(RenderCheck("tich-lon-mo", 96).value()), 0.8);
  // The white check lies over the green: the centre of the rounded square is white or green,
  // and its edge is green.
  image::Image sq = RenderCheck("tich-o-vuong", 200).value();
  // The square's top edge is at 0.05 × 200 = 10, so row 14 is fully covered and still well above
  // the white mark.
  const std::uint8_t* edge = sq.at(100, 14);
  EXPECT_EQ(edge[0], 0x1F);
  EXPECT_EQ(edge[1], 0xA1);
  EXPECT_EQ(edge[2], 0x4A);
  EXPECT_EQ(edge[3], 255);
}

TEST(CheckTest, RingsHaveHoles) {
  image::Image ring = RenderCheck("tich-vong-tron", 200).value();
  // Samples go straight up from the centre, where a radius of 0.435 is 87 pixels at this size.
  EXPECT_EQ(ring.at(100, 100 - 87)[3], 255);  // on the ring (radius 0.435)
  EXPECT_EQ(ring.at(100, 100 - 70)[3], 0);    // inside it, above the check
  image::Image twice = RenderCheck("tich-vong-kep", 200).value();
  EXPECT_EQ(twice.at(100, 100 - 93)[3], 255);  // outer ring, radius 0.4675
  EXPECT_EQ(twice.at(100, 100 - 87)[3], 0);    // between the rings
  EXPECT_EQ(twice.at(100, 100 - 78)[3], 255);  // inner ring, radius 0.39
}

TEST(CheckTest, GradientRunsFromLightToDarkGreen) {
  image::Image img = RenderCheck("tich-xac-nhan", 200).value();
  const std::uint8_t* top = img.at(100, 12);
  const std::uint8_t* bottom = img.at(100, 186);
  EXPECT_EQ(top[3], 255);
  EXPECT_EQ(bottom[3], 255);
  EXPECT_GT(top[1], bottom[1]);
  // Row 12 of 200 is 12 / 199 of the way down, which in the upper half of the gradient gives a red
  // of about 77.8.
  EXPECT_NEAR(top[0], 83 + (40 - 83) * 2 * 12.0 / 199, 1.5);
  EXPECT_NEAR(bottom[1], 185 + (156 - 185) * 2 * (186.0 / 199 - 0.5), 1.5);
  EXPECT_EQ(img.at(3, 100)[3], 0);
  EXPECT_EQ(img.at(100, 1)[3], 0);
  EXPECT_EQ(img.at(30, 30)[3], 0);  // outside the disc, towards the corner
  // The check is white.
  const std::uint8_t* c = img.at(int(0.436 * 200), int(0.642 * 200));
  EXPECT_EQ(c[0], 255);
  EXPECT_EQ(c[1], 255);
  EXPECT_EQ(c[2], 255);
}

TEST(CheckTest, SealsAreAtLeastOnePointFourWideAndExactlyTheHeight) {
  for (int s : {16, 96, 512}) {
    image::Image wide = RenderCheck("da-phe-duyet", s).value();
    image::Image narrow = RenderCheck("mat", s).value();
    EXPECT_EQ(wide.height, s);
    EXPECT_EQ(narrow.height, s);
    // The cast drops the fraction just as the renderer does: 1.4 × 16 = 22.4 allows a width of 22.
    EXPECT_GE(narrow.width, static_cast<int>(1.4 * s));
    EXPECT_GT(wide.width, narrow.width);
  }
  // The frame is the seal's colour, the corners and the inside of the frame are clear.
  image::Image seal = RenderCheck("da-ky", 200).value();
  // The frame's band covers rows 20 to 35 at this size, so row 27 is in its middle and row 37,
  // tested below, is just inside the opening.
  const std::uint8_t* frame = seal.at(seal.width / 2, int(0.1 * 200 + 0.0375 * 200));
  EXPECT_EQ(frame[0], 0x1B);
  EXPECT_EQ(frame[1], 0x9E);
  EXPECT_EQ(frame[2], 0x46);
  EXPECT_EQ(frame[3], 255);
  EXPECT_EQ(seal.at(0, 0)[3], 0);
  EXPECT_EQ(seal.at(seal.width / 2, int(0.1 * 200 + 0.075 * 200) + 2)[3], 0);
  EXPECT_EQ(seal.at(2, 100)[3], 0);
}

}  // namespace
}  // namespace sigappear
