// Stamps as users get them: every layout for a Vietnamese signer with the Windows fonts (played
// by Liberation Sans and Serif under their Windows file names) and with the built-in DejaVu, the
// built-in check marks and seals, and background removal on a photographed signature.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/sigappear/background.h"
#include "internal/sigappear/check.h"
#include "internal/sigappear/fonts.h"
#include "internal/sigappear/render.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace sigappear {
namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

// Liberation 2 has the Vietnamese letters that real Arial and Times have; Liberation 1 lacks
// most of them (they would show as empty boxes), so it is only the fallback.
std::string liberationDir() {
  const std::string v2 = "/usr/share/fonts/truetype/liberation2/";
  if (!testsupport::ReadFile(v2 + "LiberationSans-Regular.ttf").empty()) return v2;
  return "/usr/share/fonts/truetype/liberation/";
}

// A Windows folder whose Fonts hold Liberation under Arial's and Times' names; withArialBold
// false leaves arialbd.ttf out.
std::string fakeWindows(bool withArialBold) {
  std::string win = testsupport::ScratchDir("sigappear-windir");
  RunTool("mkdir -p " + ShellQuote(win + "/Fonts"));
  const std::pair<const char*, const char*> files[] = {{"LiberationSans-Regular.ttf", "arial.ttf"},
                                                       {"LiberationSans-Bold.ttf", "arialbd.ttf"},
                                                       {"LiberationSerif-Regular.ttf", "times.ttf"},
                                                       {"LiberationSerif-Bold.ttf", "timesbd.ttf"}};
  for (auto [from, to] : files) {
    if (!withArialBold && std::string(to) == "arialbd.ttf") continue;
    testsupport::WriteFile(win + "/Fonts/" + to, testsupport::ReadFile(liberationDir() + from));
  }
  testsupport::SetEnv("WINDIR", win);
  resetFontCacheForTest();
  return win;
}

// Points fontconfig at a configuration with no fonts (until FONTCONFIG_FILE is unset).
std::string noInstalledFonts() {
  const std::string file = testsupport::ScratchDir("sigappear-nofonts") + "/fonts.conf";
  testsupport::WriteFile(file, "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  testsupport::SetEnv("FONTCONFIG_FILE", file);
  resetFontCacheForTest();
  return file;
}

std::string artefacts() {
  std::string dir = testsupport::BuildDir() + "/artefacts/sigappear";
  RunTool("mkdir -p " + ShellQuote(dir));
  return dir;
}

std::string savePNG(const image::Image& img, const std::string& name) {
  std::string path = artefacts() + "/" + name + ".png";
  auto png = image::EncodePNG(img);
  EXPECT_TRUE(png.ok());
  if (png.ok()) testsupport::WriteFile(path, png.value());
  return path;
}

// ImageMagick's view of a PNG: "width height channels".
std::string identify(const std::string& path) {
  auto r = RunTool("identify -format '%w %h %[channels]' " + ShellQuote(path));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

bool same(const std::uint8_t* p, RGBA c) { return p[0] == c.r && p[1] == c.g && p[2] == c.b; }

Data vietnameseSigner() {
  return Data{"NGUYỄN THỊ HỒNG NHUNG", "Công ty Cổ phần Đầu tư Xây dựng Hưng Thịnh", "0312345678-001",
              base::Time::FromCivil(2026, 12, 15, 14, 3, 9, 0, 7 * 3600)};
}

// A hand-drawn-looking blue signature on a transparent ground, made by ImageMagick.
image::Image signatureImage() {
  std::string dir = testsupport::ScratchDir("sigappear-sig");
  std::string path = dir + "/sig.png";
  auto r = RunTool(
      "convert -size 400x200 xc:none -stroke '#1D3C9E' -strokewidth 9 -fill none "
      "-draw 'bezier 20,150 120,10 200,190 380,40' -draw 'line 60,170 340,170' " +
      ShellQuote(path));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto img = DecodeImage(testsupport::ReadFile(path));
  EXPECT_TRUE(img.ok());
  return img.ok() ? img.value() : image::Image();
}

class StampsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_TOOLS("convert", "identify");
    fakeWindows(true);
  }
  void TearDown() override {
    testsupport::SetEnv("FONTCONFIG_FILE", "");
    resetFontCacheForTest();
  }
};

TEST_F(StampsTest, EveryLayoutWithEveryFont) {
  image::Image sig = signatureImage();
  ASSERT_FALSE(sig.empty());
  const RGBA red{0xC0, 0x10, 0x20, 255};
  const char* layouts[] = {"text", "image-bg", "image-top", "image-left", "image-only"};
  struct FontCase {
    const char* font;
    bool bold;
  } fonts[] = {{"dejavu", false}, {"dejavu", true}, {"arial", false},
               {"arial", true},   {"times", false}, {"times", true}};
  for (const FontCase& f : fonts) {
    for (const char* layout : layouts) {
      Template t = Default();
      t.Layout = layout;
      t.ImageFile = "chu-ky.png";
      t.Font = f.font;
      t.Bold = f.bold;
      t.Color = "#C01020";
      t.Border = true;
      t.ShowOrg = t.ShowTaxCode = true;
      t.Title = "Giám đốc";
      std::string name = std::string(layout) + "-" + f.font + (f.bold ? "-bold" : "");
      auto r = Render(t, &sig, vietnameseSigner(), 190, 60);
      ASSERT_TRUE(r.ok()) << name;
      const image::Image& img = r.value();
      std::string path = savePNG(img, "stamp-" + name);
      EXPECT_EQ(identify(path), "760 240 srgba") << name;
      int textPixels = 0;
      for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
          const std::uint8_t* p = img.at(x, y);
          bool border = x < 2 || y < 2 || x >= 758 || y >= 238;
          if (border) {
            ASSERT_TRUE(same(p, red) && p[3] == 255) << name << " border at " << x << "," << y;
            continue;
          }
          // Just inside the frame nothing is drawn: text and image keep to the 9-pixel margin.
          bool nearFrame = x < 6 || x >= 754 || y < 4 || y >= 236;
          if (nearFrame) {
            ASSERT_EQ(p[3], 0) << name << " at " << x << "," << y;
          }
          bool text = p[3] > 0 && same(p, red);
          textPixels += text;
          std::string l = layout;
          if (l == "text") {
            // The only colour drawn is the text's own.
            if (p[3] > 0) {
              ASSERT_TRUE(same(p, red)) << name << " at " << x << "," << y;
            }
          } else if (l == "image-left") {
            // The image at the left (the signature's 2:1 shape gives min(0.45 × 760, 2 × 222)
            // pixels), the text from iw + 18: the gap between them is empty.
            int iw = static_cast<int>(std::min(0.45 * 760, 2.0 * 222));
            if (x >= 9 + iw && x < iw + 18) {
              ASSERT_EQ(p[3], 0) << name << " gap at " << x << "," << y;
            }
            if (text) {
              ASSERT_GE(x, iw + 18) << name;
            }
          } else if (l == "image-only") {
            ASSERT_FALSE(text) << name << " at " << x << "," << y;
          } else if (l == "image-top") {
            // The image's half: 120 rows from the margin; the text keeps below it (accents
            // of capitals may rise a few pixels into it).
            if (text) {
              ASSERT_GE(y, 129 - 8) << name;
            }
          }
        }
      }
      if (std::string(layout) == "image-only") {
        EXPECT_EQ(textPixels, 0) << name;
      } else {
        EXPECT_GT(textPixels, 2000) << name;
      }
    }
  }
}

TEST_F(StampsTest, WindowsFontsAreUsedAndMissingOnesFallBack) {
  FontSet arial = loadFonts("arial");
  EXPECT_NE(arial.regular, embeddedFont(false));
  EXPECT_NE(arial.bold, embeddedFont(true));
  EXPECT_EQ(loadFonts("dejavu").regular, embeddedFont(false));
  EXPECT_EQ(loadFonts("Arial").regular, embeddedFont(false));  // the name is exact
  // Arial's stand-in is metric-compatible: "ĐÃ KÝ" differs in width from DejaVu's.
  Face a(arial.bold, 40), d(embeddedFont(true), 40);
  EXPECT_NE(a.Measure(U"ĐÃ KÝ"), d.Measure(U"ĐÃ KÝ"));
  image::Image sealArial = RenderCheck("da-ky", 96).value();

  // A Windows folder without arialbd.ttf: Arial for regular text, DejaVu Sans Bold for bold (on
  // Linux when fontconfig knows no metric-compatible face either).
  noInstalledFonts();
  fakeWindows(false);
  arial = loadFonts("arial");
  EXPECT_NE(arial.regular, embeddedFont(false));
  EXPECT_EQ(arial.bold, embeddedFont(true));
  image::Image sealDejaVu = RenderCheck("da-ky", 96).value();
  EXPECT_NE(sealArial.width, sealDejaVu.width);
  // The cache keeps what it found until the process ends: a later change is not seen.
  testsupport::SetEnv("WINDIR", "/nonexistent");
  EXPECT_EQ(loadFonts("arial").regular, arial.regular);
  // No WINDIR at all: C:\Windows\Fonts, which here holds no Liberation copies.
  testsupport::SetEnv("WINDIR", "");
  EXPECT_EQ(windowsFontsDir(), "C:\\Windows\\Fonts");
  testsupport::SetEnv("FONTCONFIG_FILE", "");
}

#ifndef _WIN32
TEST_F(StampsTest, LinuxDrawsTheWindowsFontsWithTheirMetricCompatibleFaces) {
  // No Windows folder: fontconfig's Liberation faces stand for Times New Roman and Arial, so a
  // serif stamp looks as on Windows (played here by the same faces under Windows names).
  const Template t = [] {
    Template x = Default();
    x.Font = "times";
    x.ShowOrg = x.ShowTaxCode = true;
    x.Title = "Giám đốc";
    return x;
  }();
  const image::Image windows = Render(t, nullptr, vietnameseSigner(), 190, 60).value();
  testsupport::SetEnv("WINDIR", "/nonexistent");
  resetFontCacheForTest();
  const image::Image linux = Render(t, nullptr, vietnameseSigner(), 190, 60).value();
  savePNG(linux, "stamp-times-fontconfig");
  EXPECT_EQ(linux.pixels, windows.pixels);

  struct Case {
    const char* font;
    bool bold;
    const char* file;
  } cases[] = {{"times", false, "LiberationSerif-Regular.ttf"},
               {"times", true, "LiberationSerif-Bold.ttf"},
               {"arial", false, "LiberationSans-Regular.ttf"},
               {"arial", true, "LiberationSans-Bold.ttf"}};
  const std::u32string text = U"NGUYỄN THỊ HỒNG NHUNG · Ký ngày 15/12/2026";
  for (const Case& c : cases) {
    // The face chosen is Liberation 2's, which has every Vietnamese letter.
    EXPECT_EQ(installedFontFile(c.font, c.bold), "/usr/share/fonts/truetype/liberation2/" + std::string(c.file))
        << c.font << c.bold;
    const FontSet set = loadFonts(c.font);
    const auto& got = c.bold ? set.bold : set.regular;
    const auto want = parseFontFile(testsupport::ReadFile(liberationDir() + c.file));
    ASSERT_TRUE(want.ok());
    EXPECT_NE(got, embeddedFont(c.bold)) << c.file;
    EXPECT_EQ(Face(got, 40).Measure(text), Face(want.value(), 40).Measure(text)) << c.file;
    EXPECT_NE(Face(got, 40).Measure(text), Face(embeddedFont(c.bold), 40).Measure(text)) << c.file;
  }
  EXPECT_EQ(installedFontFile("dejavu", false), "");
  EXPECT_EQ(loadFonts("dejavu").regular, embeddedFont(false));

  // A machine whose fontconfig knows no such face draws the built-in DejaVu Sans.
  noInstalledFonts();
  EXPECT_EQ(installedFontFile("times", false), "");
  EXPECT_EQ(loadFonts("times").regular, embeddedFont(false));
  testsupport::SetEnv("FONTCONFIG_FILE", "");
}
#endif

TEST_F(StampsTest, TextMatchesImageMagicksRendering) {
  // The same text at the same em size, drawn by us and by ImageMagick (FreeType): the ink boxes
  // agree, so scale, advances, kerning and placement on the baseline are right. ImageMagick rounds
  // every advance to whole pixels and we do not, so the widths may differ by half a pixel per
  // glyph; at 400 pixels a wrong scale (1 % = 60 pixels) or a lost kerning pair (about 29) shows.
  struct Case {
    std::string fontFile;
    std::shared_ptr<const Font> font;
  };
  auto serif = parseFontFile(testsupport::ReadFile(liberationDir() + "LiberationSerif-Regular.ttf"));
  ASSERT_TRUE(serif.ok());
  const Case cases[] = {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", embeddedFont(false)},
                        {liberationDir() + "LiberationSerif-Regular.ttf", serif.value()}};
  const std::string text = "Ký ngày: 15/12/2026 14:03:09";
  // The command line stays ASCII (from the Windows build under wine UTF-8 would not pass
  // intact): the shell's printf makes the bytes.
  std::string printed = "\"$(printf '";
  for (unsigned char ch : text) {
    printed += '\\';
    for (int shift : {6, 3, 0}) printed += static_cast<char>('0' + ((ch >> shift) & 7));
  }
  printed += "')\"";
  for (const Case& c : cases) {
    image::Image ours(6400, 700);
    Face face(c.font, 400);
    face.Draw(ours, 10, 500, base::UTF8ToUTF32(text), RGBA{0, 0, 0, 255});
    int x0 = ours.width, y0 = ours.height, x1 = -1, y1 = -1;
    for (int y = 0; y < ours.height; ++y) {
      for (int x = 0; x < ours.width; ++x) {
        if (ours.at(x, y)[3] > 127) {
          x0 = std::min(x0, x);
          y0 = std::min(y0, y);
          x1 = std::max(x1, x);
          y1 = std::max(y1, y);
        }
      }
    }
    auto im = RunTool("convert -size 6400x700 xc:none -font " + ShellQuote(c.fontFile) +
                      " -density 72 -pointsize 400 -fill black -annotate +10+500 " + printed +
                      " -channel A -threshold 50% +channel -trim -format '%w %h %X %Y' info:");
    ASSERT_EQ(im.exitCode, 0) << im.output;
    int v[4] = {0, 0, 0, 0};
    const char* p = im.output.data();
    const char* end = p + im.output.size();
    for (int& n : v) {
      while (p < end && (*p == ' ' || *p == '+')) ++p;
      auto [next, ec] = std::from_chars(p, end, n);
      ASSERT_EQ(ec, std::errc()) << im.output;
      p = next;
    }
    const int w = v[0], h = v[1], x = v[2], y = v[3];
    EXPECT_NEAR(x1 - x0 + 1, w, 15) << c.fontFile;
    EXPECT_NEAR(y1 - y0 + 1, h, 2) << c.fontFile;
    EXPECT_NEAR(x0, x, 2) << c.fontFile;
    EXPECT_NEAR(y0, y, 2) << c.fontFile;
  }
}

TEST_F(StampsTest, BuiltInStampsAt96And512) {
  for (int size : {96, 512}) {
    for (const CheckStamp& s : CheckStamps()) {
      auto r = RenderCheck(s.ID, size);
      ASSERT_TRUE(r.ok()) << s.ID;
      std::string path = savePNG(r.value(), "builtin-" + s.ID + "-" + std::to_string(size));
      std::string want = std::to_string(r->width) + " " + std::to_string(size) + " srgba";
      EXPECT_EQ(identify(path), want) << s.ID;
      bool seal = s.ID.rfind("tich-", 0) != 0;
      if (seal) {
        EXPECT_GE(r->width, static_cast<int>(1.4 * size)) << s.ID;
      } else {
        EXPECT_EQ(r->width, size) << s.ID;
      }
      // ImageMagick agrees the corners are transparent.
      auto corner = RunTool("convert " + ShellQuote(path) + " -format '%[fx:p{0,0}.a] %[fx:p{w-1,h-1}.a]' info:");
      EXPECT_EQ(corner.output, "0 0") << s.ID;
    }
  }
}

TEST_F(StampsTest, BackgroundRemovalOnAPhotographedSignature) {
  // Off-white paper lit unevenly, with grain, a dark-blue pen stroke, slightly blurred and saved
  // as a JPEG, as a phone photograph would be.
  std::string dir = testsupport::ScratchDir("sigappear-photo");
  std::string photo = dir + "/photo.jpg";
  auto r = RunTool(
      "convert -seed 7 -size 640x360 gradient:'#EEE9DE-#DCD5C7' -attenuate 0.4 +noise Gaussian "
      "-stroke '#1A2A6C' -strokewidth 7 -fill none "
      "-draw 'bezier 150,260 250,60 330,300 490,110' -draw 'line 170,280 470,280' "
      "-blur 0x1.2 -quality 88 " +
      ShellQuote(photo));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto img = DecodeImage(testsupport::ReadFile(photo));
  ASSERT_TRUE(img.ok());
  RGBA paper = borderColor(img.value());
  EXPECT_GT(paper.r, 200);
  image::Image out = RemoveBackground(img.value(), 50);
  std::string path = savePNG(out, "background-removed");
  RunTool("cp " + ShellQuote(photo) + " " + ShellQuote(artefacts() + "/background-photo.jpg"));
  // Trimmed to the ink (x 146..494, y 100..284 or so) plus 2 pixels.
  EXPECT_NEAR(out.width, 494 - 146 + 4, 14);
  EXPECT_NEAR(out.height, 284 - 100 + 4, 14);
  EXPECT_EQ(identify(path), std::to_string(out.width) + " " + std::to_string(out.height) + " srgba");
  // The paper is gone: the top-left corner area (above the stroke) is transparent.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(out.at(x, y)[3], 0) << x << "," << y;
  // The ink is kept opaque in its own dark blue.
  int opaque = 0, blue = 0;
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    const std::uint8_t* p = &out.pixels[i];
    if (p[3] == 255) {
      ++opaque;
      blue += p[2] > p[0] + 25 && p[0] < 150;
    }
  }
  EXPECT_GT(opaque, 2500);
  EXPECT_GT(blue, opaque * 85 / 100);
  // ImageMagick sees mostly transparency.
  auto mean = RunTool("convert " + ShellQuote(path) + " -alpha extract -format '%[fx:mean<0.3]' info:");
  EXPECT_EQ(mean.output, "1");
}

}  // namespace
}  // namespace sigappear
