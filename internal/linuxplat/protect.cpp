/*
 * Encrypts and authenticates small pieces of data with AES-256-GCM under one 32-byte key held in a
 * file. A sealed value is the 4-byte mark, a 12-byte nonce, the ciphertext and a 16-byte tag.
 * Sealing creates the key file when it is missing, whereas opening only reads it; both then use
 * the copy kept in memory under the mutex.
 */
#include "internal/linuxplat/protect.h"

#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/owned.h"
#include "internal/base/result.h"
#include "internal/sys/file.h"
#include "internal/sys/gcrypt_init.h"
#include "internal/sys/random.h"

namespace linuxplat {
namespace {

// Written in front of each sealed value and also fed to the cipher as authenticated data, so
// changing it makes existing values unreadable.
constexpr std::string_view kMagic = "KXS1";
constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

// The cipher handle, closed on every way out.
using Cipher = base::Owned<gcry_cipher_handle, gcry_cipher_close>;

// libgcrypt's words are English: the log's, not the detail's.
base::Error gcryErr(const char* step, gcry_error_t e) {
  return base::NewWithSystemText(base::Sprintf("%s: lỗi mã hóa (mã %d)", step, static_cast<int>(gcry_err_code(e))),
                                 base::Sprintf("%s: %s", step, gcry_strerror(e)));
}

// The error of a system call on the key file, its system words kept for the log.
base::Error keyFileErr(const std::string& path, int code) {
  return base::NewWithSystemText(base::Sprintf("không tạo được tệp khóa %s (mã %d)", path, code),
                                 base::Sprintf("%s: %s", path, std::strerror(code)));
}

// Sealing and opening share this set-up because key, nonce and authenticated data must match on
// both sides. They have to be set in this order, before any data is processed.
base::Result<Cipher> openCipher(const std::string& key, std::string_view nonce) {
  sys::EnsureGcrypt();
  gcry_cipher_hd_t h = nullptr;
  if (auto e = gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE)) {
    return gcryErr("AES-GCM", e);
  }
  // From here the handle has an owner, so the early returns below close it.
  Cipher c(h);
  if (auto e = gcry_cipher_setkey(c.get(), key.data(), key.size())) return gcryErr("khóa niêm phong", e);
  if (auto e = gcry_cipher_setiv(c.get(), nonce.data(), nonce.size())) return gcryErr("nonce", e);
  if (auto e = gcry_cipher_authenticate(c.get(), kMagic.data(), kMagic.size())) return gcryErr("AES-GCM", e);
  return c;
}

// Writes a new key file without ever showing a half-written one: a temporary file linked to the
// final name, which fails when another process made the key first.
base::Error createKeyFile(const std::string& path, const std::string& key) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) sys::MakeDirs(dir);
  // The temporary file sits beside the final one because a hard link cannot cross file systems.
  const std::string tmp = path + ".tmp-" + sys::NewID(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return keyFileErr(path, errno);
  // The bytes are flushed to disk before the link gives them their final name.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  base::Error err;
  if (!written) {
    err = base::Errorf("không ghi được tệp khóa %s", path);
  } else if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    err = keyFileErr(path, errno);
  }
  ::unlink(tmp.c_str());
  return err;
}

}  // namespace

// The key is cached only after a read of the right size, so a failed call is tried afresh next
// time. With create false a missing file is an error: a newly made key could not open anything
// sealed earlier.
base::Result<std::string> Sealer::key(bool create) {
  base::MutexLock lock(mu_);
  if (!key_.empty()) return key_;
  auto data = sys::ReadFileToString(keyFile_);
  if (!data.ok() && create && sys::IsNotFound(data.error())) {
    KX_TRY_ERR(createKeyFile(keyFile_, sys::RandomBytes(kKeySize)));
    // Read back instead of keeping the bytes just generated: if another process linked its key
    // first, that one counts.
    data = sys::ReadFileToString(keyFile_);
  }
  if (!data.ok()) return base::Errorf("không đọc được tệp khóa: %v", data.error());
  if (data->size() != kKeySize) return base::Errorf("tệp khóa %s hỏng", keyFile_);
  key_ = std::move(*data);
  return key_;
}

base::Result<std::string> Sealer::Seal(std::string_view data) {
  if (data.empty()) return base::New("dữ liệu rỗng");
  KX_TAKE(k, key(true));
  // GCM loses its protection when a nonce repeats under the same key, so each call draws a new
  // one.
  const std::string nonce = sys::RandomBytes(kNonceSize);
  KX_TAKE(c, openCipher(k, nonce));
  std::string out(kMagic);
  out += nonce;
  std::string body(data);
  if (auto e = gcry_cipher_encrypt(c.get(), body.data(), body.size(), nullptr, 0)) return gcryErr("niêm phong", e);
  char tag[kTagSize];
  if (auto e = gcry_cipher_gettag(c.get(), tag, sizeof tag)) return gcryErr("niêm phong", e);
  out += body;
  out.append(tag, sizeof tag);
  return out;
}

base::Result<std::string> Sealer::Open(std::string_view sealed) {
  // Mark, nonce and tag take 4 + 12 + 16 = 32 bytes, so at least 33 are needed; Seal refuses empty
  // data to match.
  if (sealed.size() <= kMagic.size() + kNonceSize + kTagSize || sealed.substr(0, kMagic.size()) != kMagic) {
    return base::New("dữ liệu niêm phong không hợp lệ");
  }
  KX_TAKE(k, key(false));
  const std::string_view nonce = sealed.substr(kMagic.size(), kNonceSize);
  const std::string_view tag = sealed.substr(sealed.size() - kTagSize);
  // In a sealed value of 42 bytes the body is the 10 bytes from offset 16, and the tag starts at
  // 26.
  std::string body(sealed.substr(kMagic.size() + kNonceSize, sealed.size() - kMagic.size() - kNonceSize - kTagSize));
  KX_TAKE(c, openCipher(k, nonce));
  if (auto e = gcry_cipher_decrypt(c.get(), body.data(), body.size(), nullptr, 0)) return gcryErr("mở niêm phong", e);
  // Decryption yields bytes even for altered input or a wrong key; only the tag tells, so the body
  // is returned only after this check.
  if (gcry_cipher_checktag(c.get(), tag.data(), tag.size())) {
    std::memset(body.data(), 0, body.size());
    return base::New("dữ liệu niêm phong đã bị thay đổi hoặc thuộc khóa khác");
  }
  return body;
}

}  // namespace linuxplat
