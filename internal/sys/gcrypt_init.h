// libgcrypt must be initialised once before use; every user here calls EnsureGcrypt() first.
#pragma once

namespace sys {
// Also routes libgcrypt's messages, instead of the console, to the log relay (base/log_relay.h)
// as "libgcrypt: <message>" without its trailing line breaks (its Windows entropy gatherer's
// note on disk statistics, say). Its debug output, which can show key material, is dropped.
void EnsureGcrypt();
}  // namespace sys
