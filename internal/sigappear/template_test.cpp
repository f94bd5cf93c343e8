/*
 * Checks the template's defaults, validation rules, colour parsing and JSON form. The validation
 * and colour tests run tables of cases, and each validation case changes a fresh valid template.
 * The JSON tests go through text in both directions with jsonText and fromText, so they cover the
 * dumping and parsing steps as well as the field mapping.
 */
#include "internal/sigappear/template.h"

#include <gtest/gtest.h>

namespace sigappear {
namespace {

// A template as JSON text, dumped as the program dumps its records, and read back.
std::string jsonText(const Template& t) { return api::DumpJSON(api::ToJSON(t)); }
// Parsing runs with exceptions off, so malformed text yields a discarded value. It is turned into
// a failed result here, and callers see one kind of failure for bad syntax and for wrong content.
base::Result<Template> fromText(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::New("not JSON");
  return TemplateFromJSON(j);
}

// Passes Validate as it stands, so a case's own change is the sole cause of the error it expects.
Template valid() {
  Template t = Default();
  t.Name = "Mẫu của tôi";
  return t;
}

TEST(TemplateTest, DefaultTemplate) {
  Template t = Default();
  EXPECT_EQ(t.ID, "mac-dinh");
  EXPECT_EQ(t.Name, "Mẫu mặc định");
  EXPECT_EQ(t.Layout, "text");
  EXPECT_TRUE(t.ShowSignedBy && t.ShowDate && t.ShowTime);
  EXPECT_FALSE(t.ShowOrg || t.ShowTaxCode || t.Bold || t.Border || t.NameOwnLine);
  EXPECT_EQ(t.SignedByLabel, "Ký bởi:");
  EXPECT_EQ(t.DateLabel, "Ký ngày:");
  EXPECT_EQ(t.Color, "#D0021B");
  EXPECT_EQ(t.Font, "times");
  EXPECT_EQ(t.Align, "left");
  EXPECT_EQ(t.FontSize, 0);
  EXPECT_EQ(t.ImageOpacity, 0.35);
  EXPECT_EQ(t.Width, 190);
  EXPECT_EQ(t.Height, 60);
  EXPECT_EQ(t.NameWidth, 0);
  // Validate returns a null error on success, which tests as false.
  EXPECT_FALSE(t.Validate());
}

TEST(TemplateTest, ValidateFirstFailureWins) {
  struct Case {
    const char* what;
    void (*change)(Template&);
    const char* want;  // "" for no error
  };
  const Case cases[] = {
      {"blank name", [](Template& t) { t.Name = " \t "; }, "mẫu ký cần có tên"},
      {"blank name wins over layout",
       [](Template& t) {
         // Both the name and the layout are wrong here; the name is checked first, so its message
         // is the one returned.
         t.Name = "";
         t.Layout = "x";
       },
       "mẫu ký cần có tên"},
      {"unknown layout", [](Template& t) { t.Layout = "image-right"; }, "kiểu bố cục \"image-right\" không hợp lệ"},
      {"image layout without image", [](Template& t) { t.Layout = "image-top"; },
       "mẫu ký này cần chọn ảnh chữ ký hoặc con dấu"},
      {"image layout with image",
       [](Template& t) {
         t.Layout = "image-only";
         t.ImageFile = "a.png";
       },
       ""},
      {"empty layout", [](Template& t) { t.Layout = ""; }, ""},
      {"name width 0", [](Template& t) { t.NameWidth = 0; }, ""},
      {"name width 25", [](Template& t) { t.NameWidth = 25; }, "độ rộng dòng tên doanh nghiệp phải từ 30% đến 100%"},
      {"name width 101", [](Template& t) { t.NameWidth = 101; }, "độ rộng dòng tên doanh nghiệp phải từ 30% đến 100%"},
      {"name width 30 and 100", [](Template& t) { t.NameWidth = 30; }, ""},
      {"name width 100", [](Template& t) { t.NameWidth = 100; }, ""},
      {"width 0", [](Template& t) { t.Width = 0; }, "kích thước mặc định của ô chữ ký phải từ 20×10 đến 600×400 point"},
      {"height 401", [](Template& t) { t.Height = 401; },
       "kích thước mặc định của ô chữ ký phải từ 20×10 đến 600×400 point"},
      {"bounds included",
       [](Template& t) {
         // Smallest width with greatest height; the next case takes the opposite pair, so the two
         // together touch all four limits.
         t.Width = 20;
         t.Height = 400;
       },
       ""},
      {"bounds included 2",
       [](Template& t) {
         t.Width = 600;
         t.Height = 10;
       },
       ""},
      {"colour and font unchecked",
       [](Template& t) {
         // Validate accepts these values: an unreadable colour is dealt with later by ParseColor's
         // default.
         t.Color = "purple";
         t.Font = "comic";
         t.FontSize = -3;
       },
       ""},
  };
  for (const Case& c : cases) {
    Template t = valid();
    c.change(t);
    // A null error has an empty message, so one comparison serves both the passing and the failing
    // cases.
    base::Error err = t.Validate();
    EXPECT_EQ(err.Message(), c.want) << c.what;
  }
}

TEST(TemplateTest, ParseColor) {
  const RGBA green{0x1F, 0xA1, 0x4A, 255}, fallback{0xD0, 0x02, 0x1B, 255};
  struct Case {
    const char* text;
    RGBA want;
  };
  // The cases cover trimming, lower case, wrong lengths, a second "#" and a digit outside 0-F.
  // Black is included because its channels are all zero and must not be taken for a failed parse.
  const Case cases[] = {
      {"1FA14A", green},      {"  #1fa14a\t", green}, {"#FFF", fallback},     {"", fallback},
      {"##1FA14A", fallback}, {"#1FA14G", fallback},  {"#1FA14A0", fallback}, {"#000000", RGBA{0, 0, 0, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseColor(c.text), c.want) << c.text;
}

TEST(TemplateTest, JSONKeysInOrderWithOptionalKeysOmitted) {
  Template t = Default();
  // Comparing the whole text fixes the key order, the absence of the two optional keys, and whole
  // numbers written without a decimal point.
  EXPECT_EQ(
      jsonText(t),
      R"({"id":"mac-dinh","name":"Mẫu mặc định","layout":"text","showSignedBy":true,"signedByLabel":"Ký bởi:",)"
      R"("showOrg":false,"showTaxCode":false,"showDate":true,"dateLabel":"Ký ngày:","showTime":true,"title":"",)"
      R"("extraText":"","color":"#D0021B","font":"times","bold":false,"fontSize":0,"align":"left","border":false,)"
      R"("imageFile":"","imageOpacity":0.35,"width":190,"height":60})");
  t.NameOwnLine = true;
  t.NameWidth = 50;
  // A fractional width keeps its decimals, while the height beside it is still written as 60.
  t.Width = 190.5;
  std::string text = jsonText(t);
  EXPECT_NE(text.find(R"("width":190.5,"height":60,"nameOwnLine":true,"nameWidth":50})"), std::string::npos) << text;
  auto back = fromText(text);
  ASSERT_TRUE(back.ok());
  // The defaulted operator== compares every field, so a field lost in either direction fails here.
  EXPECT_EQ(back.value(), t);
}

TEST(TemplateTest, JSONReading) {
  auto t = fromText(R"({"name":"A","fontSize":12,"unknown":1})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Name, "A");
  EXPECT_EQ(t->FontSize, 12);
  EXPECT_EQ(t->Layout, "");  // missing keys keep the zero value
  EXPECT_FALSE(t->ShowSignedBy);
  // The first three have a value of the wrong kind and "[1]" is valid JSON but no object, so
  // TemplateFromJSON refuses them. The last two already fail to parse in fromText.
  for (const char* bad : {R"({"width":"190"})", R"({"bold":1})", R"({"name":5})", "[1]", "{", ""}) {
    auto r = fromText(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // Invalid UTF-8 in a text never stops writing.
  Template odd = Default();
  // The byte 0xff cannot occur in valid UTF-8.
  odd.Name = "a\xff";
  // Only the text before the bad byte is checked, which leaves open how that byte itself is
  // written.
  EXPECT_NE(jsonText(odd).find("\"name\":\"a"), std::string::npos);
}

}  // namespace
}  // namespace sigappear
