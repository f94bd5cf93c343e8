#include "internal/desktop/server/upload.h"

#include <filesystem>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/server/http_util.h"
#include "internal/sys/file.h"

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackName = "tai-lieu.pdf";

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (Windows opens the device whatever the extension, and
// ignores trailing points and blanks), CONIN$ and CONOUT$.
bool reservedDeviceName(std::string_view name) {
  std::string stem = base::ToUpperASCII(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
    return stem[3] >= '0' && stem[3] <= '9';
  }
  // The superscript digits ¹ ² ³ count as digits there too.
  if (stem.size() == 5 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
    return stem.substr(3) == "\xC2\xB9" || stem.substr(3) == "\xC2\xB2" || stem.substr(3) == "\xC2\xB3";
  }
  return false;
}

base::Error uploadFailed() { return apperr::Err(apperr::Wrap("KX-999", base::New("tải tệp không thành công"))); }

}  // namespace

std::optional<std::string> uploadName(std::string_view header) {
  std::string name = queryUnescape(header).value_or(std::string());
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  name = baseName(name);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.erase(0, 2);
  }
  if (name.empty() || name == ".") return std::string(kFallbackName);
  if (name == "..") return std::nullopt;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == ':') return std::nullopt;
  }
  if (reservedDeviceName(name)) return std::nullopt;
  return name;
}

CallResult handleUpload(App& app, UploadInput& in) {
  const bool tmpl = in.purpose == "template";
  const std::int64_t limit = tmpl ? kTemplateUploadLimit : kUploadLimit;
  // An announced size over the limit is refused before anything is made or read.
  if (in.contentLength > limit) return uploadFailed();

  const std::string dir = tmpl ? sys::JoinPath(app.dataDir(), "templates")
                               : sys::JoinPath(app.tmpDir(), "up-" + newID(6));
  std::error_code ec;
  fs::create_directories(sys::FsPath(dir), ec);
  if (!ec) fs::permissions(sys::FsPath(dir), fs::perms::owner_all, ec);
  if (ec) return apperr::Err(apperr::Wrap("KX-213", base::New(ec.message()), dir));

  const auto name = uploadName(in.nameHeader);
  if (!name) return apperr::Err(apperr::New("KX-213", dir)->WithDetail("tên tệp không dùng được"));
  std::string fileName = *name;
  if (tmpl) {
    const std::size_t dot = name->rfind('.');
    fileName = newID(6) + (dot == std::string::npos ? std::string() : base::ToLowerASCII(name->substr(dot)));
  }
  const std::string path = sys::JoinPath(dir, fileName);
  // The body goes to a temporary name and takes the file's name only once it is whole, so a
  // program that ends meanwhile leaves no part of a file under a name the gallery or the file list
  // would take for a whole one.
  KX_TAKE_OR(out, sys::OutputFile::CreateTemp(dir, ".tmp-*"), apperr::Wrapping("KX-213", dir));
  const std::string tmp = out->path();

  // Large pieces: on a fast disk the upload is bound by the calls it makes per byte.
  std::vector<char> buf(kUploadPiece);
  std::int64_t total = 0;
  bool ok = true;
  while (total <= limit) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit + 1 - total));
    auto n = in.read(buf.data(), want);
    if (!n.ok()) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    if (total > limit || out->Write(std::string_view(buf.data(), *n))) {
      ok = false;
      break;
    }
  }
  // A body that ended before its announced length is a broken-off upload, not a whole file.
  if (in.contentLength >= 0 && total != in.contentLength) ok = false;
  if (out->Close()) ok = false;
  if (!ok) {
    sys::RemoveQuietly(tmp);
    return uploadFailed();
  }
  if (base::Error err = sys::RenameOver(tmp, path)) {
    sys::RemoveQuietly(tmp);
    return apperr::Err(apperr::Wrap("KX-213", err, dir));
  }
  KX_TAKE_OR(r, afterUpload(app, in.purpose, path, *name),
             [](const base::Error& err) { return apperr::Err(apperr::Ensure(err)); });
  return std::optional<Json>(std::move(r));
}

}  // namespace desktop
