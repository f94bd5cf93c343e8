// libFuzzer target: the change analysis over any bytes, cut at each revision end ("%%EOF") and at
// the end of each listed signature, one check of the file's shared state per cut, and how viewers
// read each cut and the whole file. Built by
// scripts/fuzz-pdf changes (clang, ASan and UBSan).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "internal/pdf/changes.h"
#include "internal/pdf/signatures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::set<std::int64_t> cuts;
  for (std::size_t at = bytes.find("%%EOF"); at != std::string_view::npos && cuts.size() < 16;
       at = bytes.find("%%EOF", at + 1)) {
    std::size_t end = at + 5;
    while (end < size && end < at + 7 && (bytes[end] == '\r' || bytes[end] == '\n')) ++end;
    cuts.insert(static_cast<std::int64_t>(end));
  }
  if (auto sigs = pdf::Signatures(bytes, false); sigs.ok()) {
    for (const pdf::SignatureInfo& s : *sigs) {
      if (cuts.size() >= 24) break;
      cuts.insert(s.ByteRange[2] + s.ByteRange[3]);  // listed ranges lie within the file
    }
  }
  pdf::FileChanges file(base::Context::Background(), bytes);
  // Newest cut first, then older ones: the order the shared state is filled in matters.
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    (void)file.After(*it);
    (void)file.SignedReadings(*it);
  }
  (void)file.SignedReadings(static_cast<std::int64_t>(size));
  return 0;
}
