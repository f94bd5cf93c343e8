#include "internal/desktop/core/app.h"

#include <gtest/gtest.h>

#include <gcrypt.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/log_relay.h"
#include "internal/desktop/core/background.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/temps.h"
#include "internal/sys/file.h"
#include "internal/sys/gcrypt_init.h"
#include "tests/support/app_fixture.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

constexpr std::int64_t kSec = base::kSecond;

using Fixture = testsupport::AppFixture;
using testsupport::eventually;

TEST(App, NewMakesFoldersOutputDefaultAndStartLine) {
  Fixture fx("app-new");
  auto app = fx.make();
  ASSERT_TRUE(app);
  for (const char* sub : {"tmp", "templates", "logs"})
    EXPECT_TRUE(fs::is_directory(fx.plat->dataDir + "/" + sub)) << sub;
  EXPECT_EQ(app->tmpDir(), sys::JoinPath(fx.plat->dataDir, "tmp"));
  EXPECT_EQ(app->cfg().Get().OutputDir, sys::JoinPath(fx.root + "/docs", "Kestrova - File da ky"));
  EXPECT_FALSE(fs::exists(fx.root + "/docs"));  // made only when a job needs it
  EXPECT_EQ(fx.log(), "09:08:07 Khởi động Kestrova 1.1.0 trên MAY-THU (Test OS 1.0)\n");

  // A later start keeps what the user chose.
  ASSERT_FALSE(saveConfig(app->cfg(), app->log(), [](Config& c) { c.OutputDir = "/srv/ky"; }));
  app.reset();
  EXPECT_EQ(fx.make()->cfg().Get().OutputDir, "/srv/ky");
}

TEST(App, DataFolderThatCannotBeMadeFailsNew) {
  Fixture fx("app-nodata");
  WriteFile(fx.root + "/data", "a file where the folder should be");
  auto app = App::New(fx.plat, fx.clock);
  ASSERT_FALSE(app.ok());
  const std::string msg = app.error().Message();
  EXPECT_EQ(msg.rfind("không tạo được thư mục dữ liệu " + fx.plat->dataDir + ": ", 0), 0u) << msg;
  EXPECT_EQ(ReadFile(fx.root + "/data"), "a file where the folder should be");
}

TEST(App, CleanTmpRemovesOnlyEntriesOlderThanADay) {
  Fixture fx("app-tmp");
  const std::string tmp = fx.plat->dataDir + "/tmp";
  fs::create_directories(tmp + "/old-dir/inner");
  WriteFile(tmp + "/old-dir/inner/f.pdf", "x");
  WriteFile(tmp + "/old.pdf", "x");
  WriteFile(tmp + "/recent.pdf", "x");
  // The host's touch: wine cannot set a folder's time.
  using testsupport::ShellQuote;
  ASSERT_EQ(testsupport::RunTool("touch -d '25 hours ago' " + ShellQuote(tmp + "/old-dir") + " " +
                                 ShellQuote(tmp + "/old.pdf") + " && touch -d '23 hours ago' " +
                                 ShellQuote(tmp + "/recent.pdf"))
                .exitCode,
            0);
  auto app = fx.make();
  EXPECT_FALSE(fs::exists(tmp + "/old-dir"));
  EXPECT_FALSE(fs::exists(tmp + "/old.pdf"));
  EXPECT_TRUE(fs::exists(tmp + "/recent.pdf"));
}

// A run killed while it saved left its atomic writes' temporaries (the configuration's hold the
// sealed PINs), the part file of an upload and the probe of a folder check: the next start
// removes them, and nothing else; not while another run is going.
TEST(App, StartRemovesTheTemporariesOfKilledSaves) {
  Fixture fx("app-leftovers");
  const std::string data = fx.plat->dataDir;
  // The output folder the first start chooses.
  const std::string out = fx.plat->documentsDir + "/Kestrova - File da ky";
  const std::string up = data + "/tmp/up-0123456789ab";
  fs::create_directories(up);
  fs::create_directories(data + "/tmp/up-a0a0a0a0a0a0");
  fs::create_directories(data + "/tmp/khac");
  fs::create_directories(out);
  const std::vector<std::string> ours = {data + "/.tmp-0123456789abcdef", data + "/runs/.tmp-fedcba9876543210",
                                         data + "/templates/.tmp-00112233445566ff", up + "/.tmp-0123456789abcdef",
                                         data + "/tmp/up-a0a0a0a0a0a0/.tmp-00000000000000ff"};
  const std::vector<std::string> emptyOurs = {out + "/.kestrova-test-0123456789abcdef"};
  // Names that differ from ours beyond case too: Windows folders ignore it.
  const std::vector<std::string> theirs = {data + "/.tmp-FEDCBA9876543210", data + "/.tmp-0123456789abcde",
                                           data + "/.tmp-0123456789abcdef0", data + "/.tmp-0123456789abcdef.docx",
                                           data + "/ghi.tmp-0123456789abcdef", data + "/tmp-0123456789abcdef",
                                           data + "/logs/.tmp-0123456789abcdef", data + "/.tmp-0123456789abcdeg",
                                           // an upload that came whole stays for the day's cleaning
                                           up + "/hợp đồng.pdf", data + "/tmp/khac/.tmp-0123456789abcdef",
                                           // a user's files of the probe's form, one with bytes in it
                                           out + "/.kestrova-test-0123456789abcdee", out + "/.kestrova-test-1.tmp"};
  fs::create_directories(data + "/runs");
  fs::create_directories(data + "/templates");
  fs::create_directories(data + "/logs");
  fs::create_directories(data + "/.tmp-aaaaaaaaaaaaaaaa");  // a folder is never one of ours
  for (const auto& p : ours) WriteFile(p, "{\"savedPins\":{}}");
  for (const auto& p : emptyOurs) WriteFile(p, "");
  for (const auto& p : theirs) WriteFile(p, "của người dùng");
  {
    // Another run on the same data folder may be writing one right now: all stay.
    TempRecord other(data + "/runs");
    auto app = fx.make();
    ASSERT_TRUE(app);
    for (const auto& p : ours) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : emptyOurs) EXPECT_TRUE(fs::exists(p)) << p;
  }
  auto app = fx.make();
  ASSERT_TRUE(app);
  ASSERT_EQ(app->cfg().Get().OutputDir, out);
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : emptyOurs) EXPECT_FALSE(fs::exists(p)) << p;
  // An upload's folder that held only its part file goes with it.
  EXPECT_FALSE(fs::exists(data + "/tmp/up-a0a0a0a0a0a0"));
  for (const auto& p : theirs) EXPECT_EQ(ReadFile(p), "của người dùng") << p;
  EXPECT_TRUE(fs::is_directory(data + "/.tmp-aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(fs::exists(data + "/config.json"));
}

TEST(App, LogLinesCannotForgeEntries) {
  Fixture fx("app-log");
  auto app = fx.make();
  app->log().Logf("tệp %s", "a.pdf\n09:00:00 LỖI giả mạo\r\nthêm");
  app->log().Logf("100% xong");  // formatting applies even without values
  app->log().logErr("ký tệp", apperr::Err(apperr::New("KX-211", "b.pdf")));
  app->log().logErr("đọc chứng thư", base::New("driver said\nno"));
  app->log().logErr("không có lỗi", base::Error());
  app->log().logErr("mở khóa", base::NewWithSystemText("lỗi trong driver token", "driver: bad\nthing"));
  fx.clock->Advance(5 * kSec);
  app->log().Logf("%s", std::string("bad \xff byte"));
  const std::string log = fx.log();
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(log.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 7u) << log;
  EXPECT_EQ(lines[1], "09:08:07 tệp a.pdf\\n09:00:00 LỖI giả mạo\\r\\nthêm");
  EXPECT_EQ(lines[2], "09:08:07 100%!x(MISSING)ong");
  EXPECT_EQ(lines[3], "09:08:07 LỖI ký tệp: [KX-211] Không tìm thấy tệp “b.pdf”. ");
  EXPECT_EQ(lines[4], "09:08:07 LỖI đọc chứng thư: [KX-999] Có lỗi không xác định. driver said\\nno");
  // The system's words behind an error are written with it, for support.
  EXPECT_EQ(lines[5],
            "09:08:07 LỖI mở khóa: [KX-999] Có lỗi không xác định. lỗi trong driver token "
            "[hệ thống: driver: bad\\nthing]");
  EXPECT_EQ(lines[6], "09:08:12 bad \xEF\xBF\xBD byte");
#ifndef _WIN32
  EXPECT_EQ(fs::status(fx.plat->dataDir + "/logs/kestrova-20261215.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A new local day starts a new file.
  fx.clock->Advance(15 * base::kHour);
  app->log().Logf("ngày mới");
  EXPECT_EQ(ReadFile(fx.plat->dataDir + "/logs/kestrova-20261216.log"), "00:08:12 ngày mới\n");
}

// The libraries' lines (libgcrypt's, the browser control's, both through the log relay) reach the
// log from before the application exists to its very end: those a job's task writes while the
// application's teardown waits for it are kept, and none goes to an application that has gone.
TEST(App, LibraryLinesReachTheLogUntilItEnds) {
  sys::EnsureGcrypt();
  Fixture fx("app-relay");
  gcry_control(GCRYCTL_PRINT_CONFIG, nullptr);  // one message: "version:1...."
  auto app = fx.make();
  ASSERT_TRUE(app);
  EXPECT_NE(fx.log().find(" libgcrypt: version:1."), std::string::npos) << fx.log();
  App* a = app.get();
  app->runner().startTask([a] {
    while (!a->ctx().Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base::RelayLine("Creating controller failed with 80004005");
    gcry_control(GCRYCTL_PRINT_CONFIG, nullptr);
  });
  app.reset();
  std::string log = fx.log();
  EXPECT_NE(log.find(" Creating controller failed with 80004005\n"), std::string::npos) << log;
  EXPECT_NE(log.find("version:1."), log.rfind("version:1.")) << log;
  const std::size_t ended = log.size();
  gcry_control(GCRYCTL_PRINT_CONFIG, nullptr);
  base::RelayLine("after the application");
  EXPECT_EQ(fx.log().size(), ended);
  base::RelayHold drain([](const std::string&) {});
}

TEST(App, KeepsTheNewestFiftyNotices) {
  Fixture fx("app-notices");
  auto app = fx.make();
  for (int i = 1; i <= 51; ++i) app->notices().notify("info", "Tiêu đề", "Thông báo " + std::to_string(i), i == 51);
  auto all = app->notices().since(0);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().ID, 2);
  EXPECT_EQ(all.back().ID, 51);
  EXPECT_EQ(all.back().At, "09:08 15/12");
  EXPECT_EQ(NoticeToJSON(all.back()).dump(),
            R"({"id":51,"kind":"info","title":"Tiêu đề","text":"Thông báo 51","at":"09:08 15/12"})");
  EXPECT_EQ(app->notices().since(49).size(), 2u);
  EXPECT_TRUE(app->notices().since(51).empty());
  EXPECT_TRUE(app->notices().since(1000).empty());
  auto balloons = fx.plat->CallsOf("Notify");
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].args, (std::vector<std::string>{"Tiêu đề", "Thông báo 51"}));
}

TEST(App, ThePendingScreenIsTheLatestAndTakenOnce) {
  Fixture fx("app-goto");
  auto app = fx.make();
  app->OpenScreen("verify");
  app->OpenScreen("");
  app->OpenScreen("settings");
  EXPECT_EQ(app->takeGoto(), "settings");
  EXPECT_EQ(app->takeGoto(), "");
}

TEST(App, OpenFilesAddsWhatItCanTellsWhatItRefusedAndAsksForSigning) {
  Fixture fx("app-open");
  auto app = fx.make();
  app->OpenFiles({});
  EXPECT_EQ(app->takeGoto(), "");
  WriteFile(fx.root + "/b.docx", "x");
  WriteFile(fx.root + "/c.txt", "x");
  app->OpenFiles({fx.root + "/missing.pdf", fx.root + "/b.docx", fx.root + "/c.txt"});
  ASSERT_EQ(app->files().list().snapshot().size(), 1u);
  EXPECT_EQ(app->files().list().snapshot()[0].Name, "b.docx");
  EXPECT_EQ(app->takeGoto(), "sign");
  // What was refused is told, as the pages tell it of a file they add: the error and its first step.
  auto told = app->notices().since(0);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].Kind, "error");
  EXPECT_EQ(told[0].Title, "Không thêm được tệp");
  EXPECT_EQ(told[0].Text,
            "Không tìm thấy tệp “missing.pdf”. Tệp có thể đã bị đổi tên, xóa hoặc chuyển sang thư mục khác.");
  EXPECT_EQ(told[1].Text,
            "Tệp “c.txt” không phải PDF, Word, Excel hoặc ảnh nên không ký được. "
            "Chỉ thêm tệp .pdf, .doc, .docx, .xls, .xlsx, .jpg, .png, .bmp, .tif.");
  EXPECT_EQ(fx.plat->CallsOf("Notify").size(), 2u) << "the desktop hears of them too";
}

// Stop waits for nothing: a running job learns of it through its context.
TEST(App, StopEndsTheJobsContexts) {
  Fixture fx("app-stop");
  auto app = fx.make();
  auto job = app->runner().jobs().begin("batch", 1);
  ASSERT_TRUE(job.ok());
  app->Stop();
  EXPECT_TRUE(job->ctx.Done());
  EXPECT_TRUE(app->runner().jobs().quitting());
}

// ---- the background loop as the application makes it ----

TEST(AppLoop, PrunesLogsToTheNewestThirty) {
  Fixture fx("app-prune");
  const std::string logs = fx.plat->dataDir + "/logs";
  fs::create_directories(logs);
  std::vector<std::string> names;
  for (int d = 1; d <= 35; ++d) {
    const std::string name = base::Time::FromCivil(2026, 1, d, 0, 0, 0, 0, 0).Format("kestrova-20060102.log");
    WriteFile(logs + "/" + name, "x\n");
    names.push_back(name);
  }
  WriteFile(logs + "/other.log", "keep");
  auto app = App::New(fx.plat, fx.clock);  // writes today's log: 36 "kestrova-" files
  ASSERT_TRUE(app.ok());
  (*app)->Start();
  ASSERT_TRUE(eventually([&] { return (*app)->background().state().until >= 0; }));
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(fs::exists(logs + "/" + names[i])) << names[i];
  for (int i = 6; i < 35; ++i) EXPECT_TRUE(fs::exists(logs + "/" + names[i])) << names[i];
  EXPECT_TRUE(fs::exists(logs + "/kestrova-20261215.log"));
  EXPECT_EQ(ReadFile(logs + "/other.log"), "keep");
}

}  // namespace
}  // namespace desktop
