/*
 * Compares paths by their text, without needing the files to exist, and cleans text for use in
 * file names.
 */
#include "internal/desktop/core/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/text.h"
#include "internal/sys/file.h"

namespace desktop {
namespace fs = std::filesystem;

namespace {

std::string normalized(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(sys::FsPath(p), ec);
  if (ec) return "";
  // Folds "." and ".." without following symbolic links; "/a/b/../c/" becomes "/a/c" once the loop
  // has dropped the last slash.
  std::string s = sys::PathUTF8(abs.lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

}  // namespace

bool samePath(const std::string& a, const std::string& b) {
  const std::string na = normalized(a), nb = normalized(b);
  // Two paths that both fail to normalize must not count as equal, so the raw texts decide.
  if (na.empty() || nb.empty()) return base::EqualFold(a, b);
  return base::EqualFold(na, nb);
}

bool samePathText(std::string_view a, std::string_view b) {
#ifdef _WIN32
  std::string x(a), y(b);
  std::replace(x.begin(), x.end(), '/', '\\');
  std::replace(y.begin(), y.end(), '/', '\\');
  return base::EqualFold(x, y);
#else
  return base::EqualFold(a, b);
#endif
}

std::string sanitizeSuffix(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string kept;
  for (char c : trimmed) {
    // Without the cast, bytes of non-ASCII letters are negative where char is signed and would be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) < 32 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      continue;
    kept.push_back(c);
  }
  if (kept.size() <= 40) return kept;
  // With a three-byte UTF-8 letter at bytes 39 to 41, the cut moves back from 40 to 39 and leaves
  // the whole letter out.
  std::size_t cut = 40;
  while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;  // not inside a letter
  return kept.substr(0, cut);
}

}  // namespace desktop
