/*
 * Supplies the built-in stamp template, checks a template against its rules, and turns colour text
 * and JSON into values the renderer can use. Validate does not look at colour or font, and
 * ParseColor answers unusable text with a default colour instead of an error. TemplateFromJSON
 * does not call Validate, so a template it returns may still break those rules.
 */
#include "internal/sigappear/template.h"

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace sigappear {

namespace {

constexpr RGBA kDefaultColour{0xD0, 0x02, 0x1B, 255};

}  // namespace

// Each side falls back on its own: Width 0 with Height 80 gives 190 × 80.
Size OwnBox(const Template& t) { return {t.Width > 0 ? t.Width : 190, t.Height > 0 ? t.Height : 60}; }

Template Default() {
  Template t;
  t.ID = "mac-dinh";
  t.Name = "Mẫu mặc định";
  t.Layout = "text";
  t.ShowSignedBy = true;
  t.SignedByLabel = "Ký bởi:";
  t.ShowDate = true;
  t.DateLabel = "Ký ngày:";
  t.ShowTime = true;
  t.Color = "#D0021B";
  t.Font = "times";
  t.Align = "left";
  t.ImageOpacity = 0.35;
  t.Width = 190;
  t.Height = 60;
  return t;
}

base::Error Template::Validate() const {
  if (base::TrimSpace(Name).empty()) return base::New("mẫu ký cần có tên");
  if (Layout != "" && Layout != "text" && Layout != "image-bg" && Layout != "image-top" && Layout != "image-left" &&
      Layout != "image-only") {
    return base::New("kiểu bố cục " + base::Quote(Layout) + " không hợp lệ");
  }
  // An empty layout counts as text here, so neither needs an image file.
  if (Layout != "" && Layout != "text" && ImageFile.empty()) {
    return base::New("mẫu ký này cần chọn ảnh chữ ký hoặc con dấu");
  }
  // Zero means not set. The negated range also refuses NaN, which fails every comparison.
  if (NameWidth != 0 && !(NameWidth >= 30 && NameWidth <= 100)) {
    return base::New("độ rộng dòng tên doanh nghiệp phải từ 30% đến 100%");
  }
  if (!(Width >= 20 && Width <= 600) || !(Height >= 10 && Height <= 400)) {
    return base::New("kích thước mặc định của ô chữ ký phải từ 20×10 đến 600×400 point");
  }
  return nullptr;
}

RGBA ParseColor(std::string_view text) {
  std::string s = base::TrimSpace(text);
  std::string_view v = s;
  if (!v.empty() && v.front() == '#') v.remove_prefix(1);
  // Only one "#" was removed, so "##1FA14A" still has seven characters and gets the default.
  if (v.size() != 6) return kDefaultColour;
  int d[6];
  for (int i = 0; i < 6; ++i) {
    d[i] = base::HexDigitValue(v[i]);
    if (d[i] < 0) return kDefaultColour;
  }
  // Two digits make one channel: "1F" is 1 * 16 + 15 = 31.
  return RGBA{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
              static_cast<std::uint8_t>(d[4] * 16 + d[5]), 255};
}

base::Result<Template> TemplateFromJSON(const nlohmann::ordered_json& j) {
  Template t;
  // Unlike api::FromJSON, null is no template.
  if (api::json::read(j, "", t)) return base::New("mẫu ký không hợp lệ");
  return t;
}

}  // namespace sigappear
