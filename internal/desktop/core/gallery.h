// The signature image gallery: the pictures that templates show, kept as files in the "templates"
// folder of the data folder, beside the built-in stamps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/image/image.h"

namespace desktop {

// Gallery files larger than this are not shown and not worked on; imports are held to 10 MiB.
inline constexpr std::int64_t kGalleryMaxBytes = 12LL << 20;
inline constexpr std::int64_t kImportMaxBytes = 10LL << 20;

struct galleryItem {
  std::string ID;                 // "id", omitted when empty: a built-in stamp
  std::string File;               // "file", omitted when empty: a picture of the folder
  std::string Name;               // "name"
  std::string Thumb;              // "thumb": a PNG data URL
  std::vector<std::string> Used;  // "used", omitted when empty: templates showing the file
};
nlohmann::ordered_json galleryItemToJSON(const galleryItem& item);

// Whether a file name belongs to the gallery: a lower-case letter or digit, up to 60 more of those
// or "-", and a lower-case picture extension (png, jpg, jpeg, bmp, gif, tif, tiff).
bool galleryName(std::string_view name);

// "data:image/png;base64,..." of the picture scaled (never enlarged) so that its longer side is
// at most `size`; "" for an empty picture.
std::string thumbURL(const image::Image& picture, int size);

}  // namespace desktop
