// The local signing jobs: a batch of the file list's checked rows, and one large PDF signed
// outside the list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/config.h"

namespace desktop {

// What the signing screen asks of a batch.
struct BatchRequest {
  std::vector<std::string> Rows;   // "rows": row ids in the order of signing
  std::string Cert;                // "cert": one thumbprint
  std::vector<std::string> Certs;  // "certs", omitted when empty: several sign each file

  // Certs when not empty, else Cert; trimmed, upper-cased, blanks and repeats dropped.
  std::vector<std::string> certList() const;
};

// What the large-file screen shows of a file before it is signed.
struct BigInfo {
  std::string Path;      // "path"
  std::string Name;      // "name"
  std::int64_t Size = 0; // "size"
  std::string SizeText;  // "sizeText"
  int Pages = 0;         // "pages"
  int SigCount = 0;      // "sigCount"
  std::string URL;       // "url": "/pdf/" and the preview id, "" without a preview table
};
Json BigInfoToJSON(const BigInfo& b);

// What "big.sign" asks.
struct BigRequest {
  std::string Path;
  std::string Cert;
  std::string Template;  // "" for the default template
  std::vector<Box> Boxes;
  bool AllPages = false;
};

}  // namespace desktop
