// Stream filters: the decoders the engine needs for cross-reference and object streams
// (FlateDecode with predictors, ASCIIHexDecode) and the one encoder for image data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/pdf/objects.h"

namespace pdf {

// No decode produces more than this many bytes (a stream beyond it counts as unreadable). Real
// cross-reference and object streams are a few MiB at most.
constexpr std::size_t kMaxDecoded = 256u << 20;

// Decoded bytes: a view of the stream's raw data (no filters) or bytes of its own.
struct Decoded {
  std::string owned;
  std::string_view raw;
  bool isRaw = true;
  std::string_view bytes() const { return isRaw ? raw : std::string_view(owned); }
};

// The decoded data of a stream. `limit` bounds the output (besides kMaxDecoded).
base::Result<Decoded> decodeStream(const Stream& stream, std::size_t limit = kMaxDecoded);

base::Result<std::string> flateDecode(std::string_view in, std::size_t limit = kMaxDecoded);
std::string asciiHexDecode(std::string_view in);
// parms may be an absent Dict.
base::Result<std::string> applyPredictor(std::string in, const Dict& parms);
// zlib format, level 9, no preset dictionary.
base::Result<std::string> flateEncode(std::string_view in);

}  // namespace pdf
