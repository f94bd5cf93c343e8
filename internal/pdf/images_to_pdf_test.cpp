// Images to PDF, checked with qpdf, pdfinfo, pdfimages and pdftoppm on inputs made by ImageMagick.
#include "internal/pdf/images_to_pdf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "internal/image/image.h"
#include "internal/pdf/file_id.h"
#include "tests/support/tool.h"

namespace pdf {
namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

std::string dirFor(const char* name) { return testsupport::ScratchDir(name); }

// convert <args> <out>, returns the bytes; the out name may carry a format prefix ("PNG24:x.png").
std::string make(const std::string& dir, const std::string& args, const std::string& out) {
  // The prefix must stand before the whole path, not before the file name: "PNG24:sq.png" becomes
  // PNG24: followed by the quoted directory and sq.png. Splitting it off also gives the plain name
  // for reading the result back.
  auto colon = out.find(':');
  std::string file = colon == std::string::npos ? out : out.substr(colon + 1);
  std::string prefix = colon == std::string::npos ? "" : out.substr(0, colon + 1);
  auto r = RunTool("convert " + args + " " + prefix + ShellQuote(dir + "/" + file));
  EXPECT_EQ(r.exitCode, 0) << args << ": " << r.output;
  return ReadFile(dir + "/" + file);
}

std::string writePDF(const std::string& dir, const std::string& name, const std::string& pdf) {
  std::string path = dir + "/" + name;
  WriteFile(path, pdf);
  return path;
}

void expectQpdfCheck(const std::string& path) {
  // qpdf exits with 0 only when it finds neither errors nor warnings, so a file it would have to
  // repair fails here too.
  auto r = RunTool("qpdf --check " + ShellQuote(path));
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// pdfimages -list rows: width, height, colour, components, encoding.
struct Listed {
  int w, h;
  std::string color, enc;
  // Declared last though the tool prints it before the encoding, so the initialiser below passes
  // match 5 before match 4.
  int comps;
};
std::vector<Listed> listImages(const std::string& path) {
  auto r = RunTool("pdfimages -list " + ShellQuote(path));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<Listed> out;
  // The row must begin with page and image numbers and the type "image", which leaves out the
  // heading, the dashed line and soft-mask rows.
  std::regex row(R"(^\s*\d+\s+\d+\s+image\s+(\d+)\s+(\d+)\s+(\w+)\s+(\d+)\s+\d+\s+(\w+))");
  std::size_t start = 0;
  while (start < r.output.size()) {
    std::size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, row)) out.push_back({std::stoi(m[1]), std::stoi(m[2]), m[3], m[5], std::stoi(m[4])});
    start = end + 1;
  }
  return out;
}

std::string pageSize(const std::string& path, int page) {
  // Given a page range, pdfinfo prints a numbered "Page 1 size:" line, which the pattern expects.
  auto r = RunTool("pdfinfo -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + ShellQuote(path));
  std::smatch m;
  std::regex re(R"(Page\s+\d+ size:\s+([\d.]+ x [\d.]+) pts)");
  // Without a match the tool's whole output is returned, so the failed comparison shows what it
  // said.
  return std::regex_search(r.output, m, re) ? m[1].str() : r.output;
}

// The bytes between "N 0 obj\n" and "\nendobj".
std::string objectText(const std::string& pdf, int num) {
  // The leading newline keeps object 1 from matching inside "11 0 obj". An object that is absent
  // gives an empty string.
  std::string head = "\n" + std::to_string(num) + " 0 obj\n";
  auto p = pdf.find(head);
  if (p == std::string::npos) return "";
  p += head.size();
  return pdf.substr(p, pdf.find("\nendobj\n", p) - p);
}

// Pins down the objects, the cross-reference table and the trailer as exact text. The 100 × 100
// image scales by 559.28 / 100 = 5.5928 on a portrait page, which leaves (841.89 - 559.28) / 2 =
// 141.305 below it and the margin of 18 at the left.
TEST(ImagesToPDF, ExactObjectsAndFileLayout) {
  std::string dir = dirFor("itp-layout");
  std::string png = make(dir, "-size 100x100 xc:orange", "PNG24:sq.png");
  // The same seed is installed twice: first to learn which id newID gives, then afresh so that the
  // PDF gets the same one. This works only while ImagesToPDF takes no random bytes before its own
  // newID call.
  ScopedRandomSource fixed(CountingRandomSource(7));
  std::string id = newID();
  ScopedRandomSource again(CountingRandomSource(7));
  auto pdf = ImagesToPDF({{png, ""}}, 90, 0, false);
  ASSERT_TRUE(pdf.ok()) << pdf.error().Message();
  const std::string& f = *pdf;
  ASSERT_EQ(f.substr(0, 15), std::string("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", 15));
  ASSERT_EQ(f.substr(15, 8), "1 0 obj\n");
  EXPECT_EQ(objectText(f, 1), "<</Type /Catalog /Pages 2 0 R >>");
  EXPECT_EQ(objectText(f, 2), "<</Type /Pages /Kids [5 0 R] /Count 1 >>");
  std::string img = objectText(f, 3);
  // The expected /Length is what remains of the object after its dictionary, the 7 bytes of the
  // "stream" line and the 10 of the newline and "endstream".
  EXPECT_EQ(img.substr(0, img.find("stream\n")),
            "<</Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
            "/Filter /DCTDecode /Length " +
                std::to_string(img.size() - img.find("stream\n") - 7 - 10) + " >>\n");
  // The 100 × 100 image enlarged to the portrait page less the margin.
  EXPECT_EQ(objectText(f, 4), "<</Length 43 >>\nstream\nq 559.28 0 0 559.28 18 141.305 cm /Im0 Do Q\nendstream");
  EXPECT_EQ(objectText(f, 5),
            "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources <</XObject <</Im0 3 0 R >> >> "
            "/Contents 4 0 R >>");

  // Cross-reference table: every offset points at its "N 0 obj".
  std::size_t xref = f.find("\nxref\n") + 1;
  ASSERT_NE(xref, std::string::npos);
  std::string table = f.substr(xref, f.find("trailer\n") - xref);
  ASSERT_EQ(table.substr(0, 29), "xref\n0 6\n0000000000 65535 f\r\n");
  for (int k = 1; k < 6; ++k) {
    // The table's head and the entry of object 0 take 29 bytes, and further entries 20 each, so
    // object 3 starts at 29 + 2 × 20 = 69.
    std::string entry = table.substr(29 + std::size_t(k - 1) * 20, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n\r\n");
    std::size_t off = std::stoul(entry.substr(0, 10));
    EXPECT_EQ(f.substr(off, std::to_string(k).size() + 6), std::to_string(k) + " 0 obj") << k;
  }
  std::string hex;
  for (unsigned char c : id) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
  EXPECT_EQ(f.substr(f.find("trailer\n")), "trailer\n<</Size 6 /Root 1 0 R /ID [<" + hex + "> <" + hex +
                                               ">] >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
  std::string path = writePDF(dir, "layout.pdf", f);
  expectQpdfCheck(path);
  EXPECT_EQ(pageSize(path, 1), "595.28 x 841.89");
}

// The rows expect the same placement because 4000 × 3000, 2480 × 1860 and 3508 × 2631 are all
// exactly 4:3, and the drawn size depends on the shape, not the pixel count.
TEST(ImagesToPDF, KeepJPEGByteForByteAndReencode) {
  std::string dir = dirFor("itp-keep");
  std::string jpg = make(dir, "-size 4000x3000 gradient:navy-gold -quality 80", "big.jpg");
  ASSERT_FALSE(jpg.empty());
  struct {
    const char* name;
    int largest;
    bool keep;
    int w, h;
    const char* content;
  } cases[] = {
      {"kept", 7000, true, 4000, 3000, "q 745.707 0 0 559.28 48.092 18 cm /Im0 Do Q"},
      {"shrunk", 2480, true, 2480, 1860, "q 745.707 0 0 559.28 48.092 18 cm /Im0 Do Q"},
      {"not kept", 7000, false, 4000, 3000, "q 745.707 0 0 559.28 48.092 18 cm /Im0 Do Q"},
      {"default side", 0, true, 3508, 2631, "q 745.707 0 0 559.28 48.092 18 cm /Im0 Do Q"},
      {"negative side", -1, true, 3508, 2631, "q 745.707 0 0 559.28 48.092 18 cm /Im0 Do Q"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pdf = ImagesToPDF({{jpg, "big.jpg"}}, 85, c.largest, c.keep);
    ASSERT_TRUE(pdf.ok()) << pdf.error().Message();
    EXPECT_EQ(objectText(*pdf, 4),
              "<</Length " + std::to_string(std::strlen(c.content)) + " >>\nstream\n" + c.content + "\nendstream");
    std::string path = writePDF(dir, std::string(c.name) + ".pdf", *pdf);
    expectQpdfCheck(path);
    EXPECT_EQ(pageSize(path, 1), "841.89 x 595.28");
    auto imgs = listImages(path);
    ASSERT_EQ(imgs.size(), 1u);
    EXPECT_EQ(imgs[0].w, c.w);
    EXPECT_EQ(imgs[0].h, c.h);
    EXPECT_EQ(imgs[0].enc, "jpeg");
    EXPECT_EQ(imgs[0].color, "rgb");
    std::string x = dir + "/" + c.name;
    auto r = RunTool("pdfimages -j " + ShellQuote(path) + " " + ShellQuote(x) + " && cmp " +
                     ShellQuote(x + "-000.jpg") + " " + ShellQuote(dir + "/big.jpg"));
    // cmp succeeds only on identical files. Only the "kept" row meets both conditions: 0 and -1
    // stand for 3508, which is below the 4000-pixel side, so those rows are shrunk.
    EXPECT_EQ(r.exitCode == 0, c.keep && c.largest >= 4000) << r.output;
  }
}

// Every format and colour model, TIFF of each compression and layout, one page each; with keep
// JPEG on, only the YCbCr JPEG goes in unchanged.
TEST(ImagesToPDF, EveryInputFormat) {
  std::string dir = dirFor("itp-formats");
  // The black and white gradient becomes the alpha channel of the coloured one, which gives a
  // range of partly transparent pixels.
  const char* alpha =
      "-size 60x40 gradient:red-blue '(' -size 60x40 gradient:white-black ')' -alpha off "
      "-compose copy_opacity -composite";
  struct {
    std::string args, file;
    bool kept;
  } inputs[] = {
      {"rose:", "PNG24:rgb.png", false},
      {alpha, "PNG32:rgba.png", false},
      {"rose: -colors 40", "PNG8:pal.png", false},
      {"rose: -colorspace Gray -define png:color-type=0", "grey.png", false},
      {"rose: -quality 90", "ycc.jpg", true},
      {"rose: -colorspace Gray", "grey.jpg", false},
      {"rose: -colorspace CMYK", "cmyk.jpg", false},
      {"rose:", "rose.gif", false},
      {"rose:", "BMP3:rose.bmp", false},
      {alpha, "BMP:alpha.bmp", false},
      {"rose: -compress None", "none.tif", false},
      {"rose: -compress RLE", "packbits.tif", false},
      {"rose: -compress LZW -define tiff:predictor=2", "lzw.tif", false},
      {"rose: -compress Zip -define tiff:tile-geometry=32x32", "zip-tiles.tif", false},
      {"rose: -colorspace Gray -compress Zip", "grey.tif", false},
      {"rose: -colors 30 -type Palette -compress LZW", "pal.tif", false},
      {std::string(alpha) + " -compress LZW", "rgba.tif", false},
  };
  std::vector<std::string> data;
  std::vector<ImageInput> list;
  for (auto& in : inputs) data.push_back(make(dir, in.args, in.file));
  // A second loop, because a list entry holds a view of its string: adding to data while views
  // exist could reallocate the vector and leave them dangling.
  for (std::size_t i = 0; i < data.size(); ++i) list.push_back({data[i], inputs[i].file});
  auto pdf = ImagesToPDF(list, 92, 7000, true);
  ASSERT_TRUE(pdf.ok()) << pdf.error().Message();
  std::string path = writePDF(dir, "all.pdf", *pdf);
  expectQpdfCheck(path);
  auto imgs = listImages(path);
  ASSERT_EQ(imgs.size(), data.size());
  auto r = RunTool("pdfimages -j " + ShellQuote(path) + " " + ShellQuote(dir + "/x"));
  ASSERT_EQ(r.exitCode, 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(inputs[i].file);
    auto h = image::Probe(data[i]);
    ASSERT_TRUE(h.ok());
    // The limit of 7000 is larger than these inputs, so their sizes must come through unchanged.
    EXPECT_EQ(imgs[i].w, h->width);
    EXPECT_EQ(imgs[i].h, h->height);
    EXPECT_EQ(imgs[i].enc, "jpeg");
    // Grey, palette and CMYK inputs also end up with three components, as the image dictionary
    // says DeviceRGB.
    EXPECT_EQ(imgs[i].comps, 3);
    std::string num = std::to_string(i);
    std::string extracted = ReadFile(dir + "/x-" + std::string(3 - num.size(), '0') + num + ".jpg");
    // Compares both ways: a kept JPEG must be identical and a converted input must differ.
    EXPECT_EQ(extracted == data[i], inputs[i].kept);
    EXPECT_EQ(pageSize(path, int(i) + 1), h->height < h->width ? "841.89 x 595.28" : "595.28 x 841.89");
  }
}

// Transparent parts come out white; opaque parts keep their colour.
TEST(ImagesToPDF, TransparencyRendersWhite) {
  std::string dir = dirFor("itp-alpha");
  std::string png = make(dir, "-size 200x100 xc:none -fill '#1060C0' -draw 'rectangle 0,0 99,99'", "PNG32:half.png");
  // The 200 × 100 image fills a landscape page between its side margins. At 36 dpi a pixel is two
  // points, so the page is about 421 pixels wide with the halves meeting near 210; x = 105 lies in
  // the painted half and x = 315 in the transparent one.
  auto pdf = ImagesToPDF({{png, ""}}, 95, 0, true);
  ASSERT_TRUE(pdf.ok());
  std::string path = writePDF(dir, "alpha.pdf", *pdf);
  expectQpdfCheck(path);
  // Sample the rendered page at a point inside each half of the image.
  auto r = RunTool("pdftoppm -r 36 -png " + ShellQuote(path) + " " + ShellQuote(dir + "/page") + " && convert " +
                   ShellQuote(dir + "/page-1.png") + " -format '%[pixel:p{105,150}] %[pixel:p{315,150}]' info:");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::regex re(R"(\((\d+),(\d+),(\d+)\)\s+s?rgb\w*\((\d+),(\d+),(\d+)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, re)) << r.output;
  // JPEG loss and rendering shift colours slightly, hence the tolerance of 6 here and the floor of
  // 250 for white.
  EXPECT_NEAR(std::stoi(m[1]), 0x10, 6);
  EXPECT_NEAR(std::stoi(m[2]), 0x60, 6);
  EXPECT_NEAR(std::stoi(m[3]), 0xC0, 6);
  EXPECT_GE(std::stoi(m[4]), 250);
  EXPECT_GE(std::stoi(m[5]), 250);
  EXPECT_GE(std::stoi(m[6]), 250);
}

TEST(ImagesToPDF, PagesQualityAndShapes) {
  std::string dir = dirFor("itp-pages");
  std::string wide = make(dir, "-size 300x200 gradient:white-green", "PNG24:wide.png");
  std::string square = make(dir, "-size 50x50 xc:red", "PNG24:square.png");
  std::string tall = make(dir, "-size 200x300 plasma: -seed 3", "PNG24:tall.png");
  auto two = ImagesToPDF({{wide, ""}, {square, ""}}, 90, 0, false);
  ASSERT_TRUE(two.ok());
  // Pages are objects 5 + 3i, so two images give 5 and 8, and /Size is 3 + 3 × 2 = 9.
  EXPECT_NE(two->find("/Kids [5 0 R 8 0 R] /Count 2"), std::string::npos);
  EXPECT_NE(two->find("/Size 9 "), std::string::npos);
  std::string path = writePDF(dir, "two.pdf", *two);
  expectQpdfCheck(path);
  EXPECT_EQ(pageSize(path, 1), "841.89 x 595.28");
  EXPECT_EQ(pageSize(path, 2), "595.28 x 841.89");  // a square counts as portrait

  // Quality outside 1..100 is 90; with a fixed /ID the files are then identical.
  auto with = [&](int q) {
    // A fresh source with the same seed for each call gives the files the same /ID; without it the
    // /ID alone would make them differ.
    ScopedRandomSource fixed(CountingRandomSource(1));
    auto r = ImagesToPDF({{tall, ""}}, q, 0, false);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::string();
  };
  std::string q90 = with(90);
  EXPECT_EQ(with(0), q90);
  EXPECT_EQ(with(101), q90);
  EXPECT_NE(with(40), q90);
  EXPECT_LT(with(40).size(), q90.size());

  // An extreme strip shrunk to the limit keeps at least one pixel on its short side.
  std::string strip = make(dir, "-size 3000x2 xc:blue", "PNG24:strip.png");
  auto s = ImagesToPDF({{strip, ""}}, 90, 500, false);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string spath = writePDF(dir, "strip.pdf", *s);
  expectQpdfCheck(spath);
  auto imgs = listImages(spath);
  ASSERT_EQ(imgs.size(), 1u);
  // 3000 shrinks to 500, and 2 × 500 / 3000 truncates to 0, which is raised to 1.
  EXPECT_EQ(imgs[0].w, 500);
  EXPECT_EQ(imgs[0].h, 1);
}

// The first image that fails ends the whole conversion, and the message names it by its Name or,
// when that is empty, by its position counted from 1.
TEST(ImagesToPDF, Errors) {
  std::string dir = dirFor("itp-errors");
  std::string png = make(dir, "-size 20x20 xc:red", "PNG24:ok.png");
  // A PNG whose header declares 30000 × 30000 pixels, and one whose pixel data is garbage.
  std::string huge = png;
  // In a PNG the width is at byte 16 and the height at byte 20, both big-endian: 30000 is 0x7530,
  // so the bytes are 00 00 75 30.
  for (int i = 0; i < 4; ++i) huge[16 + i] = huge[20 + i] = char((30000u >> (24 - 8 * i)) & 0xFF);
  // The first 33 bytes are the 8-byte signature and the 25-byte IHDR chunk. Keeping them lets the
  // header probe succeed, so the failure comes from the decode step with its different message.
  std::string broken = png.substr(0, 33) + std::string(200, 'x');
  struct {
    const char* name;
    std::vector<ImageInput> list;
    const char* want;
  } cases[] = {
      {"empty", {}, "chưa có ảnh nào"},
      {"text, unnamed",
       {{png, ""}, {"just some text", ""}},
       "không chuyển được ảnh 2 sang PDF: tệp không phải ảnh hợp lệ"},
      {"text, named",
       {{"just some text", "ghi chú.txt"}, {png, ""}},
       "không chuyển được ghi chú.txt sang PDF: tệp không phải ảnh hợp lệ"},
      {"undecodable", {{broken, "hỏng.png"}}, "không chuyển được hỏng.png sang PDF: không giải mã được ảnh"},
      {"beyond the pixel budget",
       {{png, ""}, {png, ""}, {huge, ""}},
       "không chuyển được ảnh 3 sang PDF: không giải mã được ảnh"},
  };
  for (auto& c : cases) {
    auto r = ImagesToPDF(c.list, 90, 0, true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pdf
