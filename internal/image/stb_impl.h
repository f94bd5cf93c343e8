// Thin calls into the stb implementations compiled in stb_impl.cpp (kept out of every other file).
#pragma once

namespace image::stb {

// 8-bit RGBA pixels, freed with Free; nullptr when the data does not decode.
unsigned char* Load(const unsigned char* data, int len, int* w, int* h);
void Free(unsigned char* p);
// Baseline JPEG of 8-bit RGBA pixels (alpha ignored), written through sink.
bool WriteJPEG(void (*sink)(void* ctx, void* data, int size), void* ctx, int w, int h, const unsigned char* rgba,
               int quality);

}  // namespace image::stb
