// libFuzzer target: the Range header of a preview against a file size. The first 8 bytes are the
// size, the rest the header. Every answer must name bytes inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/desktop/server/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  const std::int64_t fileSize = static_cast<std::int64_t>(raw % (std::uint64_t(1) << 40));
  const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  const desktop::RangeRequest r = desktop::parseRange(header, fileSize);
  if (r.kind != desktop::RangeRequest::Partial) {
    if (!r.ranges.empty()) std::abort();
    return 0;
  }
  if (r.ranges.empty() || r.ranges.size() > static_cast<std::size_t>(desktop::kMaxRanges)) std::abort();
  std::int64_t total = 0;
  for (const auto& b : r.ranges) {
    if (b.start < 0 || b.length <= 0 || b.start >= fileSize || b.length > fileSize - b.start) std::abort();
    total += b.length;
  }
  if (total > fileSize) std::abort();
  return 0;
}
