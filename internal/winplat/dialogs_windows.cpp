// The common file-open dialog, for files or a folder, each on a COM thread of its own.
#include "internal/winplat/platform_windows.h"

#include <shobjidl.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/sys/file.h"
#include "internal/winplat/platform_windows.h"

namespace winplat {

namespace {

// Only inside this file: a dialog closed without a choice becomes an empty answer.
const base::Error& errCancelled() {
  // One shared instance, so that fileDialog can recognise it with base::Is and tell closing the
  // dialog from a real failure.
  static const base::Error e = base::NewSentinel("người dùng hủy");
  return e;
}

// Owns one reference and adds none: a copy would release it twice, and calling out() on a filled
// pointer would lose the reference it held.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::string itemPath(IShellItem* item) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) out = U(path);
  // The shell allocated this text and the caller must free it; null is accepted, so the failure
  // path needs no test.
  CoTaskMemFree(path);
  return out;
}

// Needs COM initialised on the calling thread, and blocks it until the dialog closes.
base::Result<std::vector<std::string>> showFileDialog(HWND owner, const std::string& title, const std::string& initial,
                                                      const std::vector<desktop::FileFilter>& filters, bool folder,
                                                      bool multi) {
  ComPtr<IFileOpenDialog> dlg;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                              IID_IFileOpenDialog, reinterpret_cast<void**>(dlg.out())))) {
    return base::New("không mở được hộp thoại chọn tệp");
  }
  FILEOPENDIALOGOPTIONS opts = 0;
  (void)dlg->GetOptions(&opts);
  // Added to the dialog's default options, not put in their place. FOS_NOCHANGEDIR keeps browsing
  // from moving the working directory of the whole process.
  opts |= FOS_NOCHANGEDIR | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (folder) {
    opts |= FOS_PICKFOLDERS;
  } else {
    opts |= FOS_FILEMUSTEXIST;
    if (multi) opts |= FOS_ALLOWMULTISELECT;
  }
  (void)dlg->SetOptions(opts);
  if (!title.empty()) (void)dlg->SetTitle(W(title).c_str());
  if (!folder && !filters.empty()) {
    // These own the text that the filter entries only point to, so they must live until
    // SetFileTypes returns. The pointers are taken in a second loop because a growing vector may
    // move its strings.
    std::vector<std::wstring> names, specs;
    for (const auto& f : filters) {
      std::string joined;
      // The shell wants one list split by semicolons: "*.png" and "*.jpg" become "*.png;*.jpg".
      for (const auto& p : f.Patterns) joined += (joined.empty() ? "" : ";") + p;
      names.push_back(W(f.Name));
      specs.push_back(W(joined));
    }
    std::vector<COMDLG_FILTERSPEC> types;
    for (std::size_t i = 0; i < names.size(); ++i) types.push_back({names[i].c_str(), specs[i].c_str()});
    (void)dlg->SetFileTypes(static_cast<UINT>(types.size()), types.data());
  }
  if (!initial.empty()) {
    ComPtr<IShellItem> start;
    // A full path first: the shell parses nothing else reliably (wine's even faults on a path
    // without a drive).
    std::wstring full(32768, L'\0');
    const DWORD n = GetFullPathNameW(W(initial).c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // On success n is the length without the terminator, so it is below the buffer's size; 0 means
    // failure, and a larger value is the size that was needed. Both of those leave the path empty,
    // and the dialog opens at its own default place.
    full.resize(n < full.size() ? n : 0);
    if (!full.empty() && SUCCEEDED(SHCreateItemFromParsingName(full.c_str(), nullptr, IID_IShellItem,
                                                               reinterpret_cast<void**>(start.out())))) {
      (void)dlg->SetFolder(start.p);
    }
  }
  const HRESULT shown = dlg->Show(owner);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return errCancelled();
  if (FAILED(shown)) return base::New("hộp thoại chọn tệp báo lỗi");
  std::vector<std::string> paths;
  // GetResult serves a single choice only; several files have to be read through GetResults below.
  if (folder || !multi) {
    ComPtr<IShellItem> item;
    if (FAILED(dlg->GetResult(item.out())) || !item.p) return base::New("không đọc được lựa chọn");
    const std::string path = itemPath(item.p);
    // A single choice without a file path is an error, while the loop for several files passes
    // over such items and keeps the rest.
    if (path.empty()) return base::New("mục đã chọn không phải tệp trên máy");
    paths.push_back(path);
    return paths;
  }
  ComPtr<IShellItemArray> items;
  if (FAILED(dlg->GetResults(items.out())) || !items.p) return base::New("không đọc được tệp đã chọn");
  DWORD count = 0;
  (void)items->GetCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    if (FAILED(items->GetItemAt(i, item.out())) || !item.p) continue;
    const std::string path = itemPath(item.p);
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

}  // namespace

base::Result<std::vector<std::string>> Platform::fileDialog(const base::Context& ctx, const std::string& title,
                                                            const std::string& initial,
                                                            const std::vector<desktop::FileFilter>& filters,
                                                            bool folder, bool multi) {
  // The dialog's thread may outlive this call (a quit while it is open): it owns its answer.
  auto result = std::make_shared<base::Result<std::vector<std::string>>>(std::vector<std::string>{});
  const HWND owner = hwnd();
  // Two kinds of failure: err says the dialog's thread did not finish its work for this call, and
  // then the answer must not be touched; the dialog's own error is inside *result.
  if (base::Error err = OnDialogThread(
          ctx, [=] { *result = showFileDialog(owner, title, initial, filters, folder, multi); })) {
    return err;
  }
  // Closing the dialog is a success with no paths, so callers test for empty.
  if (!result->ok() && base::Is(result->error(), errCancelled())) return std::vector<std::string>{};
  return std::move(*result);
}

// Opens where the last choice was made. The lock is held only to copy or store the folder, never
// while the dialog is open, which could last for minutes.
base::Result<std::vector<std::string>> Platform::PickFiles(const base::Context& ctx, const std::string& title,
                                                           const std::vector<desktop::FileFilter>& filters,
                                                           bool multi) {
  std::string start;
  {
    base::MutexLock lock(mu_);
    start = lastDir_;
  }
  auto paths = fileDialog(ctx, title, start, filters, false, multi);
  if (paths.ok() && !paths->empty()) {
    // The first path stands for the whole choice: C:\Docs\a.pdf makes the next dialog open in
    // C:\Docs. A cancelled or failed dialog leaves the remembered folder alone.
    const std::string dir = sys::PathUTF8(sys::FsPath(paths->front()).parent_path());
    base::MutexLock lock(mu_);
    lastDir_ = dir;
  }
  return paths;
}

base::Result<std::string> Platform::PickFolder(const base::Context& ctx, const std::string& title,
                                               const std::string& initial) {
  KX_TAKE(paths, fileDialog(ctx, title, initial, {}, true, false));
  // An empty string means the user closed the dialog.
  return paths.empty() ? std::string() : paths.front();
}

base::Result<std::string> Platform::PickImage(const base::Context& ctx, const std::string& title) {
  const std::vector<desktop::FileFilter> images = {
      {"Ảnh (PNG, JPG, BMP)", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif"}}};
  // The empty start leaves the opening folder to the dialog, and the folder PickFiles remembers is
  // neither used nor changed.
  KX_TAKE(paths, fileDialog(ctx, title, "", images, false, false));
  return paths.empty() ? std::string() : paths.front();
}

}  // namespace winplat
