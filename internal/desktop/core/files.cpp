#include "internal/desktop/core/files.h"

#include "internal/apperr/apperr.h"
#include "internal/pdf/sign.h"

namespace desktop {

base::Result<FileBytesPtr> readFileMapped(std::string_view path) {
  auto r = sys::ReadWholeFile(path);
  if (!r.ok()) return r.error();
  return FileBytesPtr(std::move(*r));
}

base::Error mapFileErr(const base::Error& err, std::string_view name) {
  if (apperr::Ptr coded = apperr::As(err)) return coded->Err();
  const char* code = "KX-211";
  if (sys::IsNotFound(err)) code = "KX-211";
  else if (sys::IsSharingViolation(err) || sys::IsChanged(err)) code = "KX-212";
  else if (sys::IsDiskFull(err)) return apperr::Err(apperr::Wrap("KX-214", err));
  else if (sys::IsPermission(err)) code = "KX-212";
  else if (err.Is(sys::ErrFileTooLarge())) code = "KX-216";
  else if (sys::IsNoMemory(err)) code = "KX-217";
  return apperr::Err(apperr::Wrap(code, err, name));
}

base::Error mapPDFErr(const base::Error& err, std::string_view name) {
  if (apperr::Ptr coded = apperr::As(err)) return coded->Err();
  const char* code = "KX-202";
  if (err.Is(pdf::ErrEncrypted())) code = "KX-201";
  else if (err.Is(pdf::ErrCertified())) code = "KX-203";
  return apperr::Err(apperr::Wrap(code, err, name));
}

}  // namespace desktop
