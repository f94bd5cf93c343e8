// Fuzzing entry for the decoders (libFuzzer; left out of the normal builds):
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -I. -isystem /usr/include/stb \
//     internal/image/decode_fuzz.cpp internal/image/*.cpp (without *_test.cpp) internal/base/*.cpp -lz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)image::Probe(in);
  auto img = image::Decode(in);
  if (img.ok() && img->width > 0 && img->width <= 64 && img->height <= 64) {
    (void)image::Resize(*img, 3, 5);
    (void)image::EncodePNG(*img);
  }
  return 0;
}
