/*
 * Looks up files in the two tables linked into the program and picks a content type from a file's
 * name. An EmbeddedTree is only a pointer and a count over such a table, so uiTree and pdfjsTree
 * build one afresh on each call at little cost. What find returns points into the table itself,
 * and no caller frees it.
 */
#include "internal/desktop/server/embed.h"

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"

extern "C" {
extern const desktop::EmbeddedFile kx_tree_ui[];
extern const std::uint64_t kx_tree_ui_count;
extern const desktop::EmbeddedFile kx_tree_pdfjs[];
extern const std::uint64_t kx_tree_pdfjs_count;
}

namespace desktop {

const EmbeddedFile* EmbeddedTree::find(std::string_view path) const {
  // The table is sorted by name (byte order) at build time.
  const EmbeddedFile* end = files_ + count_;
  // lower_bound gives the first name that is not less than path, which may be a different name or
  // the end; hence the equality test after it.
  const EmbeddedFile* it = std::lower_bound(
      files_, end, path, [](const EmbeddedFile& f, std::string_view p) { return std::string_view(f.name) < p; });
  if (it != end && std::string_view(it->name) == path) return it;
  return nullptr;
}

EmbeddedTree uiTree() { return EmbeddedTree(kx_tree_ui, kx_tree_ui_count); }
EmbeddedTree pdfjsTree() { return EmbeddedTree(kx_tree_pdfjs, kx_tree_pdfjs_count); }

std::string_view contentType(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Lowering the part after the last dot makes "A.PNG" match "png". A name without a dot gives an
  // empty extension, which matches no row.
  const std::string ext = dot == std::string_view::npos ? std::string() : base::ToLowerASCII(name.substr(dot + 1));
  // With nosniff a script under any other type is refused: .js must be text/javascript.
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"pfb", "application/x-font-type1"},
      {"bcmap", "application/octet-stream"},
      {"txt", "text/plain; charset=utf-8"},
      {"map", "application/json"},
  };
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace desktop
