// The file trees built into the program: the pages ("ui") and PDF.js ("pdfjs").
#pragma once

#include <cstdint>
#include <string_view>

namespace desktop {

struct EmbeddedFile {
  const char* name;  // path inside the tree, "/"-separated, e.g. "build/pdf.min.js"
  const unsigned char* data;
  std::uint64_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)}; }
};

class EmbeddedTree {
 public:
  EmbeddedTree(const EmbeddedFile* files, std::uint64_t count) : files_(files), count_(count) {}
  // The file at path (no leading "/"), or nullptr.
  const EmbeddedFile* find(std::string_view path) const;
  std::uint64_t size() const { return count_; }
  const EmbeddedFile& at(std::uint64_t i) const { return files_[i]; }

 private:
  const EmbeddedFile* files_;
  std::uint64_t count_;
};

EmbeddedTree uiTree();
EmbeddedTree pdfjsTree();

// The content type served for a file name's extension.
std::string_view contentType(std::string_view name);

}  // namespace desktop
