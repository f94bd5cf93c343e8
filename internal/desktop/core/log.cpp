/*
 * Appends each event as one line to the day's log file, prunes old files, and turns failed
 * configuration saves into logged, coded errors. logErr formats an error and passes it on to
 * write, which flattens it and opens the file anew for each line under the lock. saveConfig and
 * holdConfig differ only in the store call they make and share one failure path.
 */
#include "internal/desktop/core/log.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/sys/file.h"

namespace desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptLogs = 30;

// One event, one line: line breaks become visible escapes, bad UTF-8 is replaced.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : base::ToValidUTF8(text)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

void AppLog::write(const std::string& text) {
  // One reading of the clock serves both the line and the file name, so a line's time and its day
  // agree even around midnight.
  const base::Time now = clock_->Now();
  const std::string line = now.Format("15:04:05") + " " + oneLine(text) + "\n";
  const fs::path p = sys::FsPath(dir_) / sys::FsPath("kestrova-" + now.Format("20060102") + ".log");
  base::MutexLock lock(mu_);
  std::error_code ec;
  // Asked before the stream opens, because opening creates the file; only a new file has its
  // permissions set.
  const bool existed = fs::exists(p, ec);
  std::ofstream f(p, std::ios::out | std::ios::app | std::ios::binary);
  // A line that cannot be written is dropped, since logging must not fail its caller.
  if (!f) return;
  if (!existed) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
  f.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void AppLog::logErr(std::string_view context, const base::Error& err) {
  apperr::Ptr e = apperr::Ensure(err);
  if (!e) return;
  // The system's own words behind it stay here, in the log, for whoever reads it for support.
  if (e->system.empty()) Logf("LỖI %s: [%s] %s %s", context, e->code, e->message, e->detail);
  else Logf("LỖI %s: [%s] %s %s [hệ thống: %s]", context, e->code, e->message, e->detail, e->system);
}

void AppLog::prune() {
  std::error_code ec;
  std::vector<std::string> names;
  const fs::path dir = sys::FsPath(dir_);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = sys::PathUTF8(it->path().filename());
    if (name.rfind("kestrova-", 0) == 0) names.push_back(std::move(name));
  }
  if (names.size() <= kKeptLogs) return;
  // The names carry the date as year, month, day, so sorting them as text puts the oldest first.
  std::sort(names.begin(), names.end());
  // With 32 files, i takes 0 and 1 and the newest 30 stay. Each removal has its own error code, so
  // one failure does not stop the rest.
  for (std::size_t i = 0; i + kKeptLogs < names.size(); ++i) {
    std::error_code rmErr;
    fs::remove(dir / sys::FsPath(names[i]), rmErr);
  }
}

namespace {

base::Error savedOrCoded(const ConfigStore& store, AppLog& log, const base::Error& err) {
  if (!err) return {};
  const std::string folder = sys::PathUTF8(sys::FsPath(store.Path()).parent_path());
  base::Error coded = apperr::Err(sys::IsDiskFull(err) ? apperr::Wrap("KX-214", err)
                                                       : apperr::Wrap("KX-213", err, folder));
  log.logErr("lưu cấu hình", coded);
  return coded;
}

}  // namespace

base::Error saveConfig(ConfigStore& store, AppLog& log, const std::function<void(Config&)>& fn) {
  return savedOrCoded(store, log, store.Update(fn));
}

base::Error holdConfig(ConfigStore& store, AppLog& log, const std::function<void(Config&)>& fn) {
  return savedOrCoded(store, log, store.UpdateHeld(fn));
}

}  // namespace desktop
