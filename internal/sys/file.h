// Whole-file reads (mapped from 64 MiB up) and atomic whole-file writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace sys {

// Files from this size up (and below MaxMappedSize) on a fixed drive are mapped read-only.
constexpr std::int64_t kMapThreshold = 64LL << 20;
// 2 GiB less one byte: the largest file read whole.
constexpr std::int64_t kMaxWholeFile = (2LL << 30) - 1;

// The bytes of a whole file. The bytes live as long as this object; a mapped file is opened with
// read sharing only, so no one can write it while it is mapped.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual std::string_view bytes() const = 0;
  virtual bool mapped() const = 0;
  const char* data() const { return bytes().data(); }
  std::size_t size() const { return bytes().size(); }
};

// Reads a whole file given as a UTF-8 path. Files larger than kMaxWholeFile are refused
// (ErrFileTooLarge). Files from kMapThreshold up on a fixed drive are mapped; others are read.
base::Result<std::shared_ptr<const FileBytes>> ReadWholeFile(std::string_view path);
// Always reads into memory (no mapping).
base::Result<std::string> ReadFileToString(std::string_view path);

const base::Error& ErrFileTooLarge();

// Writes data to path atomically: a temporary name in the same folder, written, flushed to disk
// and renamed over the target. On any failure the temporary is removed and the target is unchanged.
base::Error WriteFileAtomic(std::string_view path, std::string_view data);

// True when the path lies on a fixed (local, non-removable, non-network) drive.
bool IsFixedDrive(std::string_view path);

// UTF-8 path to std::filesystem-friendly native form (wide on Windows).
#ifdef _WIN32
std::wstring NativePath(std::string_view utf8);
#else
std::string NativePath(std::string_view utf8);
#endif

}  // namespace sys
