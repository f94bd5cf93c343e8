// Run-length compressed BMP (RLE8 and RLE4), which stb does not read.
#include "internal/image/bmp_rle.h"

#include <cstring>

namespace image {
namespace {

// Turns BMP bytes packed as runs into a top-down RGBA image. The detector looks only at header
// fields, and the decoder calls it again before reading the palette, so the later header reads are
// in range. The decoder then paints the whole image with colour 0 and walks two-byte commands,
// moving a cursor (x, row) that counts rows from the bottom.
std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

}  // namespace

bool IsRunLengthBMP(std::string_view data) {
  auto d = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 14 + 40 || d[0] != 'B' || d[1] != 'M') return false;
  std::uint32_t hs = le32(d + 14);
  if (hs < 40) return false;
  std::uint32_t bpp = le16(d + 28), comp = le32(d + 30);
  return (comp == 1 && bpp == 8) || (comp == 2 && bpp == 4);
}

base::Result<Image> DecodeRunLengthBMP(std::string_view data, const Header& h) {
  auto d = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const base::Error bad = base::Wrap(ErrDecode, "BMP: bad run-length data");
  if (!IsRunLengthBMP(data)) return bad;
  const std::uint32_t hs = le32(d + 14), bpp = le16(d + 28), pixelOff = le32(d + 10);
  std::uint32_t colours = le32(d + 46);
  const std::uint32_t maxColours = 1u << bpp;
  // Zero means the full palette: 256 entries for 8 bits, 16 for 4 bits.
  if (colours == 0 || colours > maxColours) colours = maxColours;
  const std::size_t palOff = 14 + std::size_t(hs);
  std::uint8_t pal[256][3] = {};
  for (std::uint32_t i = 0; i < colours; ++i) {
    std::size_t p = palOff + std::size_t(i) * 4;
    // A palette cut short is tolerated; its remaining entries stay black.
    if (p + 3 > n) break;
    pal[i][0] = d[p + 2];
    pal[i][1] = d[p + 1];
    pal[i][2] = d[p];
  }
  if (pixelOff >= n) return bad;
  // Run-length bitmaps are stored bottom-up; pixels the runs skip keep colour 0.
  Image img(h.width, h.height);
  // Alpha is set here for good, since put writes only the three colour bytes.
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    std::memcpy(&img.pixels[i], pal[0], 3);
    img.pixels[i + 3] = 255;
  }
  // Pixels outside the image are dropped. Row 0 lands on the last image line: with height 10, y is
  // 9.
  auto put = [&](int x, int row, unsigned index) {
    if (x < 0 || x >= img.width || row < 0 || row >= img.height) return;
    std::uint8_t* p = img.at(x, img.height - 1 - row);
    const std::uint8_t* c = pal[index & 0xFF];
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
  };
  const bool four = bpp == 4;
  std::size_t p = pixelOff;
  int x = 0, row = 0;
  // Data that ends early is no error; the pixels drawn so far are returned.
  while (p + 1 < n && row < img.height) {
    unsigned count = d[p], value = d[p + 1];
    p += 2;
    if (count > 0) {
      // In RLE4 the two nibbles alternate, high first: count 5 with value 0x12 gives 1, 2, 1, 2,
      // 1.
      for (unsigned k = 0; k < count; ++k, ++x) put(x, row, four ? ((k & 1) ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++row;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // move right and up
      if (p + 1 >= n) break;
      x += d[p];
      row += d[p + 1];
      p += 2;
    } else {  // a literal run of `value` pixels, padded to 16 bits
      // Five RLE4 pixels take 3 bytes, and the padding below moves p by 4.
      std::size_t bytes = four ? (value + 1) / 2 : value;
      if (p + bytes > n) break;
      for (unsigned k = 0; k < value; ++k, ++x) {
        unsigned b = d[p + (four ? k / 2 : k)];
        put(x, row, four ? ((k & 1) ? b & 15 : b >> 4) : b);
      }
      p += bytes + (bytes & 1);
    }
    if (x > img.width + 255) return bad;  // runs far past the row: not a real file
  }
  return img;
}

}  // namespace image
