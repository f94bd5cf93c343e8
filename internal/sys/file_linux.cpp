#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "internal/sys/file_internal.h"
#include "internal/sys/random.h"

namespace sys {

namespace {

FileErrorKind kindOf(int e) {
  switch (e) {
    case ENOENT: return FileErrorKind::NotFound;
    case EACCES: case EPERM: case EROFS: return FileErrorKind::Permission;
    case ETXTBSY: return FileErrorKind::SharingViolation;
    case ENOSPC: case EDQUOT: return FileErrorKind::DiskFull;
    case EISDIR: return FileErrorKind::IsDirectory;
    default: return FileErrorKind::Other;
  }
}

base::Error osError(const char* op, std::string_view path, int e) {
  const char* text = strerrordesc_np(e);  // English whatever the locale
  return base::Error(std::make_shared<FileError>(op, std::string(path), e, kindOf(e),
                                                 text ? std::string(text) : base::Sprintf("error %d", e)));
}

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
class MappedBytes final : public FileBytes {
 public:
  MappedBytes(int fd, void* p, std::size_t n) : fd_(fd), p_(p), n_(n) {}
  ~MappedBytes() override {
    ::munmap(p_, n_);
    ::close(fd_);
  }
  std::string_view bytes() const override { return std::string_view(static_cast<const char*>(p_), n_); }
  bool mapped() const override { return true; }
  int fd() const { return fd_; }

 private:
  int fd_;
  void* p_;
  std::size_t n_;
};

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

}  // namespace

std::string NativePath(std::string_view utf8) { return std::string(utf8); }
std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
std::string PathUTF8(const std::filesystem::path& p) { return p.string(); }

namespace fileimpl {

base::Error ReadWhole(std::string_view path, bool allowMap, std::string& into,
                      std::shared_ptr<const FileBytes>& mapped) {
  std::string p(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
  std::int64_t size = st.st_size;
  if (size > kMaxWholeFile) return TooLarge(path, size);
  if (allowMap && size >= kMapThreshold && IsFixedDrive(path)) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (m == MAP_FAILED) return osError("mmap", path, errno);
    mapped = std::make_shared<MappedBytes>(fd.release(), m, static_cast<std::size_t>(size));
    return base::Error();
  }
  into.resize(static_cast<std::size_t>(size));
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

base::Error OutputFile::Write(std::string_view bytes) {
  if (native_->fd < 0) return osError("write", path_, EBADF);
  if (!writeAll(native_->fd, bytes)) return osError("write", path_, errno);
  return base::Error();
}

base::Error OutputFile::WriteFrom(const FileBytes& src, std::string_view bytes) {
  const auto* m = dynamic_cast<const MappedBytes*>(&src);
  std::string_view all = src.bytes();
  bool inside = !bytes.empty() && bytes.data() >= all.data() && bytes.size() <= all.size() &&
                static_cast<std::size_t>(bytes.data() - all.data()) <= all.size() - bytes.size();
  if (!m || !inside || !native_->kernelCopy || native_->fd < 0) return Write(bytes);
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
        return Write(bytes.substr(done));
      }
      return osError("write", path_, errno);
    }
    // The file under the mapping has become shorter than the bytes being signed.
    if (n == 0) return osError("write", path_, EIO);
    done += static_cast<std::size_t>(n);
  }
  return base::Error();
}

base::Error OutputFile::Sync() {
  if (native_->fd < 0) return osError("sync", path_, EBADF);
  if (::fsync(native_->fd) != 0) return osError("sync", path_, errno);
  return base::Error();
}

base::Error OutputFile::Close() {
  if (native_->fd < 0) return base::Error();
  int fd = native_->fd;
  native_->fd = -1;
  if (::close(fd) != 0) return osError("close", path_, errno);
  return base::Error();
}

bool IsFixedDrive(std::string_view path) {
  struct statfs sf{};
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

}  // namespace sys
