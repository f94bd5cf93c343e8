/*
 * Runs libgcrypt's start-up under a once flag, so concurrent first callers wait until it is
 * complete, and formats its log messages for the relay.
 */
#include "internal/sys/gcrypt_init.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "internal/base/log_relay.h"

namespace sys {

namespace {

void onGcryptLog(void*, int level, const char* format, va_list args) {
  if (level == GCRY_LOG_DEBUG || !format) return;
  char buf[2048];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n <= 0) return;
  // vsnprintf returns the untruncated length: a 3000-byte message gives n = 3000, but buf holds
  // 2047 bytes and the terminator.
  std::string text(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  base::RelayLine("libgcrypt: " + text);
}

}  // namespace

void EnsureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before anything else: its first messages come from the start itself.
    gcry_set_log_handler(onGcryptLog, nullptr);
    // Called for its side effect, which is initialising the library; the returned version is
    // unused.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace sys
