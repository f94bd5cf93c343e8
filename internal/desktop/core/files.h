// Reading the user's files and naming what went wrong with them: the one whole-file read of the
// application (mapped when large) and the one mapping of file-system and PDF-engine errors to
// coded errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/config.h"
#include "internal/sys/file.h"

namespace desktop {

using FileBytesPtr = std::shared_ptr<const sys::FileBytes>;

// The whole file: up to 2 GiB less one byte on a fixed drive it is mapped read-only (an empty
// file, or one elsewhere, is read into memory); larger files are refused. Dropping the
// pointer releases the bytes; keep no view of them beyond it. A mapping can fault when another
// program cuts the file short: the bytes then read as zeros and Fault() says so, so callers check
// it after their work, before they trust what they computed.
base::Result<FileBytesPtr> readFileMapped(std::string_view path);

// The coded error of a failed file operation on the file shown as `name`: a coded error in the
// chain is kept; missing → "KX-211"; in use by another program, or access denied → "KX-212";
// changed by another program while it was read → "KX-218"; disk full → "KX-214"; too large to
// hold → "KX-216"; no memory or mapping for it → "KX-217"; a named pipe, a device or a socket →
// notAFile; anything else → "KX-211". The cause becomes the detail.
base::Error mapFileErr(const base::Error& err, std::string_view name);
// "KX-211" for a path that names something other than a file (a named pipe, a device), with the
// step that says so first.
apperr::Ptr notAFile(std::string_view name);

// The coded error of a PDF the engine refused: a coded error in the chain is kept; encrypted →
// "KX-201"; certified against changes → "KX-203"; anything else → "KX-202".
base::Error mapPDFErr(const base::Error& err, std::string_view name);

// The same mappings for one file, as KX_TAKE_OR takes them.
inline auto fileErrOf(std::string name) {
  return [name = std::move(name)](const base::Error& err) { return mapFileErr(err, name); };
}
inline auto pdfErrOf(std::string name) {
  return [name = std::move(name)](const base::Error& err) { return mapPDFErr(err, name); };
}

// ---- the file list ----

// Row states and their texts.
inline constexpr const char* kStateWaiting = "waiting";
inline constexpr const char* kStateConverting = "converting";
inline constexpr const char* kStateSigning = "signing";
inline constexpr const char* kStateDone = "done";
inline constexpr const char* kStateError = "error";

// One file of the signing screen.
struct FileRow {
  std::string ID;         // 16 hexadecimal digits
  std::string Path;       // as added, trimmed
  std::string Name;       // the last path element
  std::int64_t Size = 0;  // bytes when added
  std::string Kind;       // "pdf", "word", "excel", "image"
  bool Checked = true;
  std::string Template;
  bool AllPages = false;
  std::vector<Box> Boxes;  // empty means the defaults
  int Pages = 0;           // 0 when unknown
  int SigCount = 0;
  std::string Condition;
  apperr::Ptr Problem;
  std::string State;
  std::string StateText;
  apperr::Ptr Error;
  std::string Warning;
  std::string Output;
  std::string Preview;  // 32 hexadecimal digits
  bool Uploaded = false;
  // Not shown: the PDF converted from this row, and the source's size and modification time
  // (nanoseconds since the epoch) when it was made.
  std::string pdfPath;
  std::int64_t pdfSrcSize = -1;
  std::int64_t pdfSrcTime = 0;
};

Json FileRowToJSON(const FileRow& r);

// The rows of the signing screen in the order they were added, under one lock. Every read is a
// copy; every change goes through update.
class FileList {
 public:
  std::vector<FileRow> snapshot() const;
  std::optional<FileRow> get(const std::string& id) const;
  // Runs change on the row under the lock; nothing when the id is absent. change must be short
  // and take no other lock.
  void update(const std::string& id, const std::function<void(FileRow&)>& change);
  // Removes the rows, deleting their converted PDFs and, for uploads, their upload folders (only
  // a folder inside the upload root is ever deleted).
  void remove(const std::set<std::string>& ids);
  // Where uploads keep their folders (the application's tmp folder).
  void setUploadRoot(std::string dir) { uploadRoot_ = std::move(dir); }
  // Whether a local row has this path (ignoring case).
  bool hasPath(std::string_view path) const;
  // Appends the row; a local row whose path is already listed (ignoring case) is not appended.
  bool append(FileRow row);

 private:
  bool hasPathLocked(std::string_view path) const REQUIRES(mu_);
  mutable base::Mutex mu_;
  std::vector<FileRow> rows_ GUARDED_BY(mu_);
  std::string uploadRoot_;  // set once by the owner, before the list is shared
};

// "pdf", "word", "excel", "image" by the extension, or "" when unsupported.
std::string kindOf(std::string_view path);
// The last element of a path (after the last slash or backslash).
std::string baseName(std::string_view path);
// "Ký ẩn", "Trang cuối (mặc định)", "Trang 2", "Tất cả trang", "3 vị trí" ...
std::string boxSummary(const FileRow& row, const std::vector<Box>& defaults, bool invisible);

// What the analysis reads of a PDF: its size, its pages and how many signatures it holds (listed
// without digests: the file is never hashed). A file that cannot be read gives mapFileErr's code,
// one the engine cannot sign mapPDFErr's.
struct PdfFacts {
  std::int64_t size = 0;
  int pages = 0;
  int sigs = 0;
};
base::Result<PdfFacts> readPDFFacts(const std::string& path, std::string_view name);

// Fills the row's state text, condition, problem, pages and signature count from its file.
// Never fails: a problem is recorded in the row.
void analyzeRow(FileRow& row);

// What adding files gave: rows added, and one coded error per path refused.
struct AddResult {
  int added = 0;
  std::vector<apperr::Ptr> errors;
};

// The file list of the signing screen, the adding of files to it and their conversion to PDF
// (convert.cpp) in the tmp folder.
class SigningFiles {
 public:
  SigningFiles(Platform& plat, ConfigStore& cfg, std::shared_ptr<base::Clock> clock, std::string tmpDir)
      : plat_(plat), cfg_(cfg), clock_(std::move(clock)), tmpDir_(std::move(tmpDir)) {
    list_.setUploadRoot(tmpDir_);
  }

  FileList& list() { return list_; }
  // Adds files (a folder adds the supported files directly in it) as rows; one coded error per
  // path refused. Local files already listed are skipped; uploads never are.
  AddResult add(const std::vector<std::string>& paths, bool uploaded);
  // The PDF to sign or show for the row: its own path for a PDF; for a document or a picture the
  // PDF made from it in the tmp folder, made once per row and made again when the source's size
  // or time changed. Callers asking at once for one row share one conversion.
  base::Result<std::string> ensurePDF(const base::Context& ctx, const FileRow& row, const Config& cfg);

 private:
  Platform& plat_;
  ConfigStore& cfg_;
  const std::shared_ptr<base::Clock> clock_;
  const std::string tmpDir_;
  FileList list_;
  base::Mutex convMu_;
  base::CondVar convCv_;
  std::set<std::string> converting_ GUARDED_BY(convMu_);  // row ids being converted now
};

}  // namespace desktop
