// BER as other signers write it (NSS and streaming encoders use indefinite lengths) turned into the
// definite, shortest lengths that the strict DER reader takes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace cms::der {

// The first element of `ber` re-encoded with every length definite and in its shortest form
// (end-of-contents octets dropped); tags and contents stay as they are, bytes after the element
// are ignored. A DER element comes back unchanged. Fails on truncated or malformed input, and on
// nesting deeper than 64 levels.
base::Result<std::string> DefiniteLengths(std::string_view ber);

}  // namespace cms::der
