// Conversion of documents and pictures to PDF before they are signed or shown.
#include <chrono>
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/desktop/core/files.h"
#include "internal/pdf/images_to_pdf.h"
#include "internal/pdf/sign.h"
#include "internal/sys/file.h"
#include "internal/sys/random.h"

namespace desktop {

namespace {

constexpr std::int64_t kOfficeLimit = 180 * base::kSecond;

}  // namespace

base::Result<std::string> SigningFiles::ensurePDF(const base::Context& ctx, const FileRow& row, const Config& cfg) {
  const bool image = row.Kind == "image", office = row.Kind == "word" || row.Kind == "excel";
  if (!image && !office) return row.Path;

  // One conversion of a row at a time: a second caller waits for the first, then finds its file.
  {
    base::MutexLock lock(convMu_);
    while (converting_.count(row.ID)) {
      convCv_.WaitFor(convMu_, std::chrono::milliseconds(100));
      if (ctx.Done()) return ctx.Err();
    }
    converting_.insert(row.ID);
  }
  struct Done {
    SigningFiles* files;
    const std::string& id;
    ~Done() {
      base::MutexLock lock(files->convMu_);
      files->converting_.erase(id);
      files->convCv_.NotifyAll();
    }
  } done{this, row.ID};

  // The source as it is now: a file made from an older state of it is made again.
  auto src = sys::Stat(row.Path);
  if (auto listed = list_.get(row.ID); listed && !listed->pdfPath.empty() && src.ok() &&
                                       listed->pdfSrcSize == src->size && listed->pdfSrcTime == src->modNanos &&
                                       sys::Stat(listed->pdfPath).ok()) {
    return listed->pdfPath;
  }

  const std::string target = sys::JoinPath(tmpDir_, row.ID + ".pdf");
  if (image) {
    KX_TAKE_OR(bytes, readFileMapped(row.Path), fileErrOf(row.Name));
    const bool compress = cfg.Compress;
    auto made = pdf::ImagesToPDF({pdf::ImageInput{bytes->bytes(), row.Name}},
                                 compress ? static_cast<int>(cfg.CompressQuality) : 92, compress ? 2480 : 7000,
                                 !compress);
    if (base::Error fault = bytes->Fault()) return mapFileErr(fault, row.Name);
    if (!made.ok()) return apperr::Err(apperr::Wrap("KX-223", made.error(), row.Name));
    // Written under a temporary name and renamed: a half-written file never carries the name.
    if (base::Error err = sys::WriteFileAtomic(target, *made, 0600)) return mapFileErr(err, row.Name);
  } else {
    if (!cfg.AutoConvert) {
      return apperr::Err(apperr::New("KX-215", row.Name)
                             ->WithFix("Tích chọn Tự động chuyển đổi file word excel sang PDF rồi ký lại."));
    }
    const std::string work = sys::JoinPath(tmpDir_, row.ID + ".tmp-" + sys::NewID(6) + ".pdf");
    auto [limited, cancel] = ctx.WithTimeout(kOfficeLimit, clock_);
    base::Error err = plat_.ConvertOffice(limited, row.Path, work, cfg.Compress);
    cancel();
    if (!err) err = sys::RenameOver(work, target);
    if (err) {
      sys::RemoveQuietly(work);
      if (apperr::As(err)) return err;
      return apperr::Err(apperr::Wrap("KX-222", err, row.Name));
    }
  }

  // The page count of what was made; a file that cannot be read here is reported by the signing.
  int pages = -1;
  if (auto made = readFileMapped(target); made.ok()) {
    auto n = pdf::CheckSignable((*made)->bytes());
    if (n.ok() && !(*made)->Fault()) pages = *n;
  }
  list_.update(row.ID, [&](FileRow& r) {
    r.pdfPath = target;
    r.pdfSrcSize = src.ok() ? src->size : -1;
    r.pdfSrcTime = src.ok() ? src->modNanos : 0;
    if (pages >= 0) r.Pages = pages;
  });
  return target;
}

}  // namespace desktop
