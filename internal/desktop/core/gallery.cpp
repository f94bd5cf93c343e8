/*
 * Keeps the pictures that signing templates use in one folder, and the templates themselves in the
 * configuration. Pictures come in by import, from a built-in stamp or by removing a background;
 * each way ends in writePicture and returns the new file's name. Templates refer to a picture by
 * that bare name, which has to pass galleryName before a stored picture is opened or deleted on
 * request. The two sides depend on each other: a template is refused when its picture is not in
 * the folder, and a picture stays while a template uses it.
 */
#include "internal/desktop/core/gallery.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/desktop/core/files.h"
#include "internal/sigappear/background.h"
#include "internal/sigappear/check.h"
#include "internal/sigappear/render.h"
#include "internal/sys/file.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kThumbSize = 96;
constexpr int kMaxRemoveBgSide = 2000;

constexpr std::string_view kExtensions[] = {"png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff"};

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The extension of a file name in lower case, without its dot ("" without one).
std::string extensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLowerASCII(name.substr(dot + 1));
}

// What a picture's header says it is, as a gallery extension.
std::string extensionFor(image::Format f) {
  switch (f) {
    case image::Format::JPEG: return "jpg";
    case image::Format::GIF: return "gif";
    case image::Format::BMP: return "bmp";
    case image::Format::TIFF: return "tif";
    // Formats without a case of their own, an unknown one included, become "png".
    default: return "png";
  }
}

base::Error errKX223(const std::string& name, const base::Error& cause = base::Error()) {
  return apperr::Err(apperr::Wrap("KX-223", cause, name));
}

// A gallery picture, loaded in the order that keeps a bad file cheap: a file too large on disk is
// refused before it is read, one whose header is unknown or beyond the pixel budget before it is
// decoded (the decoder reads the header first).
struct Picture {
  enum class Fail { none, tooLarge, read, decode } failed = Fail::none;
  base::Error err;
  std::string bytes;
  image::Image img;
};

Picture loadPicture(const std::string& path, std::int64_t maxBytes) {
  Picture p;
  // Fills p and returns a copy of it, for the check before the read and the one after it.
  auto tooLarge = [&](std::int64_t size) {
    p.failed = Picture::Fail::tooLarge;
    p.err = base::Errorf("tệp ảnh %d byte, quá giới hạn %d byte", size, maxBytes);
    return p;
  };
  std::error_code ec;
  const auto onDisk = fs::file_size(sys::FsPath(path), ec);
  // When the size cannot be had, file_size returns the largest value of its type, so ec is tested
  // first; otherwise a missing file would be called too large. The read below then gives the real
  // error.
  if (!ec && onDisk > static_cast<std::uintmax_t>(maxBytes)) return tooLarge(static_cast<std::int64_t>(onDisk));
  auto bytes = sys::ReadFileToString(path);
  if (!bytes) {
    p.failed = Picture::Fail::read;
    p.err = bytes.error();
    return p;
  }
  // The file may have grown since its size was asked, or the size was not known, so the bytes
  // actually read are measured again.
  if (static_cast<std::int64_t>(bytes->size()) > maxBytes) return tooLarge(static_cast<std::int64_t>(bytes->size()));
  auto img = sigappear::DecodeImage(*bytes);
  if (!img) {
    p.failed = Picture::Fail::decode;
    p.err = img.error();
    return p;
  }
  // The bytes move out after the decoder is done with them; importTemplateImage stores them
  // unchanged.
  p.bytes = std::move(*bytes);
  p.img = std::move(*img);
  return p;
}

// The coded error of a picture that did not load: the file error, or "KX-223" for the picture.
base::Error loadErr(const Picture& p, const std::string& name) {
  return p.failed == Picture::Fail::read ? mapFileErr(p.err, name) : errKX223(name, p.err);
}

// Creates the gallery folder (0700) when it is missing.
base::Error ensureFolder(const std::string& dir) {
  std::error_code ec;
  const fs::path p = sys::FsPath(dir);
  // A folder that already exists keeps its permissions; the mode is set on one created here.
  if (fs::is_directory(p, ec)) return nullptr;
  fs::create_directories(p, ec);
  if (ec) return base::New("mkdir " + dir + ": " + ec.message());
  fs::permissions(p, fs::perms::owner_all, ec);
  return nullptr;
}

// Writes a new picture file into the gallery folder (0600); "KX-213" naming the folder on failure.
base::Error writePicture(const std::string& dir, const std::string& name, std::string_view bytes) {
  base::Error err = ensureFolder(dir);
  if (!err) err = sys::WriteFileAtomic(sys::PathUTF8(sys::FsPath(dir) / sys::FsPath(name)), bytes, 0600);
  return err ? apperr::Err(apperr::Wrap("KX-213", err, dir)) : base::Error();
}

base::Result<std::string> encodePNG(const image::Image& img) {
  KX_TAKE_OR(png, image::EncodePNG(img), apperr::Wrapping("KX-999"));
  return png;
}

std::vector<std::string> usedIn(const std::vector<sigappear::Template>& templates, const std::string& file) {
  std::vector<std::string> names;
  for (const sigappear::Template& t : templates)
    if (t.ImageFile == file) names.push_back(t.Name);
  return names;
}

}  // namespace

// The part before the last dot must have 1 to 61 characters, start with a lower-case letter or a
// digit and go on with these or hyphens; the extension must match the list in lower case.
// "ab-1.png" passes, while "-a.png", "a.b.png" and "a.PNG" do not. No slash or backslash can get
// through, so an accepted name stays within the folder it is joined to.
bool galleryName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 61) return false;
  if (!lowerOrDigit(name[0])) return false;
  for (char c : name.substr(1, dot - 1))
    if (!lowerOrDigit(c) && c != '-') return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

std::string thumbURL(const image::Image& picture, int size) {
  if (picture.empty()) return std::string();
  const int longer = std::max(picture.width, picture.height);
  // The scale never exceeds 1, so small pictures are not enlarged. 384 x 96 at size 96 gives 0.25
  // and so 96 x 24. For 1000 x 5 the height comes to 0.48, which would cut to 0, hence the lower
  // bound of 1.
  const double scale = std::min(1.0, static_cast<double>(size) / longer);
  const int w = std::max(1, static_cast<int>(picture.width * scale));
  const int h = std::max(1, static_cast<int>(picture.height * scale));
  auto png = (w == picture.width && h == picture.height) ? image::EncodePNG(picture)
                                                         : image::EncodePNG(image::Resize(picture, w, h));
  // A picture that cannot be encoded gives an empty string, so a listing goes on without that
  // thumbnail.
  if (!png) return std::string();
  return "data:image/png;base64," + base::Base64Encode(*png);
}

TemplateGallery::TemplateGallery(ConfigStore& cfg, const std::string& dataDir)
    : cfg_(cfg), dir_(sys::PathUTF8(sys::FsPath(dataDir) / "templates")) {}

std::vector<std::string> TemplateGallery::usedBy(const std::string& file) { return usedIn(cfg_.Get().Templates, file); }

Json TemplateGallery::list() {
  GalleryView view;
  for (const sigappear::CheckStamp& s : sigappear::CheckStamps()) {
    auto pic = sigappear::RenderCheck(s.ID, kThumbSize);
    if (!pic) continue;
    view.Builtin.push_back({s.ID, "", s.Name, thumbURL(*pic, kThumbSize), {}});
  }

  struct Own {
    GalleryItem item;
    fs::file_time_type modified;
  };
  std::vector<Own> mine;
  // One copy of the templates serves the whole listing, so the users of each picture come from the
  // same state of the configuration.
  const std::vector<sigappear::Template> templates = cfg_.Get().Templates;
  const std::string dir = dir_;
  std::error_code ec;
  // Errors come back in ec instead of being thrown: a missing folder ends the loop at once and
  // leaves the user's part of the list empty.
  for (fs::directory_iterator it(sys::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    const std::string name = sys::PathUTF8(it->path().filename());
    // Names beginning with "tx-" are those useBuiltin gives to stored stamps, which the built-in
    // part already offers.
    if (!galleryName(name) || name.rfind("tx-", 0) == 0) continue;
    Picture pic = loadPicture(sys::PathUTF8(it->path()), kGalleryMaxBytes);
    if (pic.failed != Picture::Fail::none) continue;
    // A time that cannot be read comes back as the earliest possible value, which puts the picture
    // at the end of the newest-first order.
    Own o{{"", name, name, thumbURL(pic.img, kThumbSize), usedIn(templates, name)}, it->last_write_time(fe)};
    mine.push_back(std::move(o));
  }
  std::sort(mine.begin(), mine.end(), [](const Own& a, const Own& b) { return a.modified > b.modified; });
  for (Own& o : mine) view.Mine.push_back(std::move(o.item));
  return api::ToJSON(view);
}

base::Result<Json> TemplateGallery::useBuiltin(const std::string& id) {
  KX_TAKE_OR(pic, sigappear::RenderCheck(id, 512),
             [](const base::Error& err) { return apperr::Err(apperr::New("KX-402", err.Message())); });
  const std::string name = "tx-" + id + ".png";
  // The id becomes part of a file name, so the result has to meet the gallery's rule before it is
  // looked up or written.
  if (!galleryName(name)) return apperr::Err(apperr::New("KX-402", std::string("tên mẫu tích xanh không hợp lệ")));
  const std::string dir = dir_;
  std::error_code ec;
  // One file serves each stamp: a later call finds it and returns the name without writing again.
  if (!fs::exists(sys::FsPath(dir) / sys::FsPath(name), ec)) {
    KX_TAKE(png, encodePNG(pic));
    KX_TRY_ERR(writePicture(dir, name, png));
  }
  return Json{{"file", name}};
}

base::Result<Json> TemplateGallery::removeImageBackground(const std::string& file, int strength) {
  // A path is cut down to its last element, so the picture is looked up in the gallery folder
  // whatever folder the caller gave.
  const std::string name = baseName(file);
  if (!galleryName(name)) return errKX223(name);
  const std::string dir = dir_;
  Picture pic = loadPicture(sys::PathUTF8(sys::FsPath(dir) / sys::FsPath(name)), kGalleryMaxBytes);
  if (pic.failed != Picture::Fail::none) return loadErr(pic, name);
  image::Image img = std::move(pic.img);
  const int longer = std::max(img.width, img.height);
  if (longer > kMaxRemoveBgSide) {
    // 4000 x 3000 gives 0.5 and so 2000 x 1500. The stored result keeps this reduced size.
    const double scale = static_cast<double>(kMaxRemoveBgSide) / longer;
    img = image::Resize(img, std::max(1, static_cast<int>(img.width * scale)),
                        std::max(1, static_cast<int>(img.height * scale)));
  }
  const image::Image out = sigappear::RemoveBackground(img, strength);
  KX_TAKE(png, encodePNG(out));
  // The result goes into a file of its own, so the source picture and the templates that use it
  // stay as they were.
  const std::string outName = newID(6) + "-xoa-nen.png";
  KX_TRY_ERR(writePicture(dir, outName, png));
  return Json{{"file", outName}, {"thumb", thumbURL(out, kThumbSize)}};
}

base::Result<Json> TemplateGallery::deleteImage(const std::string& file) {
  const std::string name = baseName(file);
  if (!galleryName(name)) return errKX223(name);
  // Templates find their picture by name, so deleting one in use would leave them without it. The
  // message lists the templates that have to change first.
  const std::vector<std::string> users = usedBy(name);
  if (!users.empty()) {
    std::string joined;
    for (const std::string& u : users) joined += (joined.empty() ? "" : ", ") + u;
    return apperr::Err(
        apperr::New("KX-402", "ảnh đang dùng trong mẫu ký " + joined + "; đổi ảnh của mẫu đó trước khi xóa"));
  }
  const std::string path = sys::PathUTF8(sys::FsPath(dir_) / sys::FsPath(name));
  std::error_code ec;
  fs::remove(sys::FsPath(path), ec);  // a missing file counts as deleted
  if (ec) {
    // The failure is put into a FileError so that mapFileErr can tell refused access, "KX-212",
    // from the rest, "KX-211".
    const auto kind = ec == std::errc::permission_denied ? sys::FileErrorKind::Permission : sys::FileErrorKind::Other;
    return mapFileErr(base::Error(std::make_shared<sys::FileError>("remove", path, ec.value(), kind, ec.message())),
                      name);
  }
  return Json{{"ok", true}};
}

base::Result<Json> TemplateGallery::importTemplateImage(const std::string& path) {
  const std::string name = baseName(path);
  Picture pic = loadPicture(path, kImportMaxBytes);
  // Size is handled apart from the other failures to give the user advice that fits; the rest go
  // through loadErr.
  if (pic.failed == Picture::Fail::tooLarge)
    return apperr::Err(apperr::Wrap("KX-223", pic.err, name)->WithFix("Chọn ảnh nhỏ hơn 10 MB."));
  if (pic.failed != Picture::Fail::none) return loadErr(pic, name);
  // The copy keeps the source's extension when it is a gallery one; otherwise it takes the one of
  // the format its header shows, so that the gallery lists the copy and can delete it.
  std::string ext = extensionOf(name);
  // "photo.JPG" keeps "jpg" without a look at the header, while "photo.webp" or a name without a
  // dot takes the extension of the detected format, or "png" when the header tells nothing.
  if (std::find(std::begin(kExtensions), std::end(kExtensions), ext) == std::end(kExtensions)) {
    auto header = image::Probe(pic.bytes);
    ext = extensionFor(header ? header->format : image::Format::PNG);
  }
  const std::string copy = newID(6) + "." + ext;
  KX_TRY_ERR(writePicture(dir_, copy, pic.bytes));
  return Json{{"file", copy}};
}

TemplatesView templatesOf(const Config& c) { return {c.Templates, c.DefaultTemplate, {}}; }

base::Result<TemplatesView> saveTemplate(ConfigStore& cfg, AppLog& log, const std::string& galleryDir,
                                         sigappear::Template t, bool setDefault) {
  t.Name = base::TrimSpace(t.Name);
  if (!t.ImageFile.empty()) {
    t.ImageFile = baseName(t.ImageFile);
    std::error_code ec;
    if (!galleryName(t.ImageFile) || !fs::is_regular_file(sys::FsPath(sys::JoinPath(galleryDir, t.ImageFile)), ec)) {
      return apperr::Err(apperr::New("KX-402", std::string("không tìm thấy ảnh đã chọn, hãy chọn lại ảnh")));
    }
  }
  // Name, picture and colour have their final values before Validate runs, so it judges what will
  // be stored. The ID is settled after it.
  if (t.Color.empty()) t.Color = "#D0021B";
  if (base::Error err = t.Validate()) return apperr::Err(apperr::New("KX-402", err.Message()));
  // No ID means a new template. "invisible" is not accepted as the ID of a stored template, so it
  // is replaced by a new one too.
  if (t.ID.empty() || t.ID == "invisible") t.ID = "mau-" + newID(4);
  base::Error saved = saveConfig(cfg, log, [&](Config& c) {
    bool replaced = false;
    for (auto& old : c.Templates) {
      if (old.ID == t.ID) {
        old = t;
        replaced = true;
      }
    }
    // An ID that no stored template has is added at the end, whether it was made above or given by
    // the caller.
    if (!replaced) c.Templates.push_back(t);
    if (setDefault) c.DefaultTemplate = t.ID;
  });
  if (saved) return saved;
  TemplatesView view = templatesOf(cfg.Get());
  view.Saved = t.ID;
  return view;
}

base::Result<TemplatesView> deleteTemplate(ConfigStore& cfg, AppLog& log, const std::string& id) {
  auto lastOne = [] { return apperr::Err(apperr::New("KX-402", std::string("cần giữ lại ít nhất một mẫu ký"))); };
  // An early refusal before the save is begun. The list can change before the function below runs,
  // so that one tests again on the configuration it is given.
  if (cfg.Get().Templates.size() < 2) return lastOne();
  bool wouldEmpty = false;
  base::Error saved = saveConfig(cfg, log, [&](Config& c) {
    std::vector<sigappear::Template> kept;
    for (const auto& t : c.Templates) {
      if (t.ID != id) kept.push_back(t);
    }
    // With templates A and B, two callers deleting one each may both pass the first test. The
    // later one then finds its own as the last, keeps nothing and leaves c untouched.
    if (kept.empty()) {
      wouldEmpty = true;
      return;
    }
    c.Templates = std::move(kept);
    // The default must name a template that exists, so it moves to the first one left. An id that
    // matches no template removes nothing and still counts as success.
    if (c.DefaultTemplate == id) c.DefaultTemplate = c.Templates.front().ID;
  });
  // The change function cannot return an error itself, so the flag carries its refusal out and is
  // looked at before the result of the save.
  if (wouldEmpty) return lastOne();
  if (saved) return saved;
  return templatesOf(cfg.Get());
}

}  // namespace desktop
