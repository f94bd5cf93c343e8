/*
 * Drives the picture gallery of a whole App against real files and compares three things: the JSON
 * or error code a call returns, the files left in the folder, and what the next listing shows. A
 * test puts files straight into the folder through the fixture's gallery path, then calls the
 * gallery, so both must mean the same folder. Templates are written through the configuration,
 * because whether a picture is in use is decided there and not on disk. Thumbnails and written
 * pictures are decoded again, so sizes and transparency are checked on pixels and not on names.
 */
#include "internal/desktop/core/gallery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/sigappear/check.h"
#include "tests/support/app_fixture.h"
#include "tests/support/coded.h"
#include "tests/support/fake_platform.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::CodeOf;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

struct Fixture : testsupport::AppFixture {
  std::unique_ptr<App> app;
  std::string gallery;

  // The base class is built first, so root and make() are ready here; app is declared before
  // gallery and is therefore built before it. The path must stay the folder the App uses for its
  // gallery, or files placed by a test would not be seen by the calls.
  explicit Fixture(const std::string& name) : AppFixture(name), app(make()), gallery(root + "/data/templates") {}
  // Templates (name, image file) in this order.
  void useImages(const std::vector<std::pair<std::string, std::string>>& uses) {
    (void)saveConfig(app->cfg(), app->log(), [&](Config& c) {
      // Templates are appended to those already in the configuration, and their order here is the
      // order in which the gallery later names them. The id comes from the name, so names must
      // differ within one test.
      for (const auto& [name, file] : uses) {
        sigappear::Template t = sigappear::Default();
        t.ID = "id-" + name;
        t.Name = name;
        t.ImageFile = file;
        c.Templates.push_back(t);
      }
    });
  }
};

image::Image solid(int w, int h) {
  image::Image img(w, h);
  image::Fill(img, 200, 30, 30, 255);
  return img;
}

void writePNG(const std::string& path, const image::Image& img) { WriteFile(path, *image::EncodePNG(img)); }

// The picture of a thumbnail's data URL.
image::Image thumbPicture(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  // rfind with position 0 matches only at the very start, so this is a starts-with test. On
  // failure only the first 40 characters are printed, not the whole encoded picture.
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
  auto png = base::Base64Decode(url.substr(prefix.size()));
  EXPECT_TRUE(png.ok());
  // Bad base64 becomes an empty string, which does not decode either, so the test reports failures
  // here instead of reading a missing value. The caller then gets an empty picture and its size
  // checks fail too.
  auto img = image::Decode(png.ok() ? *png : std::string());
  EXPECT_TRUE(img.ok());
  return img.ok() ? *img : image::Image();
}

// A sparse file of the given size: its size on disk says what it is without anyone reading it.
void sparse(const std::string& path, std::uintmax_t size) {
  WriteFile(path, "\x89PNG");
  // Growing the file fills the rest with zero bytes; on file systems with sparse files this takes
  // hardly any disk space, even for gigabytes.
  fs::resize_file(path, size);
}

TEST(Gallery, NamePattern) {
  // The long name is at the limit: one letter and 60 digits before the extension. The rejected
  // list below has the same name with 61 digits.
  for (const char* ok : {"a.png", "chu-ky-1.jpg", "0.jpeg", "x.bmp", "x.gif", "x.tif", "x.tiff",
                         "a123456789012345678901234567890123456789012345678901234567890.png"})
    EXPECT_TRUE(galleryName(ok)) << ok;
  for (const char* bad : {"Chu-Ky.PNG", "a.PNG", "-a.png", ".png", "a.webp", "a b.png", "a_b.png", "a.png.txt",
                          "a1234567890123456789012345678901234567890123456789012345678901.png", "", "ảnh.png"})
    EXPECT_FALSE(galleryName(bad)) << bad;
}

TEST(Gallery, ThumbnailsShrinkButNeverEnlarge) {
  struct Case {
    // Source size, then expected thumbnail size for a limit of 96. 960x480 is scaled by 0.1 to
    // 96x48; for 1000x5 the short side would be 0.48 pixels and is held at 1, so that the
    // thumbnail still has a row to draw.
    int w, h, tw, th;
  } cases[] = {{50, 20, 50, 20}, {960, 480, 96, 48}, {480, 960, 48, 96}, {1000, 5, 96, 1}};
  for (const auto& c : cases) {
    image::Image t = thumbPicture(thumbURL(solid(c.w, c.h), 96));
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
  }
  EXPECT_EQ(thumbURL(image::Image(), 96), "");
}

TEST(Gallery, ListsOwnPicturesNewestFirstAndLeavesOutTheRest) {
  Fixture fx("gallery-list");
  writePNG(fx.gallery + "/old.png", solid(960, 480));
  writePNG(fx.gallery + "/new.png", solid(50, 20));
  // Both files were written moments apart, so the age is set by hand; otherwise the newest-first
  // order would depend on the resolution of the file clock.
  fs::last_write_time(fx.gallery + "/old.png", fs::file_time_type::clock::now() - std::chrono::hours(2));
  writePNG(fx.gallery + "/Chu-Ky.PNG", solid(10, 10));    // outside the pattern
  writePNG(fx.gallery + "/tx-check.png", solid(10, 10));  // a built-in stamp's file
  WriteFile(fx.gallery + "/broken.png", "not a picture");
  sparse(fx.gallery + "/huge.png", 13u << 20);  // 13 MiB: not even read
  // A small file whose header claims 30000 x 30000 pixels: refused from its header.
  std::string claim = *image::EncodePNG(solid(1, 1));
  // In a PNG the width is at bytes 16 to 19 and the height at 20 to 23, high byte first. 0x7530 is
  // 30000.
  claim[16] = 0, claim[17] = 0, claim[18] = 0x75, claim[19] = 0x30;
  claim[20] = 0, claim[21] = 0, claim[22] = 0x75, claim[23] = 0x30;
  WriteFile(fx.gallery + "/claims-huge.png", claim);
  // A folder whose name fits the pattern: the name alone must not make it a picture.
  fs::create_directory(fx.gallery + "/folder.png");
  // Two templates share one picture, and the third names a file that is not in the folder, so it
  // must add no entry to the list.
  fx.useImages({{"Mẫu A", "new.png"}, {"Mẫu B", "new.png"}, {"Mẫu C", "other.png"}});

  Json g = fx.app->gallery().list();
  ASSERT_EQ(g["mine"].size(), 2u) << g["mine"].dump();
  EXPECT_EQ(g["mine"][0]["file"], "new.png");
  EXPECT_EQ(g["mine"][0]["name"], "new.png");
  EXPECT_EQ(g["mine"][0]["used"], Json({"Mẫu A", "Mẫu B"}));
  // Empty fields are left out of the JSON rather than written as empty, so a page can tell a stamp
  // from an own picture by which of "id" and "file" is present.
  EXPECT_FALSE(g["mine"][0].contains("id"));
  EXPECT_EQ(g["mine"][1]["file"], "old.png");
  EXPECT_FALSE(g["mine"][1].contains("used"));
  image::Image t = thumbPicture(g["mine"][1]["thumb"]);
  EXPECT_EQ(t.width, 96);
  EXPECT_EQ(t.height, 48);

  const auto& stamps = sigappear::CheckStamps();
  ASSERT_EQ(g["builtin"].size(), stamps.size());
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(g["builtin"][i]["id"], stamps[i].ID);
    EXPECT_EQ(g["builtin"][i]["name"], stamps[i].Name);
    EXPECT_FALSE(g["builtin"][i].contains("file"));
    image::Image s = thumbPicture(g["builtin"][i]["thumb"]);
    EXPECT_EQ(std::max(s.width, s.height), 96) << stamps[i].ID;
  }

  // A gallery folder that cannot be listed gives an empty list, not a failure.
  fs::remove_all(fx.gallery);
  // A plain file at the folder's path makes listing it fail on each platform, without relying on
  // permissions, which an administrator account may bypass.
  WriteFile(fx.gallery, "a file where the folder was");
  EXPECT_EQ(fx.app->gallery().list()["mine"], Json::array());
}

TEST(Gallery, UseBuiltinWritesTheStampOnce) {
  Fixture fx("gallery-builtin");
  fs::remove_all(fx.gallery);  // made on first use
  const std::string id = sigappear::CheckStamps()[0].ID;
  auto r = fx.app->gallery().useBuiltin(id);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)["file"], "tx-" + id + ".png");
  auto pic = image::Decode(ReadFile(fx.gallery + "/tx-" + id + ".png"));
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic->height, 512);
#ifndef _WIN32
  // Only the owner may read, write or enter the folder (mode 0700). Windows does not express
  // access through these bits, so the check is left out there.
  EXPECT_EQ(fs::status(fx.gallery).permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // The marker text shows whether the second call draws the stamp again: it would be gone if the
  // file were rewritten.
  WriteFile(fx.gallery + "/tx-" + id + ".png", "kept as it is");
  ASSERT_TRUE(fx.app->gallery().useBuiltin(id).ok());
  EXPECT_EQ(ReadFile(fx.gallery + "/tx-" + id + ".png"), "kept as it is");
  EXPECT_EQ(fx.app->gallery().list()["mine"], Json::array());  // a stamp's file is not one of "mine"

  EXPECT_EQ(CodeOf(fx.app->gallery().useBuiltin("khong-co").error()), "KX-402");

  // The folder cannot be written: "KX-213" naming it.
  fs::remove_all(fx.gallery);
  WriteFile(fx.gallery, "a file where the folder should be");
  auto failed = fx.app->gallery().useBuiltin(id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(CodeOf(failed.error()), "KX-213");
  // The message must contain the folder's path, so that the user learns which place could not be
  // written.
  EXPECT_NE(apperr::As(failed.error())->message.find(fx.app->gallery().dir()), std::string::npos);
}

TEST(Gallery, DeleteRefusesPicturesInUseAndBadNames) {
  Fixture fx("gallery-delete");
  writePNG(fx.gallery + "/con-dau.png", solid(10, 10));
  writePNG(fx.gallery + "/Chu-Ky.PNG", solid(10, 10));
  fx.useImages({{"A", "con-dau.png"}, {"B", "con-dau.png"}});

  auto used = fx.app->gallery().deleteImage("con-dau.png");
  ASSERT_FALSE(used.ok());
  auto coded = apperr::As(used.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "KX-402");
  EXPECT_EQ(coded->message, "Mẫu ký chưa hợp lệ: ảnh đang dùng trong mẫu ký A, B; đổi ảnh của mẫu đó trước khi xóa");
  EXPECT_TRUE(fs::exists(fx.gallery + "/con-dau.png"));

  auto bad = fx.app->gallery().deleteImage("Chu-Ky.PNG");
  EXPECT_EQ(CodeOf(bad.error()), "KX-223");
  // The refusal must come before anything is removed, so the file is checked as well as the code.
  EXPECT_TRUE(fs::exists(fx.gallery + "/Chu-Ky.PNG"));

  writePNG(fx.gallery + "/cu.png", solid(10, 10));
  auto gone = fx.app->gallery().deleteImage("../../elsewhere/cu.png");  // reduced to its last element
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_EQ(*gone, Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(fx.gallery + "/cu.png"));
  EXPECT_TRUE(fx.app->gallery().deleteImage("cu.png").ok());  // already removed by someone else
}

TEST(Gallery, RemoveBackgroundCutsLargePicturesAndKeepsTheSource) {
  Fixture fx("gallery-removebg");
  image::Image img = solid(4000, 3000);
  // Replaces the red with a near-white paper colour; the loops below then add a 10x10 block of
  // dark blue ink in each corner. The ink thus spans the whole picture, and the expected size is
  // the full 4000x3000 at half scale.
  image::Fill(img, 250, 250, 245, 255);
  for (auto [x, y] : {std::pair{0, 0}, {3990, 0}, {0, 2990}, {3990, 2990}})
    for (int dy = 0; dy < 10; ++dy)
      for (int dx = 0; dx < 10; ++dx) {
        std::uint8_t* p = img.at(x + dx, y + dy);
        p[0] = p[1] = 20, p[2] = 120;
      }
  writePNG(fx.gallery + "/chu-ky.png", img);

  auto r = fx.app->gallery().removeImageBackground("chu-ky.png", 50);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string out = (*r)["file"];
  EXPECT_EQ(out.size(), 12 + std::string("-xoa-nen.png").size());
  EXPECT_TRUE(out.ends_with("-xoa-nen.png")) << out;
  EXPECT_TRUE(galleryName(out));
  auto pic = image::Decode(ReadFile(fx.gallery + "/" + out));
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic->width, 2000);
  EXPECT_EQ(pic->height, 1500);
  // The centre of the 2000x1500 result, far from the ink in the corners; index 3 is the alpha
  // value.
  EXPECT_EQ(pic->at(1000, 750)[3], 0);  // the paper became transparent
  EXPECT_TRUE(fs::exists(fx.gallery + "/chu-ky.png"));
  image::Image t = thumbPicture((*r)["thumb"]);
  EXPECT_EQ(t.width, 96);
  // 1500 x 96 / 2000 = 72.
  EXPECT_EQ(t.height, 72);

  WriteFile(fx.gallery + "/hong.png", "not a picture");
  // Three different failures: content that does not decode, a well-formed name with no file behind
  // it, and a name outside the pattern. Only the missing file has a code of its own.
  EXPECT_EQ(CodeOf(fx.app->gallery().removeImageBackground("hong.png", 50).error()), "KX-223");
  EXPECT_EQ(CodeOf(fx.app->gallery().removeImageBackground("khong-co.png", 50).error()), "KX-211");
  EXPECT_EQ(CodeOf(fx.app->gallery().removeImageBackground("Chu-Ky.PNG", 50).error()), "KX-223");
}

// Every picture format the decoder reads is imported under a new gallery name; the copy keeps
// the bytes.
TEST(Gallery, ImportEachFormat) {
  KX_REQUIRE_TOOLS("convert");
  Fixture fx("gallery-import");
  const std::string src = fx.root + "/src";
  fs::create_directories(src);
  struct Case {
    const char* file;     // written by ImageMagick
    const char* format;   // ImageMagick's output format
    const char* wantExt;  // of the copy
  } cases[] = {
      {"chu ky.png", "PNG", "png"}, {"Con Dau.JPG", "JPEG", "jpg"}, {"a.jpeg", "JPEG", "jpeg"},
      {"a.gif", "GIF", "gif"},      {"a.bmp", "BMP3", "bmp"},       {"a.tif", "TIFF", "tif"},
      {"a.tiff", "TIFF", "tiff"},   {"scan", "PNG", "png"},  // no extension: the header says what it is
      {"scan.dat", "JPEG", "jpg"},
  };
  for (const auto& c : cases) {
    const std::string path = src + "/" + c.file;
    // The format before the colon decides what is written, whatever the extension says; this is
    // how "scan.dat" comes to hold a JPEG. The path is quoted because some names contain a space.
    auto made = RunTool("convert -size 60x30 xc:'#c02020' " + std::string(c.format) + ":" + ShellQuote(path));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto r = fx.app->gallery().importTemplateImage(path);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().Message();
    const std::string copy = (*r)["file"];
    EXPECT_TRUE(galleryName(copy)) << copy;
    // A known extension is kept in lower case, so "JPG" gives "jpg" and "jpeg" stays "jpeg";
    // without a known one it follows the content.
    EXPECT_EQ(copy.substr(copy.find('.') + 1), c.wantExt) << c.file;
    EXPECT_EQ(copy.find('.'), 12u) << copy;
    EXPECT_EQ(ReadFile(fx.gallery + "/" + copy), ReadFile(path)) << c.file;
  }
  // Several copies share an extension, so a repeated random name would overwrite one and make the
  // count too small.
  EXPECT_EQ(fx.app->gallery().list()["mine"].size(), std::size(cases));
}

TEST(Gallery, ImportRefusesWhatIsNoPictureOrTooLarge) {
  Fixture fx("gallery-import-bad");
  const std::string dir = fx.root + "/src";
  fs::create_directories(dir);
  WriteFile(dir + "/ghi-chu.png", "chỉ là chữ");
  auto notPicture = fx.app->gallery().importTemplateImage(dir + "/ghi-chu.png");
  EXPECT_EQ(CodeOf(notPicture.error()), "KX-223");
  // The message shows the file's last path element only, not the folder it was chosen from.
  EXPECT_EQ(apperr::As(notPicture.error())->message, "Ảnh “ghi-chu.png” không đọc được.");

  // Over 10 MiB by its size on disk: refused before reading, with the fix step for the size.
  // The 3 GiB file could not even be read whole.
  for (std::uintmax_t size : {(10ull << 20) + 1, 3ull << 30}) {
    sparse(dir + "/lon.png", size);
    auto big = fx.app->gallery().importTemplateImage(dir + "/lon.png");
    ASSERT_FALSE(big.ok());
    auto coded = apperr::As(big.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->code, "KX-223") << coded->Message();
    ASSERT_FALSE(coded->fix.empty());
    EXPECT_EQ(coded->fix[0], "Chọn ảnh nhỏ hơn 10 MB.");
  }
  writePNG(dir + "/vua.png", solid(10, 10));
  fs::resize_file(dir + "/vua.png", 10u << 20);  // exactly 10 MiB is allowed (trailing bytes)
  EXPECT_TRUE(fx.app->gallery().importTemplateImage(dir + "/vua.png").ok());

  EXPECT_EQ(CodeOf(fx.app->gallery().importTemplateImage(dir + "/khong-co.png").error()), "KX-211");
  // The one entry is the copy of "vua.png": at 10 MiB it is still under the 12 MiB above which the
  // list leaves a file out.
  EXPECT_EQ(fx.app->gallery().list()["mine"].size(), 1u);  // nothing else was copied
}

}  // namespace
}  // namespace desktop
