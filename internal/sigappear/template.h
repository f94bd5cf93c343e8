// Stamp templates: what a visible signature shows and how, with their JSON form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// What the caller knows about the signature being drawn.
struct Data {
  std::string SignerName;
  std::string Org;
  std::string TaxCode;
  base::Time Time;  // the zero time means now
};

// The built-in template.
Template Default();

// "#RRGGBB" (blanks and one "#" optional) to an opaque colour; anything else gives #D0021B.
RGBA ParseColor(std::string_view text);

// JSON form: keys in a fixed order, "nameOwnLine" omitted when false and "nameWidth" when 0.
// Missing keys leave the zero value; a key of the wrong kind is an error.
nlohmann::ordered_json TemplateToJSON(const Template& t);
base::Result<Template> TemplateFromJSON(const nlohmann::ordered_json& j);

// For use inside larger nlohmann records (from_json throws nlohmann's exceptions).
void to_json(nlohmann::ordered_json& j, const Template& t);
void from_json(const nlohmann::ordered_json& j, Template& t);

}  // namespace sigappear
