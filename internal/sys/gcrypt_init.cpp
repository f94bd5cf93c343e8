#include "internal/sys/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

namespace sys {

void EnsureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace sys
