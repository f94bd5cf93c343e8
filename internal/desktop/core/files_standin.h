// Stand-ins for the file list's shared helpers until they land (same names and contracts),
// private to each file that includes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/pdf/sign.h"
#include "internal/sys/file.h"

namespace desktop {
namespace {

using FileBytesPtr = std::shared_ptr<const sys::FileBytes>;
inline base::Result<FileBytesPtr> readFileMapped(std::string_view path) { return sys::ReadWholeFile(path); }
inline base::Error mapFileErr(const base::Error& err, std::string_view name) {
  // An error that already carries a code goes back as it is, so mapping twice does not replace the
  // first code or its detail.
  if (auto coded = apperr::As(err)) return coded->Err();
  // Disk full is settled first and wrapped without the file name, which the codes below do take.
  if (sys::IsDiskFull(err)) return apperr::Wrap("KX-214", err)->Err();
  const char* code = sys::IsNotFound(err) ? "KX-211" : sys::IsSharingViolation(err) || sys::IsPermission(err) ? "KX-212" : "KX-211";
  return apperr::Wrap(code, err, std::string(name))->Err();
}
inline base::Error mapPDFErr(const base::Error& err, std::string_view name) {
  if (auto coded = apperr::As(err)) return coded->Err();
  const char* code = err.Is(pdf::ErrEncrypted()) ? "KX-201" : err.Is(pdf::ErrCertified()) ? "KX-203" : "KX-202";
  return apperr::Wrap(code, err, std::string(name))->Err();
}
inline std::string baseName(std::string_view path) {
  // Cuts at the last slash or backslash: "C:\x/a.pdf" gives "a.pdf", a path without either comes
  // back whole, and one that ends in a separator gives an empty name.
  std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}
inline std::string humanSize(std::int64_t n) {
  auto comma = [](std::string s) {
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
    return s;
  };
  // The units are powers of 1024 and a comma replaces the decimal point: 1.5 MiB prints as "1,5
  // MB".
  if (n >= (1LL << 30)) return comma(base::Sprintf("%.2f GB", static_cast<double>(n) / (1LL << 30)));
  if (n >= (1LL << 20)) return comma(base::Sprintf("%.1f MB", static_cast<double>(n) / (1LL << 20)));
  // Half a unit is added before the division, which rounds to the nearest KB: 1536 gives 2048 /
  // 1024 = 2, while 1535 gives 1.
  if (n >= 1024) return base::Sprintf("%d KB", (n + 512) / 1024);
  return base::Sprintf("%d byte", n);
}

}  // namespace
}  // namespace desktop
