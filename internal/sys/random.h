// The secure random source (the system's generator on Windows, libgcrypt's strong random
// elsewhere) and the random ids made from it.
#pragma once

#include <cstddef>
#include <string>

namespace sys {

void RandomBytes(void* out, std::size_t n);
std::string RandomBytes(std::size_t n);

// nBytes random bytes as 2*nBytes lower-case hexadecimal digits (16 for configuration ids,
// 6 for job ids). A negative count gives "".
std::string NewID(int nBytes);

}  // namespace sys
