// Pieces shared by the portable and the per-system halves of file.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/sys/file.h"

namespace sys {

// The copy started by OutputFile::CopyAhead: its thread and how far it got (here, so that both
// halves of OutputFile can destroy it).
struct OutputFile::Ahead {
  std::shared_ptr<const FileBytes> src;
  base::Mutex mu;
  base::CondVar moved;
  std::int64_t copied GUARDED_BY(mu) = 0;  // bytes of src in the file, from its start
  bool ended GUARDED_BY(mu) = false;       // the thread has stopped (done, failed or told to stop)
  base::Error err GUARDED_BY(mu);          // why it failed
  std::atomic<bool> stop{false};
  std::shared_ptr<void> onDone;  // tells the copy to stop when its context ends; dropped first
  std::thread task;
};

}  // namespace sys

namespace sys::fileimpl {

// Reads the whole file into `into`, or, when allowMap and the file qualifies, maps it into
// `mapped` instead.
base::Error ReadWhole(std::string_view path, bool allowMap, std::string& into,
                      std::shared_ptr<const FileBytes>& mapped);

std::shared_ptr<const FileBytes> OwnString(std::string s);
base::Error TooLarge(std::string_view path, std::int64_t size);
// The file became shorter while it was read (kind Changed).
// The path names no regular file but `what` ("a named pipe", "a device", ...).
base::Error NotRegular(std::string_view path, std::string_view what);
base::Error ShortRead(std::string_view path);
base::Error Changed(std::string_view path, std::string text);
// ".tmp-<random>" in the folder of path.
std::string TempPathFor(std::string_view path, std::string_view random);

// pattern with its last '*' (or, without one, its end) replaced by a random decimal number.
std::string TempNameFor(std::string_view pattern);

// When [p, p + n) lies inside a file mapped by ReadWholeFile, hands it to `feed` from the mapping
// in pieces and returns true; else returns false. The pages of a piece leave the process once it
// is fed, so the resident size stays at a few pieces whatever the file's size (a reader's later
// read of them faults them in again). Linux: straight from the mapping, each piece's pages mapped
// in one call (MADV_POPULATE_READ) a piece ahead and dropped behind (MADV_DONTNEED). Faulting
// the pages in a few at a time costs about as much as copying every byte through a read, and
// this does neither (a 1 GiB hash from the page cache: 0.83 s against 1.16 s read through the
// descriptor). A page the file no longer has is left to fault when the hash reads it, so a file
// cut short still reads as zeros and reports its fault. Windows: through short views of the same
// mapping, each unmapped once fed (pages read through a view stay in the working set until the
// view goes).
bool FeedMapped(const void* p, std::size_t n, const std::function<void(const void*, std::size_t)>& feed);

}  // namespace sys::fileimpl
