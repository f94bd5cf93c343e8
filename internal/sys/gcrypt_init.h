// libgcrypt must be initialised once before use; every user here calls EnsureGcrypt() first.
#pragma once

#include <functional>
#include <string>

namespace sys {
void EnsureGcrypt();

// Where libgcrypt's messages go, one call per message with its line breaks removed from the end
// (its Windows entropy gatherer's note on disk statistics, say), instead of the console. Until a
// sink is set, the first few wait and are handed to it when it comes; an empty sink stops them
// again. Its debug output, which can show key material, is dropped.
void SetGcryptLog(std::function<void(const std::string&)> sink);
}
