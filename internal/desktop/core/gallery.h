// The signature image gallery: the pictures that templates show, kept as files in the "templates"
// folder of the data folder, beside the built-in stamps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/json.h"
#include "internal/base/result.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/image/image.h"
#include "internal/sigappear/template.h"

namespace desktop {

// Gallery files larger than this are not shown and not worked on; imports are held to 10 MiB.
inline constexpr std::int64_t kGalleryMaxBytes = 12LL << 20;
inline constexpr std::int64_t kImportMaxBytes = 10LL << 20;

struct GalleryItem {
  std::string ID;    // a built-in stamp
  std::string File;  // a picture of the folder
  std::string Name;
  std::string Thumb;              // a PNG data URL
  std::vector<std::string> Used;  // the templates showing the file
};

template <class V>
void Fields(V& v, GalleryItem& r) {
  v.omit("id", r.ID);
  v.omit("file", r.File);
  v("name", r.Name);
  v("thumb", r.Thumb);
  v.omit("used", r.Used);
}

// The gallery as the template screen shows it: the built-in stamps, then the folder's pictures,
// newest first.
struct GalleryView {
  std::vector<GalleryItem> Builtin;
  std::vector<GalleryItem> Mine;
};

template <class V>
void Fields(V& v, GalleryView& r) {
  v("builtin", r.Builtin);
  v("mine", r.Mine);
}

// The templates as the configuration holds them; Saved names the one a save stored.
struct TemplatesView {
  std::vector<sigappear::Template> Templates;
  std::string Default;
  std::string Saved;
};

template <class V>
void Fields(V& v, TemplatesView& r) {
  v("templates", r.Templates);
  v("default", r.Default);
  v.omit("saved", r.Saved);
}

TemplatesView templatesOf(const Config& c);

// The signature picture gallery: the "templates" folder of the data folder. Every name is cut to
// its last path element first; one outside the gallery's pattern is "KX-223".
class TemplateGallery {
 public:
  TemplateGallery(ConfigStore& cfg, const std::string& dataDir);
  // {"builtin": the built-in stamps, "mine": the folder's pictures, newest first}; never fails.
  Json list();
  // {"file"}: the stamp drawn at 512 pixels into "tx-<id>.png" (an existing file is kept).
  base::Result<Json> useBuiltin(const std::string& id);
  // {"file", "thumb"}: a new "<12 hex digits>-xoa-nen.png" with the picture's background removed;
  // the source stays.
  base::Result<Json> removeImageBackground(const std::string& file, int strength);
  // {"ok": true}; "KX-402" naming the templates that still use the picture. A missing file counts
  // as deleted.
  base::Result<Json> deleteImage(const std::string& file);
  // Names of the templates, in the configuration's order, whose "imageFile" is exactly file.
  std::vector<std::string> usedBy(const std::string& file);
  // {"file"}: a copy of a picture chosen by the user under a new name in the gallery; over 10 MiB
  // (refused before it is read) or not a picture is "KX-223".
  base::Result<Json> importTemplateImage(const std::string& path);
  const std::string& dir() const { return dir_; }

 private:
  ConfigStore& cfg_;
  const std::string dir_;
};

// Stores the template checked (its picture must be a gallery file of galleryDir), under a new
// "mau-" id when it has none or "invisible", replacing the one of the same id.
base::Result<TemplatesView> saveTemplate(ConfigStore& cfg, AppLog& log, const std::string& galleryDir,
                                         sigappear::Template t, bool setDefault);
// Removes the template; the last one is kept, and the default moves to the first one left.
base::Result<TemplatesView> deleteTemplate(ConfigStore& cfg, AppLog& log, const std::string& id);

// Whether a file name belongs to the gallery: a lower-case letter or digit, up to 60 more of those
// or "-", and a lower-case picture extension (png, jpg, jpeg, bmp, gif, tif, tiff).
bool galleryName(std::string_view name);

// "data:image/png;base64,..." of the picture scaled (never enlarged) so that its longer side is
// at most `size`; "" for an empty picture.
std::string thumbURL(const image::Image& picture, int size);

}  // namespace desktop
