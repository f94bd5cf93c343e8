/*
 * Runs SigningFiles::ensurePDF on rows of an AppFixture; in the office cases a lambda stands in
 * for the converter and decides what is written, how long it takes and how it fails. A case adds a
 * source file, takes the row this produced and calls ensurePDF, then compares the result with the
 * tmp folder and with the row in the list. The configuration is an argument of the call, so a case
 * alters its own copy and leaves the stored one alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/image/image.h"
#include "internal/sys/file.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/signing_fixture.h"

namespace desktop {
namespace {

using desktoptest::AppFixture;
namespace fs = std::filesystem;

std::string twoPages() { return pdftest::ClassicPDF(pdftest::PagesObjects(2)); }

// Relies on append putting a new row at the end, so the path must not be listed yet. The result is
// a copy: what ensurePDF records later has to be read from the list again.
FileRow addOne(AppFixture& fx, const std::string& path) {
  EXPECT_EQ(fx->files().add({path}, false).added, 1);
  return fx->files().list().snapshot().back();
}

std::string inTmp(AppFixture& fx, const std::string& name) { return sys::JoinPath(fx->tmpDir(), name); }

std::vector<std::string> tmpEntries(AppFixture& fx) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fx->tmpDir())) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before a test compares them.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Convert, OfficeFileIsConvertedOnceAndAgainWhenItChanges) {
  AppFixture fx("convert-office");
  std::atomic<int> calls{0};
  fx.plat->onConvertOffice = [&](const base::Context& ctx, const std::string&, const std::string& dst, bool) {
    ++calls;
    // A limit of 180 seconds from now (less what this machine took to get here).
    EXPECT_GT(ctx.Remaining(), 150 * base::kSecond);
    EXPECT_LE(ctx.Remaining(), 180 * base::kSecond);
    // dst is the work name with ".tmp-" in it; ensurePDF renames it to the final name, which is
    // why the folder then holds a single entry.
    testsupport::WriteFile(dst, twoPages());
    return base::Error();
  };
  std::string src = fx.file("hop dong.docx", "version 1");
  FileRow row = addOne(fx, src);
  const Config cfg = fx->cfg().Get();
  auto first = fx->files().ensurePDF(base::Context(), row, cfg);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, inTmp(fx, row.ID + ".pdf"));
  EXPECT_EQ(tmpEntries(fx), std::vector<std::string>{row.ID + ".pdf"});
  FileRow listed = *fx->files().list().get(row.ID);
  EXPECT_EQ(listed.pdfPath, *first);
  EXPECT_EQ(listed.Pages, 2);
  // The source still has the recorded size and time and the PDF exists, so the converter is not
  // called again.
  ASSERT_EQ(*fx->files().ensurePDF(base::Context(), row, cfg), *first);
  EXPECT_EQ(calls.load(), 1);

  // A changed source is converted again; so is a converted file that went away.
  testsupport::WriteFile(src, "version 2, longer");
  // The source grew from 9 to 17 bytes, so the recorded size differs even if the file time has not
  // moved.
  ASSERT_TRUE(fx->files().ensurePDF(base::Context(), row, cfg).ok());
  EXPECT_EQ(calls.load(), 2);
  fs::remove(*first);
  ASSERT_TRUE(fx->files().ensurePDF(base::Context(), row, cfg).ok());
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(fs::exists(*first));

  // A row of kind "pdf" is its own file, untouched.
  FileRow pdfRow = addOne(fx, fx.file("a.pdf", twoPages()));
  EXPECT_EQ(*fx->files().ensurePDF(base::Context(), pdfRow, cfg), pdfRow.Path);
}

TEST(Convert, CallersAtOnceShareOneConversion) {
  AppFixture fx("convert-once");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  fx.plat->onConvertOffice = [&](const base::Context&, const std::string&, const std::string& dst, bool) {
    ++calls;
    std::unique_lock lock(mu);
    // Holds the first conversion open, so threads that arrive meanwhile find the row's ID in
    // converting_ and have to wait.
    cv.wait(lock, [&] { return release; });
    testsupport::WriteFile(dst, twoPages());
    return base::Error();
  };
  FileRow row = addOne(fx, fx.file("b.xlsx", "sheet"));
  const Config cfg = fx->cfg().Get();
  std::vector<std::string> got(3);
  std::vector<std::thread> ts;
  // g refers to an element of got, which is not resized while the threads run, so each thread
  // writes its own slot without a lock.
  for (auto& g : got) ts.emplace_back([&] { g = fx->files().ensurePDF(base::Context(), row, cfg).value_or("failed"); });
  while (calls.load() == 0) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  // True for a thread that comes late as well: it finds the finished PDF through the list instead
  // of waiting.
  EXPECT_EQ(calls.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, inTmp(fx, row.ID + ".pdf"));
}

TEST(Convert, OfficeFailures) {
  AppFixture fx("convert-fail");
  FileRow row = addOne(fx, fx.file("c.doc", "doc"));
  Config cfg = fx->cfg().Get();
  cfg.AutoConvert = false;
  apperr::Ptr e = apperr::As(fx->files().ensurePDF(base::Context(), row, cfg).error());
  EXPECT_EQ(e->code, "KX-215");
  EXPECT_EQ(e->fix[0], "Tích chọn Tự động chuyển đổi file word excel sang PDF rồi ký lại.");
  EXPECT_TRUE(fx.plat->CallsOf("ConvertOffice").empty());

  cfg.AutoConvert = true;
  // The fake's own answer without office software: the coded error as it comes.
  EXPECT_EQ(apperr::As(fx->files().ensurePDF(base::Context(), row, cfg).error())->code, "KX-221");
  // A converter that fails half-way: "KX-222" naming the row, and nothing left behind.
  fx.plat->onConvertOffice = [&](const base::Context&, const std::string&, const std::string& dst, bool) {
    // The half file lands under the work name and never reaches the final one. The error has no
    // code of its own, so ensurePDF wraps it in "KX-222".
    testsupport::WriteFile(dst, "%PDF-1.7 half");
    return base::New("soffice exited with 1");
  };
  e = apperr::As(fx->files().ensurePDF(base::Context(), row, cfg).error());
  EXPECT_EQ(e->code, "KX-222");
  EXPECT_EQ(e->message, "Không chuyển được “c.doc” sang PDF.");
  EXPECT_EQ(e->detail, "soffice exited with 1");
  EXPECT_TRUE(tmpEntries(fx).empty());
  // A failure returns before the list is updated, so the row records no PDF.
  EXPECT_TRUE(fx->files().list().get(row.ID)->pdfPath.empty());
}

TEST(Convert, PicturesBecomePDFs) {
  AppFixture fx("convert-image");
  // The width of 3000 lies between the two limits of ensurePDF: below 7000, used without
  // compression, and above 2480, used with it. The same picture is therefore kept in the first
  // half and scaled down in the second.
  image::Image photo(3000, 120);
  image::Fill(photo, 200, 30, 30, 255);
  std::string jpeg = *image::EncodeJPEG(photo, 90);
  FileRow row = addOne(fx, fx.file("anh.jpg", jpeg));
  Config cfg = fx->cfg().Get();
  cfg.Compress = false;
  auto made = fx->files().ensurePDF(base::Context(), row, cfg);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Kept byte for byte when not compressing.
  EXPECT_NE(testsupport::ReadFile(*made).find(jpeg), std::string::npos);
  EXPECT_EQ(fx->files().list().get(row.ID)->Pages, 1);

  FileRow png = addOne(fx, fx.file("anh.png", *image::EncodePNG(photo)));
  cfg.Compress = true;
  cfg.CompressQuality = 60;
  made = fx->files().ensurePDF(base::Context(), png, cfg);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_NE(testsupport::ReadFile(*made).find("/Width 2480"), std::string::npos);

  // The extension alone makes this an image row; add does not open pictures, so the broken content
  // shows up only at conversion.
  FileRow bad = addOne(fx, fx.file("hong.png", "\x89PNG\r\n\x1a\n broken"));
  apperr::Ptr e = apperr::As(fx->files().ensurePDF(base::Context(), bad, cfg).error());
  EXPECT_EQ(e->code, "KX-223");
  EXPECT_EQ(e->message, "Ảnh “hong.png” không đọc được.");
}

}  // namespace
}  // namespace desktop
