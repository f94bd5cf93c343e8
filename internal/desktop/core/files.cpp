/*
 * Keeps the list of files to be signed: it turns given paths into rows, describes each row for
 * display and deletes what belongs to a row when it goes. SigningFiles::add cleans and checks a
 * path, expands a folder, builds the row, has analyzeRow read a PDF's page and signature counts,
 * and hands the row to FileList::append. FileList guards its rows with mu_ and hands out copies,
 * so callers change a row through update. Failures below are turned into coded errors by
 * mapFileErr and mapPDFErr before they reach a row or a result.
 */
#include "internal/desktop/core/files.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>

#include "internal/api/json.h"
#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/desktop/core/paths.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/file.h"

namespace desktop {

// The returned pointer owns the bytes, so views taken from it must not outlive it. A read can
// still fail after this succeeds, so callers ask Fault() once they have finished with the data and
// drop their results if it is set.
base::Result<FileBytesPtr> readFileMapped(std::string_view path) {
  KX_TAKE(r, sys::ReadWholeFile(path));
  return FileBytesPtr(std::move(r));
}

apperr::Ptr notAFile(std::string_view name) {
  return apperr::New("KX-211", std::string(name))
      ->WithFix("Đường dẫn này trỏ tới một ống dẫn hoặc thiết bị, không phải tệp: hãy chọn một tệp lưu trên ổ đĩa.")
      ->WithDetail("không phải tệp thông thường");
}

// The order of the tests matters: an error that already has a code passes through unwrapped, and a
// pipe or device gets the advice of notAFile. A cause that none of the tests recognises ends as
// "KX-211".
base::Error mapFileErr(const base::Error& err, std::string_view name) {
  if (apperr::Ptr coded = apperr::As(err)) return coded->Err();
  if (sys::IsNotRegular(err)) return notAFile(name)->Err();
  const char* code = "KX-211";
  if (sys::IsNotFound(err)) code = "KX-211";
  else if (sys::IsSharingViolation(err)) code = "KX-212";
  // Another program wrote the file while it was read (a download still coming in, a sync
  // client): not a file held open, which Windows' sharing rules would have refused.
  else if (sys::IsChanged(err)) code = "KX-218";
  else if (sys::IsDiskFull(err)) return apperr::Err(apperr::Wrap("KX-214", err));
  else if (sys::IsPermission(err)) code = "KX-212";
  else if (err.Is(sys::ErrFileTooLarge())) code = "KX-216";
  else if (sys::IsNoMemory(err)) code = "KX-217";
  return apperr::Err(apperr::Wrap(code, err, name));
}

// Counterpart of mapFileErr for errors of the PDF parser: whatever is neither encrypted nor
// certified counts as a broken structure, "KX-202".
base::Error mapPDFErr(const base::Error& err, std::string_view name) {
  if (apperr::Ptr coded = apperr::As(err)) return coded->Err();
  const char* code = "KX-202";
  if (err.Is(pdf::ErrEncrypted())) code = "KX-201";
  else if (err.Is(pdf::ErrCertified())) code = "KX-203";
  return apperr::Err(apperr::Wrap(code, err, name));
}

// ---- the file list ----

namespace {

constexpr std::int64_t kGiB = 1LL << 30;

// Whether dir lies strictly inside root (both made absolute and normal).
bool isInside(const std::string& dir, const std::string& root) {
  std::error_code ec;
  const auto d = std::filesystem::absolute(sys::FsPath(dir), ec).lexically_normal();
  const auto r = std::filesystem::absolute(sys::FsPath(root), ec).lexically_normal();
  // Equality is refused because the caller deletes dir as a whole tree, and the root itself must
  // stay.
  if (ec || d == r) return false;
  const auto rel = d.lexically_relative(r);
  // Compares whole path parts, not text: for root /tmp/a, the folder /tmp/a/x gives "x" and
  // passes, while /tmp/ab gives "../ab" and fails, though its text begins like the root. An empty
  // result means no relative path exists, as between two Windows drives.
  return !rel.empty() && *rel.begin() != "..";
}

std::string parentOf(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace

namespace {

// The parts of a row that have writers of their own (a row is written, never read back).
struct boxesPart {
  // A reference, so the row has to outlive this wrapper.
  const std::vector<Box>& v;
};
Json writeOne(const boxesPart& b) { return BoxesToJSON(b.v); }

}  // namespace

// Names the row's members for its JSON form. The converted PDF's path and the recorded source size
// and time are not listed, so they stay internal.
template <class V>
void Fields(V& v, FileRow& r) {
  v("id", r.ID);
  v("path", r.Path);
  v("name", r.Name);
  v("size", r.Size);
  v("kind", r.Kind);
  v("checked", r.Checked);
  v("template", r.Template);
  v("allPages", r.AllPages);
  v("boxes", boxesPart{r.Boxes});
  v("pages", r.Pages);
  v("sigCount", r.SigCount);
  v("condition", r.Condition);
  v.omit("problem", r.Problem);
  v("state", r.State);
  v("stateText", r.StateText);
  v.omit("error", r.Error);
  v.omit("warning", r.Warning);
  v.omit("output", r.Output);
  v("preview", r.Preview);
  v.omit("uploaded", r.Uploaded);
}

Json FileRowToJSON(const FileRow& r) { return api::ToJSON(r); }

std::vector<FileRow> FileList::snapshot() const {
  base::MutexLock lock(mu_);
  return rows_;
}

std::optional<FileRow> FileList::get(const std::string& id) const {
  base::MutexLock lock(mu_);
  for (const FileRow& r : rows_) {
    if (r.ID == id) return r;
  }
  return std::nullopt;
}

// change runs with mu_ held, so it must be short and must not call back into the list. An unknown
// id is ignored, which covers a row removed while it was being converted.
void FileList::update(const std::string& id, const std::function<void(FileRow&)>& change) {
  base::MutexLock lock(mu_);
  for (FileRow& r : rows_) {
    if (r.ID == id) {
      change(r);
      return;
    }
  }
}

void FileList::remove(const std::set<std::string>& ids) {
  std::vector<FileRow> gone;
  {
    base::MutexLock lock(mu_);
    // The stable form keeps the remaining rows in the order the user sees.
    auto keep = std::stable_partition(rows_.begin(), rows_.end(), [&](const FileRow& r) { return !ids.count(r.ID); });
    std::move(keep, rows_.end(), std::back_inserter(gone));
    rows_.erase(keep, rows_.end());
  }
  // The files go after the lock is released: deleting a large upload can take a while.
  for (const FileRow& r : gone) {
    // ensurePDF sets this path only to a file it made in the tmp folder, so the user's own PDF is
    // not touched here.
    if (!r.pdfPath.empty()) sys::RemoveQuietly(r.pdfPath);
    // An upload's folder is its own, made by the upload in the tmp folder; nothing outside it
    // is ever deleted, whatever path the row holds.
    if (r.Uploaded && !uploadRoot_.empty()) {
      const std::string dir = parentOf(r.Path);
      if (isInside(dir, uploadRoot_)) sys::RemoveTreeQuietly(dir);
    }
  }
}

// The caller must hold mu_. Uploaded rows are passed over, so the same document can be uploaded
// more than once.
bool FileList::hasPathLocked(std::string_view path) const {
  for (const FileRow& r : rows_) {
    if (!r.Uploaded && samePathText(r.Path, path)) return true;
  }
  return false;
}

// The answer may be outdated once the lock is released; add uses it to skip needless reading, and
// append decides.
bool FileList::hasPath(std::string_view path) const {
  base::MutexLock lock(mu_);
  return hasPathLocked(path);
}

bool FileList::append(FileRow row) {
  base::MutexLock lock(mu_);
  // Checked again here: the same path may have been added meanwhile by another caller.
  if (!row.Uploaded && hasPathLocked(row.Path)) return false;
  rows_.push_back(std::move(row));
  return true;
}

std::string baseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Goes by the last extension of the file name, whatever its case: "a.b.PDF" is "pdf", while
// "v1.pdf/readme" has no kind because folder names are cut off first. Empty means unsupported.
std::string kindOf(std::string_view path) {
  const std::string name = baseName(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  const std::string ext = base::ToLowerASCII(std::string_view(name).substr(dot));
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {".pdf", "pdf"},   {".doc", "word"},   {".docx", "word"},  {".rtf", "word"},  {".odt", "word"},
      {".xls", "excel"}, {".xlsx", "excel"}, {".xlsm", "excel"}, {".csv", "excel"}, {".ods", "excel"},
      {".jpg", "image"}, {".jpeg", "image"}, {".png", "image"},  {".bmp", "image"}, {".gif", "image"},
      {".tif", "image"}, {".tiff", "image"},
  };
  auto it = kinds.find(ext);
  return it == kinds.end() ? "" : it->second;
}

// A row's own boxes win even when signing is invisible; the defaults apply only to a visible
// signature on a row without boxes, and are marked by the suffix. With no own boxes and two
// defaults the text is "2 vị trí (mặc định)".
std::string boxSummary(const FileRow& row, const std::vector<Box>& defaults, bool invisible) {
  if (invisible && row.Boxes.empty()) return "Ký ẩn";
  const std::vector<Box>* boxes = &row.Boxes;
  std::string suffix;
  if (!invisible && row.Boxes.empty()) {
    boxes = &defaults;
    suffix = " (mặc định)";
  }
  if (boxes->empty()) return "Trang cuối (mặc định)";
  if (boxes->size() > 1) return base::Sprintf("%d vị trí%s", boxes->size(), suffix);
  const Box& b = boxes->front();
  // Stays the answer when the box is not for all pages and its page number is below 1.
  std::string where = "Trang cuối";
  if (b.All || row.AllPages) where = "Tất cả trang";
  else if (b.Page >= 1) where = base::Sprintf("Trang %d", b.Page);
  return where + suffix;
}

base::Result<pdfFacts> readPDFFacts(const std::string& path, std::string_view name) {
  KX_TAKE_OR(bytes, readFileMapped(path), fileErrOf(std::string(name)));
  const std::string_view data = bytes->bytes();
  auto pages = pdf::CheckSignable(data);
  // Counting needs no digests: the listing then reads only the signature dictionaries.
  int sigs = 0;
  if (pages.ok()) {
    auto list = pdf::Signatures(data, false);
    // A signature listing that fails counts as none rather than making the whole file unreadable.
    sigs = list.ok() ? static_cast<int>(list->size()) : 0;
  }
  // Whatever came from a mapping that faulted is thrown away.
  if (base::Error fault = bytes->Fault()) return mapFileErr(fault, name);
  // Reported only after the fault check, since a failed read can look like a broken PDF to the
  // parser.
  if (!pages.ok()) return mapPDFErr(pages.error(), name);
  return pdfFacts{static_cast<std::int64_t>(data.size()), *pages, sigs};
}

// Fills in the texts shown for a new row. Office files and pictures are not opened; their page
// count comes later from ensurePDF.
void analyzeRow(FileRow& row) {
  row.StateText = "Chờ ký";
  row.Problem = nullptr;
  if (row.Kind == "word") {
    row.Condition = "File Word - sẽ chuyển sang PDF";
    return;
  }
  if (row.Kind == "excel") {
    row.Condition = "File Excel - sẽ chuyển sang PDF";
    return;
  }
  if (row.Kind == "image") {
    row.Condition = "File ảnh - sẽ chuyển sang PDF";
    return;
  }
  // Keeps adding fast by not opening such a file. Exactly 1 GiB is still read.
  if (row.Size > kGiB) {
    row.Condition = "Tệp rất lớn - dùng Ký PDF dung lượng lớn";
    return;
  }
  auto facts = readPDFFacts(row.Path, row.Name);
  if (!facts.ok()) {
    // Dereferenced on the next line, so readPDFFacts must return only coded errors.
    row.Problem = apperr::As(facts.error());
    const std::string& code = row.Problem->code;
    row.Condition = code == "KX-201"   ? "Có mật khẩu - không ký được"
                    : code == "KX-203" ? "Đã khóa bởi người ký trước"
                    : code == "KX-202" ? "Lỗi cấu trúc PDF"
                                       : "Không đọc được tệp";
    return;
  }
  row.Pages = facts->pages;
  row.SigCount = facts->sigs;
  row.Condition = facts->sigs > 0 ? base::Sprintf("Đã có %d chữ ký (%d trang)", facts->sigs, facts->pages)
                                  : base::Sprintf("Chưa có chữ ký (%d trang)", facts->pages);
}

// ---- adding files ----

namespace {

// Quotes around a dropped or pasted path, then blanks.
std::string cleanPath(std::string_view p) {
  std::size_t b = 0, e = p.size();
  while (b < e && p[b] == '"') ++b;
  while (e > b && p[e - 1] == '"') --e;
  // Blanks inside the quotes go too, and input of nothing but quotes becomes empty, which add
  // skips.
  return base::TrimSpace(p.substr(b, e - b));
}

// The supported files directly in a folder, by name; a listing error ends the list quietly.
std::vector<std::string> folderFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> found;  // name, path
  std::error_code ec;
  for (fs::directory_iterator it(sys::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    // An error code of its own, so one entry whose type cannot be read does not end the loop; add
    // then checks that path itself.
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    const std::string name = sys::PathUTF8(it->path().filename());
    if (kindOf(name).empty()) continue;
    found.emplace_back(name, sys::PathUTF8(it->path()));
  }
  // Sorts by the bytes of the name, so "B.pdf" comes before "a.pdf".
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace

// A bad path adds an error and the rest go on. A path already listed is skipped without one, so
// added plus errors can be less than the number of paths.
AddResult SigningFiles::add(const std::vector<std::string>& paths, bool uploaded) {
  const Config c = cfg_.Get();
  AddResult res;
  for (const std::string& given : paths) {
    const std::string path = cleanPath(given);
    if (path.empty()) continue;
    const std::string name = baseName(path);
    auto st = sys::Stat(path);
    if (!st.ok()) {
      res.errors.push_back(apperr::Wrap("KX-211", st.error(), name));
      continue;
    }
    if (st->special) {
      res.errors.push_back(notAFile(name));
      continue;
    }
    if (st->dir) {
      // Goes one level deep, since folderFiles leaves out subfolders. Passing false marks these as
      // the user's own files, so remove will not delete their folder.
      AddResult sub = add(folderFiles(path), false);
      res.added += sub.added;
      res.errors.insert(res.errors.end(), sub.errors.begin(), sub.errors.end());
      continue;
    }
    const std::string kind = kindOf(path);
    if (kind.empty()) {
      res.errors.push_back(apperr::New("KX-215", name));
      continue;
    }
    // Tested before analyzeRow, which may have to read the whole PDF.
    if (!uploaded && list_.hasPath(path)) continue;
    FileRow row;
    row.ID = newID(8);
    row.Path = path;
    row.Name = name;
    row.Size = st->size;
    row.Kind = kind;
    row.Checked = true;
    row.Template = c.DefaultTemplate;
    row.State = kStateWaiting;
    row.Preview = newID(16);
    row.Uploaded = uploaded;
    // Needs the path, name, size and kind set above. A row with a problem is still added, so the
    // user sees why it cannot be signed.
    analyzeRow(row);
    // Counts only what really went in: append refuses a path that another caller listed in the
    // meantime.
    if (list_.append(std::move(row))) ++res.added;
  }
  return res;
}

}  // namespace desktop
