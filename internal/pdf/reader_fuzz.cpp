// libFuzzer target: Open and Pages over any bytes, then every object of the table and the
// decoded data of every stream, and the signature listing (which reads the earlier revisions
// too). Built by scripts/fuzz-pdf (clang, ASan and UBSan).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pdf/reader.h"
#include "internal/pdf/signatures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = pdf::Open(bytes);
  if (!r) return 0;
  pdf::Reader& rd = **r;
  (void)rd.Pages();
  (void)rd.Size();
  std::vector<std::int64_t> nums;
  for (const auto& [num, e] : rd.xref) nums.push_back(num);
  std::size_t n = 0;
  for (std::int64_t num : nums) {
    if (++n > 2000) break;
    auto v = rd.GetObject(num);
    if (v && v->IsStream()) (void)rd.DecodedData(v->GetStream());
  }
  (void)pdf::Signatures(rd, false);
  return 0;
}
