// Folders made and leftovers removed, where the caller has no use for an error.
#include <filesystem>
#include <system_error>

#include "internal/sys/file.h"

namespace sys {

void RemoveQuietly(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove(FsPath(path), ec);
}

void RemoveTreeQuietly(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(FsPath(path), ec);
}

bool MakeDirs(std::string_view dir) {
  namespace fs = std::filesystem;
  const fs::path p = FsPath(dir);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return true;
  if (fs::create_directories(p, ec)) fs::permissions(p, fs::perms::owner_all, ec);
  return fs::is_directory(p, ec);
}

}  // namespace sys
