#include "internal/desktop/core/temps.h"

#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "internal/desktop/core/config.h"
#include "internal/desktop/core/paths.h"
#include "internal/sys/file.h"

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecord = ".json", kLock = ".lock";

// The id of a run as its files are named: 16 lower-case hexadecimal digits.
bool isRunID(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string folderOf(const std::string& path) { return sys::PathUTF8(sys::FsPath(path).parent_path()); }
std::string nameOf(const std::string& path) { return sys::PathUTF8(sys::FsPath(path).filename()); }

// A run's record as stored: {"temps": [entry, ...]}.
struct StoredRecord {
  Json temps;  // "temps": the entries, each read on its own
};
template <class V>
void Fields(V& v, StoredRecord& r) {
  v("temps", r.temps);
}

// One entry: {"pending": the name's start} until the file is made, then {"path", "volume",
// "index", "generation"}.
struct StoredTemp {
  std::optional<std::string> pending, path;
  std::optional<std::uint64_t> volume, index, generation;
};
template <class V>
void Fields(V& v, StoredTemp& r) {
  v.omit("pending", r.pending);
  v.omit("path", r.path);
  v.omit("volume", r.volume);
  v.omit("index", r.index);
  v.omit("generation", r.generation);
}

std::string recordText(const std::vector<recordedTemp>& temps) {
  StoredRecord rec{Json::array()};
  for (const recordedTemp& t : temps) {
    StoredTemp e;
    if (t.pending) {
      e.pending = t.path;
    } else {
      e.path = t.path;
      e.volume = t.id.volume;
      e.index = t.id.index;
      e.generation = t.id.generation;
    }
    rec.temps.push_back(api::ToJSON(e));
  }
  return api::DumpJSON(api::ToJSON(rec));
}

// The entries of a record; what does not read as one is skipped.
std::vector<recordedTemp> parseRecord(const std::string& text) {
  std::vector<recordedTemp> out;
  auto j = api::ParseJSON(text);
  if (!j.ok()) return out;
  StoredRecord rec;
  api::FromJSONLenient(*j, rec);
  if (!rec.temps.is_array()) return out;
  for (const Json& item : rec.temps) {
    StoredTemp e;
    api::FromJSONLenient(item, e);
    if (e.pending) {
      out.push_back({*e.pending, {}, true});
    } else if (e.path && e.volume && e.index && e.generation) {
      out.push_back({*e.path, {*e.volume, *e.index, *e.generation}});
    }
  }
  return out;
}

// Removes what one entry of an ended run names; false when it must stay on the record (it could
// not be looked at or removed now). A name that another file took since is no longer the
// record's: it is left alone and the entry is done.
bool removeRecorded(const recordedTemp& t, int& removed) {
  if (!t.pending) {
    auto gone = sys::RemoveIfSame(t.path, t.id);
    if (gone.ok()) {
      removed += *gone ? 1 : 0;
      return true;
    }
    return sys::IsNotFound(gone.error());
  }
  // Made, perhaps, but not yet recorded as made: only this file's name has that start, and the
  // run wrote nothing into it before the record said which file it was.
  const std::string dir = folderOf(t.path), start = nameOf(t.path);
  std::error_code ec;
  std::vector<std::string> found;
  for (fs::directory_iterator it(sys::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = sys::PathUTF8(it->path().filename());
    if (name.rfind(start, 0) == 0 && name.ends_with(".tmp")) found.push_back(sys::JoinPath(dir, name));
  }
  if (ec) return ec == std::errc::no_such_file_or_directory;
  bool done = true;
  for (const std::string& p : found) {
    auto st = sys::Stat(p);
    auto id = sys::IdentityOf(p);
    if (!st.ok() || !id.ok()) {
      done = done && (st.ok() ? sys::IsNotFound(id.error()) : sys::IsNotFound(st.error()));
      continue;
    }
    if (st->size != 0 || st->dir) continue;
    auto gone = sys::RemoveIfSame(p, *id);
    if (gone.ok()) removed += *gone ? 1 : 0;
    else done = done && sys::IsNotFound(gone.error());
  }
  return done;
}

}  // namespace

TempRecord::TempRecord(std::string dir) : dir_(std::move(dir)), run_(newID(8)) {
  sys::MakeDirs(dir_);
  auto lock = sys::FileLock::Create(sys::JoinPath(dir_, run_ + std::string(kLock)));
  if (lock.ok()) lock_ = std::move(*lock);
}

TempRecord::~TempRecord() {
  if (!lock_) return;
  bool empty;
  {
    base::MutexLock lock(mu_);
    empty = temps_.empty();
  }
  if (empty) sys::RemoveQuietly(sys::JoinPath(dir_, run_ + std::string(kRecord)));
  lock_.reset();
  if (empty) sys::RemoveQuietly(sys::JoinPath(dir_, run_ + std::string(kLock)));
}

base::Result<std::unique_ptr<sys::OutputFile>> TempRecord::create(const std::string& folder) {
  const std::string start = ".kestrova-" + newID(8) + "-";
  const std::string pending = sys::JoinPath(folder, start);
  change([&](std::vector<recordedTemp>& temps) { temps.push_back({pending, {}, true}); });
  auto out = sys::OutputFile::CreateTemp(folder, start + "*.tmp");
  auto id = out.ok() ? sys::IdentityOf((*out)->path()) : base::Result<sys::FileID>(out.error());
  change([&](std::vector<recordedTemp>& temps) {
    for (auto it = temps.begin(); it != temps.end(); ++it) {
      if (!it->pending || it->path != pending) continue;
      // A file whose identity cannot be read stays pending: a later run then removes it only
      // while it is still empty.
      if (out.ok() && id.ok()) *it = {(*out)->path(), *id, false};
      else if (!out.ok()) temps.erase(it);
      break;
    }
  });
  return out;
}

void TempRecord::remove(const std::string& path) {
  std::error_code ec;
  fs::remove(sys::FsPath(path), ec);
  if (!ec) forget(path);
}

void TempRecord::forget(const std::string& path) {
  change([&](std::vector<recordedTemp>& temps) {
    std::erase_if(temps,
                  [&](const recordedTemp& t) { return t.path == path || (t.pending && path.rfind(t.path, 0) == 0); });
  });
}

void TempRecord::change(const std::function<void(std::vector<recordedTemp>&)>& fn) {
  if (!lock_) return;
  base::MutexLock lock(mu_);
  fn(temps_);
  save();
}

void TempRecord::save() {
  // Best effort: without it a crash leaves the file behind, as before there were records.
  (void)sys::WriteFileAtomic(sys::JoinPath(dir_, run_ + std::string(kRecord)), recordText(temps_), 0600);
}

bool TempRecord::alone() const {
  std::error_code ec;
  for (fs::directory_iterator it(sys::FsPath(dir_), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    const std::string stem = sys::PathUTF8(name.stem());
    if (sys::PathUTF8(name.extension()) != kLock || !isRunID(stem) || stem == run_) continue;
    auto held = sys::FileLock::Try(sys::PathUTF8(it->path()));
    if (held.ok() ? !*held : !sys::IsNotFound(held.error())) return false;
  }
  return !ec;
}

int TempRecord::removeStale(const std::string& folder) {
  std::set<std::string> runs;
  std::error_code ec;
  for (fs::directory_iterator it(sys::FsPath(dir_), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    const std::string ext = sys::PathUTF8(name.extension()), stem = sys::PathUTF8(name.stem());
    if ((ext == kRecord || ext == kLock) && isRunID(stem) && stem != run_) runs.insert(stem);
  }
  int removed = 0;
  for (const std::string& run : runs) {
    const std::string record = sys::JoinPath(dir_, run + std::string(kRecord));
    const std::string lockPath = sys::JoinPath(dir_, run + std::string(kLock));
    // A run holds its lock from before its first record to its end: a lock that can be had, or
    // none at all, is an ended run's.
    auto held = sys::FileLock::Try(lockPath);
    if (held.ok() ? !*held : !sys::IsNotFound(held.error())) continue;
    auto text = sys::ReadFileToString(record);
    if (!text.ok() && !sys::IsNotFound(text.error())) continue;
    const std::vector<recordedTemp> recorded = text.ok() ? parseRecord(*text) : std::vector<recordedTemp>();
    std::vector<recordedTemp> left;
    for (const recordedTemp& t : recorded) {
      const bool here = folder.empty() || samePath(folderOf(t.path), folder);
      if (!here || !removeRecorded(t, removed)) left.push_back(t);
    }
    if (left.empty()) {
      sys::RemoveQuietly(record);
    } else if (left.size() != recorded.size()) {
      (void)sys::WriteFileAtomic(record, recordText(left), 0600);
    }
    if (held.ok()) held->reset();
    if (left.empty()) sys::RemoveQuietly(lockPath);
  }
  return removed;
}

namespace {

bool hexDigits(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The regular files (links not followed) of dir whose names `match` takes, and whose size is
// `emptyOnly` 0 when asked.
std::vector<fs::path> filesNamed(const fs::path& dir, const std::function<bool(std::string_view)>& match,
                                 bool emptyOnly) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!match(sys::PathUTF8(it->path().filename()))) continue;
    std::error_code st;
    if (it->symlink_status(st).type() != fs::file_type::regular || st) continue;
    if (emptyOnly && (fs::file_size(it->path(), st) != 0 || st)) continue;
    out.push_back(it->path());
  }
  return out;
}

int removeAll(const std::vector<fs::path>& files) {
  int n = 0;
  for (const fs::path& p : files) {
    std::error_code ec;
    n += fs::remove(p, ec) ? 1 : 0;
  }
  return n;
}

}  // namespace

int removeLeftoverProbes(const std::string& folder) {
  if (folder.empty()) return 0;
  constexpr std::string_view kStart = ".kestrova-test-";
  return removeAll(filesNamed(
      sys::FsPath(folder),
      [&](std::string_view name) {
        return name.substr(0, kStart.size()) == kStart && hexDigits(name.substr(kStart.size()), 16);
      },
      true));
}

int removeUploadLeftovers(const std::string& tmpDir) {
  int n = 0;
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(sys::FsPath(tmpDir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = sys::PathUTF8(it->path().filename());
    std::error_code st;
    if (name.rfind("up-", 0) == 0 && hexDigits(std::string_view(name).substr(3), 12) &&
        it->symlink_status(st).type() == fs::file_type::directory) {
      dirs.push_back(it->path());
    }
  }
  for (const fs::path& d : dirs) {
    n += removeAll(filesNamed(
        d, [](std::string_view name) { return sys::IsAtomicWriteTemp(name); }, false));
    std::error_code rm;
    if (fs::is_empty(d, rm) && !rm) fs::remove(d, rm);
  }
  return n;
}

}  // namespace desktop
