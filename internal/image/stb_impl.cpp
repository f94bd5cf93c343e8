// The one place the stb image implementations are compiled: only the formats we read, no stdio.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wtype-limits"
#pragma GCC diagnostic ignored "-Wcast-function-type"

#include <cstdlib>

// stb_image 2.27 does not clear its JPEG decoder state: a scan that uses a Huffman table the file
// never defined reads garbage and indexes out of bounds. Zeroed allocations make such a table
// empty, which stb then refuses as corrupt.
#define STBI_MALLOC(sz) std::calloc(1, sz)
#define STBI_REALLOC(p, newsz) std::realloc(p, newsz)
#define STBI_FREE(p) std::free(p)

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 20000
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#pragma GCC diagnostic pop

#include "internal/image/stb_impl.h"

namespace image::stb {

unsigned char* Load(const unsigned char* data, int len, int* w, int* h) {
  int comp = 0;
  return stbi_load_from_memory(data, len, w, h, &comp, 4);
}

void Free(unsigned char* p) { stbi_image_free(p); }

bool WriteJPEG(void (*sink)(void* ctx, void* data, int size), void* ctx, int w, int h, const unsigned char* rgba,
               int quality) {
  return stbi_write_jpg_to_func(sink, ctx, w, h, 4, rgba, quality) != 0;
}

}  // namespace image::stb
