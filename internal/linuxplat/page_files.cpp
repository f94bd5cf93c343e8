/*
 * Writes small pages that send a browser on to the target address, and removes them again. write()
 * makes the file; once() hands its path to the expirer_ thread with a deadline, while lasting()
 * keeps one path for later calls until removeAll(). mu_ guards the target, both records of paths
 * and the stop flag, but is released while a page is being written.
 */
#include "internal/linuxplat/page_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/sys/file.h"
#include "internal/sys/random.h"

namespace linuxplat {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "open-";
constexpr std::string_view kSuffix = ".html";

// A folder that only this user can enter, and no link to one.
bool ownedAlone(const std::string& dir) {
  // lstat does not follow a link, so a link to a folder fails S_ISDIR. Any group or other bit
  // refuses the folder: 0700 passes, 0750 leaves 050 and does not.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The process that wrote a page of ours, from its name "open-<pid>-<id>.html"; 0 for other names.
pid_t writerOf(const std::string& name) {
  // Prefix and suffix take 5 characters each, so "open-.html", with 10, is too short.
  if (name.rfind(kPrefix, 0) != 0 || name.size() <= kPrefix.size() + kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return 0;
  std::int64_t pid = 0;
  std::size_t i = kPrefix.size();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
    // Tested after each digit, so pid cannot overflow and the cast below keeps its value:
    // 2147483648 gives 0.
    if (pid > 0x7FFFFFFF) return 0;
  }
  return i < name.size() && name[i] == '-' ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::string PageFilesFolder(const std::string& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && ownedAlone(runtime)) return std::string(runtime) + "/Kestrova";
  return fallback;
}

std::string RedirectPage(const std::string& url) {
  // The address is the server's own; anything outside the characters it is made of is escaped,
  // so that it can stand in the markup and in the script as it is.
  std::string safe;
  // Taken as unsigned so that bytes from 0x80 up stay positive when cast to int: 0xC3 becomes %C3.
  // A quote becomes %22 and so cannot end the attribute or the script's string.
  for (unsigned char c : url) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr(":/.#=-_~", c) != nullptr;
    if (plain) safe.push_back(static_cast<char>(c));
    else safe += base::Sprintf("%%%02X", static_cast<int>(c));
  }
  return "<!DOCTYPE html>\n<html lang=\"vi\"><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         safe +
         "\">\n<title>Kestrova</title>\n"
         "<script>location.replace(\"" +
         safe + "\");</script>\n</head><body><p>Đang mở Kestrova… Nếu trang không tự chuyển, bấm <a href=\"" + safe +
         "\">vào đây</a>.</p></body></html>\n";
}

PageFiles::PageFiles(std::string folder, std::chrono::milliseconds keep)
    : folder_(std::move(folder)), keep_(keep), expirer_([this] { expire(); }) {}

// The thread must have ended before the members it uses go away. stop_ is set under the lock so
// that expire() cannot miss it between its test and its wait.
PageFiles::~PageFiles() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.NotifyAll();
  expirer_.join();
  removeAll();
}

void PageFiles::removeStale() {
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = writerOf(it->path().filename().string());
    // Pages of this process are in use, and kill() with 0 would address the whole process group.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM means it
    // lives under another user, so its page stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) sys::RemoveQuietly(it->path().string());
  }
}

void PageFiles::setTarget(std::string url) {
  base::MutexLock lock(mu_);
  target_ = std::move(url);
}

base::Result<std::string> PageFiles::write() {
  std::string target;
  {
    base::MutexLock lock(mu_);
    target = target_;
  }
  if (target.empty()) return base::New("chưa có địa chỉ giao diện");
  // A folder that exists already is accepted here and then has to pass ownedAlone() like a new
  // one.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("không tạo được thư mục %s: %s", folder_, std::string(std::strerror(errno)));
  }
  if (!ownedAlone(folder_)) return base::Errorf("thư mục %s không chỉ riêng người dùng này vào được", folder_);
  const std::string path = folder_ + "/" + std::string(kPrefix) +
                           base::Sprintf("%d-", static_cast<std::int64_t>(::getpid())) + sys::NewID(6) +
                           std::string(kSuffix);
  // O_EXCL and O_NOFOLLOW refuse whatever already stands at that path, a link included; O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("không tạo được %s: %s", path, std::string(std::strerror(errno)));
  const std::string page = RedirectPage(target);
  std::size_t done = 0;
  while (done < page.size()) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close() can change it; a write of 0 bytes sets none, so EIO stands
      // in.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      sys::RemoveQuietly(path);
      return base::Errorf("không ghi được %s: %s", path, std::string(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors show only at close, so the page counts as written only after it.
  if (::close(fd) != 0) {
    sys::RemoveQuietly(path);
    return base::Errorf("không ghi được %s", path);
  }
  return path;
}

base::Result<std::string> PageFiles::once() {
  KX_TAKE(path, write());
  {
    base::MutexLock lock(mu_);
    expiring_.emplace(std::chrono::steady_clock::now() + keep_, path);
  }
  // The thread may be waiting without a deadline on an empty map, so it must be woken to see the
  // new one.
  changed_.NotifyAll();
  return path;
}

base::Result<std::string> PageFiles::lasting() {
  {
    base::MutexLock lock(mu_);
    if (!lasting_.empty()) return lasting_;
  }
  KX_TAKE(path, write());
  // The lock was free during the write, so lasting_ is tested again: of two calls at once, the
  // later one drops its page and both return the same path.
  base::MutexLock lock(mu_);
  if (!lasting_.empty()) {
    sys::RemoveQuietly(path);  // another call wrote it meanwhile
    return lasting_;
  }
  lasting_ = path;
  return path;
}

void PageFiles::removeAll() {
  base::MutexLock lock(mu_);
  for (const auto& [when, path] : expiring_) sys::RemoveQuietly(path);
  expiring_.clear();
  if (!lasting_.empty()) sys::RemoveQuietly(lasting_);
  lasting_.clear();
}

// Runs on expirer_. The map is sorted by deadline, so its first entry is the next to go. The waits
// release mu_, and everything is tested anew after each wake, as removeAll() may have emptied the
// map.
void PageFiles::expire() {
  base::MutexLock lock(mu_);
  while (!stop_) {
    if (expiring_.empty()) {
      changed_.Wait(mu_);
      continue;
    }
    const auto next = expiring_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      changed_.WaitUntil(mu_, next);
      continue;
    }
    sys::RemoveQuietly(expiring_.begin()->second);
    expiring_.erase(expiring_.begin());
  }
}

}  // namespace linuxplat
