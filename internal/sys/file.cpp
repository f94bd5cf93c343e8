/*
 * Carries the file work that does not depend on the system: error texts and kinds, temporary
 * names, whole-file reads and hashing, and the ordering of output writes. A write passes through
 * put, which asks the test hook, appends the bytes and lets pace hand finished windows to the
 * disk. CopyAhead runs the same put on a second thread; WriteFrom then waits for that thread's
 * progress instead of writing, and settle joins it and cuts the file back before any write the
 * copy does not cover. pos_ is the caller's progress and Ahead::copied the thread's, shared under
 * Ahead's mutex. paced_ has no lock, so the caller must not call put until the thread has been
 * joined.
 */
#include "internal/sys/file.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/sys/file_internal.h"
#include "internal/sys/hash.h"
#include "internal/sys/random.h"

namespace sys {

const base::Error& ErrFileTooLarge() {
  static const base::Error e = base::NewSentinel("tệp quá lớn");
  return e;
}

namespace {

// An error that holds no FileError is of no kind, so each test built on this answers false for it.
bool hasKind(const base::Error& err, FileErrorKind kind) {
  const FileError* fe = err.As<FileError>();
  return fe && fe->kind() == kind;
}

}  // namespace

namespace {

// An operation of FileError in the program's words.
std::string opText(const std::string& op) {
  static const std::pair<const char*, const char*> kOps[] = {
      {"open", "mở"},    {"stat", "xem thông tin"}, {"read", "đọc"},   {"write", "ghi"}, {"sync", "ghi xuống đĩa"},
      {"close", "đóng"}, {"rename", "đổi tên"},     {"remove", "xóa"}, {"lock", "khóa"}, {"mmap", "ánh xạ"},
      {"map", "ánh xạ"},
  };
  for (const auto& [en, vi] : kOps) {
    if (op == en) return vi;
  }
  // An operation missing from the table is shown under its own name instead of being dropped.
  return op;
}

const char* kindText(FileErrorKind k) {
  switch (k) {
    case FileErrorKind::NotFound: return "không tìm thấy tệp hoặc thư mục";
    case FileErrorKind::Permission: return "không có quyền truy cập";
    case FileErrorKind::SharingViolation: return "tệp đang được chương trình khác dùng";
    case FileErrorKind::DiskFull: return "ổ đĩa đã đầy";
    case FileErrorKind::IsDirectory: return "đây là thư mục, không phải tệp";
    case FileErrorKind::NoMemory: return "không đủ bộ nhớ";
    case FileErrorKind::Changed: return "tệp bị thay đổi trong lúc đọc";
    case FileErrorKind::Exists: return "đã có tệp cùng tên";
    case FileErrorKind::NotRegular: return "không phải tệp thường (ống dẫn, thiết bị hoặc socket)";
    // There is no default label, so a compiler that checks enum switches can point out a new kind
    // without a text. Other leaves the switch for the general text below.
    case FileErrorKind::Other: break;
  }
  return "lỗi hệ thống";
}

}  // namespace

// For Changed the stored text is already the program's own account and replaces the general one.
// Code 0 means that no system call failed, and the number is left out. Example: open, /a,
// NotFound, 2 gives "mở /a: không tìm thấy tệp hoặc thư mục (mã 2)".
std::string FileError::Message() const {
  std::string what = kind_ == FileErrorKind::Changed && !text_.empty() ? text_ : kindText(kind_);
  if (code_ != 0) what += base::Sprintf(" (mã %d)", code_);
  return opText(op_) + " " + path_ + ": " + what;
}

std::string FileError::SystemText() const {
  if (kind_ == FileErrorKind::Changed || text_.empty()) return "";
  return base::Sprintf("%s %s: %s (%d)", op_, path_, text_, code_);
}

bool IsNotFound(const base::Error& err) { return hasKind(err, FileErrorKind::NotFound); }
bool IsPermission(const base::Error& err) { return hasKind(err, FileErrorKind::Permission); }
bool IsSharingViolation(const base::Error& err) { return hasKind(err, FileErrorKind::SharingViolation); }
bool IsDiskFull(const base::Error& err) { return hasKind(err, FileErrorKind::DiskFull); }
bool IsNoMemory(const base::Error& err) { return hasKind(err, FileErrorKind::NoMemory); }
bool IsChanged(const base::Error& err) { return hasKind(err, FileErrorKind::Changed); }
bool IsExists(const base::Error& err) { return hasKind(err, FileErrorKind::Exists); }
bool IsNotRegular(const base::Error& err) { return hasKind(err, FileErrorKind::NotRegular); }

namespace fileimpl {

// Owns the bytes it shows: the view from bytes() points into s_ and ends with this object.
class StringBytes final : public FileBytes {
 public:
  explicit StringBytes(std::string s) : s_(std::move(s)) {}
  std::string_view bytes() const override { return s_; }
  bool mapped() const override { return false; }

 private:
  std::string s_;
};

std::shared_ptr<const FileBytes> OwnString(std::string s) { return std::make_shared<StringBytes>(std::move(s)); }

base::Error TooLarge(std::string_view path, std::int64_t size) {
  return base::Wrap(ErrFileTooLarge(),
                    base::Sprintf("đọc %s: tệp quá lớn (%d byte, tối đa %d byte)", path, size, kMaxWholeFile));
}

// The code is 0 because the refusal is the program's own decision. What was found in place of a
// file appears only in SystemText; Message gives the general text of the kind.
base::Error NotRegular(std::string_view path, std::string_view what) {
  return base::Error(std::make_shared<FileError>("open", std::string(path), 0, FileErrorKind::NotRegular,
                                                 "not a regular file (" + std::string(what) + ")"));
}

base::Error ShortRead(std::string_view path) { return Changed(path, "tệp ngắn đi trong lúc đang đọc"); }

// The text is shown to the user by Message, so it has to be in the program's language.
base::Error Changed(std::string_view path, std::string text) {
  return base::Error(
      std::make_shared<FileError>("read", std::string(path), 0, FileErrorKind::Changed, std::move(text)));
}

std::string TempPathFor(std::string_view path, std::string_view random) {
#ifdef _WIN32
  std::size_t slash = path.find_last_of("/\\");
#else
  std::size_t slash = path.find_last_of('/');
#endif
  // The slash is kept and the target's own name dropped, so the temporary lies in the target's
  // folder and the rename stays within one file system. With random "01", "/a/b.pdf" gives
  // "/a/.tmp-01" and "b.pdf" gives ".tmp-01".
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
  return dir + ".tmp-" + std::string(random);
}

std::string TempNameFor(std::string_view pattern) {
  // The same random part as an atomic write's temporary, so that ".tmp-*" names the same kind of
  // leftover that the next start removes.
  const std::string num = NewID(8);
  // Only the last star is replaced: "a*b*.pdf" becomes "a*b", the number, then ".pdf".
  std::size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(pattern) + num;
  return std::string(pattern.substr(0, star)) + num + std::string(pattern.substr(star + 1));
}

}  // namespace fileimpl

// The exact length of 21 characters is tested first, then the start, then the 16 digits from
// offset 5 on. Capital A to F are refused, so a user's file with a similar name is less likely to
// be taken for a leftover.
bool IsAtomicWriteTemp(std::string_view name) {
  constexpr std::string_view kStart = ".tmp-";
  return name.size() == kStart.size() + 16 && name.substr(0, kStart.size()) == kStart &&
         name.find_first_not_of("0123456789abcdef", kStart.size()) == std::string_view::npos;
}

base::Result<std::unique_ptr<OutputFile>> OutputFile::CreateTemp(std::string_view dir, std::string_view pattern) {
  for (int attempt = 0;; ++attempt) {
    bool taken = false;
    auto f = createNew(JoinPath(dir, fileimpl::TempNameFor(pattern)), &taken);
    // Only a name already in use is worth another try; any other failure is returned at once.
    // Attempts run from 0 to 99, and the last one returns its error even when the name was taken.
    if (f.ok() || !taken || attempt == 99) return f;
  }
}

namespace fileimpl {
// A plain tally that orders no other data, hence the relaxed access.
std::atomic<std::int64_t> written{0};
}  // namespace fileimpl

namespace {

// Guards the two hook pointers only. A writer copies the pointer under the lock and calls the hook
// after releasing it, so a hook may take its time or be replaced meanwhile, and the copy keeps it
// alive until the call returns.
base::Mutex hookMu;
std::shared_ptr<const WriteHook> writeHook GUARDED_BY(hookMu);
std::shared_ptr<const FlushHook> flushHook GUARDED_BY(hookMu);
std::atomic<std::int64_t> flushWindow{kFlushWindow};
std::atomic<bool> copyAheadOn{true};

std::shared_ptr<const WriteHook> currentHook() {
  base::MutexLock lock(hookMu);
  return writeHook;
}

std::shared_ptr<const FlushHook> currentFlushHook() {
  base::MutexLock lock(hookMu);
  return flushHook;
}

// Pieces of the copy ahead: small enough that a waiting write soon sees its run passed and a stop
// soon takes effect, large enough that each is one cheap system call.
constexpr std::size_t kAheadPiece = 8u << 20;

}  // namespace

void SetWriteHookForTests(WriteHook hook) {
  base::MutexLock lock(hookMu);
  // An empty function is stored as null, which is what put tests before calling.
  writeHook = hook ? std::make_shared<const WriteHook>(std::move(hook)) : nullptr;
}

void SetFlushHookForTests(FlushHook hook, std::int64_t window) {
  base::MutexLock lock(hookMu);
  // A negative window becomes 0, which turns the pacing off. Without a hook the window argument is
  // ignored and the default comes back.
  flushWindow.store(hook ? std::max<std::int64_t>(window, 0) : kFlushWindow);
  flushHook = hook ? std::make_shared<const FlushHook>(std::move(hook)) : nullptr;
}

void SetCopyAheadForBenchmarks(bool on) { copyAheadOn.store(on); }

// The hook comes first, so an error from it leaves the file untouched. `at` serves only the hook
// and the pacing: the bytes themselves go wherever the file's next write lands, so the caller must
// pass the same offset.
base::Error OutputFile::put(const FileBytes* src, std::string_view bytes, std::int64_t at) {
  if (auto hook = currentHook()) KX_TRY_ERR((*hook)(path_, at, bytes.size()));
  KX_TRY_ERR(src ? appendFrom(*src, bytes) : writeRaw(bytes));
  pace(at + static_cast<std::int64_t>(bytes.size()));
  return base::Error();
}

// Example with a window of 64 MiB, paced_ at 0 and a piece ending at 200 MiB: the windows at 0, 64
// and 128 are started, the third also waits for the one at 0, and paced_ ends at 192. The last 8
// MiB stay for a later call or for paceTail.
void OutputFile::pace(std::int64_t end) {
  // A copy told to stop, or a file given up, is not worth waiting for.
  if (stopping_.load(std::memory_order_relaxed)) return;
  const std::int64_t w = flushWindow.load(std::memory_order_relaxed);
  std::shared_ptr<const FlushHook> hook;
  while (w > 0 && end - paced_ >= w) {
    if (!hook) hook = currentFlushHook();
    bool ok = startWriteback(paced_, w);
    if (hook) (*hook)(path_, FlushStep::Start, paced_, w, ok);
    // The dirty pages of this file stay under three windows, whatever its size.
    if (paced_ >= 2 * w) {
      ok = waitWriteback(paced_ - 2 * w, w);
      if (hook) (*hook)(path_, FlushStep::Wait, paced_ - 2 * w, w, ok);
    }
    paced_ += w;
  }
}

// paced_ is left alone on purpose: it must stay a multiple of the window for the sums in pace and
// settle. With 192 of 200 MiB paced, this starts the last 8.
void OutputFile::paceTail(std::int64_t end) {
  if (flushWindow.load(std::memory_order_relaxed) <= 0 || end <= paced_) return;
  const bool ok = startWriteback(paced_, end - paced_);
  if (auto hook = currentFlushHook()) (*hook)(path_, FlushStep::Start, paced_, end - paced_, ok);
}

void OutputFile::CopyAhead(std::shared_ptr<const FileBytes> src, const base::Context& ctx) {
  // In each of these cases ahead_ is not set up anew; without one, WriteFrom simply writes the
  // bytes itself.
  if (!src || ahead_ || pos_ != 0 || !copyAheadOn.load()) return;
  ahead_ = std::make_unique<Ahead>();
  // The thread and the callback use this raw pointer, so ahead_ may be reset only after the
  // callback is dropped and the thread joined.
  Ahead* a = ahead_.get();
  a->src = std::move(src);
  a->task = std::thread([this, a, ctx] {
    const std::string_view all = a->src->bytes();
    base::Error err;
    std::size_t off = 0;
    while (off < all.size() && !a->stop.load(std::memory_order_relaxed)) {
      if (ctx.Done()) {
        err = ctx.Err();
        break;
      }
      // The last piece takes what is left: 20 MiB go as 8, 8 and 4.
      const std::size_t n = std::min(kAheadPiece, all.size() - off);
      err = put(a->src.get(), all.substr(off, n), static_cast<std::int64_t>(off));
      if (err) break;
      off += n;
      // Taken only after the piece is written, so a waiting write is not shut out during the
      // system call. copied therefore counts whole finished pieces.
      base::MutexLock lock(a->mu);
      a->copied = static_cast<std::int64_t>(off);
      a->moved.NotifyAll();
    }
    // The copy ends well before the signer has hashed it all: the disk takes the last part now,
    // while the hashing goes on, instead of in the final flush.
    if (!err && off == all.size()) paceTail(static_cast<std::int64_t>(off));
    // Every way out of the loop comes through here. Without ended and the wake-up, a write waiting
    // for bytes that will not come would sleep for ever.
    base::MutexLock lock(a->mu);
    a->err = err;
    a->ended = true;
    a->moved.NotifyAll();
  });
  // Registered once the thread runs, so that it is there to be told; an ended context tells at once.
  a->onDone = ctx.OnDone([this, a] {
    // Two flags for two places: stopping_ makes later calls of pace return at once, and stop ends
    // the loop before its next piece.
    stopping_.store(true);
    a->stop.store(true);
  });
}

// The callback is dropped first because it points into ahead_, and the join must come before the
// reset, since destroying a std::thread that is still joinable ends the process. stopping_ stays
// set for good.
void OutputFile::Abandon() {
  stopping_.store(true);
  if (ahead_) {
    ahead_->onDone.reset();
    ahead_->stop.store(true);
    ahead_->task.join();
    ahead_.reset();
  }
  (void)Close();
}

base::Error OutputFile::settle() {
  if (!ahead_) return base::Error();
  ahead_->onDone.reset();
  // The old value is kept and put back after the join, so that a normal stop lets later writes be
  // paced again while a file already given up stays so.
  const bool wasStopping = stopping_.exchange(true);
  ahead_->stop.store(true);
  ahead_->task.join();
  stopping_.store(wasStopping);
  bool exact;
  {
    base::MutexLock lock(ahead_->mu);
    // copied alone is not enough: a failed piece may have left some bytes past it, so after an
    // error the file is cut even when the counts agree.
    exact = !ahead_->err && ahead_->copied == pos_;
  }
  ahead_.reset();
  if (exact) return base::Error();
  // What the copy wrote past the bytes written so far (or half of a failed piece) goes; the
  // windows that held it are paced again when they are written again.
  const std::int64_t w = flushWindow.load(std::memory_order_relaxed);
  // Rounds down to the start of the window that holds pos_. With a 64 MiB window, pos_ at 100 and
  // paced_ at 128, paced_ goes back to 64, and the window from 64 is handed over again once it is
  // full.
  if (w > 0) paced_ = std::min(paced_, pos_ - pos_ % w);
  return cutTo(pos_);
}

base::Error OutputFile::Write(std::string_view bytes) {
  // Has to come first: a copy may have run past pos_, and the bytes would land behind what it
  // wrote.
  KX_TRY_ERR(settle());
  KX_TRY_ERR(put(nullptr, bytes, pos_));
  // Moves only after a successful put, so after a failure pos_ still counts the bytes of completed
  // writes.
  pos_ += static_cast<std::int64_t>(bytes.size());
  return base::Error();
}

base::Error OutputFile::WriteFrom(const FileBytes& src, std::string_view bytes) {
  if (ahead_ && &src == ahead_->src.get() && !bytes.empty()) {
    const std::string_view all = src.bytes();
    const std::int64_t end = pos_ + static_cast<std::int64_t>(bytes.size());
    // The address must be that of offset pos_ in the source, not just somewhere within it: with
    // pos_ at 10, a run of 5 bytes matches only if it starts at source byte 10, and it then waits
    // for copied to reach 15.
    if (end <= static_cast<std::int64_t>(all.size()) && bytes.data() == all.data() + pos_) {
      base::MutexLock lock(ahead_->mu);
      while (ahead_->copied < end && !ahead_->ended) ahead_->moved.Wait(ahead_->mu);
      // Tested before the error, so a run that was copied in full succeeds even if a later piece
      // failed.
      if (ahead_->copied >= end) {
        pos_ = end;
        return base::Error();
      }
      if (ahead_->err) return ahead_->err;
      // Stopped short without an error: only a stop does that, and settle below handles it.
    }
  }
  KX_TRY_ERR(settle());
  KX_TRY_ERR(put(&src, bytes, pos_));
  pos_ += static_cast<std::int64_t>(bytes.size());
  return base::Error();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  char last = dir.back();
#ifdef _WIN32
  // "C:\a" and "b" give "C:\a\b", and "C:/a" gives "C:/a/b"; a folder that already ends in a
  // separator gets no second one.
  if (last == '\\' || last == '/') return std::string(dir) + std::string(name);
  // The folder's own separator (Windows takes either).
  return std::string(dir) + (dir.find('\\') != std::string_view::npos ? "\\" : "/") + std::string(name);
#else
  if (last == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
#endif
}

std::int64_t BytesWrittenToFiles() { return fileimpl::written.load(std::memory_order_relaxed); }

std::function<base::Result<std::int64_t>(std::string_view)> SinkTo(OutputFile* out,
                                                                   std::shared_ptr<const FileBytes> src) {
  // The sink shares ownership of src but holds out as a bare pointer, so the OutputFile must
  // outlive it.
  return [out, src = std::move(src)](std::string_view b) -> base::Result<std::int64_t> {
    KX_TRY_ERR(src ? out->WriteFrom(*src, b) : out->Write(b));
    fileimpl::written.fetch_add(static_cast<std::int64_t>(b.size()), std::memory_order_relaxed);
    return static_cast<std::int64_t>(b.size());
  };
}

base::Result<std::string> ReadFileToString(std::string_view path) {
  std::string data;
  std::shared_ptr<const FileBytes> mapped;
  // false rules out a mapping, so the bytes arrive in data and mapped is not looked at.
  KX_TRY_ERR(fileimpl::ReadWhole(path, false, data, mapped));
  return data;
}

base::Result<FileDigest> SHA256File(std::string_view path) {
  KX_TAKE(bytes, ReadWholeFile(path));
  Hasher h(HashAlg::SHA256);
  // Hashed in pieces, so a mapped file's pages come in one after the other.
  constexpr std::size_t kPiece = 4u << 20;
  const std::string_view all = bytes->bytes();
  // A 10 MiB file is hashed as 4, 4 and 2 MiB. An empty one skips the loop and gets the hash of no
  // bytes.
  for (std::size_t at = 0; at < all.size(); at += kPiece) h.Update(all.substr(at, kPiece));
  // Asked after the last byte was read, as a cut during the hashing would otherwise give a digest
  // of bytes the file never had.
  if (base::Error fault = bytes->Fault()) return fault;
  return FileDigest{base::HexEncode(h.Final()), static_cast<std::int64_t>(all.size())};
}

base::Result<std::shared_ptr<const FileBytes>> ReadWholeFile(std::string_view path) {
  std::string data;
  std::shared_ptr<const FileBytes> mapped;
  KX_TRY_ERR(fileimpl::ReadWhole(path, true, data, mapped));
  // A set mapped pointer means the bytes are there and not in data; otherwise the string is moved
  // into an object that owns it.
  if (mapped) return mapped;
  return fileimpl::OwnString(std::move(data));
}

void FeedInPieces(const void* p, std::size_t n, const std::function<void(const void*, std::size_t)>& feed) {
  // A true result means that FeedMapped has fed everything. On false it must have fed nothing,
  // because the loop below starts again at byte 0.
  if (n >= (1u << 20) && fileimpl::FeedMapped(p, n, feed)) return;
  constexpr std::size_t kPiece = 1u << 20;
  const char* c = static_cast<const char*>(p);
  // 2.5 MiB are fed as 1, 1 and 0.5; with n at 0, feed is not called at all.
  for (std::size_t done = 0; done < n; done += kPiece) feed(c + done, std::min(kPiece, n - done));
}

}  // namespace sys
