// Decoding and encoding: stb for PNG, JPEG, GIF and BMP, our own TIFF reader, PNG through zlib.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "internal/base/owned.h"
#include "internal/base/result.h"
#include "internal/image/bmp_rle.h"
#include "internal/image/image.h"
#include "internal/image/stb_impl.h"
#include "internal/image/tiff.h"

namespace image {
namespace {

// stb reads a four-component JPEG as CMYK only when an Adobe marker with transform 0 is present
// and as YCCK only with transform 2; without the marker it takes the components as YCbCr and
// drops K. libjpeg's reading is CMYK without the marker and YCCK for any non-zero transform, so
// give stb a copy whose marker says so. Returns the data unchanged when nothing needs fixing.
std::string fixFourComponentJPEG(std::string_view data, const Header& h) {
  if (h.format != Format::JPEG || h.components != 4) return {};
  if (h.adobe && (h.adobeTransform == 0 || h.adobeTransform == 2)) return {};
  std::string out(data);
  if (!h.adobe) {
    static const char kAdobe[16] = {'\xFF', '\xEE', 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
    out.insert(2, kAdobe, sizeof kAdobe);
    return out;
  }
  // Find the marker again and set its transform to 2.
  auto d = reinterpret_cast<unsigned char*>(out.data());
  std::size_t p = 2, n = out.size();
  while (p + 4 <= n && d[p] == 0xFF) {
    unsigned char m = d[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xDA) break;
    std::size_t len = (std::size_t(d[p + 2]) << 8) | d[p + 3];
    if (m == 0xEE && len >= 14 && p + 2 + len <= n && std::memcmp(d + p + 4, "Adobe", 5) == 0) {
      d[p + 2 + 11 + 2] = 2;  // segment start + length field + 11 bytes in
      break;
    }
    p += 2 + len;
  }
  return out;
}

// stb_image 2.27 trusts a JPEG's Huffman tables: counts adding up to more than 256 symbols write
// past its tables, and a scan that uses a table the file never defined decodes from uncleared
// state. Walk every marker segment (tables also come between the scans of a progressive file)
// and refuse such a file before stb sees it.
bool jpegTablesSound(std::string_view data) {
  auto d = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size(), p = 2;
  bool defined[2][4] = {};  // [DC, AC][table]
  while (p + 1 < n) {
    if (d[p] != 0xFF) {  // entropy-coded data: skip to the next real marker
      ++p;
      continue;
    }
    unsigned char m = d[p + 1];
    if (m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      p += m == 0xFF ? 1 : 2;
      continue;
    }
    if (m == 0xD9) break;
    if (p + 4 > n) break;
    std::size_t len = (std::size_t(d[p + 2]) << 8) | d[p + 3];
    if (len < 2) return false;
    std::size_t end = std::min(n, p + 2 + len);
    if (m == 0xC4) {
      std::size_t q = p + 4;
      while (q < end) {
        if (q + 17 > end) return false;
        unsigned tc = d[q] >> 4, th = d[q] & 15;
        if (tc > 1 || th > 3) return false;
        unsigned total = 0;
        for (int i = 1; i <= 16; ++i) total += d[q + std::size_t(i)];
        if (total > 256) return false;
        defined[tc][th] = true;
        q += 17 + total;
      }
    } else if (m == 0xDA) {
      // Scan header: components with their table numbers, then Ss, Se, Ah/Al.
      std::size_t q = p + 4;
      if (q >= end) return false;
      unsigned ns = d[q];
      if (q + 1 + 2 * std::size_t(ns) + 3 > end) return false;
      unsigned ss = d[q + 1 + 2 * ns], se = d[q + 2 + 2 * ns], ah = d[q + 3 + 2 * ns] >> 4;
      for (unsigned c = 0; c < ns; ++c) {
        unsigned t = d[q + 2 + 2 * c];
        if (ss == 0 && ah == 0 && ((t >> 4) > 3 || !defined[0][t >> 4])) return false;
        if (se > 0 && ((t & 15) > 3 || !defined[1][t & 15])) return false;
      }
    }
    p += 2 + len;
  }
  return true;
}

}  // namespace

base::Result<Image> Decode(std::string_view data) {
  KX_TAKE(h, Probe(data));
  if (h.width > kMaxSide || h.height > kMaxSide || std::int64_t(h.width) * h.height > kMaxPixels) return ErrTooLarge;
  if (h.format == Format::TIFF) {
    auto t = ReadTIFF(data, true);
    if (!t) return base::Is(t.error(), ErrDecode) ? t.error() : base::Wrap(ErrDecode, t.error().Message());
    return std::move(t->pixels);
  }
  if (h.format == Format::BMP && IsRunLengthBMP(data)) return DecodeRunLengthBMP(data, h);
  if (h.format == Format::JPEG && !jpegTablesSound(data)) return ErrDecode;
  std::string fixed = fixFourComponentJPEG(data, h);
  std::string_view in = fixed.empty() ? data : std::string_view(fixed);
  if (in.size() > std::size_t(INT_MAX)) return ErrTooLarge;
  int w = 0, ht = 0;
  base::Owned<unsigned char, stb::Free> px(
      stb::Load(reinterpret_cast<const unsigned char*>(in.data()), int(in.size()), &w, &ht));
  if (!px) return ErrDecode;
  // The header was checked against the budget; stb must have read the same size.
  if (w != h.width || ht != h.height) return ErrDecode;
  Image img(w, ht);
  std::memcpy(img.pixels.data(), px.get(), img.pixels.size());
  return img;
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.empty()) return base::New("image: JPEG: empty image");
  if (img.width > 65535 || img.height > 65535) return base::New("image: JPEG: image too large");
  quality = std::clamp(quality, 1, 100);
  std::string out;
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), std::size_t(size));
  };
  if (!stb::WriteJPEG(sink, &out, img.width, img.height, img.pixels.data(), quality))
    return base::New("image: JPEG encoder failed");
  return out;
}

namespace {

void put32(std::string& s, std::uint32_t v) {
  s.push_back(char(v >> 24));
  s.push_back(char(v >> 16));
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}

void chunk(std::string& out, const char* type, std::string_view body) {
  put32(out, std::uint32_t(body.size()));
  std::size_t start = out.size();
  out.append(type, 4);
  out.append(body);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), uInt(out.size() - start));
  put32(out, std::uint32_t(crc));
}

unsigned char paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace

base::Result<std::string> EncodePNG(const Image& img) {
  if (img.empty()) return base::New("image: PNG: empty image");
  const std::size_t stride = img.stride();
  // Each row with the filter that gives the smallest sum of absolute values (the usual heuristic).
  std::string raw;
  raw.reserve((stride + 1) * std::size_t(img.height));
  std::vector<unsigned char> zero(stride, 0), cand(stride), best(stride);
  for (int y = 0; y < img.height; ++y) {
    const unsigned char* row = img.at(0, y);
    const unsigned char* up = y > 0 ? img.at(0, y - 1) : zero.data();
    long bestSum = -1;
    int bestType = 0;
    for (int t = 0; t < 5; ++t) {
      long sum = 0;
      for (std::size_t i = 0; i < stride; ++i) {
        int a = i >= 4 ? row[i - 4] : 0, b = up[i], c = i >= 4 ? up[i - 4] : 0;
        int pred = t == 0 ? 0 : t == 1 ? a : t == 2 ? b : t == 3 ? (a + b) / 2 : paeth(a, b, c);
        unsigned char v = static_cast<unsigned char>(row[i] - pred);
        cand[i] = v;
        sum += v < 128 ? v : 256 - v;
      }
      if (bestSum < 0 || sum < bestSum) {
        bestSum = sum;
        bestType = t;
        best.swap(cand);
      }
    }
    raw.push_back(char(bestType));
    raw.append(reinterpret_cast<const char*>(best.data()), stride);
  }
  uLongf zlen = compressBound(uLong(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                uLong(raw.size()), 6) != Z_OK)
    return base::New("image: PNG: compression failed");
  z.resize(zlen);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, std::uint32_t(img.width));
  put32(ihdr, std::uint32_t(img.height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace image
