// Sealing small secrets (saved PINs, the workflow session token) for the current user: AES-256-GCM
// under a random per-user key kept in a file of mode 0600 outside the data folder. A copy of the
// data folder alone reveals nothing, and a changed seal is refused; a program running as the same
// user (or root) can read the key file.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace linuxplat {

class Sealer {
 public:
  explicit Sealer(std::string keyFile) : keyFile_(std::move(keyFile)) {}

  // "KXS1", a 12-byte nonce, the ciphertext and the 16-byte tag. The key file (and its folder,
  // 0700) is made on first use. Empty data: "dữ liệu rỗng".
  base::Result<std::string> Seal(std::string_view data);
  // Any failure (no key file, another key, a changed or cut seal) is an error.
  base::Result<std::string> Open(std::string_view sealed);

 private:
  base::Result<std::string> key(bool create) EXCLUDES(mu_);

  std::string keyFile_;
  base::Mutex mu_;
  std::string key_ GUARDED_BY(mu_);  // once read
};

}  // namespace linuxplat
