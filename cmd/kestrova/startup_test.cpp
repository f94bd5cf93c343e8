// What both builds share at start: the command-line table, the instance file's JSON, and the
// hand-over of a second start to a real local server.
#include <gtest/gtest.h>

#include "cmd/kestrova/startup.h"

#include <chrono>

#include "internal/desktop/core/files.h"
#include "internal/desktop/core/log.h"
#include "internal/sys/file.h"
#include "tests/support/server_fixture.h"

namespace shell {
namespace {

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    bool dev;
    bool background;
    std::vector<std::string> paths;
  } cases[] = {
      {{"--open", "a.pdf", "--unknown-option", "b.pdf"}, false, false, {"a.pdf", "b.pdf"}},
      {{"--background"}, false, true, {}},
      {{"-", "-x.pdf", "--", "--background", "c d.pdf"}, false, true, {"-", "-x.pdf", "c d.pdf"}},
      {{"--Background", "--background=1"}, false, false, {}},  // exactly "--background"
      // The development options are paths' neighbours only in the Linux build.
      {{"--data", "D", "--version", "--no-browser", "e.pdf"}, false, false, {"D", "e.pdf"}},
      {{"--data", "D", "--version", "--no-browser", "e.pdf"}, true, false, {"e.pdf"}},
      {{"--data"}, true, false, {}},
  };
  for (const auto& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args, c.dev);
    EXPECT_EQ(cl.background, c.background) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.paths, c.paths) << testing::PrintToString(c.args);
  }
  const CommandLine dev = ParseCommandLine({"--data", "D", "--version", "--no-browser"}, true);
  EXPECT_EQ(dev.dataDir, "D");
  EXPECT_TRUE(dev.version);
  EXPECT_TRUE(dev.noBrowser);
  const CommandLine product = ParseCommandLine({"--version", "--no-browser"}, false);
  EXPECT_FALSE(product.version || product.noBrowser);
}

TEST(InstanceFile, JSONBothWays) {
  EXPECT_EQ(EncodeInstance({"127.0.0.1:50123", "t0k3n", 4242}),
            "{\"addr\":\"127.0.0.1:50123\",\"token\":\"t0k3n\",\"pid\":4242}\n");
  auto back = DecodeInstance("{\"pid\": 7, \"token\": \"x\", \"addr\": \"127.0.0.1:1\"}");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr, "127.0.0.1:1");
  EXPECT_EQ(back->token, "x");
  EXPECT_EQ(back->pid, 7);
  for (const char* bad : {"", "{", "[]", "{\"addr\":\"\",\"token\":\"x\"}", "{\"addr\":5}", "null"}) {
    EXPECT_FALSE(DecodeInstance(bad)) << bad;
  }
  auto noPid = DecodeInstance("{\"addr\":\"127.0.0.1:2\",\"pid\":\"9\"}");
  ASSERT_TRUE(noPid);
  EXPECT_EQ(noPid->pid, 0);
  // Each field of the wrong kind is dropped on its own; the others still count.
  auto odd = DecodeInstance("{\"addr\":\"127.0.0.1:3\",\"token\":7,\"pid\":7.5}");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->addr, "127.0.0.1:3");
  EXPECT_EQ(odd->token, "");
  EXPECT_EQ(odd->pid, 0);
  EXPECT_EQ(HandOverBody({}), "{\"paths\":null}");
  EXPECT_EQ(HandOverBody({"C:\\Tài liệu\\a.pdf"}), "{\"paths\":[\"C:\\\\Tài liệu\\\\a.pdf\"]}");
}

TEST(InstanceFile, AFailedWriteIsLogged) {
  testsupport::AppFixture f("shell_instance_write");
  auto app = f.make();
  ASSERT_TRUE(app);
  const InstanceInfo info{"127.0.0.1:50123", "t0k3n", 7};
  const std::string good = f.root + "/Kestrova/instance.json";
  testsupport::RunTool("mkdir -p " + testsupport::ShellQuote(f.root + "/Kestrova"));
  WriteInstanceFile(*app, good, info);
  EXPECT_EQ(testsupport::ReadFile(good), EncodeInstance(info));
  EXPECT_EQ(f.log().find("tệp phiên chạy"), std::string::npos);
  // A regular file where the folder should be.
  testsupport::WriteFile(f.root + "/chan", "không phải thư mục");
  const std::string bad = f.root + "/chan/instance.json";
  WriteInstanceFile(*app, bad, info);
  const std::string log = f.log();
  EXPECT_NE(log.find("LỖI tệp phiên chạy: [KX-213] Không ghi được tệp vào thư mục “" +
                     sys::PathUTF8(sys::FsPath(bad).parent_path()) + "”."),
            std::string::npos)
      << log;
}

TEST(HandOver, PostsThePathsToTheRunningInstance) {
  testsupport::ServerFixture f("shell_handover");
  ASSERT_TRUE(f.srv);
  const std::string pdf = f.root + "/hợp đồng.pdf";
  ASSERT_FALSE(sys::WriteFileAtomic(pdf,
                                    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                                    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
                                    "trailer<</Root 1 0 R>>\n%%EOF\n",
                                    0600));
  const std::string instance = f.root + "/instance.json";
  ASSERT_FALSE(sys::WriteFileAtomic(instance, EncodeInstance({f.srv->Addr(), f.srv->Token(), 99}), 0600));
  std::vector<std::int64_t> allowed;
  // (Under wine the scratch folder's host path becomes one on a drive.)
  const std::string abs = AbsolutePaths({pdf})[0];
  EXPECT_FALSE(Forward(instance, {abs}, [&](std::int64_t pid) { allowed.push_back(pid); }));
  EXPECT_EQ(allowed, std::vector<std::int64_t>{99});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return f.app->files().list().hasPath(abs); }, 60)) << f.log();
  EXPECT_EQ(f.app->takeGoto(), "sign");
  EXPECT_EQ(f.plat->CallsOf("ShowWindow").size(), 1u);
  // Without paths the window only comes to the front.
  EXPECT_FALSE(Forward(instance, {}));
  EXPECT_EQ(f.plat->CallsOf("ShowWindow").size(), 2u);
}

TEST(HandOver, GivesUpAfterTheLimitWithoutAnAnswer) {
  testsupport::ServerFixture f("shell_handover_none");
  ASSERT_TRUE(f.srv);
  struct Case {
    const char* name;
    std::string file;  // "" leaves the instance file missing
  } cases[] = {
      {"no instance file", ""},
      {"not JSON", "garbage"},
      {"wrong token", EncodeInstance({f.srv->Addr(), "wrong", 1})},
  };
  for (const auto& c : cases) {
    const std::string instance = f.root + "/" + std::to_string(&c - cases) + ".json";
    if (!c.file.empty()) testsupport::WriteFile(instance, c.file);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Forward(instance, {"x.pdf"}, nullptr, 1500)) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500)) << c.name;
  }
  EXPECT_TRUE(f.plat->CallsOf("ShowWindow").empty());
}

// An instance that is ending (its application stopped) refuses the paths: they would go into a
// life that does not go on. The start keeps trying, as it does with an instance that is gone.
TEST(HandOver, AnEndingInstanceRefusesThePaths) {
  testsupport::ServerFixture f("shell_handover_ending");
  ASSERT_TRUE(f.srv);
  const std::string instance = f.root + "/instance.json";
  ASSERT_FALSE(sys::WriteFileAtomic(instance, EncodeInstance({f.srv->Addr(), f.srv->Token(), 99}), 0600));
  f.app->Stop();
  const std::string abs = AbsolutePaths({f.root + "/x.pdf"})[0];
  const base::Error err = Forward(instance, {abs}, nullptr, 1500);
  EXPECT_TRUE(err.Is(ErrInstanceEnding())) << (err ? err.Message() : "taken");
  EXPECT_FALSE(f.app->files().list().hasPath(abs));
  EXPECT_TRUE(f.plat->CallsOf("ShowWindow").empty());
}

// An instance that quits while a second start hands over (its file already gone, its lock still
// held): the second start becomes the instance as soon as the lock is free, not after the limit.
TEST(HandOver, BecomesTheInstanceWhenTheRunningOneHasEnded) {
  const std::string dir = testsupport::ScratchDir("shell_handover_takeover");
  int asked = 0;
  const auto started = std::chrono::steady_clock::now();
  const base::Error err = Forward(dir + "/instance.json", {"x.pdf"}, nullptr, 60000, [&] { return ++asked == 3; });
  EXPECT_TRUE(err.Is(ErrNowTheInstance())) << (err ? err.Message() : "no error");
  EXPECT_EQ(asked, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace shell
