// libgcrypt must be initialised once before use; every user here calls EnsureGcrypt() first.
#pragma once

namespace sys {
void EnsureGcrypt();
}
