// Header probing: format, size and colour model from the first bytes, without decoding pixels.
#include <cstring>

#include "internal/base/result.h"
#include "internal/image/image.h"
#include "internal/image/tiff.h"

namespace image {
namespace {

// These four readers build the value byte by byte, so alignment and host byte order don't matter.
// They check no bounds, so each caller compares n first. Bytes 01 2C read as 300 with be16 and as
// 11265 with le16.
std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t(p[1]) << 8) | p[0]; }
std::uint32_t le32(const unsigned char* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

base::Error bad(const char* what) { return base::Wrap(ErrNotImage, std::string("image: ") + what); }

// 29 bytes cover the signature, the chunk's length and type, and the 13 bytes of IHDR data. That
// test comes first in the condition, so the fixed offsets up to d[25] stay in range. Probe has
// already compared the signature.
base::Result<Header> probePNG(const unsigned char* d, std::size_t n) {
  // Signature, then IHDR must be the first chunk.
  if (n < 8 + 8 + 13 || std::memcmp(d + 12, "IHDR", 4) != 0 || be32(d + 8) != 13) return bad("PNG header");
  Header h;
  h.format = Format::PNG;
  std::uint32_t w = be32(d + 16), ht = be32(d + 20);
  // The upper bound also makes the casts to int exact.
  if (w == 0 || ht == 0 || w > 0x7fffffff || ht > 0x7fffffff) return bad("PNG size");
  h.width = int(w);
  h.height = int(ht);
  h.bitsPerSample = d[24];
  // components counts stored samples, so a palette image has one although its entries are colours.
  switch (d[25]) {
    case 0:
      h.color = ColorModel::Gray;
      h.components = 1;
      break;
    case 2:
      h.color = ColorModel::RGB;
      h.components = 3;
      break;
    case 3:
      h.color = ColorModel::Palette;
      h.components = 1;
      break;
    case 4:
      h.color = ColorModel::GrayAlpha;
      h.components = 2;
      break;
    case 6:
      h.color = ColorModel::RGBA;
      h.components = 4;
      break;
    default: return bad("PNG colour type");
  }
  return h;
}

// Walks the marker segments and collects what they say. A truncated segment, the end marker or the
// start of scan just ends the walk; the result then depends on whether a frame header was found
// before it.
base::Result<Header> probeJPEG(const unsigned char* d, std::size_t n) {
  Header h;
  h.format = Format::JPEG;
  bool haveFrame = false, jfif = false;
  int ids[4] = {0, 0, 0, 0};
  // Probe has matched the two-byte start marker, so the walk begins after it.
  std::size_t p = 2;
  while (p + 1 < n) {
    if (d[p] != 0xFF) return bad("JPEG marker");
    unsigned char m = d[p + 1];
    // Stepping by one byte lets the last 0xFF of a run serve as the prefix of the real marker.
    if (m == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    p += 2;
    // Reading a length after these standalone markers would swallow the bytes of the next marker.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == 0xD9 || p + 2 > n) break;
    // The length includes its own two bytes. A three-component frame has length 17, so sl is 15:
    // six fixed bytes plus three for each component.
    std::size_t len = be16(d + p);
    if (len < 2 || p + len > n) break;
    const unsigned char* seg = d + p + 2;
    std::size_t sl = len - 2;
    if (m == 0xDA) break;  // start of scan: everything the header says has been said
    // C4, C8 and CC lie inside the frame marker range but are not frame headers.
    bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof && !haveFrame) {
      if (sl < 6) return bad("JPEG frame header");
      h.bitsPerSample = seg[0];
      h.height = int(be16(seg + 1));
      h.width = int(be16(seg + 3));
      h.components = seg[5];
      if (sl < 6 + std::size_t(h.components) * 3) return bad("JPEG frame header");
      // Only four ids are kept; a larger component count is refused by the switch at the end.
      for (int i = 0; i < h.components && i < 4; ++i) ids[i] = seg[6 + i * 3];
      haveFrame = true;
    } else if (m == 0xE0 && sl >= 5 && std::memcmp(seg, "JFIF\0", 5) == 0) {
      jfif = true;
    } else if (m == 0xEE && sl >= 12 && std::memcmp(seg, "Adobe", 5) == 0) {
      h.adobe = true;
      // The transform flag is the twelfth byte of the segment, hence the test for sl >= 12.
      h.adobeTransform = seg[11];
    }
    p += len;
  }
  if (!haveFrame || h.width == 0 || h.height == 0) return bad("JPEG frame header");
  switch (h.components) {
    case 1: h.color = ColorModel::Gray; break;
    case 3: {
      // The same reading as libjpeg's: an Adobe transform of 0 (without JFIF) or components
      // named R, G, B mean RGB; anything else is YCbCr.
      bool rgb = (h.adobe && h.adobeTransform == 0 && !jfif) || (ids[0] == 'R' && ids[1] == 'G' && ids[2] == 'B');
      h.color = rgb ? ColorModel::RGB : ColorModel::YCbCr;
      break;
    }
    case 4: h.color = (h.adobe && h.adobeTransform != 0) ? ColorModel::YCCK : ColorModel::CMYK; break;
    default: return bad("JPEG component count");
  }
  return h;
}

// The size is that of the logical screen, which follows the six signature bytes; no frame is
// examined.
base::Result<Header> probeGIF(const unsigned char* d, std::size_t n) {
  if (n < 13) return bad("GIF header");
  Header h;
  h.format = Format::GIF;
  h.width = int(le16(d + 6));
  h.height = int(le16(d + 8));
  if (h.width == 0 || h.height == 0) return bad("GIF size");
  h.color = ColorModel::Palette;
  h.components = 1;
  h.bitsPerSample = 8;
  return h;
}

// The header size at offset 14 selects the layout: 12 means 16-bit dimensions, 40 to 124 means
// 32-bit signed ones.
base::Result<Header> probeBMP(const unsigned char* d, std::size_t n) {
  if (n < 18) return bad("BMP header");
  std::uint32_t hs = le32(d + 14);
  Header h;
  h.format = Format::BMP;
  int bpp = 0;
  if (hs == 12) {
    if (n < 26) return bad("BMP header");
    h.width = int(le16(d + 18));
    h.height = int(le16(d + 20));
    bpp = int(le16(d + 24));
  } else if (hs >= 40 && hs <= 124) {
    if (n < 30) return bad("BMP header");
    std::int32_t w = std::int32_t(le32(d + 18)), ht = std::int32_t(le32(d + 22));
    // INT32_MIN is refused because its negation does not fit in an int; other negative heights
    // mark rows stored top down and are negated below.
    if (w <= 0 || ht == 0 || ht == INT32_MIN) return bad("BMP size");
    h.width = w;
    h.height = ht < 0 ? -ht : ht;
    bpp = int(le16(d + 28));
  } else {
    return bad("BMP header");
  }
  if (h.width == 0 || h.height == 0) return bad("BMP size");
  h.bitsPerSample = bpp;
  if (bpp <= 8) {
    h.color = ColorModel::Palette;
    h.components = 1;
  } else if (bpp == 32) {
    h.color = ColorModel::RGBA;
    h.components = 4;
  } else {
    h.color = ColorModel::RGB;
    h.components = 3;
  }
  return h;
}

}  // namespace

base::Result<Header> Probe(std::string_view data) {
  auto d = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return probePNG(d, n);
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return probeJPEG(d, n);
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return probeGIF(d, n);
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return probeBMP(d, n);
  // The explicit length makes memcmp include the zero byte of the signature.
  if (n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0)) {
    // With false, ReadTIFF returns before its pixel checks, so a file can be probed even if its
    // compression is one the decoder refuses.
    KX_TAKE(t, ReadTIFF(data, false));
    return t.header;
  }
  return ErrNotImage;
}

}  // namespace image
