// Baseline TIFF: strips or tiles, uncompressed, PackBits, LZW (both bit orders) and Deflate,
// horizontal differencing, 1- to 16-bit grey, palette, RGB and RGB with alpha, chunky planes.
#include "internal/image/tiff.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/result.h"

namespace image {
namespace {

// readIfd names these tags in two switches, one that filters and one that stores, so a new tag has
// to be added to both.
enum : std::uint16_t {
  kWidth = 256,
  kHeight = 257,
  kBits = 258,
  kCompression = 259,
  kPhotometric = 262,
  kStripOffsets = 273,
  kSamples = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kPlanar = 284,
  kPredictor = 317,
  kColorMap = 320,
  kTileWidth = 322,
  kTileLength = 323,
  kTileOffsets = 324,
  kTileByteCounts = 325,
  kExtraSamples = 338,
  kSampleFormat = 339,
};

// headerErr covers failures that a probe can meet too; pixelErr is used only once ReadTIFF has
// been asked to decode.
base::Error headerErr(const char* what) { return base::Wrap(ErrNotImage, std::string("TIFF: ") + what); }
base::Error pixelErr(const char* what) { return base::Wrap(ErrDecode, std::string("TIFF: ") + what); }

// A view of the file that does not own its bytes, so the data must outlive it. The constructor
// reads the first byte and therefore needs non-empty input. u16, u32 and at check nothing; callers
// establish the range first.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(reinterpret_cast<const unsigned char*>(d.data())), n_(d.size()) {
    le_ = d_[0] == 'I';
  }
  std::size_t size() const { return n_; }
  // Comparing len with n_ - off, after off <= n_ is known, avoids a sum that could wrap around.
  bool has(std::size_t off, std::size_t len) const { return off <= n_ && len <= n_ - off; }
  std::uint32_t u16(std::size_t off) const {
    return le_ ? (std::uint32_t(d_[off + 1]) << 8) | d_[off] : (std::uint32_t(d_[off]) << 8) | d_[off + 1];
  }
  std::uint32_t u32(std::size_t off) const {
    // Both the bytes and the halves follow the file's order: 00 00 01 00 is 256 in a big-endian
    // file and 65536 in a little-endian one.
    return le_ ? (u16(off + 2) << 16) | u16(off) : (u16(off) << 16) | u16(off + 2);
  }
  bool littleEndian() const { return le_; }
  const unsigned char* at(std::size_t off) const { return d_ + off; }

 private:
  const unsigned char* d_;
  std::size_t n_;
  bool le_;
};

struct Field {
  std::vector<std::uint32_t> values;
};

// The initial values stand for absent tags; the default rowsPerStrip puts the whole image in one
// strip. Photometric has no usable default, so a flag records its presence. Strips and tiles share
// offsets and byteCounts, and tiled says how to read them.
struct Ifd {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> bits;
  std::uint32_t compression = 1, photometric = 0xFFFF, samples = 1, rowsPerStrip = 0xFFFFFFFF;
  std::uint32_t planar = 1, predictor = 1, tileWidth = 0, tileLength = 0;
  bool havePhotometric = false;
  std::vector<std::uint32_t> offsets, byteCounts, colorMap, extraSamples, sampleFormat;
  bool tiled = false;
};

// The values of one directory entry, as unsigned integers (BYTE, SHORT, LONG only).
base::Error readValues(const Reader& r, std::size_t entry, std::vector<std::uint32_t>& out) {
  std::uint32_t type = r.u16(entry + 2), count = r.u32(entry + 4);
  std::size_t unit;
  switch (type) {
    case 1:
    case 7: unit = 1; break;  // BYTE, UNDEFINED
    case 3: unit = 2; break;  // SHORT
    case 4: unit = 4; break;  // LONG
    default: return headerErr("unsupported field type");
  }
  // Each value takes at least one byte, so a count above the file size cannot be genuine. Checking
  // it here bounds the resize below.
  if (count > r.size()) return headerErr("field count");
  std::size_t len = unit * count;
  // Values of up to four bytes sit in the entry itself; longer ones are stored elsewhere and the
  // entry holds their offset. Two SHORTs are inline, three take six bytes and are not.
  std::size_t off = len <= 4 ? entry + 8 : r.u32(entry + 8);
  if (!r.has(off, len)) return headerErr("field outside the file");
  out.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t p = off + i * unit;
    out[i] = unit == 1 ? *r.at(p) : unit == 2 ? r.u16(p) : r.u32(p);
  }
  return nullptr;
}

// Reads the first directory only. Each entry is 12 bytes, and the whole table is checked against
// the file size before the loop, so the entry reads need no further test.
base::Result<Ifd> readIfd(const Reader& r) {
  if (!r.has(0, 8)) return headerErr("header");
  std::size_t off = r.u32(4);
  if (!r.has(off, 2)) return headerErr("directory outside the file");
  std::uint32_t count = r.u16(off);
  if (!r.has(off + 2, std::size_t(count) * 12)) return headerErr("directory outside the file");
  Ifd f;
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t e = off + 2 + std::size_t(i) * 12;
    std::uint16_t tag = std::uint16_t(r.u16(e));
    switch (tag) {
      case kWidth:
      case kHeight:
      case kBits:
      case kCompression:
      case kPhotometric:
      case kStripOffsets:
      case kSamples:
      case kRowsPerStrip:
      case kStripByteCounts:
      case kPlanar:
      case kPredictor:
      case kColorMap:
      case kTileWidth:
      case kTileLength:
      case kTileOffsets:
      case kTileByteCounts:
      case kExtraSamples:
      case kSampleFormat: break;
      // Skipping happens before readValues, which would otherwise fail the whole file for an
      // unneeded field of a type it does not support.
      default: continue;  // a field we do not need
    }
    KX_TRY_ERR(readValues(r, e, v));
    // An empty field yields 0, which replaces the default; for width, height and samples this
    // leads to an error below.
    std::uint32_t first = v.empty() ? 0 : v[0];
    switch (tag) {
      case kWidth: f.width = first; break;
      case kHeight: f.height = first; break;
      case kBits: f.bits = v; break;
      case kCompression: f.compression = first; break;
      case kPhotometric:
        f.photometric = first;
        f.havePhotometric = !v.empty();
        break;
      case kSamples: f.samples = first; break;
      case kRowsPerStrip: f.rowsPerStrip = first; break;
      case kPlanar: f.planar = first; break;
      case kPredictor: f.predictor = first; break;
      case kTileWidth:
        f.tileWidth = first;
        f.tiled = true;
        break;
      case kTileLength:
        f.tileLength = first;
        f.tiled = true;
        break;
      case kStripOffsets:
        // Tile tables win in either order: a strip table does not replace tile offsets already
        // read, while a tile table overwrites whatever is there.
        if (!f.tiled || f.offsets.empty()) f.offsets = v;
        break;
      case kStripByteCounts:
        if (!f.tiled || f.byteCounts.empty()) f.byteCounts = v;
        break;
      case kTileOffsets:
        f.offsets = v;
        f.tiled = true;
        break;
      case kTileByteCounts:
        f.byteCounts = v;
        f.tiled = true;
        break;
      case kColorMap: f.colorMap = v; break;
      case kExtraSamples: f.extraSamples = v; break;
      case kSampleFormat: f.sampleFormat = v; break;
    }
  }
  // The upper bounds keep the later casts to int exact.
  if (f.width == 0 || f.height == 0 || f.width > 0x7fffffff || f.height > 0x7fffffff) return headerErr("image size");
  if (f.samples == 0 || f.samples > 16) return headerErr("samples per pixel");
  if (!f.havePhotometric) return headerErr("no photometric interpretation");
  return f;
}

// ---- decompressors: each writes at most out.size() bytes and returns how many it wrote ----

std::size_t unpackBits(const unsigned char* s, std::size_t n, unsigned char* out, std::size_t cap) {
  std::size_t i = 0, o = 0;
  while (i < n && o < cap) {
    // The control byte is signed. From 0 to 127 it announces c + 1 literal bytes, from -1 to -127
    // it repeats the next byte 1 - c times, and -128 does nothing. FE AA has c = -2 and gives
    // three bytes AA.
    int c = static_cast<signed char>(s[i++]);
    if (c >= 0) {
      std::size_t k = std::min<std::size_t>({std::size_t(c) + 1, n - i, cap - o});
      std::memcpy(out + o, s + i, k);
      // i advances by the full announced length even when the copy was cut short; passing n simply
      // ends the loop.
      i += std::size_t(c) + 1;
      o += k;
    } else if (c != -128) {
      if (i >= n) break;
      std::size_t k = std::min<std::size_t>(std::size_t(1 - c), cap - o);
      std::memset(out + o, s[i++], k);
      o += k;
    }
  }
  return o;
}

// Codes below 256 are literal bytes, 256 clears the table, 257 ends the data, and strings are
// numbered from 258. Damaged or truncated input stops the loop, and what was decoded so far is
// still returned.
std::size_t unLZW(const unsigned char* s, std::size_t n, unsigned char* out, std::size_t cap) {
  // Old-style files (LSB first, no early change) start with a clear code written LSB first.
  const bool old = n >= 2 && s[0] == 0 && (s[1] & 1);
  // An entry is a run of bytes already in out: a new string is the previous one plus the first
  // byte of the current one, which follows it directly in out.
  struct Entry {
    std::size_t off, len;
  };
  static constexpr int kMaxCode = 4096;
  std::vector<Entry> table(kMaxCode);
  const std::size_t totalBits = n * 8;
  std::size_t bitPos = 0, o = 0, prevOff = 0, prevLen = 0;
  bool havePrev = false;
  int width = 9, next = 258;
  // With early change the code width grows one entry sooner: 9 bits become 10 when next reaches
  // 511, without it at 512.
  const int early = old ? 0 : 1;
  auto readCode = [&]() -> int {
    // Running out of bits is reported as the end code, so a missing end marker is no error.
    if (bitPos + std::size_t(width) > totalBits) return 257;
    std::uint32_t v = 0;
    if (old) {
      for (int b = 0; b < width; ++b, ++bitPos) v |= std::uint32_t((s[bitPos >> 3] >> (bitPos & 7)) & 1) << b;
    } else {
      for (int b = 0; b < width; ++b, ++bitPos) v = (v << 1) | ((s[bitPos >> 3] >> (7 - (bitPos & 7))) & 1);
    }
    return int(v);
  };
  auto copy = [&](std::size_t from, std::size_t len) {  // forward, so an overlap repeats bytes
    std::size_t k = std::min(len, cap - o);
    for (std::size_t j = 0; j < k; ++j) out[o + j] = out[from + j];
    o += k;
  };
  while (o < cap) {
    int code = readCode();
    if (code == 257) break;
    if (code == 256) {
      // The table itself needs no clearing, because code < next keeps old entries unreachable.
      width = 9;
      next = 258;
      havePrev = false;
      continue;
    }
    std::size_t start = o, len;
    if (code < 256) {
      out[o++] = static_cast<unsigned char>(code);
      len = 1;
    } else if (havePrev && code < next) {
      copy(table[std::size_t(code)].off, table[std::size_t(code)].len);
      len = table[std::size_t(code)].len;
    } else if (havePrev && code == next) {
      // This code names the entry about to be added: the previous string plus its own first byte.
      // The extra byte read is the first one this copy writes. After a literal A at offset 0, code
      // 258 copies two bytes from offset 0 and yields AA.
      copy(prevOff, prevLen + 1);
      len = prevLen + 1;
    } else {
      break;  // a code that cannot occur here: corrupt data
    }
    // The previous run and the current one are adjacent in out, so lengthening the former by one
    // takes in the first byte of the latter. The first code after a clear adds nothing. A full
    // table stops growing and the width stays at 12.
    if (havePrev && next < kMaxCode) table[std::size_t(next++)] = {prevOff, prevLen + 1};
    if (next + early >= (1 << width) && width < 12) ++width;
    prevOff = start;
    prevLen = len;
    havePrev = true;
  }
  return o;
}

// Returns the bytes produced even when the stream ends in an error; 0 also covers a failed start.
// Input and output go in pieces of at most 1 << 30 bytes because zlib's counters are narrower than
// size_t can be.
std::size_t inflateAll(const unsigned char* s, std::size_t n, unsigned char* out, std::size_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  std::size_t inUsed = 0, outUsed = 0;
  for (;;) {
    uInt inChunk = uInt(std::min<std::size_t>(n - inUsed, 1u << 30));
    uInt outChunk = uInt(std::min<std::size_t>(cap - outUsed, 1u << 30));
    // A full output buffer ends the work, whether or not the stream has reached its end.
    if (outChunk == 0) break;
    z.next_in = const_cast<unsigned char*>(s + inUsed);
    z.avail_in = inChunk;
    z.next_out = out + outUsed;
    z.avail_out = outChunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t consumed = inChunk - z.avail_in, produced = outChunk - z.avail_out;
    inUsed += consumed;
    outUsed += produced;
    // Both the end of the stream and errors leave here; the progress test prevents an endless loop
    // once the input is exhausted.
    if (rc != Z_OK || (consumed == 0 && produced == 0)) break;
  }
  inflateEnd(&z);
  return outUsed;
}

struct Layout {
  int bits = 8;
  int spp = 1;
  // Rows are padded to whole bytes: ten 1-bit samples take two.
  std::size_t rowBytes(std::uint32_t pixels) const { return (std::size_t(pixels) * spp * bits + 7) / 8; }
};

// Turns stored differences back into values, left to right, since each sum needs the restored
// sample of the same channel one pixel earlier. The first pixel of a row is stored as is. Grey
// bytes 10, 5, 250 become 10, 15, 9, wrapping at 256. Depths other than 8 are treated as 16, which
// holds because ReadTIFF refuses a predictor below 8 bits.
void undoPredictor(unsigned char* buf, std::size_t rows, std::size_t rowBytes, std::uint32_t w, const Layout& l,
                   bool le) {
  for (std::size_t y = 0; y < rows; ++y) {
    unsigned char* row = buf + y * rowBytes;
    if (l.bits == 8) {
      for (std::size_t i = std::size_t(l.spp); i < std::size_t(w) * l.spp; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - l.spp]);
    } else {  // 16 bits, in the file's byte order
      auto get = [&](std::size_t i) -> unsigned {
        return le ? row[2 * i] | (row[2 * i + 1] << 8) : (row[2 * i] << 8) | row[2 * i + 1];
      };
      auto put = [&](std::size_t i, unsigned v) {
        if (le) {
          row[2 * i] = static_cast<unsigned char>(v);
          row[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        } else {
          row[2 * i] = static_cast<unsigned char>(v >> 8);
          row[2 * i + 1] = static_cast<unsigned char>(v);
        }
      };
      for (std::size_t i = std::size_t(l.spp); i < std::size_t(w) * l.spp; ++i)
        put(i, (get(i) + get(i - l.spp)) & 0xFFFF);
    }
  }
}

}  // namespace

base::Result<TIFFResult> ReadTIFF(std::string_view data, bool decode) {
  // Must precede the Reader, whose constructor looks at the first byte.
  if (data.size() < 8) return headerErr("header");
  Reader r(data);
  if (r.u16(2) != 42) return headerErr("header");
  KX_TAKE(f, readIfd(r));

  TIFFResult res;
  Header& h = res.header;
  h.format = Format::TIFF;
  h.width = int(f.width);
  h.height = int(f.height);
  h.components = int(f.samples);
  h.bitsPerSample = f.bits.empty() ? 1 : int(f.bits[0]);
  // Samples beyond the colour ones count as alpha. The palette, CMYK and YCbCr cases below ignore
  // that flag when naming the colour model.
  int colour = f.photometric == 2 ? 3 : 1;
  bool alpha = int(f.samples) > colour;
  switch (f.photometric) {
    case 0:
    case 1: h.color = alpha ? ColorModel::GrayAlpha : ColorModel::Gray; break;
    case 2: h.color = alpha ? ColorModel::RGBA : ColorModel::RGB; break;
    case 3: h.color = ColorModel::Palette; break;
    case 5: h.color = ColorModel::CMYK; break;
    case 6: h.color = ColorModel::YCbCr; break;
    default: h.color = ColorModel::Unknown; break;
  }
  if (!decode) return res;

  // ---- checks before any allocation ----
  if (std::int64_t(f.width) > kMaxSide || std::int64_t(f.height) > kMaxSide ||
      std::int64_t(f.width) * std::int64_t(f.height) > kMaxPixels)
    return base::Wrap(ErrTooLarge, "TIFF: image too large");
  // From here on photometric is 0 to 3, which lets the pixel loop treat everything but 2 and 3 as
  // grey.
  if (f.photometric > 3) return pixelErr("unsupported photometric interpretation");
  if (int(f.samples) < colour) return pixelErr("too few samples");
  // sample and to8 work with a single depth, so all channels must share it.
  for (auto b : f.bits) {
    if (int(b) != h.bitsPerSample) return pixelErr("mixed bits per sample");
  }
  Layout l;
  l.bits = h.bitsPerSample;
  l.spp = int(f.samples);
  if (l.bits != 1 && l.bits != 2 && l.bits != 4 && l.bits != 8 && l.bits != 16)
    return pixelErr("unsupported bits per sample");
  if (f.photometric == 2 && l.bits < 8) return pixelErr("unsupported bits per sample");
  if (f.photometric == 3 && l.bits > 8) return pixelErr("unsupported bits per sample");
  for (auto sf : f.sampleFormat) {
    if (sf != 1) return pixelErr("unsupported sample format");
  }
  // With one sample per pixel, separate and chunky planes have the same layout, so either value is
  // accepted.
  if (f.planar != 1 && f.samples > 1) return pixelErr("separate planes are not supported");
  if (f.compression != 1 && f.compression != 5 && f.compression != 8 && f.compression != 32946 &&
      f.compression != 32773)
    return pixelErr("unsupported compression");
  if (f.predictor != 1 && f.predictor != 2) return pixelErr("unsupported predictor");
  if (f.predictor == 2 && l.bits < 8) return pixelErr("predictor needs 8 or 16 bits");
  std::size_t paletteSize = std::size_t(1) << l.bits;
  // The map holds all reds, then all greens, then all blues; 8-bit indices need 768 entries.
  if (f.photometric == 3 && f.colorMap.size() < 3 * paletteSize) return pixelErr("colour map missing");

  // A strip is handled as a block as wide as the image, so strips and tiles share one loop.
  std::uint32_t blockW, blockH;
  if (f.tiled) {
    blockW = f.tileWidth;
    blockH = f.tileLength;
    // With at most 16 samples of 16 bits, this cap limits a tile row to 2 MiB.
    if (blockW == 0 || blockH == 0 || blockW > 65536 || blockH > 65536) return pixelErr("tile size");
  } else {
    blockW = f.width;
    // The clamp turns the default of 0xFFFFFFFF into one strip of full height; a stored 0 is read
    // the same way.
    blockH = std::min(f.rowsPerStrip == 0 ? f.height : f.rowsPerStrip, f.height);
  }
  // Rounds up so that a partial block counts: a width of 250 with tiles of 128 gives 2 across.
  std::size_t across = (std::size_t(f.width) + blockW - 1) / blockW;
  std::size_t down = (std::size_t(f.height) + blockH - 1) / blockH;
  // Makes every idx in the loop below valid for both tables.
  if (f.offsets.size() < across * down || f.byteCounts.size() < across * down)
    return pixelErr("strip or tile table short");
  const std::size_t rowBytes = l.rowBytes(blockW);
  // Limits a block to 2^31 bytes; dividing instead of multiplying keeps the test itself from
  // overflowing.
  if (std::size_t(blockH) > (std::size_t(1) << 31) / std::max<std::size_t>(rowBytes, 1)) return pixelErr("tile size");

  const bool le = r.littleEndian();
  auto sample = [&](const unsigned char* row, std::size_t i) -> unsigned {  // raw sample i of a row
    switch (l.bits) {
      case 8: return row[i];
      case 16: return le ? row[2 * i] | (row[2 * i + 1] << 8) : (row[2 * i] << 8) | row[2 * i + 1];
      default: {
        std::size_t bit = i * std::size_t(l.bits);
        unsigned byte = row[bit >> 3];
        // Small samples are packed from the high bit down and never straddle bytes, as 1, 2 and 4
        // divide 8. For 4 bits, sample 1 starts at bit 4, so the shift is 0 and the low half is
        // taken.
        return (byte >> (8 - l.bits - (bit & 7))) & ((1u << l.bits) - 1);
      }
    }
  };
  auto to8 = [&](unsigned v) -> unsigned {
    switch (l.bits) {
      case 8: return v;
      // 65535 is 255 × 257, so this is division with rounding; smaller depths scale so that their
      // maximum becomes 255, for example 15 × 255 / 15.
      case 16: return (v + 128) / 257;
      default: return v * 255 / ((1u << l.bits) - 1);
    }
  };
  const bool associated = !f.extraSamples.empty() && f.extraSamples[0] == 1;

  Image img(int(f.width), int(f.height));
  // One buffer serves every block, so short data has to be zero-filled below or pixels of the
  // previous block would show through.
  std::vector<unsigned char> block(rowBytes * blockH);
  for (std::size_t by = 0; by < down; ++by) {
    for (std::size_t bx = 0; bx < across; ++bx) {
      std::size_t idx = by * across + bx;
      std::size_t off = f.offsets[idx], cnt = f.byteCounts[idx];
      if (off > r.size()) return pixelErr("strip or tile outside the file");
      // A byte count that runs past the file is cut to what is there; if nothing remains, the
      // block fails as undecodable.
      cnt = std::min(cnt, r.size() - off);
      // The last strip may hold fewer rows; tiles are always whole.
      std::size_t rows = f.tiled ? blockH : std::min<std::size_t>(blockH, f.height - by * blockH);
      std::size_t want = rows * rowBytes;
      std::size_t got = 0;
      const unsigned char* src = r.at(off);
      switch (f.compression) {
        case 1:
          got = std::min(cnt, want);
          std::memcpy(block.data(), src, got);
          break;
        case 5: got = unLZW(src, cnt, block.data(), want); break;
        case 8:
        case 32946: got = inflateAll(src, cnt, block.data(), want); break;
        case 32773: got = unpackBits(src, cnt, block.data(), want); break;
      }
      if (got == 0 && want > 0) return pixelErr("strip or tile does not decode");
      if (got < want) std::memset(block.data() + got, 0, want - got);  // short data reads as zeros
      // Runs after the zero fill, so in the row where the data broke off, missing samples repeat
      // the pixel to their left, while later rows stay zero. The width is the block's, padding
      // included.
      if (f.predictor == 2) undoPredictor(block.data(), rows, rowBytes, blockW, l, le);

      std::size_t x0 = bx * blockW, y0 = by * blockH;
      // Crops the padding of edge tiles: at width 250 the second 128-wide tile contributes 122
      // columns.
      std::size_t xs = std::min<std::size_t>(blockW, f.width - x0), ys = std::min<std::size_t>(rows, f.height - y0);
      for (std::size_t y = 0; y < ys; ++y) {
        const unsigned char* row = block.data() + y * rowBytes;
        std::uint8_t* out = img.at(int(x0), int(y0 + y));
        for (std::size_t x = 0; x < xs; ++x, out += 4) {
          std::size_t s0 = x * std::size_t(l.spp);
          unsigned rr, gg, bb, aa = 255;
          if (f.photometric == 3) {
            // The sample has at most l.bits bits, so i is below paletteSize and the three lookups
            // stay inside the checked map.
            unsigned i = sample(row, s0);
            rr = (f.colorMap[i] + 128) / 257;
            gg = (f.colorMap[paletteSize + i] + 128) / 257;
            bb = (f.colorMap[2 * paletteSize + i] + 128) / 257;
          } else if (f.photometric == 2) {
            rr = to8(sample(row, s0));
            gg = to8(sample(row, s0 + 1));
            bb = to8(sample(row, s0 + 2));
          } else {
            unsigned v = to8(sample(row, s0));
            // Photometric 0 stores white as 0, so the value is inverted.
            rr = gg = bb = f.photometric == 0 ? 255 - v : v;
          }
          if (l.spp > colour) {
            // Only the first extra sample is used; later ones are skipped through the spp stride.
            aa = to8(sample(row, s0 + std::size_t(colour)));
            // Premultiplied colour is divided by alpha with rounding: 64 at alpha 128 becomes 128.
            // Alpha 0 would divide by zero and 255 changes nothing. The min handles colours stored
            // larger than their alpha.
            if (associated && aa > 0 && aa < 255) {
              rr = std::min(255u, (rr * 255 + aa / 2) / aa);
              gg = std::min(255u, (gg * 255 + aa / 2) / aa);
              bb = std::min(255u, (bb * 255 + aa / 2) / aa);
            }
          }
          out[0] = std::uint8_t(rr);
          out[1] = std::uint8_t(gg);
          out[2] = std::uint8_t(bb);
          out[3] = std::uint8_t(aa);
        }
      }
    }
  }
  res.pixels = std::move(img);
  return res;
}

}  // namespace image
