// Office documents to PDF with LibreOffice headless: a throw-away profile per run, the whole
// process group killed at the deadline, the result moved into place only when complete.
#include <stdlib.h>

#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/linuxplat/platform.h"
#include "internal/linuxplat/process.h"
#include "internal/sys/file.h"

namespace linuxplat {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTimedOut = "quá thời gian chuyển đổi (Office không phản hồi)";

// "pdf", or with compress the export filter of the document's kind with a lower picture quality.
std::string target(const std::string& ext, bool compress) {
  if (!compress) return "pdf";
  const char* filter = "writer_pdf_Export";
  if (ext == ".xls" || ext == ".xlsx" || ext == ".xlsm" || ext == ".csv" || ext == ".ods") filter = "calc_pdf_Export";
  if (ext == ".ppt" || ext == ".pptx" || ext == ".odp") filter = "impress_pdf_Export";
  return std::string("pdf:") + filter +
         R"(:{"Quality":{"type":"long","value":"60"},"ReduceImageResolution":{"type":"boolean","value":"true"},)"
         R"("MaxImageResolution":{"type":"long","value":"150"}})";
}

// "KX-221" in the words of this platform: the catalogue's row names the office suite of Windows,
// this one converts with LibreOffice. The last step (save as PDF by hand) stays the catalogue's.
apperr::Ptr noOffice(const std::string& name) {
  apperr::Ptr e = apperr::New("KX-221", name);
  e->message = base::Sprintf("Máy chưa cài LibreOffice nên không chuyển được “%s” sang PDF.", name);
  e->fix.front() = "Cài LibreOffice (gói libreoffice-writer và libreoffice-calc) rồi thử lại.";
  return e;
}

struct TempDir {
  std::string path;
  ~TempDir() {
    if (!path.empty()) sys::RemoveTreeQuietly(path);
  }
};

}  // namespace

base::Error Platform::ConvertOffice(const base::Context& ctx, const std::string& src, const std::string& dst,
                                    bool compress) {
  const fs::path srcPath = sys::FsPath(src);
  const std::string name = sys::PathUTF8(srcPath.filename());
  sys::RemoveQuietly(dst);
  std::string soffice = program("soffice");
  if (soffice.empty()) soffice = program("libreoffice");
  if (soffice.empty()) return apperr::Err(noOffice(name));
  auto failed = [&](const std::string& detail) { return apperr::Err(apperr::New("KX-222", name)->WithDetail(detail)); };
  if (ctx.Done()) return failed(kTimedOut);
  std::error_code ec;
  if (!fs::is_regular_file(srcPath, ec)) return failed("không tìm thấy tệp nguồn");

  const std::string input = srcPath.is_absolute() ? src : "./" + src;
  const std::string to = target(base::ToLowerASCII(sys::PathUTF8(srcPath.extension())), compress);
  // LibreOffice now and then aborts while it starts (another instance starting beside it), and
  // a second run converts the file: a run that died of a signal, not ended here at the deadline,
  // is tried once more, in a fresh profile. A run that ended with its own error is final.
  for (int attempt = 1;; ++attempt) {
    std::string tmpl = (fs::temp_directory_path() / "kestrova-lo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return failed("không tạo được thư mục tạm");
    TempDir tmp{tmpl};
    RunOptions ro;
    ro.limit = opts_.convertLimit;
    auto r = run({soffice, "-env:UserInstallation=" + fileURI(tmp.path + "/profile"), "--headless", "--norestore",
                  "--convert-to", to, "--outdir", tmp.path, input},
                 ctx, ro);
    if (!r.ok()) return failed("LibreOffice: " + r.error().Message());
    if (r->timedOut) return failed(kTimedOut);
    const std::string output = base::TrimSpace(r->output);
    if (r->signal != 0) {
      if (attempt == 1) continue;
      return failed(base::TrimSpace(base::Sprintf("LibreOffice: dừng bởi tín hiệu %d %s", r->signal, output)));
    }
    if (r->exitCode != 0) return failed(base::Sprintf("LibreOffice: mã %d %s", r->exitCode, output));
    auto pdf = sys::ReadFileToString(tmp.path + "/" + sys::PathUTF8(srcPath.stem()) + ".pdf");
    if (!pdf.ok() || pdf->empty()) return failed("không tạo được file PDF " + output);
    if (base::Error err = sys::WriteFileAtomic(dst, *pdf, 0600)) return failed(err.Message());
    return nullptr;
  }
}

}  // namespace linuxplat
