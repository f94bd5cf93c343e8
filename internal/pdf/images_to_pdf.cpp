/*
 * Builds a complete PDF in memory from a list of images and stops at the first one that cannot be
 * converted. An image first becomes a JPEG, either its own bytes or a re-encoded copy on white,
 * and then three objects: the image, the content that places it, and the page. Object numbers
 * follow from the image's index, so the page tree can name pages before they are written. The
 * offset noted as an object starts feeds the cross-reference table at the end, so bytes already
 * written must not move.
 */
#include "internal/pdf/images_to_pdf.h"
#include "internal/pdf/image_xobject.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/image/image.h"
#include "internal/pdf/file_id.h"
#include "internal/pdf/objects.h"
#include "internal/pdf/serialize.h"

namespace pdf {
namespace {

constexpr double kA4Short = 595.28, kA4Long = 841.89;
constexpr double kMargin = 18;

double roundTo3(double v) { return std::round(v * 1000.0) / 1000.0; }

// A cross-reference offset is a fixed ten-digit field: 15 becomes 0000000015. to_chars writes no
// terminator, so r.ptr marks the end.
std::string tenDigits(std::int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  std::string s(tmp, r.ptr);
  if (s.size() < 10) s.insert(0, 10 - s.size(), '0');
  return s;
}

Object ref(std::int64_t num) { return Object(Ref{num, 0}); }

}  // namespace

base::Result<JpegImage> toJPEG(std::string_view data, int quality, int largestSide, bool keepJPEG) {
  auto hr = image::Probe(data);
  if (!hr) return base::New("tệp không phải ảnh hợp lệ");
  const image::Header& h = *hr;
  const int m = std::max(h.width, h.height);
  // Only an 8-bit YCbCr JPEG goes in unchanged: the image dictionary says DeviceRGB and 8 bits,
  // which is what a reader makes of exactly that.
  if (keepJPEG && h.format == image::Format::JPEG && m <= largestSide && h.color == image::ColorModel::YCbCr &&
      h.bitsPerSample == 8) {
    return JpegImage{std::string(data), h.width, h.height};
  }

  auto dec = image::Decode(data);
  if (!dec) return base::New("không giải mã được ảnh");
  const image::Image& src = *dec;
  const int dx = src.width, dy = src.height, dm = std::max(dx, dy);
  int tw = dx, th = dy;
  if (largestSide < dm) {
    // Exact integer arithmetic (a floating-point ratio can truncate the larger side to one
    // pixel less), and never a side of 0 pixels for a very long, thin image.
    tw = int(std::int64_t(dx) * largestSide / dm);
    // 4000 × 3000 with a limit of 2480 gives 2480 and 3000 × 2480 / 4000 = 1860; 3000 × 2 with a
    // limit of 500 gives a height of 0, raised to 1 below.
    th = int(std::int64_t(dy) * largestSide / dm);
    tw = std::max(tw, 1);
    th = std::max(th, 1);
  }

  image::Image canvas(tw, th);
  // JPEG has no alpha, so transparent pixels need opaque white under them before the image is
  // drawn.
  image::Fill(canvas, 255, 255, 255, 255);
  if (tw == dx && th == dy) {
    image::DrawOver(canvas, src, 0, 0);
  } else {
    image::DrawOver(canvas, image::Resize(src, tw, th), 0, 0);
  }
  KX_TAKE(jpg, image::EncodeJPEG(canvas, quality));
  return JpegImage{std::move(jpg), tw, th};
}

base::Result<std::string> ImagesToPDF(const std::vector<ImageInput>& images, int quality, int largestSide,
                                      bool keepJPEG) {
  if (images.empty()) return base::New("chưa có ảnh nào");
  if (quality < 1 || quality > 100) quality = 90;
  if (largestSide <= 0) largestSide = 3508;

  const std::int64_t n = std::int64_t(images.size());
  // Objects 0, 1 and 2, then three per image: two images give 9.
  const std::int64_t size = 3 + 3 * n;
  Serializer out;
  out.raw(std::string_view("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", 15));
  std::vector<std::int64_t> offsets(std::size_t(size), 0);
  auto writeObject = [&](std::int64_t num, const Object& o) -> base::Error {
    // Must come before the object number is written, since the offset has to point at its first
    // digit.
    offsets[std::size_t(num)] = out.pos();
    writeInt(out.buf, num);
    out.raw(" 0 obj\n");
    KX_TRY_ERR(out.write(o));
    out.raw("\nendobj\n");
    return nullptr;
  };

  Array kids;
  for (std::int64_t i = 0; i < n; ++i) kids.push_back(ref(5 + 3 * i));
  Dict catalog = NewDict();
  catalog.Set("Type", Name{"Catalog"});
  catalog.Set("Pages", ref(2));
  Dict pages = NewDict();
  pages.Set("Type", Name{"Pages"});
  pages.Set("Kids", std::move(kids));
  pages.Set("Count", Object(n));
  KX_TRY_ERR(writeObject(1, catalog));
  KX_TRY_ERR(writeObject(2, pages));

  for (std::int64_t i = 0; i < n; ++i) {
    const ImageInput& in = images[std::size_t(i)];
    auto jr = toJPEG(in.Data, quality, largestSide, keepJPEG);
    if (!jr) {
      std::string name = in.Name.empty() ? base::Sprintf("ảnh %d", i + 1) : in.Name;
      return base::Errorf("không chuyển được %s sang PDF: %v", name, jr.error().Message());
    }
    const int w = jr->Width, h = jr->Height;

    Dict img = imageXObjectDict(w, h, "DeviceRGB", "DCTDecode");
    KX_TRY_ERR(writeObject(3 + 3 * i, NewStream(img, std::move(jr->Data))));

    const bool landscape = h < w;
    const double W = landscape ? kA4Long : kA4Short, H = landscape ? kA4Short : kA4Long;
    // The smaller ratio fits both sides inside the margins, and it may exceed 1, which enlarges
    // small images. 4000 × 3000 on a landscape page: 805.89 / 4000 = 0.2015 and 559.28 / 3000 =
    // 0.1864, so the image is drawn 745.707 × 559.28 points with its left edge at 48.092.
    const double s = std::min((W - 2 * kMargin) / w, (H - 2 * kMargin) / h);
    std::string content = "q " + formatReal(roundTo3(w * s)) + " 0 0 " + formatReal(roundTo3(s * h)) + " " +
                          formatReal(roundTo3((W - w * s) * 0.5)) + " " + formatReal(roundTo3(0.5 * (H - s * h))) +
                          " cm /Im0 Do Q";
    KX_TRY_ERR(writeObject(4 + 3 * i, NewStream(NewDict(), std::move(content))));

    Dict xobjects = NewDict();
    xobjects.Set("Im0", ref(3 + 3 * i));
    Dict resources = NewDict();
    resources.Set("XObject", xobjects);
    Dict page = NewDict();
    page.Set("Type", Name{"Page"});
    page.Set("Parent", ref(2));
    page.Set("MediaBox", Array{Object(0), Object(0), Object(W), Object(H)});
    page.Set("Resources", resources);
    page.Set("Contents", ref(4 + 3 * i));
    KX_TRY_ERR(writeObject(5 + 3 * i, page));
  }

  const std::int64_t xref = out.pos();
  out.raw("xref\n0 ");
  writeInt(out.buf, size);
  // The entry for object 0 heads the free list; with its two-byte line end it is 20 bytes long,
  // the fixed entry size of the table.
  out.raw("\n0000000000 65535 f\r\n");
  for (std::int64_t k = 1; k < size; ++k) {
    out.raw(tenDigits(offsets[std::size_t(k)]));
    out.raw(" 00000 n\r\n");
  }
  // A new file uses the same value for both halves of /ID.
  String id{newID(), true};
  Dict trailer = NewDict();
  trailer.Set("Size", Object(size));
  trailer.Set("Root", ref(1));
  trailer.Set("ID", Array{Object(id), Object(id)});
  out.raw("trailer\n");
  KX_TRY_ERR(out.write(trailer));
  out.raw("\nstartxref\n");
  writeInt(out.buf, xref);
  out.raw("\n%%EOF\n");
  return std::move(out.buf);
}

}  // namespace pdf
