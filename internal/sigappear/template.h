// Stamp templates: what a visible signature shows and how, with their JSON form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/api/json.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/sigappear/raster.h"

namespace sigappear {

struct Template {
  std::string ID;
  std::string Name;
  std::string Layout;  // "", "text", "image-bg", "image-top", "image-left", "image-only"
  bool ShowSignedBy = false;
  std::string SignedByLabel;
  bool ShowOrg = false;
  bool ShowTaxCode = false;
  bool ShowDate = false;
  std::string DateLabel;
  bool ShowTime = false;
  std::string Title;
  std::string ExtraText;
  std::string Color;
  std::string Font;
  bool Bold = false;
  double FontSize = 0;
  std::string Align;
  bool Border = false;
  std::string ImageFile;
  double ImageOpacity = 0;
  double Width = 0;
  double Height = 0;
  bool NameOwnLine = false;
  double NameWidth = 0;

  // The rules a user's template must meet; the first failure wins.
  base::Error Validate() const;

  friend bool operator==(const Template&, const Template&) = default;
};

// JSON form: keys in this order, "nameOwnLine" omitted when false and "nameWidth" when 0.
template <class V>
void Fields(V& v, Template& t) {
  using api::json::Whole;
  v("id", t.ID);
  v("name", t.Name);
  v("layout", t.Layout);
  v("showSignedBy", t.ShowSignedBy);
  v("signedByLabel", t.SignedByLabel);
  v("showOrg", t.ShowOrg);
  v("showTaxCode", t.ShowTaxCode);
  v("showDate", t.ShowDate);
  v("dateLabel", t.DateLabel);
  v("showTime", t.ShowTime);
  v("title", t.Title);
  v("extraText", t.ExtraText);
  v("color", t.Color);
  v("font", t.Font);
  v("bold", t.Bold);
  v("fontSize", Whole{t.FontSize});
  v("align", t.Align);
  v("border", t.Border);
  v("imageFile", t.ImageFile);
  v("imageOpacity", Whole{t.ImageOpacity});
  v("width", Whole{t.Width});
  v("height", Whole{t.Height});
  v.omit("nameOwnLine", t.NameOwnLine);
  v.omit("nameWidth", Whole{t.NameWidth});
}

// What the caller knows about the signature being drawn.
struct Data {
  std::string SignerName;
  std::string Org;
  std::string TaxCode;
  base::Time Time;  // the zero time means now
};

// The built-in template.
Template Default();

// A template's own box in points: its default size, 190 × 60 for a side it does not give. The
// settings show its preview at this size, a box without a size of its own starts from it, and
// a larger box shows the same stamp enlarged (Render).
struct Size {
  double w = 0, h = 0;
};
Size OwnBox(const Template& t);

// "#RRGGBB" (blanks and one "#" optional) to an opaque colour; anything else gives #D0021B.
RGBA ParseColor(std::string_view text);

// A template read from JSON by its Fields. Missing keys leave the zero value; a key of the wrong
// kind, or a value that is not an object, is an error.
base::Result<Template> TemplateFromJSON(const nlohmann::ordered_json& j);

}  // namespace sigappear
