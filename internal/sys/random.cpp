#include "internal/sys/random.h"

#include <gcrypt.h>

#include "internal/base/encoding.h"
#include "internal/sys/gcrypt_init.h"

namespace sys {

void RandomBytes(void* out, std::size_t n) {
  EnsureGcrypt();
  if (n) gcry_randomize(out, n, GCRY_STRONG_RANDOM);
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
