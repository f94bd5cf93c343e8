#include "internal/pdf/paint_over.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "internal/image/image.h"
#include "internal/pdf/changes.h"
#include "internal/pdf/placement.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/writer.h"
#include "internal/sigappear/render.h"
#include "internal/sigappear/template.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace pdf {
namespace {

using pdftest::ClassicPDF;
using pdftest::Num;
using pdftest::RectOf;
using pdftest::Verdict;

// The signed page (A4): "Total price: 1,000 EUR" in Helvetica 12 at (100, 500), whose box is
// x 100 to 247, y 496 to 512; a form XObject drawn under "0.5 0 0 0.5 0 0 cm" that shows
// "Penalty: 50,000 EUR" at (250, 150) on the page (at (500, 300) without the cm); an empty text
// field "price" exactly over "1,000 EUR", an empty text field "note" and an empty signature field
// "B", both over blank paper. Objects: 1 catalog, 3 page, 5 font, 6 form, 7 price, 8 form
// dictionary, 9 B, 10 note.
// contentKeys: further keys of the page content's stream dictionary.
std::string signedPage(const std::string& pageExtra = "", const std::string& content = "",
                       const std::string& contentKeys = "") {
  std::string widths;
  for (int i = 32; i <= 126; ++i) widths += " 556";
  return ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
      "/XObject << /Fm1 6 0 R >> >> /Annots [7 0 R 9 0 R 10 0 R]" +
          pageExtra + " >>",
      pdftest::Stream(contentKeys,
                      content.empty()
                          ? "BT /F1 12 Tf 100 500 Td (Total price: 1,000 EUR) Tj ET q 0.5 0 0 0.5 0 0 cm /Fm1 Do Q"
                          : content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths [" + widths + "] >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 1190 1684] /Resources << /Font << /F1 5 0 R >> >>",
                      "BT /F1 24 Tf 500 300 Td (Penalty: 50,000 EUR) Tj ET"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (price) /Rect [172 494 247 514] /P 3 0 R /F 4 /DA (/F1 12 Tf 0 g) >>",
      "<< /Fields [7 0 R 9 0 R 10 0 R] /DA (/F1 12 Tf 0 g) /DR << /Font << /F1 5 0 R >> >> >>",
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (B) /Rect [350 40 550 100] /P 3 0 R /F 4 >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (note) /Rect [300 700 500 720] /P 3 0 R /F 4 /DA (/F1 12 Tf 0 g) >>",
  });
}

std::string certified(const std::string& in, int level) {
  pdf::SignOptions o = pdftest::StandInOptions(in);
  o.Certify = level;
  return pdftest::SignStandIn(o);
}

// A form XObject for an appearance: its box, its content and resources (an absent Dict for none).
Ref formXObject(Update& u, const Rect& bbox, const std::string& content, const Dict& resources = Dict(),
                const std::optional<Array>& matrix = std::nullopt) {
  Dict d = NewDict();
  d.Set("Type", Name{"XObject"});
  d.Set("Subtype", Name{"Form"});
  d.Set("BBox", RectOf(bbox[0], bbox[1], bbox[2], bbox[3]));
  if (matrix) d.Set("Matrix", *matrix);
  d.Set("Resources", resources ? resources : NewDict());
  return u.Add(Object(NewStream(d, content)));
}

// An RGB image w × h of one colour (or of the colour rgbAt gives each pixel), with a soft mask of
// the given alpha (none when alpha is null).
Ref imageXObject(Update& u, int w, int h, std::array<std::uint8_t, 3> rgb,
                 const std::function<std::uint8_t(int x, int y)>& alpha,
                 const std::function<std::array<std::uint8_t, 3>(int x, int y)>& rgbAt = nullptr) {
  Dict d = NewDict();
  d.Set("Type", Name{"XObject"});
  d.Set("Subtype", Name{"Image"});
  d.Set("Width", Object(w));
  d.Set("Height", Object(h));
  d.Set("ColorSpace", Name{"DeviceRGB"});
  d.Set("BitsPerComponent", Object(8));
  if (alpha) {
    std::string a;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) a.push_back(static_cast<char>(alpha(x, y)));
    }
    Dict m = NewDict();
    m.Set("Type", Name{"XObject"});
    m.Set("Subtype", Name{"Image"});
    m.Set("Width", Object(w));
    m.Set("Height", Object(h));
    m.Set("ColorSpace", Name{"DeviceGray"});
    m.Set("BitsPerComponent", Object(8));
    m.Set("Filter", Name{"FlateDecode"});
    d.Set("SMask", u.Add(Object(NewStream(m, *flateEncode(a)))));
  }
  std::string px;
  for (int i = 0; i < w * h; ++i) {
    const std::array<std::uint8_t, 3> c = rgbAt ? rgbAt(i % w, i / w) : rgb;
    px.append(reinterpret_cast<const char*>(c.data()), 3);
  }
  d.Set("Filter", Name{"FlateDecode"});
  return u.Add(Object(NewStream(d, *flateEncode(px))));
}

// Resources with the page's font as /F1 and the graphics states /Half (/ca 0.5), /Most (/ca 0.9)
// and the blend modes /Mul (Multiply), /Dark (Darken), /Scr (Screen) and /Lit (Lighten).
Dict appearanceResources() {
  Dict fonts = NewDict();
  fonts.Set("F1", Ref{5, 0});
  Dict half = NewDict(), most = NewDict();
  half.Set("ca", Object(0.5));
  most.Set("ca", Object(0.9));
  Dict gs = NewDict();
  gs.Set("Half", half);
  gs.Set("Most", most);
  for (const auto& [name, mode] : {std::pair<const char*, const char*>{"Mul", "Multiply"},
                                   {"Dark", "Darken"},
                                   {"Scr", "Screen"},
                                   {"Lit", "Lighten"}}) {
    Dict blend = NewDict();
    blend.Set("BM", Name{mode});
    gs.Set(name, blend);
  }
  Dict res = NewDict();
  res.Set("Font", fonts);
  res.Set("ExtGState", gs);
  return res;
}

// An appearance that draws image im over all of a box w × h.
Ref imageAppearance(Update& u, double w, double h, Ref im, const std::string& before = "") {
  Dict xo = NewDict();
  xo.Set("Im0", im);
  Dict res = appearanceResources();
  res.Set("XObject", xo);
  return formXObject(u, {0, 0, w, h},
                     before + "q " + Num(static_cast<std::int64_t>(w)) + " 0 0 " + Num(static_cast<std::int64_t>(h)) +
                         " 0 0 cm /Im0 Do Q",
                     res);
}

// A later signature in a new field whose widget lies at rect and shows the appearance ap makes.
std::string laterSignature(const std::string& in, const Array& rect, const std::function<Ref(Update&)>& ap) {
  return pdftest::SignIntoNewField(in, "Later", rect, [&](Update& u, Dict& field) {
    Dict apd = NewDict();
    apd.Set("N", ap(u));
    field.Set("AP", apd);
  });
}

// The same whose appearance is content in a box of the widget's size.
std::string laterSignatureDrawing(const std::string& in, const Rect& rect, const std::string& content) {
  return laterSignature(in, RectOf(rect[0], rect[1], rect[2], rect[3]), [&](Update& u) {
    return formXObject(u, {0, 0, rect[2] - rect[0], rect[3] - rect[1]}, content, appearanceResources());
  });
}

// The text field num filled with value, its new appearance drawing content in its box.
std::string filled(const std::string& in, std::int64_t num, const std::string& value, const std::string& content) {
  return pdftest::UpdateWith(in, [&](Reader& r, Update& u) {
    Dict d = r.GetObject(num)->GetDict().Copy();
    Rect rect{};
    EXPECT_TRUE(readBox(d.Get("Rect"), rect));
    d.Set("V", String{value});
    Dict ap = NewDict();
    ap.Set("N", formXObject(u, {0, 0, rect[2] - rect[0], rect[3] - rect[1]}, content, appearanceResources()));
    d.Set("AP", ap);
    u.Replace(num, 0, d);
  });
}

// Our own signature with boxes drawn as the program draws them: the built-in template.
pdf::Placement ourStamp(double x0, double y0, double x1, double y1) {
  pdf::Placement p = pdftest::Box(0, x0, y0, x1, y1);
  p.AppearanceKey = "mac-dinh";
  p.Appearance = [](double w, double h) -> base::Result<Picture> {
    sigappear::Data data;
    data.SignerName = "Nguyễn Văn Bình";
    data.Org = "Công ty TNHH Minh Phát";
    data.Time = base::Time::FromUnix(1790000000, 0, 7 * 3600);
    KX_TAKE(img, sigappear::Render(sigappear::Default(), nullptr, data, w, h));
    return Picture(std::make_shared<const image::Image>(std::move(img)));
  };
  return p;
}

// Our own signature with a box whose picture is opaque throughout.
pdf::Placement opaqueStamp(double x0, double y0, double x1, double y1) {
  pdf::Placement p = pdftest::Box(0, x0, y0, x1, y1);
  p.AppearanceKey = "white";
  p.Appearance = [](double w, double h) -> base::Result<Picture> {
    auto img = std::make_shared<image::Image>(std::max(1, static_cast<int>(w * 4)),
                                              std::max(1, static_cast<int>(h * 4)));
    std::fill(img->pixels.begin(), img->pixels.end(), std::uint8_t{255});
    return Picture(img);
  };
  return p;
}

const std::string kHides = "có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1";

// What a viewer shows: the page rendered in grey at 72 dpi (one pixel a point).
struct Gray {
  int w = 0, h = 0;
  std::string px;
  int at(int x, int y) const { return static_cast<unsigned char>(px[static_cast<std::size_t>(y * w + x)]); }
};

Gray readPGM(const std::string& bytes) {
  Gray g;
  std::size_t pos = 0;
  auto token = [&] {
    while (pos < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[pos])) || bytes[pos] == '#')) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else {
        ++pos;
      }
    }
    std::size_t start = pos;
    while (pos < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
    return bytes.substr(start, pos - start);
  };
  if (token() != "P5") return g;
  g.w = std::stoi(token());
  g.h = std::stoi(token());
  token();
  ++pos;
  g.px = bytes.substr(pos);
  if (g.px.size() < static_cast<std::size_t>(g.w) * static_cast<std::size_t>(g.h)) g = Gray();
  return g;
}

Gray render(const std::string& tool, const std::string& file, const std::string& name) {
  const std::string dir = testsupport::ScratchDir("paint_over_" + tool);
  const std::string in = dir + "/" + name + ".pdf", out = dir + "/" + name;
  testsupport::WriteFile(in, file);
  const std::string cmd = tool == "pdftoppm"
                              ? "pdftoppm -r 72 -gray -f 1 -l 1 -singlefile " + testsupport::ShellQuote(in) + " " +
                                    testsupport::ShellQuote(out)
                              : "mutool draw -q -r 72 -c gray -o " + testsupport::ShellQuote(out + ".pgm") + " " +
                                    testsupport::ShellQuote(in) + " 1";
  testsupport::ToolResult r = testsupport::RunTool(cmd + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  return readPGM(testsupport::ReadFile(out + ".pgm"));
}

// A box of the page (in points, y up, on an A4 page) as pixels of the page shown upright, or
// shown turned a quarter (/Rotate 90).
Rect pixels(const Rect& box) { return {box[0], 842 - box[3], box[2], 842 - box[1]}; }
Rect turnedPixels(const Rect& box) { return {box[1], box[0], box[3], box[2]}; }

// Of the darkness of the pixels dark in `before` within the box of pixels, the share left in
// `after`: 1 where the text shows as it did, 0 where paper-white paint replaced it.
double darknessKept(const Gray& before, const Gray& after, const Rect& box) {
  double was = 0, kept = 0;
  for (int y = static_cast<int>(box[1]); y < static_cast<int>(box[3]); ++y) {
    for (int x = static_cast<int>(box[0]); x < static_cast<int>(box[2]); ++x) {
      if (x < 0 || y < 0 || x >= before.w || y >= before.h || x >= after.w || y >= after.h) continue;
      if (before.at(x, y) >= 128) continue;
      was += 255 - before.at(x, y);
      kept += 255 - std::min(after.at(x, y), 255);
    }
  }
  return was > 0 ? kept / was : 1.0;
}

// Whatever appears on the page after the signature (a later signature's widget, a field filled in,
// a later signer's stamp) is an overlay naming the page exactly when its opaque paint lies over
// what the signed revision drew; over blank paper, or drawn transparently, it hides nothing.
// Where a row names a region, pdftoppm and mutool say whether the signed text there can still be
// read.
TEST(PaintOver, WhatLaterAppearancesPaintOver) {
  const std::string base = signedPage();
  const std::string approved = pdftest::SignStandIn(base);
  const std::string p2 = certified(base, 2);
  // The price field (7) and the note field (10) with a white background (/MK /BG) and no
  // appearance.
  const std::string p2Background = certified(pdftest::UpdateWith(base,
                                                                 [](Reader& r, Update& u) {
                                                                   for (std::int64_t n : {7, 10}) {
                                                                     Dict d = r.GetObject(n)->GetDict().Copy();
                                                                     Dict mk = NewDict();
                                                                     mk.Set("BG", Array{Object(1)});
                                                                     d.Set("MK", mk);
                                                                     u.Replace(n, 0, d);
                                                                   }
                                                                 }),
                                             2);
  const Rect price{100, 496, 247, 512};
  const Rect penalty{250, 147, 380, 161};
  const std::string stampNote = "có thêm hình chữ ký ở vị trí khác";
  const std::string whiteBox = "1 g 0 0 1000 1000 re f";

  struct Case {
    std::string name, signedFile, file;
    Verdict want;
    std::optional<Rect> witness;  // the signed text a viewer must show, or hide with the overlay
  };
  std::vector<Case> cases{
      // Over blank paper: allowed, no warning, however large.
      {"later signature into the prepared field over blank paper",
       approved,
       pdftest::SignInto(approved,
                         [&](Reader& r, Update& u, Ref sig) {
                           Dict f = r.GetObject(9)->GetDict().Copy();
                           Dict ap = NewDict();
                           ap.Set("N", formXObject(u, {0, 0, 200, 60},
                                                   "1 g 0 0 200 60 re f 0 g BT /F1 10 Tf 5 25 Td (Signed) Tj ET",
                                                   appearanceResources()));
                           f.Set("AP", ap);
                           f.Set("V", sig);
                           u.Replace(9, 0, f);
                         }),
       {},
       price},
      {"field filled over blank paper",
       p2,
       filled(p2, 10, "ghi chú", "1 g 0 0 200 20 re f 0 g BT /F1 12 Tf 2 5 Td (ghi chu) Tj ET"),
       {},
       std::nullopt},
      {"large cover over blank paper",
       approved,
       laterSignatureDrawing(approved, {0, 542, 595, 842}, whiteBox),
       {},
       price},
      // An opaque box over the signed text, however small: the warning, naming the page.
      {"later signature, a white box of 2 % over the price",
       approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530},
                             "1 g 0 0 250 40 re f 0 g BT /F1 12 Tf 5 10 Td (Total price: 9,000 EUR) Tj ET"),
       {{}, {}, {kHides}},
       std::nullopt},
      {"white box over the price",
       approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, whiteBox),
       {{}, {}, {kHides}},
       price},
      {"the prepared field filled with an opaque price",
       p2,
       filled(p2, 7, "9,000 EUR", "1 g 0 0 75 20 re f 0 g BT /F1 12 Tf 2 5 Td (9,000 EUR) Tj ET"),
       {{}, {}, {kHides}},
       std::nullopt},
      // A field without an appearance whose background only some viewers draw in its place (poppler
      // does, PDF.js and MuPDF do not): what its new opaque appearance covers was shown when
      // signed.
      {"a field with a background and no appearance filled opaque over the price",
       p2Background,
       filled(p2Background, 7, "9,000 EUR", "1 g 0 0 75 20 re f 0 g BT /F1 12 Tf 2 5 Td (9,000 EUR) Tj ET"),
       {{}, {}, {kHides}},
       std::nullopt},
      {"the same over blank paper",
       p2Background,
       filled(p2Background, 10, "ghi chú", "1 g 0 0 200 20 re f 0 g BT /F1 12 Tf 2 5 Td (ghi chu) Tj ET"),
       {},
       std::nullopt},
      {"the prepared field filled with text alone",
       p2,
       filled(p2, 7, "9,000 EUR", "0 g BT /F1 12 Tf 2 5 Td (9) Tj ET"),
       {},
       std::nullopt},
      {"full-page white cover",
       approved,
       laterSignatureDrawing(approved, {0, 0, 595, 842}, whiteBox),
       {{}, {}, {kHides}},
       price},
      // What leaves the text readable is no warning: our own stamps (text on a clear picture), a
      // seal whose picture is clear around its ring, half-clear paint, a signature's ink.
      {"our own stamps over the price and the penalty",
       approved,
       pdftest::SignStandIn(approved, {ourStamp(90, 470, 280, 530), ourStamp(240, 130, 430, 190)}),
       {{}, {stampNote}, {}},
       price},
      {"seal with an alpha channel over the price",
       approved,
       laterSignature(approved, RectOf(120, 454, 220, 554),
                      [](Update& u) {
                        Ref im = imageXObject(u, 100, 100, {208, 2, 27}, [](int x, int y) {
                          const double d = std::hypot(x - 49.5, y - 49.5);
                          return static_cast<std::uint8_t>(d > 42 && d < 45 ? 255 : 0);
                        });
                        return imageAppearance(u, 100, 100, im);
                      }),
       {},
       price},
      {"half-clear white box over the price",
       approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Half gs " + whiteBox),
       {},
       price},
      {"white box blended by multiplying over the price",
       approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Mul gs " + whiteBox),
       {},
       price},
      {"nine-tenths white box over the price",
       approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Most gs " + whiteBox),
       {{}, {}, {kHides}},
       price},
      {"signature ink over the price",
       approved,
       laterSignatureDrawing(
           approved, {95, 480, 345, 530},
           "0 0 0.6 RG 1.2 w 5 10 m 60 45 100 -20 150 30 c 180 50 220 0 245 25 c S 10 25 m 240 22 l S"),
       {},
       price},
      {"a wide white stroke across the price",
       approved,
       laterSignatureDrawing(approved, {95, 480, 345, 530}, "1 G 20 w 0 25 m 250 25 l S"),
       {{}, {}, {kHides}},
       price},
  };
  for (const Case& c : cases) {
    pdftest::ExpectVerdict(c.name, c.file, static_cast<std::int64_t>(c.signedFile.size()), c.want);
  }

  KX_REQUIRE_TOOLS("pdftoppm", "mutool");
  for (const char* tool : {"pdftoppm", "mutool"}) {
    std::map<std::string, Gray> signedRender;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      if (!c.witness) continue;
      if (!signedRender.count(c.signedFile)) {
        signedRender[c.signedFile] = render(tool, c.signedFile, "signed" + Num(static_cast<std::int64_t>(i)));
      }
      const Gray after = render(tool, c.file, "later" + Num(static_cast<std::int64_t>(i)));
      const double kept = darknessKept(signedRender[c.signedFile], after, pixels(*c.witness));
      if (c.want.overlays.empty()) {
        EXPECT_GE(kept, 0.4) << tool << ": " << c.name;
      } else {
        EXPECT_LE(kept, 0.3) << tool << ": " << c.name;
      }
    }
  }
  (void)penalty;
}

// Rows that try to slip paint past the interpreter, or make it misread the signed page. Where the
// interpreter cannot read something it errs toward the warning (a clip by text, a Type3 font, an
// unknown operator, work beyond its budget); what it ends on its own (a form that draws itself)
// costs nothing over blank paper. Where a row names a region, pdftoppm and mutool witness it.
TEST(PaintOver, RowsThatTryToFoolTheInterpreter) {
  const std::string approved = pdftest::SignStandIn(signedPage());
  const Rect price{100, 496, 247, 512};
  const Rect penalty{250, 147, 380, 161};
  const std::string whiteBox = "1 g 0 0 1000 1000 re f";
  // The same page turned a quarter (/Rotate 90), and a page whose content is in a stream no
  // reader here decodes.
  const std::string turned = pdftest::SignStandIn(signedPage(" /Rotate 90"));
  const std::string unreadable = pdftest::SignStandIn(
      signedPage("", "BT /F1 12 Tf 100 500 Td (Total price: 1,000 EUR) Tj ET", " /Filter /LZWDecode"));
  // Our signature with one opaque box placed on the turned page as a user places it there, by
  // fractions of the page as displayed.
  auto onTurned = [&](double x, double y, double w, double h) {
    auto r = Open(turned);
    const Page page = (*(*r)->Pages())[0];
    pdf::Placement p = pdf::Place(page, x, y, w, h);
    pdf::Placement o = opaqueStamp(p.Rect[0], p.Rect[1], p.Rect[2], p.Rect[3]);
    o.DispW = p.DispW;
    o.DispH = p.DispH;
    o.Rotate = p.Rotate;
    return pdftest::SignStandIn(turned, {o});
  };
  // Many boxes of our signature, each an opaque strip of h points, from y0 up to y1 at x 95 to 250.
  auto strips = [&](double y0, double y1, double h) {
    std::vector<pdf::Placement> boxes;
    for (double y = y0; y + h <= y1 + 1e-9; y += h) boxes.push_back(opaqueStamp(95, y, 250, y + h));
    return pdftest::SignStandIn(approved, boxes);
  };
  // A white image over all of a widget of 250 × 40 at (95, 490), with a soft mask.
  auto maskedImage = [&](const std::function<std::uint8_t(int, int)>& alpha) {
    return laterSignature(approved, RectOf(95, 490, 345, 530), [&](Update& u) {
      return imageAppearance(u, 250, 40, imageXObject(u, 1000, 160, {255, 255, 255}, alpha));
    });
  };
  // A widget at rect whose appearance is content in the box bbox, under matrix.
  auto placed = [&](const Rect& rect, const Rect& bbox, const std::string& content,
                    const std::optional<Array>& matrix = std::nullopt, std::int64_t flags = 4) {
    return pdftest::SignIntoNewField(approved, "Later", RectOf(rect[0], rect[1], rect[2], rect[3]),
                                     [&](Update& u, Dict& field) {
                                       Dict apd = NewDict();
                                       apd.Set("N", formXObject(u, bbox, content, appearanceResources(), matrix));
                                       field.Set("AP", apd);
                                       field.Set("F", Object(flags));
                                     });
  };
  // A widget whose appearance draws itself, at rect.
  auto drawsItself = [&](const Rect& rect) {
    return laterSignature(approved, RectOf(rect[0], rect[1], rect[2], rect[3]), [&](Update& u) {
      const Ref self = u.Reserve();
      Dict xo = NewDict();
      xo.Set("X0", self);
      Dict res = NewDict();
      res.Set("XObject", xo);
      Dict d = NewDict();
      d.Set("Type", Name{"XObject"});
      d.Set("Subtype", Name{"Form"});
      d.Set("BBox", RectOf(0, 0, rect[2] - rect[0], rect[3] - rect[1]));
      d.Set("Resources", res);
      u.Set(self.Num, Object(NewStream(d, "/X0 Do")));
      return self;
    });
  };
  std::string manyOperators;
  for (int i = 0; i < 2'100'000; ++i) manyOperators += "n\n";
  // The price field given, before a certification of P2, an appearance that covers its first 25
  // points with white twelve thousand times over: more than the grid draws for one page.
  const std::string heavyOld = [] {
    std::string cover = "1 g";
    for (int i = 0; i < 12'000; ++i) cover += " 0 0 25 20 re f";
    return certified(pdftest::UpdateWith(signedPage(),
                                         [&](Reader& r, Update& u) {
                                           Dict d = r.GetObject(7)->GetDict().Copy();
                                           Dict ap = NewDict();
                                           ap.Set("N", formXObject(u, {0, 0, 75, 20}, cover));
                                           d.Set("AP", ap);
                                           u.Replace(7, 0, d);
                                         }),
                     2);
  }();
  // A page whose only text is four glyphs of a two-byte font at (100, 300), size 20, whose widths
  // are listed over many ranges: codes 1 to 4 first at 250 (the glyphs end at x 125), then again
  // among 0 to 100 at 900.
  const std::string twoByte = [] {
    std::string w = "0 [250 250 250 250 250] 0 100 900";
    for (int i = 0; i < 20; ++i) w += " " + Num(200 + 20 * i) + " " + Num(210 + 20 * i) + " 500";
    return pdftest::SignStandIn(ClassicPDF({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F2 5 0 R >> >> >>",
        pdftest::Stream("", "BT /F2 20 Tf 100 300 Td <0001000200030004> Tj ET"),
        "<< /Type /Font /Subtype /Type0 /BaseFont /Sans /Encoding /Identity-H /DescendantFonts [6 0 R] >>",
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sans /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(Identity) /Supplement 0 >> /W [" +
            w + "] >>",
    }));
  }();
  // A picture of a signature over all of a widget of 250 × 40 at (95, 490): dark ink in a band
  // across a white background, no mask, drawn after `before` (a graphics state).
  auto scanned = [&](const std::string& before) {
    return laterSignature(approved, RectOf(95, 490, 345, 530), [&](Update& u) {
      Ref im = imageXObject(u, 250, 40, {255, 255, 255}, nullptr, [](int, int y) {
        return y >= 18 && y < 21 ? std::array<std::uint8_t, 3>{10, 10, 60} : std::array<std::uint8_t, 3>{255, 255, 255};
      });
      return imageAppearance(u, 250, 40, im, before);
    });
  };
  auto hides = [](const std::string& subtype) {
    return "có thêm hình/chữ (" + subtype + ") đè lên nội dung đã ký ở trang 1";
  };

  struct Case {
    std::string name, signedFile, file;
    bool warns;
    std::optional<Rect> witness;  // pixels of the signed text a viewer must show, or hide with the overlay
  };
  const Rect priceShown = pixels(price), penaltyShown = pixels(penalty), priceTurned = turnedPixels(price);
  const std::vector<Case> cases{
      // Matrices: a form's text drawn under a scaled cm lies where the cm puts it.
      {"white box where a form's text lies under its cm", approved,
       laterSignatureDrawing(approved, {245, 140, 390, 170}, whiteBox), true, penaltyShown},
      {"white box where that text would lie without the cm", approved,
       laterSignatureDrawing(approved, {495, 290, 595, 320}, whiteBox), false, penaltyShown},
      {"our opaque box over the text of a turned page", turned,
       onTurned(490.0 / 842, 95.0 / 595, 30.0 / 842, 160.0 / 595), true, priceTurned},
      {"our opaque box beside it", turned, onTurned(600.0 / 842, 95.0 / 595, 30.0 / 842, 160.0 / 595), false,
       priceTurned},
      // The appearance's own matrix and box decide where in its Rect it paints.
      {"paint moved over the text by /Matrix", approved,
       placed({0, 480, 300, 530}, {0, 0, 300, 50}, "1 g 0 0 90 50 re f", Array{-1, 0, 0, 1, 0, 0}), true,
       pixels({212, 496, 247, 512})},
      {"the same paint without /Matrix, over blank paper", approved,
       placed({0, 480, 300, 530}, {0, 0, 300, 50}, "1 g 0 0 90 50 re f"), false, priceShown},
      {"paint moved over the text by /BBox", approved,
       placed({0, 480, 300, 530}, {-200, 0, 100, 50}, "1 g 0 0 100 50 re f"), true, pixels({202, 496, 247, 512})},
      // A two-byte font's glyphs are as wide as the first range listing them says.
      {"white box just right of text in a two-byte font", twoByte,
       laterSignatureDrawing(twoByte, {135, 290, 235, 325}, whiteBox), false, std::nullopt},
      {"white box over its last glyphs", twoByte, laterSignatureDrawing(twoByte, {115, 290, 215, 325}, whiteBox), true,
       std::nullopt},
      // A widget that does not turn with the page is drawn turned about its top left corner: from
      // below the text, up over it.
      {"a widget below the text that does not turn with the turned page", turned,
       pdftest::SignIntoNewField(turned, "Later", RectOf(120, 470, 220, 490),
                                 [&](Update& u, Dict& field) {
                                   Dict apd = NewDict();
                                   apd.Set("N", formXObject(u, {0, 0, 100, 20}, whiteBox));
                                   field.Set("AP", apd);
                                   field.Set("F", Object(4 + 16));
                                 }),
       true, turnedPixels({122, 496, 138, 512})},
      // Soft masks: one opaque throughout is opaque; clear pixels strewn among opaque ones leave
      // it opaque as a viewer averages them.
      {"image whose soft mask is opaque throughout", approved, maskedImage([](int, int) { return 255; }), true,
       priceShown},
      {"image with one pixel in eight clear", approved,
       maskedImage([](int x, int y) { return static_cast<std::uint8_t>((x + y) % 8 == 0 ? 0 : 255); }), true,
       priceShown},
      {"image clear but for a white patch over the price", approved, maskedImage([](int x, int y) {
         return static_cast<std::uint8_t>(x > 300 && x < 560 && y > 40 && y < 120 ? 255 : 0);
       }),
       true, std::nullopt},
      // A cover split into pieces is one cover; thin strips with paper between them are no cover.
      {"a cover of 64 contiguous strips half a point tall", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530},
                             [] {
                               std::string c = "1 g";
                               for (int i = 0; i < 32; ++i) c += " 0 " + Num(4 + i) + ".25 250 0.5 re f";
                               for (int i = 0; i < 32; ++i) c += " 0 " + Num(4 + i) + ".75 250 0.5 re f";
                               return c;
                             }()),
       true, priceShown},
      {"a hatch of thin strips", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530},
                             [] {
                               std::string c = "1 g";
                               for (int i = 0; i < 20; ++i) c += " 0 " + Num(2 * i) + " 250 0.5 re f";
                               return c;
                             }()),
       false, priceShown},
      {"a cover split into strips over several of our boxes", approved, strips(494, 512.5, 0.75), true, priceShown},
      // What the interpreter does not read counts as opaque over the later side's clip, and as a
      // mark over the signed side's.
      {"white box clipped by text (a clip not followed)", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "BT 7 Tr /F1 1 Tf (.) Tj ET " + whiteBox), true,
       std::nullopt},
      {"unknown operator over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "1 g 0 0 1 1 re zz f"), true, std::nullopt},
      {"unknown operator over blank paper", approved,
       laterSignatureDrawing(approved, {95, 700, 345, 740}, "1 g 0 0 1 1 re zz f"), false, std::nullopt},
      // Blend modes by their result: a darkening mode hides with dark paint and lets light paint
      // through, a lightening one the other way round.
      {"a black bar under Multiply over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Mul gs 0 g 0 0 250 40 re f"), true, std::nullopt},
      {"a black bar under Darken over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Dark gs 0 g 0 0 250 40 re f"), true, std::nullopt},
      {"a light grey box under Multiply over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Mul gs 0.7 g 0 0 250 40 re f"), false, priceShown},
      {"a white box under Screen over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Scr gs " + whiteBox), true, priceShown},
      {"a white box under Lighten over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Lit gs " + whiteBox), true, priceShown},
      {"a black box under Screen over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "/Scr gs 0 g 0 0 250 40 re f"), false, priceShown},
      {"a scanned signature, dark ink on white, under Multiply over the price", approved, scanned("/Mul gs "), false,
       priceShown},
      {"the same scanned signature drawn normally", approved, scanned(""), true, priceShown},
      // Stroked glyphs: a line wide enough to hide fills them in.
      {"white text stroked 12 points wide over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530},
                             "1 G 12 w BT 1 Tr /F1 12 Tf 5 10 Td (Total price: 1,000 EUR) Tj ET"),
       true, priceShown},
      {"outline text stroked thinly over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, "0 G 0.5 w BT 1 Tr /F1 14 Tf 5 12 Td (Signed) Tj ET"),
       false, priceShown},
      {"white box over blank paper of a page that cannot be read", unreadable,
       laterSignatureDrawing(unreadable, {95, 700, 345, 740}, whiteBox), true, std::nullopt},
      {"work beyond the budget over the price", approved,
       laterSignatureDrawing(approved, {95, 490, 345, 530}, manyOperators), true, std::nullopt},
      // A signed appearance too heavy to draw hid nothing when signed: what now covers the text
      // beside it is a warning.
      {"a field whose signed appearance is too heavy to draw, filled opaque", heavyOld,
       filled(heavyOld, 7, "9,000 EUR", "1 g 0 0 75 20 re f"), true, pixels({200, 496, 247, 512})},
      {"a form that draws itself, over blank paper", approved, drawsItself({95, 700, 345, 740}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto rep = CheckChangesAfter(c.file, static_cast<std::int64_t>(c.signedFile.size()));
    ASSERT_TRUE(rep.ok()) << c.name << ": " << rep.error().Message();
    EXPECT_TRUE(rep->Problems.empty()) << c.name << ": " << rep->Problems.front();
    if (c.warns) {
      ASSERT_EQ(rep->Overlays.size(), 1u) << c.name;
      EXPECT_TRUE(rep->Overlays[0] == hides("Widget") || rep->Overlays[0] == hides("Stamp"))
          << c.name << ": " << rep->Overlays[0];
    } else {
      EXPECT_TRUE(rep->Overlays.empty()) << c.name << ": " << rep->Overlays.front();
    }
  }

  KX_REQUIRE_TOOLS("pdftoppm", "mutool");
  for (const char* tool : {"pdftoppm", "mutool"}) {
    std::map<std::string, Gray> signedRender;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      if (!c.witness) continue;
      if (!signedRender.count(c.signedFile)) {
        signedRender[c.signedFile] = render(tool, c.signedFile, "abuse_signed" + Num(static_cast<std::int64_t>(i)));
      }
      const double kept = darknessKept(signedRender[c.signedFile],
                                       render(tool, c.file, "abuse" + Num(static_cast<std::int64_t>(i))), *c.witness);
      if (c.warns) {
        EXPECT_LE(kept, 0.3) << tool << ": " << c.name;
      } else {
        EXPECT_GE(kept, 0.4) << tool << ": " << c.name;
      }
    }
  }
}

// The judgement ends with the context: a check whose context has ended gives its error.
TEST(PaintOver, EndsWithTheContext) {
  const std::string approved = pdftest::SignStandIn(signedPage());
  const std::string later = laterSignatureDrawing(approved, {95, 490, 345, 530}, "1 g 0 0 1000 1000 re f");
  auto oldR = Open(std::string_view(approved));
  auto newR = Open(later);
  ASSERT_TRUE(oldR.ok() && newR.ok());
  auto pages = (*newR)->Pages();
  ASSERT_TRUE(pages.ok());
  LaterAppearance l;
  l.page = &(*pages)[0];
  Object annots = (*newR)->R((*pages)[0].Dict.Get("Annots"));
  ASSERT_TRUE(annots.GetArray() && !annots.GetArray()->empty());
  l.annot = (*newR)->R(annots.GetArray()->back()).GetDict();
  l.num = annots.GetArray()->back().GetRef()->Num;
  l.subtype = "Widget";
  auto hidden = PaintedOver(**oldR, **newR, {l}, base::Context::Background());
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden->size(), 1u);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto stopped = PaintedOver(**oldR, **newR, {l}, ctx);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), ctx.Err().Message());
}

}  // namespace
}  // namespace pdf
