#include "internal/sys/random.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#endif

#include <gcrypt.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/sys/gcrypt_init.h"

namespace sys {

void RandomBytes(void* out, std::size_t n) {
  if (!n) return;
#ifdef _WIN32
  // The system's generator. libgcrypt's own pool would be seeded by its Windows poll, which
  // walks every handle of every process of the session (slow on a busy machine, and under wine
  // it crashes the wine server when a process is just starting).
  auto* p = static_cast<unsigned char*>(out);
  std::size_t left = n;
  while (left > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 20));
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) break;
    p += chunk;
    left -= chunk;
  }
  if (left == 0) return;
  out = p;
  n = left;
#endif
  EnsureGcrypt();
  gcry_randomize(out, n, GCRY_STRONG_RANDOM);
}

std::string RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  RandomBytes(s.data(), n);
  return s;
}

std::string NewID(int nBytes) {
  if (nBytes <= 0) return std::string();
  return base::HexEncode(RandomBytes(static_cast<std::size_t>(nBytes)));
}

}  // namespace sys
