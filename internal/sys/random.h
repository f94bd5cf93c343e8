// The secure random source (libgcrypt's strong random).
#pragma once

#include <cstddef>
#include <string>

namespace sys {

void RandomBytes(void* out, std::size_t n);
std::string RandomBytes(std::size_t n);

}  // namespace sys
