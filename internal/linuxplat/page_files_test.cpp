// The pages that send the browser on to the pages' address: only their user can read them, the
// one-time ones go after their time, the lasting one at the end, a killed run's at the next start.
#include "internal/linuxplat/page_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/platform_fixture.h"
#include "tests/support/tool.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Permission bits of the path itself: lstat does not follow a symbolic link, so a link is never
// judged by its target. A path that cannot be read gives -1, which equals no expected mode.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(PageFiles, OnlyTheirUserReadsThemAndTheyGo) {
  const std::string folder = testsupport::ScratchDir("page-files") + "/Kestrova";
  const std::string url = "http://127.0.0.1:4321/#t=Ab-_09";
  // Declared outside the block, so the paths can still be checked after the block has destroyed
  // pages.
  std::string once, lasting;
  {
    linuxplat::PageFiles pages(folder, std::chrono::milliseconds(300));
    EXPECT_FALSE(pages.once().ok()) << "a page before the address is known";
    pages.setTarget(url);
    auto o = pages.once();
    ASSERT_TRUE(o.ok()) << o.error().Message();
    once = *o;
    EXPECT_EQ(fs::path(once).parent_path().string(), folder);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(once), 0600);
    const std::string page = ReadFile(once);
    // The address has to stand on the page twice, in the script and in the refresh tag, so a
    // browser with scripts off still moves on.
    EXPECT_NE(page.find("location.replace(\"" + url + "\")"), std::string::npos) << page;
    EXPECT_NE(page.find("content=\"0;url=" + url + "\""), std::string::npos) << page;

    auto l = pages.lasting();
    ASSERT_TRUE(l.ok());
    lasting = *l;
    EXPECT_NE(lasting, once);
    // Asking again gives the same lasting page, not a second file.
    EXPECT_EQ(*pages.lasting(), lasting);
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(once); })) << "the one-time page stayed";
    EXPECT_TRUE(fs::exists(lasting));
  }
  EXPECT_FALSE(fs::exists(lasting)) << "the lasting page outlived its owner";
}

TEST(PageFiles, AStartRemovesOnlyThePagesOfEndedRuns) {
  const std::string folder = testsupport::ScratchDir("page-files-stale");
  // Linux pids end far below 2147483647, so no live process can own this page.
  const std::string ended = folder + "/open-2147483647-aaaaaaaaaaaa.html";
  const std::string mine = folder + "/open-" + std::to_string(::getpid()) + "-bbbbbbbbbbbb.html";
  const std::string running = folder + "/open-1-cccccccccccc.html";  // init runs as long as the machine
  const std::string other = folder + "/notes.html";
  for (const auto& p : {ended, mine, running, other}) testsupport::WriteFile(p, "x");
  linuxplat::PageFiles pages(folder);
  pages.removeStale();
  EXPECT_FALSE(fs::exists(ended));
  for (const auto& p : {mine, running, other}) EXPECT_TRUE(fs::exists(p)) << p;
}

// Mode 0755 lets other users enter the folder. once() then has to fail and leave nothing behind,
// not even a partly written page.
TEST(PageFiles, AFolderOthersMayEnterIsRefused) {
  const std::string folder = testsupport::ScratchDir("page-files-open");
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  linuxplat::PageFiles pages(folder);
  pages.setTarget("http://127.0.0.1:1/#t=x");
  auto o = pages.once();
  EXPECT_FALSE(o.ok());
  EXPECT_TRUE(fs::is_empty(folder));

  // The runtime folder is taken only when it is the user's alone.
  const std::string fallback = "/fallback/Kestrova";
  const std::string priv = testsupport::ScratchDir("page-files-runtime");
  ASSERT_EQ(::chmod(priv.c_str(), 0700), 0);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the loop, because changing the environment can invalidate the pointer getenv
  // returned.
  const std::string saved = old ? old : "";
  struct Case {
    // Private folder: used, with Kestrova added. Folder still at 0755, relative path, empty value:
    // each gives the fallback.
    std::string runtime, want;
  } cases[] = {{priv, priv + "/Kestrova"}, {folder, fallback}, {"relative/dir", fallback}, {"", fallback}};
  for (const auto& c : cases) {
    testsupport::SetEnv("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(linuxplat::PageFilesFolder(fallback), c.want) << c.runtime;
  }
  testsupport::SetEnv("XDG_RUNTIME_DIR", saved);
}

TEST(PageFiles, AnAddressIsWrittenOnlyInItsOwnCharacters) {
  // Traced: a"<b>&' must come out as a%22%3Cb%3E%26%27, so nothing in the address can end the
  // attribute or the script string, or open a tag.
  const std::string page = linuxplat::RedirectPage("http://127.0.0.1:1/#t=a\"<b>&'");
  EXPECT_EQ(page.find("a\""), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("#t=a%22%3Cb%3E%26%27"), std::string::npos) << page;
}

}  // namespace
