#include "internal/sigappear/template.h"

#include <cmath>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace sigappear {

namespace {

constexpr RGBA kDefaultColour{0xD0, 0x02, 0x1B, 255};

// Whole numbers are written without a fraction, as users and the pages expect ("190", not "190.0").
nlohmann::ordered_json number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace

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
  if (Layout != "" && Layout != "text" && Layout != "image-bg" && Layout != "image-top" &&
      Layout != "image-left" && Layout != "image-only") {
    return base::New("kiểu bố cục " + base::Quote(Layout) + " không hợp lệ");
  }
  if (Layout != "" && Layout != "text" && ImageFile.empty()) {
    return base::New("mẫu ký này cần chọn ảnh chữ ký hoặc con dấu");
  }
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
  if (v.size() != 6) return kDefaultColour;
  int d[6];
  for (int i = 0; i < 6; ++i) {
    d[i] = base::HexDigitValue(v[i]);
    if (d[i] < 0) return kDefaultColour;
  }
  return RGBA{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
              static_cast<std::uint8_t>(d[4] * 16 + d[5]), 255};
}

void to_json(nlohmann::ordered_json& j, const Template& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["layout"] = t.Layout;
  j["showSignedBy"] = t.ShowSignedBy;
  j["signedByLabel"] = t.SignedByLabel;
  j["showOrg"] = t.ShowOrg;
  j["showTaxCode"] = t.ShowTaxCode;
  j["showDate"] = t.ShowDate;
  j["dateLabel"] = t.DateLabel;
  j["showTime"] = t.ShowTime;
  j["title"] = t.Title;
  j["extraText"] = t.ExtraText;
  j["color"] = t.Color;
  j["font"] = t.Font;
  j["bold"] = t.Bold;
  j["fontSize"] = number(t.FontSize);
  j["align"] = t.Align;
  j["border"] = t.Border;
  j["imageFile"] = t.ImageFile;
  j["imageOpacity"] = number(t.ImageOpacity);
  j["width"] = number(t.Width);
  j["height"] = number(t.Height);
  if (t.NameOwnLine) j["nameOwnLine"] = true;
  if (t.NameWidth != 0) j["nameWidth"] = number(t.NameWidth);
}

namespace {

template <class J>
void readTemplate(const J& j, Template& t) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "template is not an object", nullptr);
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->template get<std::string>();
  };
  auto boolean = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->template get<bool>();
  };
  auto num = [&](const char* key, double& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_number()) {
        throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", nullptr);
      }
      out = it->template get<double>();
    }
  };
  str("id", t.ID);
  str("name", t.Name);
  str("layout", t.Layout);
  boolean("showSignedBy", t.ShowSignedBy);
  str("signedByLabel", t.SignedByLabel);
  boolean("showOrg", t.ShowOrg);
  boolean("showTaxCode", t.ShowTaxCode);
  boolean("showDate", t.ShowDate);
  str("dateLabel", t.DateLabel);
  boolean("showTime", t.ShowTime);
  str("title", t.Title);
  str("extraText", t.ExtraText);
  str("color", t.Color);
  str("font", t.Font);
  boolean("bold", t.Bold);
  num("fontSize", t.FontSize);
  str("align", t.Align);
  boolean("border", t.Border);
  str("imageFile", t.ImageFile);
  num("imageOpacity", t.ImageOpacity);
  num("width", t.Width);
  num("height", t.Height);
  boolean("nameOwnLine", t.NameOwnLine);
  num("nameWidth", t.NameWidth);
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, Template& t) {
  Template out;
  readTemplate(j, out);
  t = std::move(out);
}

nlohmann::ordered_json TemplateToJSON(const Template& t) {
  nlohmann::ordered_json j;
  to_json(j, t);
  return j;
}

base::Result<Template> TemplateFromJSON(const nlohmann::ordered_json& j) {
  try {
    Template t;
    readTemplate(j, t);
    return t;
  } catch (const nlohmann::json::exception&) {
    return base::New("mẫu ký không hợp lệ");
  }
}

}  // namespace sigappear
