#include "internal/sigappear/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "internal/sigappear/render_internal.h"

namespace sigappear {
namespace {

const base::Time kWhen = base::Time::FromCivil(2026, 3, 5, 9, 7, 4, 0, 7 * 3600);

Data signer() { return Data{"NGUYỄN VĂN A", "Công ty TNHH Hoà Bình", "0101234567-001", kWhen}; }

// The built-in font, so that results do not depend on the machine's fonts.
Template dejavu() {
  Template t = Default();
  t.Font = "dejavu";
  return t;
}

image::Image solid(int w, int h, RGBA c) {
  image::Image img(w, h);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = c.r;
    img.pixels[i + 1] = c.g;
    img.pixels[i + 2] = c.b;
    img.pixels[i + 3] = c.a;
  }
  return img;
}

struct Bounds {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};

// Bounds of the pixels for which pick is true.
template <class F>
Bounds boundsOf(const image::Image& img, F pick) {
  Bounds b;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (pick(img.at(x, y))) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
    }
  }
  return b;
}

bool isColour(const std::uint8_t* p, RGBA c) { return p[3] > 0 && p[0] == c.r && p[1] == c.g && p[2] == c.b; }

TEST(RenderTest, PictureSize) {
  struct Case {
    double w, h;
    int wantW, wantH;
  };
  const Case cases[] = {
      {190, 60, 760, 240},
      {1200, 300, 4000, 1000},
      {300, 1200, 1000, 4000},
      {1000.125, 100, 4000, 399},  // 4000.5 rounds to 4001: the larger side is still exactly 4000
      {1000.125, 1000.125, 4000, 4000},
      {0.1, 60, 1, 240},     // a side that rounds to 0 pixels still gets one
      {5000, 0.2, 4000, 1},  // and so does one that the cap shrinks to 0
      {0.124, 0.124, 1, 1},
  };
  for (const Case& c : cases) {
    auto r = Render(dejavu(), nullptr, signer(), c.w, c.h);
    ASSERT_TRUE(r.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(r->width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(r->height, c.wantH) << c.w << "x" << c.h;
  }
  const double bad[][2] = {{190, 0},
                           {0, 60},
                           {-1, 60},
                           {190, std::numeric_limits<double>::quiet_NaN()},
                           {std::numeric_limits<double>::infinity(), 60},
                           {1e308, 60}};
  for (const auto& b : bad) {
    auto r = Render(dejavu(), nullptr, signer(), b[0], b[1]);
    ASSERT_FALSE(r.ok()) << b[0] << "x" << b[1];
    EXPECT_EQ(r.error().Message(), "kích thước ô chữ ký không hợp lệ");
    EXPECT_TRUE(r.error().Is(ErrBadBoxSize()));
  }
}

TEST(RenderTest, BorderMarginAndTextColour) {
  Template t = dejavu();
  t.Border = true;
  t.Color = "#1FA14A";
  const RGBA green{0x1F, 0xA1, 0x4A, 255};
  Data d{"", "", "", kWhen};  // only the date line: no accents above the capitals
  auto r = Render(t, nullptr, d, 190, 60);
  ASSERT_TRUE(r.ok());
  const image::Image& img = r.value();
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.at(x, y);
      bool frame = x < 2 || y < 2 || x >= img.width - 2 || y >= img.height - 2;
      if (frame) {
        ASSERT_TRUE(isColour(p, green) && p[3] == 255) << x << "," << y;
      } else if (p[3] != 0) {
        // Every drawn pixel is the colour itself; only alpha carries the anti-aliasing.
        ASSERT_TRUE(isColour(p, green)) << x << "," << y;
        // Nothing inside the 9-pixel margin.
        ASSERT_TRUE(x >= 9 && x < img.width - 9 && y >= 9 && y < img.height - 9) << x << "," << y;
      }
    }
  }
  // The text is there and some of it fully opaque.
  Bounds b = boundsOf(img, [&](const std::uint8_t* p) { return p[3] == 255 && isColour(p, green); });
  EXPECT_LT(b.x0, 20);
  EXPECT_GT(b.x1, 300);
}

TEST(RenderTest, TextLines) {
  struct Case {
    const char* what;
    void (*change)(Template&, Data&);
    std::vector<std::pair<std::string, double>> want;
  };
  const std::string date = "Ký ngày: 05/03/2026 09:07:04";
  const Case cases[] = {
      {"default", [](Template&, Data&) {}, {{"Ký bởi: NGUYỄN VĂN A", 1}, {date, 1}}},
      {"no signer name", [](Template&, Data& d) { d.SignerName = "  "; }, {{date, 1}}},
      {"without time",
       [](Template& t, Data&) {
         t.ShowTime = false;
         t.ShowSignedBy = false;
       },
       {{"Ký ngày: 05/03/2026", 1}}},
      {"organisation same as name but for case",
       [](Template& t, Data& d) {
         t.ShowOrg = true;
         d.Org = " nguyễn văn a ";
       },
       {{"Ký bởi: NGUYỄN VĂN A", 1}, {date, 1}}},
      {"everything, name column 50 %",
       [](Template& t, Data&) {
         t.ShowOrg = t.ShowTaxCode = true;
         t.Title = " Giám đốc ";
         t.NameWidth = 50;
         t.ExtraText = "\r\nDòng một\r\n\n  Dòng hai  \n";
       },
       {{"Ký bởi: NGUYỄN VĂN A", 0.5},
        {"Công ty TNHH Hoà Bình", 0.5},
        {"Giám đốc", 1},
        {"MST: 0101234567-001", 0.5},
        {date, 1},
        {"Dòng một", 1},
        {"Dòng hai", 1}}},
      {"name on its own line, custom labels, small name share",
       [](Template& t, Data&) {
         t.NameOwnLine = true;
         t.NameWidth = 20;
         t.SignedByLabel = " Người ký: ";
         t.DateLabel = "Ngày:";
       },
       {{"Người ký:", 1}, {"NGUYỄN VĂN A", 0.3}, {"Ngày: 05/03/2026 09:07:04", 1}}},
  };
  for (const Case& c : cases) {
    Template t = dejavu();
    Data d = signer();
    c.change(t, d);
    std::vector<TextLine> got = textLines(t, d);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].first) << c.what;
      EXPECT_EQ(got[i].frac, c.want[i].second) << c.what;
    }
  }
}

TEST(RenderTest, DateInTheTimesOwnOffsetAndNowWhenZero) {
  Template t = dejavu();
  t.ShowSignedBy = false;
  Data d{"", "", "", base::Time::FromCivil(2026, 12, 31, 23, 59, 58, 0, 0).In(7 * 3600)};
  EXPECT_EQ(textLines(t, d)[0].text, "Ký ngày: 01/01/2027 06:59:58");
  d.Time = base::Time();
  std::string now = textLines(t, d)[0].text;
  EXPECT_EQ(now.size(), std::string("Ký ngày: 01/01/2027 06:59:58").size()) << now;
  EXPECT_EQ(now.find("0001"), std::string::npos) << now;
}

TEST(RenderTest, EqualFold) {
  EXPECT_TRUE(equalFold("NGUYỄN VĂN ĐỨC", "nguyễn văn đức"));
  EXPECT_TRUE(equalFold("CÔNG TY ƠN", "công ty ơn"));
  EXPECT_TRUE(equalFold("ÀÉÎÕÜ", "àéîõü"));
  EXPECT_FALSE(equalFold("NGUYỄN", "NGUYÊN"));
  EXPECT_FALSE(equalFold("A", "AA"));
}

TEST(RenderTest, WrapGreedyAndNeverBreaksAWord) {
  Face face(embeddedFont(false), 40);
  std::int64_t space = face.Measure(U" ");
  std::int64_t ab = face.Measure(U"ab");
  std::vector<TextLine> lines{{"ab ab ab", 1}, {"   ", 1}, {"abababababab", 0.5}};
  // Room for exactly two words on a line.
  std::int64_t limit = 2 * ab + space;
  auto got = wrap(face, lines, limit);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "ab ab");
  EXPECT_EQ(got[0].w, limit);
  EXPECT_FALSE(got[0].centered);
  EXPECT_EQ(got[1].text, "ab");
  EXPECT_EQ(got[2].text, "abababababab");  // wider than its limit, kept whole
  EXPECT_TRUE(got[2].centered);
  EXPECT_GT(got[2].w, limit);
  // Kerning pairs count in the width.
  EXPECT_NE(face.Measure(U"AV"), face.Measure(U"A") + face.Measure(U"V"));  // DejaVu kerns A-V
}

TEST(RenderTest, FittingLoop) {
  image::Image canvas(760, 240);
  Rect area = Rect::Of(9, 9, 751, 231);
  Template t = dejavu();
  // One very long word: the size shrinks from 52 to the first size of 20 or less (14 steps).
  std::vector<TextLine> word{{std::string(200, 'W'), 1}};
  auto fit = drawText(canvas, t, word, area, RGBA{});
  ASSERT_TRUE(fit.ok());
  EXPECT_NEAR(fit->size, 52 * std::pow(0.93, 14), 1e-9);
  ASSERT_EQ(fit->lines.size(), 1u);
  // A fixed size of 10 points is 40 pixels, even when the text overflows.
  t.FontSize = 10;
  fit = drawText(canvas, t, word, area, RGBA{});
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->size, 40);
  // Two short lines start at min(52, height / (1.22 × 2)) and fit at once.
  t.FontSize = 0;
  std::vector<TextLine> two{{"Ký bởi: A", 1}, {"B", 1}};
  fit = drawText(canvas, t, two, Rect::Of(0, 0, 760, 100), RGBA{});
  ASSERT_TRUE(fit.ok());
  EXPECT_NEAR(fit->size, 100 / 2.44, 1e-9);
}

TEST(RenderTest, NameColumnCentresEveryLineAndWrapsNameLines) {
  Template t = dejavu();
  t.NameWidth = 50;
  t.ShowOrg = t.ShowTaxCode = true;
  Data d = signer();
  d.Org = "Công ty cổ phần đầu tư và phát triển công nghệ thông tin Sao Mai";
  std::vector<TextLine> lines = textLines(t, d);
  image::Image canvas(760, 240);
  Rect area = Rect::Of(9, 9, 751, 231);
  auto fit = drawText(canvas, t, lines, area, RGBA{});
  ASSERT_TRUE(fit.ok());
  Face face(embeddedFont(false), fit->size);
  int centred = 0;
  for (const LayoutLine& l : fit->lines) {
    if (l.centered) {
      ++centred;
      if (l.text.find(' ') != std::string::npos) {
        EXPECT_LE(l.w, 742 * 64 / 2) << l.text;
      }
    }
  }
  EXPECT_GE(centred, 4);  // the name, at least two organisation lines, the tax code
  // Every line, the date too, is centred on the picture: left and right gaps differ by < 2 px.
  image::Image pic = Render(t, nullptr, d, 190, 60).value();
  Bounds b = boundsOf(pic, [](const std::uint8_t* p) { return p[3] > 0; });
  EXPECT_NEAR(b.x0, pic.width - 1 - b.x1, 3);
}

TEST(RenderTest, ImageLayouts) {
  const RGBA blue{0, 0, 255, 255};
  const RGBA red{0xD0, 0x02, 0x1B, 255};
  image::Image square = solid(50, 50, blue);
  auto isBlue = [&](const std::uint8_t* p) { return p[3] > 0 && p[2] > 0 && p[0] == 0; };
  auto isText = [&](const std::uint8_t* p) { return isColour(p, red); };

  // image-left: a square image 222 pixels wide at the left, text from x = 240.
  Template t = dejavu();
  t.Layout = "image-left";
  t.ImageFile = "x.png";
  image::Image pic = Render(t, &square, signer(), 190, 60).value();
  Bounds img = boundsOf(pic, isBlue), text = boundsOf(pic, isText);
  EXPECT_EQ(img.x0, 9);
  EXPECT_EQ(img.x1, 9 + 222 - 1);
  EXPECT_EQ(img.y0, 9);
  EXPECT_EQ(img.y1, 230);
  EXPECT_GE(text.x0, 240);
  EXPECT_LE(text.x0, 244);

  // image-top: the image in the upper half, the text below it.
  t.Layout = "image-top";
  pic = Render(t, &square, signer(), 190, 60).value();
  img = boundsOf(pic, isBlue);
  text = boundsOf(pic, isText);
  EXPECT_EQ(img.y0, 9);
  EXPECT_EQ(img.y1, 9 + 120 - 1);
  EXPECT_EQ(img.x0, (760 - 120) / 2);
  EXPECT_GE(text.y0, 129 - 6);  // accents may rise a little into the line's leading

  // image-top without an image is plain text in the whole inner area.
  image::Image none = Render(t, nullptr, signer(), 190, 60).value();
  Template plain = dejavu();
  EXPECT_EQ(none.pixels, Render(plain, nullptr, signer(), 190, 60).value().pixels);
  image::Image empty;
  EXPECT_EQ(Render(t, &empty, signer(), 190, 60).value().pixels, none.pixels);

  // image-only: the image alone, no text.
  t.Layout = "image-only";
  pic = Render(t, &square, signer(), 190, 60).value();
  EXPECT_TRUE(boundsOf(pic, isText).empty());
  EXPECT_EQ(boundsOf(pic, isBlue).y1 - boundsOf(pic, isBlue).y0 + 1, 222);

  // image-bg: the image behind the text at its opacity (outside (0, 1] it is 0.35).
  t.Layout = "image-bg";
  for (auto [op, alpha] : {std::pair{0.5, 127}, {0.0, 89}, {1.5, 89}, {1.0, 255}}) {
    t.ImageOpacity = op;
    t.ShowDate = false;
    pic = Render(t, &square, Data{}, 190, 60).value();
    t.ShowDate = true;
    EXPECT_EQ(pic.at(380, 120)[3], alpha) << op;
    EXPECT_EQ(pic.at(380, 120)[2], 255) << op;
    EXPECT_EQ(pic.at(100, 120)[3], 0) << op;  // left of the centred square
  }
}

TEST(RenderTest, ConcurrentRenderingMatchesSerial) {
  // Several jobs render at once through the shared font cache; each result is the serial one.
  resetFontCacheForTest();
  const char* fonts[] = {"times", "arial", "dejavu", "other"};
  std::vector<std::vector<std::uint8_t>> want;
  for (const char* f : fonts) {
    Template t = Default();
    t.Font = f;
    want.push_back(Render(t, nullptr, signer(), 190, 60).value().pixels);
  }
  resetFontCacheForTest();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        Template t = Default();
        t.Font = fonts[(i + round) % 4];
        if (Render(t, nullptr, signer(), 190, 60).value().pixels != want[(i + round) % 4]) ++mismatches[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(RenderTest, OverflowingTextStaysCheap) {
  // Three thousand extra lines in a small box: drawn at the smallest size, overflowing, and only
  // the visible ones cost drawing time.
  Template t = dejavu();
  for (int i = 0; i < 3000; ++i) t.ExtraText += "Dòng thêm số " + std::to_string(i) + "\n";
  auto r = Render(t, nullptr, signer(), 190, 60);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->width, 760);
}

TEST(RenderTest, DecodeImage) {
  auto bad = DecodeImage("not an image at all");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "không đọc được ảnh (chỉ nhận PNG, JPG, BMP, GIF, TIFF)");
  EXPECT_TRUE(bad.error().Unwrap());  // the decoder's reason stays for the log
  image::Image src = solid(3, 2, RGBA{1, 2, 3, 200});
  auto png = image::EncodePNG(src);
  ASSERT_TRUE(png.ok());
  auto back = DecodeImage(png.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->pixels, src.pixels);
}

}  // namespace
}  // namespace sigappear
