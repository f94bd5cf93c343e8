#include <windows.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/sys/file_internal.h"
#include "internal/sys/owned_windows.h"
#include "internal/sys/random.h"

namespace sys {

namespace {

FileErrorKind kindOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return FileErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return FileErrorKind::Permission;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return FileErrorKind::SharingViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FileErrorKind::DiskFull;
    case ERROR_DIRECTORY: return FileErrorKind::IsDirectory;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT: return FileErrorKind::NoMemory;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return FileErrorKind::Exists;
    default: return FileErrorKind::Other;
  }
}

std::string systemText(DWORD e) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, e, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = base::TrimSpace(base::WideToUTF8(std::wstring_view(buf, n)));
  if (buf) LocalFree(buf);
  if (text.empty()) text = base::Sprintf("Windows error %d", static_cast<std::uint64_t>(e));
  return text;
}

base::Error osError(const char* op, std::string_view path, DWORD e) {
  return base::Error(std::make_shared<FileError>(op, std::string(path), static_cast<int>(e), kindOf(e), systemText(e)));
}

// A mapping that cannot be made means the file cannot be held, whatever the system's reason.
base::Error mapError(std::string_view path, DWORD e) {
  return base::Error(std::make_shared<FileError>("map", std::string(path), static_cast<int>(e), FileErrorKind::NoMemory,
                                                 systemText(e)));
}

// The mappings alive now, by the address range of their whole-file view: a hash or a copy of bytes
// inside one reads them through short views of its own (FeedMapped).
struct liveView {
  std::uintptr_t begin, end;
  HANDLE mapping;
};
base::Mutex liveMu;
std::vector<liveView> live GUARDED_BY(liveMu);

// The view, the mapping and the file stay open together: the file's read-only sharing keeps
// writers out while the bytes are in use.
class MappedBytes final : public FileBytes {
 public:
  MappedBytes(HANDLE file, HANDLE mapping, const void* view, std::size_t n)
      : file_(file), mapping_(mapping), view_(view), n_(n) {
    const auto b = reinterpret_cast<std::uintptr_t>(view);
    base::MutexLock lock(liveMu);
    live.push_back({b, b + n, mapping});
  }
  ~MappedBytes() override {
    {
      base::MutexLock lock(liveMu);
      const auto b = reinterpret_cast<std::uintptr_t>(view_);
      live.erase(std::remove_if(live.begin(), live.end(), [&](const liveView& v) { return v.begin == b; }), live.end());
    }
    UnmapViewOfFile(view_);
    CloseHandle(mapping_);
    CloseHandle(file_);
  }
  std::string_view bytes() const override { return std::string_view(static_cast<const char*>(view_), n_); }
  bool mapped() const override { return true; }

 private:
  HANDLE file_, mapping_;
  const void* view_;
  std::size_t n_;
};

// Writes all of data; 0 or the Windows error.
DWORD writeAll(HANDLE file, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, data.data() + done, chunk, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return 0;
}

}  // namespace

std::wstring NativePath(std::string_view utf8) { return base::UTF8ToWide(utf8); }

// Every page read through a view stays in the process's working set until the view goes, so a
// hash or a copy of a whole mapped file through its one view grows the resident size to the file's
// size (what Task Manager shows), however little the hash keeps. Bytes inside a mapping are read
// instead through short views of the same mapping, each unmapped once read: the pages come from
// the same cache, and the working set holds one window. A mapped file cannot be cut short here
// (its sharing keeps writers out), so nothing faults.
bool fileimpl::FeedMapped(const void* p, std::size_t n, const std::function<void(const void*, std::size_t)>& feed) {
  const auto b = reinterpret_cast<std::uintptr_t>(p);
  HANDLE mapping = nullptr;
  std::uint64_t off = 0;
  {
    base::MutexLock lock(liveMu);
    for (const liveView& v : live) {
      if (b < v.begin || b >= v.end || n > v.end - b) continue;
      mapping = v.mapping;
      off = b - v.begin;
      break;
    }
  }
  if (!mapping) return false;
  using prefetchFn = BOOL(WINAPI*)(HANDLE, ULONG_PTR, WIN32_MEMORY_RANGE_ENTRY*, ULONG);
  static const auto prefetch = [] {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<prefetchFn>(reinterpret_cast<void*>(GetProcAddress(k, "PrefetchVirtualMemory")))
             : prefetchFn(nullptr);
  }();
  static const std::uint64_t granularity = [] {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    return si.dwAllocationGranularity ? std::uint64_t(si.dwAllocationGranularity) : std::uint64_t(64 << 10);
  }();
  constexpr std::size_t kWindow = 8u << 20;
  const char* c = static_cast<const char*>(p);
  for (std::size_t done = 0; done < n;) {
    const std::uint64_t at = off + done;
    const std::uint64_t start = at - at % granularity;
    const std::size_t len = std::min(kWindow, n - done);
    const std::size_t span = static_cast<std::size_t>(at - start) + len;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start),
                               span);
    if (!view) {
      // No address room for a window: the rest from the whole-file view.
      feed(c + done, n - done);
      return true;
    }
    if (prefetch) {
      WIN32_MEMORY_RANGE_ENTRY range{view, span};
      (void)prefetch(GetCurrentProcess(), 1, &range, 0);
    }
    feed(static_cast<const char*>(view) + (at - start), len);
    UnmapViewOfFile(view);
    done += len;
  }
  return true;
}
std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(NativePath(utf8)); }
std::string PathUTF8(const std::filesystem::path& p) { return base::WideToUTF8(p.native()); }

namespace fileimpl {

base::Error ReadWhole(std::string_view path, bool allowMap, std::string& into,
                      std::shared_ptr<const FileBytes>& mapped) {
  std::wstring wpath = NativePath(path);
  OwnedHandle file = AdoptHandle(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    DWORD e = GetLastError();
    // Opening a folder as a file is refused as "access denied": say what it is.
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      e = ERROR_DIRECTORY;
    }
    if (e == ERROR_PIPE_BUSY) return NotRegular(path, "a named pipe");  // whose every instance is taken
    return osError("open", path, e);
  }
  // A pipe's or a device's read may wait for ever: only a file on a disk is read.
  if (const DWORD type = GetFileType(file.get()); type != FILE_TYPE_DISK) {
    return NotRegular(path, type == FILE_TYPE_PIPE ? "a named pipe" : "a device");
  }
  LARGE_INTEGER li{};
  if (!GetFileSizeEx(file.get(), &li)) return osError("stat", path, GetLastError());
  std::int64_t size = li.QuadPart;
  if (size > kMaxWholeFile) return TooLarge(path, size);
  if (allowMap && size >= kMapThreshold && IsFixedDrive(path)) {
    OwnedHandle mapping = AdoptHandle(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return mapError(path, GetLastError());
    const void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!view) return mapError(path, GetLastError());
    HANDLE m = mapping.release();
    mapped = std::make_shared<MappedBytes>(file.release(), m, view, static_cast<std::size_t>(size));
    return base::Error();
  }
  try {
    into.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return osError("read", path, ERROR_NOT_ENOUGH_MEMORY);
  }
  std::size_t done = 0;
  while (done < into.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(file.get(), into.data() + done, chunk, &n, nullptr)) return osError("read", path, GetLastError());
    if (n == 0) return ShortRead(path);
    done += n;
  }
  return base::Error();
}

}  // namespace fileimpl

base::Error WriteFileAtomic(std::string_view path, std::string_view data, int /*perm*/) {
  std::string tmp = fileimpl::TempPathFor(path, NewID(8));
  std::wstring wtmp = NativePath(tmp), wtarget = NativePath(path);
  OwnedHandle file = AdoptHandle(
      CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return osError("open", tmp, GetLastError());
  auto fail = [&](const char* op, DWORD e, std::string_view shown) {
    file.reset();
    DeleteFileW(wtmp.c_str());
    return osError(op, shown, e);
  };
  if (DWORD e = writeAll(file.get(), data)) return fail("write", e, tmp);
  if (!FlushFileBuffers(file.get())) return fail("sync", GetLastError(), tmp);
  if (!CloseHandle(file.release())) return fail("close", GetLastError(), tmp);
  if (!MoveFileExW(wtmp.c_str(), wtarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", GetLastError(), path);
  }
  return base::Error();
}

struct OutputFile::Native {
  HANDLE file = INVALID_HANDLE_VALUE;
};

OutputFile::OutputFile(std::string path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}

OutputFile::~OutputFile() { (void)Close(); }

base::Result<std::unique_ptr<OutputFile>> OutputFile::createNew(std::string path, bool* taken) {
  HANDLE h = CreateFileW(NativePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  *taken = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, e);
  auto n = std::make_unique<Native>();
  n->file = h;
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(path), std::move(n)));
}

base::Result<std::unique_ptr<OutputFile>> OutputFile::Create(std::string_view path) {
  std::string p(path);
  HANDLE h = CreateFileW(NativePath(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", p, GetLastError());
  auto n = std::make_unique<Native>();
  n->file = h;
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(p), std::move(n)));
}

base::Error ProbeNewFile(std::string_view dir, std::string_view pattern) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = JoinPath(dir, fileimpl::TempNameFor(pattern));
    // Deleted by the system when its handle closes, however the process ends.
    HANDLE h = CreateFileW(NativePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return base::Error();
    }
    const DWORD e = GetLastError();
    if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || attempt == 99) return osError("open", path, e);
  }
}

base::Error RenameOver(std::string_view from, std::string_view to) {
  if (!MoveFileExW(NativePath(from).c_str(), NativePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return osError("rename", to, GetLastError());
  }
  return base::Error();
}

base::Error OutputFile::writeRaw(std::string_view bytes) {
  if (native_->file == INVALID_HANDLE_VALUE) return osError("write", path_, ERROR_INVALID_HANDLE);
  if (DWORD e = writeAll(native_->file, bytes)) return osError("write", path_, e);
  return base::Error();
}

// Windows has no general in-kernel copy of a file range: the bytes go from the mapping (the
// system's file copy would need a file of its own, not this open one), through short views of
// their own, as a hash reads them, so that the copy leaves no whole file in the working set.
base::Error OutputFile::appendFrom(const FileBytes&, std::string_view bytes) {
  base::Error err;
  if (fileimpl::FeedMapped(bytes.data(), bytes.size(), [&](const void* p, std::size_t n) {
        if (!err) err = writeRaw(std::string_view(static_cast<const char*>(p), n));
      })) {
    return err;
  }
  return writeRaw(bytes);
}

// Windows has no flush of a range of a file opened for writing, and needs none: its cache's lazy
// writer already writes a file behind its writer and holds writers back at its limit of dirty
// pages, so the final flush never meets the whole file at once.
bool OutputFile::startWriteback(std::int64_t, std::int64_t) { return true; }
bool OutputFile::waitWriteback(std::int64_t, std::int64_t) { return true; }

base::Error OutputFile::cutTo(std::int64_t size) {
  if (native_->file == INVALID_HANDLE_VALUE) return osError("write", path_, ERROR_INVALID_HANDLE);
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!SetFilePointerEx(native_->file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(native_->file)) {
    return osError("write", path_, GetLastError());
  }
  return base::Error();
}

base::Error OutputFile::Sync() {
  KX_TRY_ERR(settle());
  if (native_->file == INVALID_HANDLE_VALUE) return osError("sync", path_, ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(native_->file)) return osError("sync", path_, GetLastError());
  return base::Error();
}

base::Error OutputFile::Close() {
  base::Error settled = settle();
  if (native_->file == INVALID_HANDLE_VALUE) return settled;
  HANDLE h = native_->file;
  native_->file = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return osError("close", path_, GetLastError());
  return settled;
}

base::Result<FileInfo> Stat(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(NativePath(path).c_str(), GetFileExInfoStandard, &d)) {
    return osError("stat", path, GetLastError());
  }
  FileInfo fi;
  fi.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  // 100-nanosecond ticks since 1601.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                              d.ftLastWriteTime.dwLowDateTime;
  fi.modNanos = (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
  fi.dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.special = (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
  return fi;
}

base::Error MoveNoReplace(std::string_view from, std::string_view to) {
  if (!MoveFileExW(NativePath(from).c_str(), NativePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return osError("rename", to, GetLastError());
  }
  return base::Error();
}

bool IsFixedDrive(std::string_view path) {
  std::wstring w = NativePath(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  // A drive letter and a colon; UNC paths ("\\server\share", "\\?\...") are not fixed drives.
  if (full.size() < 2 || full[1] != L':' ||
      !((full[0] >= L'A' && full[0] <= L'Z') || (full[0] >= L'a' && full[0] <= L'z'))) {
    return false;
  }
  std::wstring root = full.substr(0, 2) + L"\\";
  return GetDriveTypeW(root.c_str()) == DRIVE_FIXED;
}

namespace {

// The file or link itself, opened only for its attributes (and deletion when asked), beside any
// other handle on it.
OwnedHandle openEntry(std::string_view path, DWORD access) {
  return AdoptHandle(CreateFileW(NativePath(path).c_str(), access | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

base::Result<FileID> identityOf(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return osError("stat", path, GetLastError());
  FileID id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // The index's upper bits are a sequence number that changes when the index is used again; the
  // creation time is no help (wine changes it when the file is written).
  return id;
}

}  // namespace

base::Result<FileID> IdentityOf(std::string_view path) {
  OwnedHandle h = openEntry(path, 0);
  if (!h) return osError("stat", path, GetLastError());
  return identityOf(h.get(), path);
}

base::Result<bool> RemoveIfSame(std::string_view path, const FileID& id) {
  // Compared and deleted through one handle: the name cannot change hands in between.
  OwnedHandle h = openEntry(path, DELETE);
  if (!h) return osError("remove", path, GetLastError());
  KX_TAKE(now, identityOf(h.get(), path));
  if (!(now == id)) return false;
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &del, sizeof del)) {
    return osError("remove", path, GetLastError());
  }
  return true;
}

struct FileLock::Native {
  explicit Native(HANDLE h) : file(h) {}
  OwnedHandle file;
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}

FileLock::~FileLock() = default;  // the hold goes with the handle

// Opened with no sharing at all: every other open fails until this handle is closed, which the
// system does for a process that ends in any way.
base::Result<std::unique_ptr<FileLock>> FileLock::Create(std::string_view path) {
  HANDLE h = CreateFileW(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("lock", path, GetLastError());
  return std::unique_ptr<FileLock>(new FileLock(std::make_unique<Native>(h)));
}

base::Result<std::unique_ptr<FileLock>> FileLock::Try(std::string_view path) {
  HANDLE h = CreateFileW(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION) return std::unique_ptr<FileLock>();
    return osError("lock", path, e);
  }
  return std::unique_ptr<FileLock>(new FileLock(std::make_unique<Native>(h)));
}

// ---- reading a file in pieces ----

struct FileReader::Native {
  explicit Native(HANDLE h) : file(h) {}
  OwnedHandle file;
};

FileReader::FileReader(std::unique_ptr<Native> native, std::string path, FileInfo info)
    : native_(std::move(native)), path_(std::move(path)), info_(info) {}

FileReader::~FileReader() = default;

base::Result<std::unique_ptr<FileReader>> FileReader::Open(std::string_view path) {
  OwnedHandle file = AdoptHandle(CreateFileW(NativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_BUSY) return fileimpl::NotRegular(path, "a named pipe");
    return osError("open", path, e);
  }
  // A pipe's or a device's read may wait for ever: only a file on a disk is read.
  if (const DWORD type = GetFileType(file.get()); type != FILE_TYPE_DISK) {
    return fileimpl::NotRegular(path, type == FILE_TYPE_PIPE ? "a named pipe" : "a device");
  }
  BY_HANDLE_FILE_INFORMATION d{};
  if (!GetFileInformationByHandle(file.get(), &d)) return osError("stat", path, GetLastError());
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return osError("read", path, ERROR_DIRECTORY);
  FileInfo info;
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                              d.ftLastWriteTime.dwLowDateTime;
  info.modNanos = (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
  return std::unique_ptr<FileReader>(new FileReader(std::make_unique<Native>(file.release()), std::string(path), info));
}

base::Result<std::size_t> FileReader::ReadAt(std::int64_t at, char* dst, std::size_t len) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
  if (!ReadFile(native_->file.get(), dst, want, &n, &o)) {
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return std::size_t(0);
    return osError("read", path_, e);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace sys
