#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "internal/base/result.h"
#include "internal/sys/file_internal.h"
#include "internal/sys/random.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it and the pages fault in
#endif

namespace sys {

namespace {

FileErrorKind kindOf(int e) {
  switch (e) {
    case ENOENT: return FileErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return FileErrorKind::Permission;
    case ETXTBSY: return FileErrorKind::SharingViolation;
    case ENOSPC:
    case EDQUOT: return FileErrorKind::DiskFull;
    case EISDIR: return FileErrorKind::IsDirectory;
    case ENOMEM: return FileErrorKind::NoMemory;
    case EEXIST: return FileErrorKind::Exists;
    default: return FileErrorKind::Other;
  }
}

base::Error osError(const char* op, std::string_view path, int e) {
  const char* text = strerrordesc_np(e);  // English whatever the locale
  return base::Error(std::make_shared<FileError>(op, std::string(path), e, kindOf(e),
                                                 text ? std::string(text) : base::Sprintf("error %d", e)));
}

base::Error fileError(const char* op, std::string_view path, int e, FileErrorKind kind, std::string text) {
  return base::Error(std::make_shared<FileError>(op, std::string(path), e, kind, std::move(text)));
}

// ---- faults on mapped files ----
// Another program can shorten a file while we have it mapped (Linux has no mandatory sharing
// lock); touching a page past the new end raises SIGBUS. The handler replaces the rest of such a
// registered mapping with zero pages and marks it, so the reader runs on and its owner throws the
// result away (FileBytes::Fault). A fault anywhere else goes to the handler that was there
// before, or kills the process as it would have.
namespace faults {

constexpr int kSlots = 256;

struct Slot {
  std::atomic<std::uintptr_t> begin{0}, end{0};
  std::atomic<bool> hit{false};
};

Slot slots[kSlots];
base::Mutex registerMu;  // taken by registration only, never in the handler
struct sigaction previous;
std::uintptr_t pageSize = 4096;

void onFault(int sig, siginfo_t* info, void* uctx) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : slots) {
    const std::uintptr_t b = s.begin.load(std::memory_order_acquire);
    if (b == 0 || addr < b) continue;
    const std::uintptr_t e = s.end.load(std::memory_order_acquire);
    if (addr >= e) continue;
    const std::uintptr_t page = addr & ~(pageSize - 1);
    // mmap is a plain system call here, safe inside a signal handler.
    void* m = ::mmap(reinterpret_cast<void*>(page), e - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                     0);
    if (m == MAP_FAILED) break;
    s.hit.store(true, std::memory_order_release);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, uctx);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
    previous.sa_handler(sig);
    return;
  }
  // Not ours: the access faults again on return and ends the process as SIGBUS does.
  ::signal(sig, SIG_DFL);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    long ps = ::sysconf(_SC_PAGESIZE);
    if (ps > 0) pageSize = static_cast<std::uintptr_t>(ps);
    struct sigaction sa {};
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &previous);
  });
}

// A free slot now covering [p, p + n), or -1 when all are taken.
int add(const void* p, std::size_t n) {
  install();
  base::MutexLock lock(registerMu);
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = slots[i];
    if (s.begin.load(std::memory_order_relaxed) != 0) continue;
    s.hit.store(false, std::memory_order_relaxed);
    s.end.store(reinterpret_cast<std::uintptr_t>(p) + n, std::memory_order_release);
    s.begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
    return i;
  }
  return -1;
}

void remove(int i) {
  base::MutexLock lock(registerMu);
  slots[i].begin.store(0, std::memory_order_release);
  slots[i].end.store(0, std::memory_order_release);
}

}  // namespace faults

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The descriptor stays open with the mapping: OutputFile::WriteFrom copies from it in the kernel.
// The mapping is registered with the fault handler for its whole life.
class MappedBytes final : public FileBytes {
 public:
  MappedBytes(std::string path, int fd, void* p, std::size_t n, int slot)
      : path_(std::move(path)), fd_(fd), p_(p), n_(n), slot_(slot) {}
  ~MappedBytes() override {
    faults::remove(slot_);
    ::munmap(p_, n_);
    ::close(fd_);
  }
  std::string_view bytes() const override { return std::string_view(static_cast<const char*>(p_), n_); }
  bool mapped() const override { return true; }
  base::Error Fault() const override {
    if (!faults::slots[slot_].hit.load(std::memory_order_acquire)) return base::Error();
    return fileimpl::Changed(path_, "tệp bị cắt ngắn trong lúc đang đọc");
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  void* p_;
  std::size_t n_;
  int slot_;
};

base::Error notRegular(std::string_view path, const struct stat& st) {
  const char* what = S_ISFIFO(st.st_mode)                         ? "a named pipe"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "not a file";
  return fileimpl::NotRegular(path, what);
}

// Opens a regular file for reading into fd, with its details in st. A named pipe's open waits for
// a writer and its read for data, for ever: only a regular file is opened. The look before the
// open spares a device being opened at all; the open itself does not wait (O_NONBLOCK), and what
// it opened decides, so a name swapped in between is caught too.
base::Error openRegular(std::string_view path, int& fd, struct stat& st) {
  const std::string p(path);
  if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return notRegular(path, st);
  Fd f(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.get() < 0) return osError("open", path, errno);
  if (::fstat(f.get(), &st) != 0) return osError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st);
  if (const int flags = ::fcntl(f.get(), F_GETFL); flags >= 0) (void)::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  fd = f.release();
  return base::Error();
}

bool writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
    ssize_t n = ::write(fd, data.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fileRange(int fd, std::int64_t at, std::int64_t size, unsigned flags) {
  if (fd < 0) return false;
  for (;;) {
    if (::sync_file_range(fd, at, size, flags) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string NativePath(std::string_view utf8) { return std::string(utf8); }
std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
std::string PathUTF8(const std::filesystem::path& p) { return p.string(); }

namespace fileimpl {

base::Error ReadWhole(std::string_view path, bool allowMap, std::string& into,
                      std::shared_ptr<const FileBytes>& mapped) {
  std::string p(path);
  struct stat st {};
  int opened = -1;
  if (base::Error err = openRegular(path, opened, st)) return err;
  Fd fd(opened);
  std::int64_t size = st.st_size;
  if (size > kMaxWholeFile) return TooLarge(path, size);
  if (allowMap && size >= kMapThreshold && IsFixedDrive(path)) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (m == MAP_FAILED) {
      const int e = errno;
      return fileError("mmap", path, e, FileErrorKind::NoMemory,
                       strerrordesc_np(e) ? strerrordesc_np(e) : "mmap failed");
    }
    int slot = faults::add(m, static_cast<std::size_t>(size));
    if (slot >= 0) {
      mapped = std::make_shared<MappedBytes>(p, fd.release(), m, static_cast<std::size_t>(size), slot);
      return base::Error();
    }
    // Every fault slot is taken: read into memory, which a shortened file cannot crash.
    ::munmap(m, static_cast<std::size_t>(size));
  }
  try {
    into.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return fileError("read", path, ENOMEM, FileErrorKind::NoMemory, "out of memory");
  }
  std::size_t done = 0;
  while (done < into.size()) {
    std::size_t chunk = std::min<std::size_t>(into.size() - done, 1u << 30);
    ssize_t n = ::read(fd.get(), into.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) return ShortRead(path);
    done += static_cast<std::size_t>(n);
  }
  return base::Error();
}

bool FeedMapped(const void* p, std::size_t n, const std::function<void(const void*, std::size_t)>& feed) {
  const auto b = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (const faults::Slot& s : faults::slots) {
    const std::uintptr_t sb = s.begin.load(std::memory_order_acquire);
    if (sb == 0 || b < sb || n > s.end.load(std::memory_order_acquire) - b) continue;
    inside = true;
    break;
  }
  if (!inside) return false;
  // A page the file no longer has fails the call quietly and faults when it is read.
  constexpr std::size_t kWindow = 1u << 20;
  const char* c = static_cast<const char*>(p);
  const std::uintptr_t page = faults::pageSize;
  std::uintptr_t populated = b & ~(page - 1);
  auto populate = [&](std::uintptr_t to) {
    if (to <= populated) return;
    (void)::madvise(reinterpret_cast<void*>(populated), to - populated, MADV_POPULATE_READ);
    populated = to & ~(page - 1);  // the call must start on a page
  };
  // The pages behind the hash leave the process as soon as they are hashed: the mapping is
  // read-only and backed by the file, so nothing is lost, and a later read (a reader's view into
  // them) faults them in again, from the file or, past a cut, as the fault handler's zeros.
  // Without this the resident size grows to the file's size however little the hash keeps.
  std::uintptr_t released = b & ~(page - 1);
  auto release = [&](std::uintptr_t to) {
    to = (to + page - 1) & ~(page - 1);
    if (to <= released) return;
    (void)::madvise(reinterpret_cast<void*>(released), to - released, MADV_DONTNEED);
    released = to;
  };
  for (std::size_t done = 0; done < n; done += kWindow) {
    const std::size_t len = std::min(kWindow, n - done);
    populate(b + std::min(n, done + 2 * kWindow));
    feed(c + done, len);
    release(b + done + len);
  }
  return true;
}

}  // namespace fileimpl

base::Error WriteFileAtomic(std::string_view path, std::string_view data, int perm) {
  std::string target(path);
  std::string tmp = fileimpl::TempPathFor(path, NewID(8));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return osError("open", tmp, errno);
  auto fail = [&](const char* op, int e) {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(tmp.c_str());
    return osError(op, op[0] == 'r' ? target : tmp, e);
  };
  if (!writeAll(fd.get(), data)) return fail("write", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  (void)::fchmod(fd.get(), static_cast<mode_t>(perm));  // a failure to set it is ignored
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable; a failure here no longer risks the data.
  std::size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
  return base::Error();
}

struct OutputFile::Native {
  int fd = -1;
  bool kernelCopy = true;  // off after the first refusal: this pair of files cannot do it
};

OutputFile::OutputFile(std::string path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}

OutputFile::~OutputFile() { (void)Close(); }

base::Result<std::unique_ptr<OutputFile>> OutputFile::createNew(std::string path, bool* taken) {
  // As any program makes a file (0666 less the umask): a signed copy in a shared folder is for
  // the colleagues too. The program's own secrets are written by WriteFileAtomic, 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *taken = fd < 0 && errno == EEXIST;
  if (fd < 0) return osError("open", path, errno);
  auto n = std::make_unique<Native>();
  n->fd = fd;
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(path), std::move(n)));
}

base::Result<std::unique_ptr<OutputFile>> OutputFile::Create(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return osError("open", p, errno);
  auto n = std::make_unique<Native>();
  n->fd = fd;
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(p), std::move(n)));
}

base::Error RenameOver(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) return osError("rename", t, errno);
  return base::Error();
}

base::Error OutputFile::writeRaw(std::string_view bytes) {
  if (native_->fd < 0) return osError("write", path_, EBADF);
  if (!writeAll(native_->fd, bytes)) return osError("write", path_, errno);
  return base::Error();
}

base::Error OutputFile::appendFrom(const FileBytes& src, std::string_view bytes) {
  const auto* m = dynamic_cast<const MappedBytes*>(&src);
  std::string_view all = src.bytes();
  bool inside = !bytes.empty() && bytes.data() >= all.data() && bytes.size() <= all.size() &&
                static_cast<std::size_t>(bytes.data() - all.data()) <= all.size() - bytes.size();
  if (!m || !inside || !native_->kernelCopy || native_->fd < 0) return writeRaw(bytes);
  loff_t from = bytes.data() - all.data();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::copy_file_range(m->fd(), &from, native_->fd, nullptr, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kernels and file systems that cannot copy this pair: the rest goes through memory.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
          errno == ETXTBSY) {
        native_->kernelCopy = false;
        return writeRaw(bytes.substr(done));
      }
      return osError("write", path_, errno);
    }
    // The file under the mapping has become shorter than the bytes being signed.
    if (n == 0) return fileimpl::Changed(m->path(), "tệp bị cắt ngắn trong lúc đang sao chép");
    done += static_cast<std::size_t>(n);
  }
  return base::Error();
}

// The kernel writes a range of the page cache on request; the wait also writes what was dirtied
// again since the start.
bool OutputFile::startWriteback(std::int64_t at, std::int64_t size) {
  return fileRange(native_->fd, at, size, SYNC_FILE_RANGE_WRITE);
}

bool OutputFile::waitWriteback(std::int64_t at, std::int64_t size) {
  return fileRange(native_->fd, at, size,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

base::Error OutputFile::cutTo(std::int64_t size) {
  if (native_->fd < 0) return osError("write", path_, EBADF);
  if (::ftruncate(native_->fd, size) != 0) return osError("write", path_, errno);
  if (::lseek(native_->fd, size, SEEK_SET) < 0) return osError("write", path_, errno);
  return base::Error();
}

base::Error OutputFile::Sync() {
  KX_TRY_ERR(settle());
  if (native_->fd < 0) return osError("sync", path_, EBADF);
  if (::fsync(native_->fd) != 0) return osError("sync", path_, errno);
  return base::Error();
}

base::Error OutputFile::Close() {
  base::Error settled = settle();
  if (native_->fd < 0) return settled;
  int fd = native_->fd;
  native_->fd = -1;
  if (::close(fd) != 0) return osError("close", path_, errno);
  return settled;
}

base::Error ProbeNewFile(std::string_view dir, std::string_view pattern) {
  const std::string d(dir);
  Fd fd(::open(d.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() >= 0) return base::Error();
  const int e = errno;
  // File systems without unnamed files (some network and FUSE ones) say so in one of these ways.
  if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) return osError("open", d, e);
  for (int attempt = 0;; ++attempt) {
    const std::string path = JoinPath(dir, fileimpl::TempNameFor(pattern));
    Fd named(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (named.get() >= 0) {
      ::unlink(path.c_str());
      return base::Error();
    }
    if (errno != EEXIST || attempt == 99) return osError("open", path, errno);
  }
}

base::Result<FileInfo> Stat(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return osError("stat", path, errno);
  FileInfo fi;
  fi.size = st.st_size;
  fi.modNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.dir = S_ISDIR(st.st_mode);
  fi.special = !fi.dir && !S_ISREG(st.st_mode);
  return fi;
}

base::Error MoveNoReplace(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return base::Error();
  if (errno != EINVAL && errno != ENOSYS) return osError("rename", to, errno);
  // File systems without the flag: a hard link cannot replace either.
  if (::link(f.c_str(), t.c_str()) != 0) return osError("rename", to, errno);
  (void)::unlink(f.c_str());
  return base::Error();
}

bool IsFixedDrive(std::string_view path) {
  struct statfs sf {};
  if (::statfs(std::string(path).c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x794C7630:  // overlayfs (containers)
    case 0x01021994:  // tmpfs
      return true;
    default:
      // Network (nfs, smb, cifs, 9p), FUSE, removable media (vfat, exfat, iso9660, udf) and
      // anything unknown: read into memory, which is always safe.
      return false;
  }
}

base::Result<FileID> IdentityOf(std::string_view path) {
  const std::string p(path);
  struct statx st {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) {
    return osError("stat", path, errno);
  }
  FileID id;
  id.volume = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id.index = st.stx_ino;
  // The creation time alone does not do: it has the clock's coarse tick, and a name removed and
  // made again within one tick gets the same number and the same time.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  int generation = 0;
  if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) == 0) {
    id.generation = static_cast<std::uint32_t>(generation);
  } else if (st.stx_mask & STATX_BTIME) {
    id.generation = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
  }
  return id;
}

base::Result<bool> RemoveIfSame(std::string_view path, const FileID& id) {
  KX_TAKE(now, IdentityOf(path));
  if (!(now == id)) return false;
  if (::unlink(std::string(path).c_str()) != 0) return osError("remove", path, errno);
  return true;
}

struct FileLock::Native {
  int fd = -1;
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}

FileLock::~FileLock() {
  if (native_ && native_->fd >= 0) ::close(native_->fd);  // the hold goes with the descriptor
}

namespace {

// flock's exclusive hold without waiting: 0, or the error (EWOULDBLOCK while another has it).
int holdNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<FileLock>> FileLock::Create(std::string_view path) {
  // Made and held under a temporary name first: no one can take the hold between the name's
  // appearance and ours. Descriptors are not inherited by programs this one starts.
  const std::string target(path), tmp = fileimpl::TempPathFor(path, NewID(8));
  Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return osError("open", tmp, errno);
  const int held = holdNow(fd.get());
  if (held != 0 || ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = held != 0 ? held : errno;
    ::unlink(tmp.c_str());
    return osError("lock", path, e);
  }
  auto n = std::make_unique<Native>();
  n->fd = fd.release();
  return std::unique_ptr<FileLock>(new FileLock(std::move(n)));
}

base::Result<std::unique_ptr<FileLock>> FileLock::Try(std::string_view path) {
  Fd fd(::open(std::string(path).c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);
  if (const int e = holdNow(fd.get())) {
    if (e == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return osError("lock", path, e);
  }
  auto n = std::make_unique<Native>();
  n->fd = fd.release();
  return std::unique_ptr<FileLock>(new FileLock(std::move(n)));
}

// ---- reading a file in pieces ----

struct FileReader::Native {
  explicit Native(int f) : fd(f) {}
  ~Native() { ::close(fd); }
  int fd;
};

FileReader::FileReader(std::unique_ptr<Native> native, std::string path, FileInfo info)
    : native_(std::move(native)), path_(std::move(path)), info_(info) {}

FileReader::~FileReader() = default;

base::Result<std::unique_ptr<FileReader>> FileReader::Open(std::string_view path) {
  struct stat st {};
  int fd = -1;
  if (base::Error err = openRegular(path, fd, st)) return err;
  auto native = std::make_unique<Native>(fd);
  FileInfo info;
  info.size = st.st_size;
  info.modNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::unique_ptr<FileReader>(new FileReader(std::move(native), std::string(path), info));
}

base::Result<std::size_t> FileReader::ReadAt(std::int64_t at, char* dst, std::size_t len) {
  for (;;) {
    const ssize_t n = ::pread(native_->fd, dst, len, at);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return osError("read", path_, errno);
  }
}

}  // namespace sys
