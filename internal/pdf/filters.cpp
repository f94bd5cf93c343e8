/*
 * Decodes a stream by running its filters in order, each on the output of the one before, and
 * compresses data into zlib format. decodeStream gathers filter names and parameters, then sends
 * Flate data through flateDecode and applyPredictor, and hex data through asciiHexDecode. Both
 * zlib loops take their input through feedInput and grow their output as it fills. Damaged Flate
 * data is an error only when nothing could be decoded from it.
 */
#include "internal/pdf/filters.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/pdf/checked.h"
#include "internal/pdf/lexer.h"

namespace pdf {

namespace {

// Hands zlib the next part of in once it has used up the last (at most 1 GiB at a time, which
// its 32-bit counts hold).
void feedInput(z_stream& zs, std::string_view in, std::size_t& fed) {
  if (zs.avail_in != 0 || fed >= in.size()) return;
  std::size_t n = std::min<std::size_t>(in.size() - fed, 1u << 30);
  // zlib's next_in may be declared non-const, but zlib only reads through it. fed counts the bytes
  // handed over, not those already consumed.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
  zs.avail_in = static_cast<uInt>(n);
  fed += n;
}

base::Error flateError(const char* msg, int ret) {
  // zlib may leave msg null, in which case zError supplies the general text for the code.
  return base::Errorf("pdf: FlateDecode: %w", base::New(msg ? msg : zError(ret)));
}

// A value that is missing or not an integer gives def.
std::int64_t parmInt(const Dict& parms, std::string_view key, std::int64_t def) {
  auto v = AsInt(parms.Get(key));
  return v ? *v : def;
}

}  // namespace

base::Result<std::string> flateDecode(std::string_view in, std::size_t limit) {
  limit = std::min(limit, kMaxDecoded);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return flateError(zs.msg, Z_MEM_ERROR);
  std::string out;
  std::size_t produced = 0;
  // Input is fed in slices: avail_in is 32 bits wide and files reach 2 GiB.
  std::size_t fed = 0;
  int ret = Z_OK;
  bool tooLarge = false;
  while (true) {
    feedInput(zs, in, fed);
    if (produced == out.size()) {
      if (out.size() > limit) {
        tooLarge = true;
        break;
      }
      std::size_t grow = std::clamp<std::size_t>(out.size(), 16384, 16u << 20);
      // The buffer doubles, in steps of 16 KiB to 16 MiB, and may reach one byte past limit. That
      // byte tells a full result from an oversized one: with limit 100, 100 bytes can finish in a
      // buffer of 101, while a 101st byte is reported as too large.
      out.resize(std::min(out.size() + grow, limit + 1));
    }
    std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    ret = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    // Z_BUF_ERROR means no progress was possible. It ends the loop only when no input is left;
    // otherwise the next round supplies input or room.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && fed >= in.size()) break;  // input ran out (truncated)
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
  }
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (tooLarge || produced > limit) {
    return base::Errorf("pdf: FlateDecode: %w", base::New("dữ liệu giải nén vượt giới hạn"));
  }
  out.resize(produced);
  if (ret == Z_STREAM_END) return out;
  // A damaged or cut-off tail keeps what was decoded before it.
  if (produced > 0) return out;
  if (ret == Z_BUF_ERROR) return base::Errorf("pdf: FlateDecode: %w", base::New("unexpected end of data"));
  return flateError(msg.empty() ? nullptr : msg.c_str(), ret);
}

std::string asciiHexDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 2);
  decodeHexDigits(in, out);
  return out;
}

base::Result<std::string> applyPredictor(std::string in, const Dict& parms) {
  if (!parms) return in;
  auto predictor = AsInt(parms.Get("Predictor"));
  if (!predictor || *predictor <= 1) return in;
  std::int64_t colors = parmInt(parms, "Colors", 1);
  std::int64_t bpc = parmInt(parms, "BitsPerComponent", 8);
  std::int64_t columns = parmInt(parms, "Columns", 1);
  // These numbers come from the file, so each step is checked. Colors 3, 8 bits and Columns 10
  // give 240 bits, so rows of 30 bytes and pixels of 3; one 1-bit colour and Columns 10 give 2 and
  // 1, both rounded up.
  auto bitsPerPixel = checkedMul(colors, bpc);
  auto rowBits = bitsPerPixel ? checkedMul(*bitsPerPixel, columns) : std::nullopt;
  auto rowBits7 = rowBits ? checkedAdd(*rowBits, 7) : std::nullopt;
  auto pixelBits7 = bitsPerPixel ? checkedAdd(*bitsPerPixel, 7) : std::nullopt;
  if (!rowBits7 || !pixelBits7) return base::New("pdf: tham số dự đoán sai");
  std::int64_t rowBytes = *rowBits7 / 8;
  std::int64_t pixelBytes = *pixelBits7 / 8;
  // A row longer than the data itself cannot be real; refusing it also bounds the row buffers.
  if (rowBytes < 1 || pixelBytes < 1 || static_cast<std::uint64_t>(rowBytes) > in.size()) {
    return base::New("pdf: tham số dự đoán sai");
  }
  auto row = static_cast<std::size_t>(rowBytes);
  auto bpp = static_cast<std::size_t>(std::min<std::int64_t>(pixelBytes, rowBytes + 1));

  if (*predictor == 2) {
    if (bpc != 8) return base::New("pdf: TIFF predictor chưa hỗ trợ");
    std::string out = std::move(in);
    // Each byte adds the already restored byte one pixel to its left, modulo 256, and each row
    // starts afresh. With one colour, 10 5 250 becomes 10 15 9. An incomplete last row stays as it
    // is.
    for (std::size_t start = 0; start + row <= out.size(); start += row) {
      for (std::size_t i = bpp; i < row; ++i) {
        out[start + i] = static_cast<char>(static_cast<unsigned char>(out[start + i]) +
                                           static_cast<unsigned char>(out[start + i - bpp]));
      }
    }
    return out;
  }

  std::string out;
  // Each row is preceded by a tag byte that picks its filter. With row 4, 23 input bytes hold 4
  // whole rows and yield 16 bytes; the 3 left over are dropped.
  std::size_t rows = in.size() / (row + 1);
  out.reserve(rows * row);
  // prev starts as zeros because the first row has no row above it.
  std::string prev(row, '\0'), cur(row, '\0');
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* src = reinterpret_cast<const unsigned char*>(in.data() + r * (row + 1));
    unsigned tag = src[0];
    ++src;
    auto* c = reinterpret_cast<unsigned char*>(cur.data());
    const auto* p = reinterpret_cast<const unsigned char*>(prev.data());
    for (std::size_t i = 0; i < row; ++i) {
      unsigned left = i >= bpp ? c[i - bpp] : 0;
      unsigned up = p[i];
      unsigned upLeft = i >= bpp ? p[i - bpp] : 0;
      unsigned add = 0;
      switch (tag) {
        case 0: add = 0; break;
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: {
          // Picks the neighbour nearest to p = left + up - upLeft, ties going to left, then up.
          // For left 10, up 20 and upLeft 12, p is 18 and the distances are 8, 2 and 6, so up is
          // used.
          int pa = static_cast<int>(up) - static_cast<int>(upLeft);    // |p - left|
          int pb = static_cast<int>(left) - static_cast<int>(upLeft);  // |p - up|
          int pc = pa + pb;                                            // |p - upLeft|
          pa = pa < 0 ? -pa : pa;
          pb = pb < 0 ? -pb : pb;
          pc = pc < 0 ? -pc : pc;
          add = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upLeft);
          break;
        }
        default: return base::Errorf("pdf: kiểu lọc PNG %d không hợp lệ", static_cast<std::int64_t>(tag));
      }
      c[i] = static_cast<unsigned char>((src[i] + add) & 0xFF);
    }
    out.append(cur);
    // The finished row becomes the row above. cur now holds stale bytes, but left is read only
    // from positions already rewritten in this row.
    std::swap(prev, cur);
  }
  return out;
}

base::Result<Decoded> decodeStream(const Stream& stream, std::size_t limit) {
  Decoded d;
  if (!stream) return d;
  d.raw = stream->Data;
  std::vector<std::string> filters;
  // Filter may be one name or an array of names. With neither, the loop below does not run and the
  // data is returned as stored.
  const Object& f = stream->Dict.Get("Filter");
  if (auto* n = f.GetName()) {
    filters.push_back(n->V);
  } else if (auto* a = f.GetArray()) {
    for (const Object& e : *a) {
      if (auto* en = e.GetName()) filters.push_back(en->V);
    }
  }
  std::vector<Dict> parms;
  const Object& p = stream->Dict.Get("DecodeParms");
  if (p.IsDict()) {
    parms.push_back(p.GetDict());
  } else if (auto* a = p.GetArray()) {
    // An entry that is no dictionary still takes a slot, so later ones keep their positions.
    for (const Object& e : *a) parms.push_back(e.GetDict());
  }
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const std::string& name = filters[i];
    Dict parm = i < parms.size() ? parms[i] : Dict();
    if (name == "FlateDecode" || name == "Fl") {
      // limit applies to each Flate step separately, before its predictor runs.
      KX_TAKE(r, flateDecode(d.bytes(), limit));
      KX_TAKE(pr, applyPredictor(std::move(r), parm));
      d.owned = std::move(pr);
    } else if (name == "ASCIIHexDecode" || name == "AHx") {
      d.owned = asciiHexDecode(d.bytes());
    } else {
      return base::Errorf("pdf: chưa hỗ trợ bộ lọc %s", name);
    }
    d.isRaw = false;
  }
  return d;
}

base::Result<std::string> flateEncode(std::string_view in) {
  z_stream zs{};
  if (int ret = deflateInit(&zs, 9); ret != Z_OK) return base::Errorf("pdf: deflateInit: %d", ret);
  std::string out;
  // Sized for the first slice of at most 1 GiB; longer input relies on the doubling below.
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(in.size(), 1u << 30))) + 64);
  std::size_t produced = 0, fed = 0;
  int ret = Z_OK;
  while (true) {
    feedInput(zs, in, fed);
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    // Z_FINISH is passed once the last slice has been handed over, and again each round until zlib
    // reports the end. Empty input starts with it and still gives a valid zlib stream.
    ret = deflate(&zs, fed >= in.size() ? Z_FINISH : Z_NO_FLUSH);
    produced += room - zs.avail_out;
    // Every round has input or Z_FINISH and room to write: anything but Z_OK is the end or a
    // fault, and looping on a fault would never end.
    if (ret != Z_OK) break;
  }
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) return base::Errorf("pdf: deflate: %d", ret);
  out.resize(produced);
  return out;
}

}  // namespace pdf
