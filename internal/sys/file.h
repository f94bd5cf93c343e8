// Whole-file reads (mapped on a fixed drive) and atomic whole-file writes. Paths are UTF-8.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace sys {

// Files from this size up (and up to kMaxWholeFile) on a fixed drive are mapped read-only: every
// file with a byte in it. Reading a file of any size into memory costs a copy of it and memory of
// its size, and its unchanged bytes then cannot be copied inside the kernel when it is signed;
// an empty file cannot be mapped.
constexpr std::int64_t kMapThreshold = 1;
// 2 GiB less one byte: the largest file read whole.
constexpr std::int64_t kMaxWholeFile = (2LL << 30) - 1;

// The bytes of a whole file. The bytes live as long as this object; the file is opened with read
// sharing only, so no one can write it while it is mapped (on Windows; Linux has no such lock).
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual std::string_view bytes() const = 0;
  virtual bool mapped() const = 0;
  // A FileError of kind Changed once another program has cut the file short under its mapping
  // (Linux). The pages past the cut then read as zeros instead of ending the process, so whatever
  // was computed from the bytes must be thrown away when this is set; check it after the work.
  virtual base::Error Fault() const { return base::Error(); }
  const char* data() const { return bytes().data(); }
  std::size_t size() const { return bytes().size(); }
};

// Reads a whole file. Files larger than kMaxWholeFile are refused (ErrFileTooLarge), and so is
// anything but a regular file (NotRegular; a folder gives IsDirectory), before a byte is read.
// Files from kMapThreshold up on a fixed drive are mapped; others (empty files, other drives, or
// every fault slot of a mapping taken) are read into memory.
base::Result<std::shared_ptr<const FileBytes>> ReadWholeFile(std::string_view path);
// Always reads into memory (no mapping); the same size limit.
base::Result<std::string> ReadFileToString(std::string_view path);

const base::Error& ErrFileTooLarge();  // "tệp quá lớn"

// The SHA-256 of a whole file (read as ReadWholeFile reads it, hashed in pieces) as 64 lower-case
// hexadecimal digits, and its size. Fails with ReadWholeFile's error, or the read's Fault().
struct FileDigest {
  std::string hex;
  std::int64_t size = 0;
};
base::Result<FileDigest> SHA256File(std::string_view path);

// Writes data to path atomically: a temporary ".tmp-<random>" in the same folder, written,
// flushed to disk, given `perm` (POSIX bits; ignored on Windows, where files stay writable) and
// renamed over the target. On any failure the temporary is removed and the target is unchanged.
base::Error WriteFileAtomic(std::string_view path, std::string_view data, int perm = 0600);
// Whether a file name is exactly that of such a temporary (".tmp-" and 16 lower-case hexadecimal
// digits), the only names a program that was killed while writing may leave behind.
bool IsAtomicWriteTemp(std::string_view name);

// A new file written in pieces, such as the signed copy of a document. It is never opened over an
// existing file; the destructor closes it but does not remove it (the caller decides).
class OutputFile {
 public:
  // Creates dir/pattern with its '*' (or, without one, the end of the name) replaced by a random
  // number; a taken name is tried again with another, up to 100 times. Permission 0666 less the
  // process's umask, as the file it becomes (a signed copy) is for whoever may read the folder.
  static base::Result<std::unique_ptr<OutputFile>> CreateTemp(std::string_view dir, std::string_view pattern);
  // Creates the file at path, or empties an existing one (a download's own temporary name).
  // Permission 0666 less the process's umask.
  static base::Result<std::unique_ptr<OutputFile>> Create(std::string_view path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  base::Error Write(std::string_view bytes);
  // Appends `bytes`, which may lie within src's bytes. Where the system can, such bytes are copied
  // from src's file inside the kernel instead of through this process (Linux: a mapped src, with
  // copy_file_range); the file gets the same bytes either way.
  base::Error WriteFrom(const FileBytes& src, std::string_view bytes);
  // Starts copying the whole of src into this file, from its start, on a thread of its own (as
  // WriteFrom copies: inside the kernel where it can), so that the copy runs while the caller is
  // still busy with the bytes it will write. A later WriteFrom of a run of src that starts at the
  // same offset in src as in this file waits for the copy to pass the run's end and writes
  // nothing more; it returns the copy's error if the copy failed first. Any other write, Sync and
  // Close first stop the copy and cut what it wrote beyond the bytes written so far, so the file
  // always ends up with exactly those bytes. Only for a file nothing has been written to yet
  // (else it does nothing); src lives until the copy has stopped. Once ctx ends the copy stops
  // between two pieces, waits no more for the disk, and a write waiting for it gets ctx's error.
  void CopyAhead(std::shared_ptr<const FileBytes> src, const base::Context& ctx = base::Context());
  // Gives the file up: a copy ahead stops after the piece it is writing, without waiting for the
  // disk or cutting what it wrote, nothing more is written or flushed, and the file is closed.
  // For a file that is about to be removed (the caller removes it).
  void Abandon();
  // Flushes the written bytes to the disk. Every write already starts the disk writing what it
  // wrote, a window at a time (see kFlushWindow), so little is left for this to wait on.
  base::Error Sync();
  // Closes the file; later writes fail. Closing twice is a no-op.
  base::Error Close();

 private:
  struct Native;
  struct ahead;
  OutputFile(std::string path, std::unique_ptr<Native> native);
  // Creates path, which must not exist; *taken tells a name already in use from other failures.
  static base::Result<std::unique_ptr<OutputFile>> createNew(std::string path, bool* taken);
  // Appends bytes at the end of what the file holds, from src's file where the system can (src
  // may be null); the test hook sees each piece first. `at` is where the piece lands.
  base::Error put(const FileBytes* src, std::string_view bytes, std::int64_t at);
  // The per-system halves of put, and the cut of the file to `size` bytes with the next write
  // going there.
  base::Error writeRaw(std::string_view bytes);
  base::Error appendFrom(const FileBytes& src, std::string_view bytes);
  base::Error cutTo(std::int64_t size);
  // Stops a copy started by CopyAhead and cuts what it wrote beyond pos_.
  base::Error settle();
  // Write-back pacing after a piece that ends at `end`: each window completed since the last call
  // is handed to the disk, and the writer waits for the one two windows back.
  void pace(std::int64_t end);
  // Hands the part after the last whole window, up to `end`, to the disk too.
  void paceTail(std::int64_t end);
  // The per-system halves of pace: start writing [at, at + size) to the disk, and wait until it
  // is there. Both are advice: a failure changes nothing that Sync does not check again.
  bool startWriteback(std::int64_t at, std::int64_t size);
  bool waitWriteback(std::int64_t at, std::int64_t size);
  std::string path_;
  std::unique_ptr<Native> native_;
  std::unique_ptr<ahead> ahead_;
  std::int64_t pos_ = 0;    // bytes written so far
  std::int64_t paced_ = 0;  // bytes handed to the disk by pace, in whole windows
  // Set while a copy ahead is told to stop, and for good once the file is given up: the pacing
  // then waits for the disk no more.
  std::atomic<bool> stopping_{false};
};

// Output files hand what they wrote to the disk in windows of this size as they go, and keep at
// most a few windows waiting for it: a final flush of a freshly written 2 GiB file then waits for
// the last windows only, instead of the whole file at once (1 to 2 seconds).
constexpr std::int64_t kFlushWindow = 64LL << 20;

// Tests and benchmarks only: called for each step of the write-back pacing (start: the disk was
// asked to write [at, at + size); wait: the writer waited until it had), with whether the system
// call worked, on the thread that writes. `window` replaces kFlushWindow while the hook is set
// (0: no pacing at all). An empty function removes the hook and restores the window.
enum class FlushStep { Start, Wait };
using FlushHook =
    std::function<void(const std::string& path, FlushStep step, std::int64_t at, std::int64_t size, bool ok)>;
void SetFlushHookForTests(FlushHook hook, std::int64_t window = kFlushWindow);

// Benchmarks only: off makes CopyAhead do nothing, so that the large-file job can be timed with
// and without the copy overlapping the hashing.
void SetCopyAheadForBenchmarks(bool on);

// Tests only: called before every piece any OutputFile writes (its path, the offset the piece
// lands at, its size), on the thread that writes it; an error it returns fails that write, as a
// full disk would. An empty function removes the hook.
using WriteHook = std::function<base::Error(const std::string& path, std::int64_t at, std::size_t size)>;
void SetWriteHookForTests(WriteHook hook);

// Bytes written through SinkTo's sinks by this process so far, copied in the kernel or not
// (benchmarks count full copies of a file).
std::int64_t BytesWrittenToFiles();

// An output sink in the form the PDF signer takes (a run of bytes in, the count taken or an error
// out): writes to *out, runs inside src's bytes through WriteFrom. src may be null.
std::function<base::Result<std::int64_t>(std::string_view)> SinkTo(OutputFile* out,
                                                                   std::shared_ptr<const FileBytes> src);

// Proves that a new file can be made in dir, and leaves nothing there even when the process is
// killed meanwhile: the file has no name (Linux, O_TMPFILE), or the system deletes it with its
// last handle (Windows). Where the file system has no unnamed files, a file named as CreateTemp
// names it from pattern is made and removed at once. A FileError on failure.
base::Error ProbeNewFile(std::string_view dir, std::string_view pattern);

// What Stat tells of a path.
struct FileInfo {
  std::int64_t size = 0;
  std::int64_t modNanos = 0;  // last modification, nanoseconds since 1970
  bool dir = false;
  bool special = false;  // neither a regular file nor a folder: a named pipe, a device, a socket
};
// The path's details, following links; a FileError (NotFound, Permission, ...) on failure.
base::Result<FileInfo> Stat(std::string_view path);

// A regular file opened for reading at any offset, such as a preview served by ranges. Its
// details are those of the file opened, not of whatever the name points at later.
class FileReader {
 public:
  // Refuses what ReadWholeFile refuses without reading (NotRegular, IsDirectory); others read
  // and write the file meanwhile as they like.
  static base::Result<std::unique_ptr<FileReader>> Open(std::string_view path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  const FileInfo& info() const { return info_; }
  // Up to len bytes from at: fewer at the end of the file, 0 past it.
  base::Result<std::size_t> ReadAt(std::int64_t at, char* dst, std::size_t len);

 private:
  struct Native;
  FileReader(std::unique_ptr<Native> native, std::string path, FileInfo info);
  std::unique_ptr<Native> native_;
  std::string path_;
  FileInfo info_;
};

// Renames from to to within one file system, never replacing an existing file: an existing
// target gives a FileError of kind Exists and both files stay as they were.
base::Error MoveNoReplace(std::string_view from, std::string_view to);
// Renames from over to, replacing an existing file at to.
base::Error RenameOver(std::string_view from, std::string_view to);

// Removes the file (or empty folder) at path, if there is one, and says nothing of a failure: for
// what is left of work that failed or is done with (a temporary, a partial output), where nothing
// could be done about an error.
void RemoveQuietly(std::string_view path);
// The same for a folder with everything in it.
void RemoveTreeQuietly(std::string_view path);
// Makes the folder dir with its missing parents. dir itself, when made here, is its user's alone
// (0700 on Linux; on Windows a folder keeps the rights it inherits). False when dir is no folder
// after.
bool MakeDirs(std::string_view dir);

// Which file a path names, the name itself not followed when it is a link: the same for every
// name of one file and across renames, different for a file that takes the name later.
// volume and index: the device and inode on Linux, the volume serial and file index on Windows.
// generation tells a file from an earlier one that had its index: Linux gives a freed inode
// number to the next new file at once, and marks each with a new generation (where the file
// system keeps none, the creation time stands in). On Windows it is 0: an NTFS file index holds a
// sequence number that changes on reuse (wine's, the inode, does not).
struct FileID {
  std::uint64_t volume = 0, index = 0, generation = 0;
  bool operator==(const FileID&) const = default;
};
base::Result<FileID> IdentityOf(std::string_view path);
// Removes the file at path only while it still is the file `id`: true when removed, false when
// another file has taken the name since (it is left alone); a FileError on failure (NotFound when
// nothing is there; on Windows SharingViolation while a process holds the file open).
base::Result<bool> RemoveIfSame(std::string_view path, const FileID& id);

// An exclusive hold on a file that lasts until the object goes or its process ends, however it
// ends: how one run of the program tells others that it still runs.
class FileLock {
 public:
  // A new file at path, held from the moment its name appears; a FileError when path exists.
  static base::Result<std::unique_ptr<FileLock>> Create(std::string_view path);
  // A hold on the existing file at path, or null while another holder (in this process or
  // another) has it; NotFound when nothing is there.
  static base::Result<std::unique_ptr<FileLock>> Try(std::string_view path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Native;
  explicit FileLock(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// True when the path lies on a fixed (local, non-removable, non-network) drive. Windows: the
// absolute path must begin with a drive letter whose type is fixed. Linux: the file system of the
// path (which must exist) is a local disk file system; network, FUSE and removable-media ones are
// not fixed. Errors give false.
bool IsFixedDrive(std::string_view path);

// dir and a file name with one separator between them ("" dir: the name alone). On Windows the
// separator is a backslash when the folder has one, else a slash (both work there).
std::string JoinPath(std::string_view dir, std::string_view name);

// UTF-8 path to the native form (wide on Windows: never through the ANSI code page).
#ifdef _WIN32
std::wstring NativePath(std::string_view utf8);
#else
std::string NativePath(std::string_view utf8);
#endif
// The same as a std::filesystem::path, and back to UTF-8 (std::filesystem's narrow forms use
// the ANSI code page on Windows and break Vietnamese names).
std::filesystem::path FsPath(std::string_view utf8);
std::string PathUTF8(const std::filesystem::path& p);

// What a failed file operation returns: the operation, the path, the system's error code (errno
// or the Windows error) and its class, for callers that map errors to their own messages.
// NoMemory: the file could not be held (allocation or mapping failed); Changed: the file changed
// under its mapping while it was read; NotRegular: the path names a named pipe, a device or a
// socket, which the whole-file reads refuse without reading (a pipe's read would wait for ever).
enum class FileErrorKind {
  Other,
  NotFound,
  Permission,
  SharingViolation,
  DiskFull,
  IsDirectory,
  NoMemory,
  Changed,
  Exists,
  NotRegular
};

class FileError final : public base::ErrorBase {
 public:
  // systemText: the system's words for the code; for kind Changed, the program's own account.
  FileError(std::string op, std::string path, int code, FileErrorKind kind, std::string systemText)
      : op_(std::move(op)), path_(std::move(path)), code_(code), kind_(kind), text_(std::move(systemText)) {}
  // "<operation> <path>: <what happened> (mã <code>)" in the program's own words, as a user may
  // read it in a detail; the system's words are SystemText.
  std::string Message() const override;
  // "<system text> (<code>)"; "" for kind Changed, whose text is the program's.
  std::string SystemText() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int code() const { return code_; }
  FileErrorKind kind() const { return kind_; }

 private:
  std::string op_, path_;
  int code_;
  FileErrorKind kind_;
  std::string text_;
};

// Classes of a file error anywhere in the chain. Sharing violation: Windows errors 32 and 33;
// disk full: 112 and 39 (ENOSPC, EDQUOT on Linux).
bool IsNotFound(const base::Error& err);
bool IsPermission(const base::Error& err);
bool IsSharingViolation(const base::Error& err);
bool IsDiskFull(const base::Error& err);
bool IsNoMemory(const base::Error& err);
bool IsChanged(const base::Error& err);
bool IsExists(const base::Error& err);
bool IsNotRegular(const base::Error& err);

}  // namespace sys
