// A process that signs a file in a loop, killed at random moments: the output folder never holds a
// file under a final name that pdfsig rejects, and the source never changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;

#ifndef _WIN32
extern "C" char** environ;

std::string sha256(const std::string& path) { return RunTool("sha256sum " + ShellQuote(path)).output.substr(0, 64); }

int lines(const std::string& path) {
  std::string s = ReadFile(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Waits up to `limit` for f; false when it never held.
template <class F>
bool waitFor(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Child {
  pid_t pid = -1;
  // mode "start": the child only starts the application and ends (see child.cpp).
  Child(const std::string& src, const std::string& out, const std::string& data, std::string mode = "") {
    std::string exe = KX_SIGN_KILL_CHILD;
    std::vector<char*> argv = {exe.data(), const_cast<char*>(src.c_str()), const_cast<char*>(out.c_str()),
                               const_cast<char*>(data.c_str())};
    if (!mode.empty()) argv.push_back(mode.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // Killed at once, without any chance to clean up.
  int kill() {
    ::kill(pid, SIGKILL);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  bool alive() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Three pages sharing a content stream of 4 MiB: every pass takes a moment to write.
void writeSource(const std::string& src) {
  std::string filler(4u << 20, ' ');
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> off;
  auto obj = [&](const std::string& body) {
    off.push_back(pdf.size());
    pdf += std::to_string(off.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
  for (int i = 0; i < 3; ++i) obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R >>");
  obj("<< /Length " + std::to_string(filler.size()) + " >>\nstream\n" + filler + "\nendstream");
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 7\n0000000000 65535 f\r\n";
  for (std::size_t o : off) {
    std::string n = std::to_string(o);
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n\r\n";
  }
  pdf += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  testsupport::WriteFile(src, pdf);
}

// The pass files in a folder.
std::vector<std::string> temps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".kestrova-", 0) == 0 && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// How often the application's log says it removed what an ended run left.
int removals(const std::string& data) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data + "/logs", ec)) {
    const std::string log = ReadFile(e.path().string());
    for (std::size_t at = 0; (at = log.find("tệp tạm của lần chạy trước", at)) != std::string::npos; ++at) ++n;
  }
  return n;
}
#endif

TEST(SignKill, KilledSignerNeverLeavesABadFileUnderAFinalName) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a native Linux process; the Windows write path is covered by the sys tests";
#else
  KX_REQUIRE_TOOLS("pdfsig", "sha256sum");
  const std::string dir = testsupport::ScratchDir("sign-kill");
  const std::string src = dir + "/source.pdf", out = dir + "/out", data = dir + "/data";
  fs::create_directories(out);
  writeSource(src);
  const std::string before = sha256(src);

  std::mt19937 rng(20261215);
  int bad = 0, completedRuns = 0, interruptedRuns = 0;
  std::string report;
  std::chrono::milliseconds oneSigning{0};
  for (int run = 0; run <= 50; ++run) {
    fs::remove(dir + "/ready");
    fs::remove(dir + "/signed.log");
    Child child(src, out, data);
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir + "/ready"); }, std::chrono::seconds(300))) << "child not ready";
    const auto ready = std::chrono::steady_clock::now();
    if (run == 0 || run % 5 == 0) {
      // Run 0 measures one signing; every fifth run is killed right after a completed signing,
      // during the next one, so that finished outputs are always among what is checked.
      ASSERT_TRUE(waitFor([&] { return lines(dir + "/signed.log") >= 1; }, std::chrono::seconds(600)));
      if (run == 0)
        oneSigning = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ready);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(rng)));
    } else {
      const int ms = std::uniform_int_distribution<int>(0, static_cast<int>(oneSigning.count()))(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    child.kill();
    if (run == 0) continue;
    bool temps = false, finals = false;
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".kestrova-", 0) == 0) {
        temps = true;
      } else {
        finals = true;
        auto v = RunTool("pdfsig -nocert " + ShellQuote(e.path().string()) + " 2>&1");
        const bool ok = v.exitCode == 0 && v.output.find("Signature is Valid") != std::string::npos &&
                        v.output.find("Signature is Invalid") == std::string::npos &&
                        v.output.find("Total document signed") != std::string::npos;
        if (!ok) {
          ++bad;
          report += "run " + std::to_string(run) + ": " + name + "\n" + v.output;
        }
      }
    }
    completedRuns += finals;
    interruptedRuns += temps;
    fs::remove_all(out);
    fs::create_directories(out);
  }
  EXPECT_EQ(bad, 0) << report;
  EXPECT_GE(completedRuns, 10);
  EXPECT_EQ(sha256(src), before);
  std::printf("one signing %lld ms; runs with finished outputs %d, killed with a pass file left %d\n",
              static_cast<long long>(oneSigning.count()), completedRuns, interruptedRuns);
#endif
}

// A signing killed while its pass file is on the disk: the next start removes that file, and only
// that; the user's own file of the same pattern and what a running instance writes stay.
TEST(SignKill, TheNextStartRemovesWhatAKilledSigningLeftAndNothingElse) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a native Linux process; the record of temporaries is tested in the core's tests";
#else
  const std::string dir = testsupport::ScratchDir("sign-kill-next");
  const std::string src = dir + "/source.pdf", out = dir + "/out", data = dir + "/data";
  fs::create_directories(out);
  writeSource(src);
  auto started = [&](const std::string& mode) {
    fs::remove(dir + "/started");
    Child c(src, out, data, mode);
    EXPECT_TRUE(waitFor([&] { return fs::exists(dir + "/started"); }, std::chrono::seconds(300))) << "no start";
    EXPECT_EQ(c.wait(), 0);
  };

  Child killed(src, out, data);
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir + "/ready"); }, std::chrono::seconds(300))) << "child not ready";
  ASSERT_TRUE(waitFor([&] { return !temps(out).empty(); }, std::chrono::seconds(300))) << "no pass file seen";
  killed.kill();
  const std::vector<std::string> left = temps(out);
  ASSERT_FALSE(left.empty()) << "the kill came after the signing had cleaned up";
  testsupport::WriteFile(out + "/.kestrova-1.tmp", "the user's own");

  started("start");
  EXPECT_EQ(temps(out), std::vector<std::string>{".kestrova-1.tmp"});
  EXPECT_EQ(removals(data), 1);

  // An instance signing in the same folder with the same data folder is left alone.
  fs::remove(dir + "/ready");
  fs::remove(dir + "/signed.log");
  Child running(src, out, data);
  ASSERT_TRUE(waitFor([&] { return temps(out).size() > 1; }, std::chrono::seconds(300))) << "no pass file seen";
  started("start");
  EXPECT_EQ(removals(data), 1);
  // It goes on signing: its pass files were never taken from it.
  const int signedBefore = lines(dir + "/signed.log");
  EXPECT_TRUE(waitFor([&] { return lines(dir + "/signed.log") >= signedBefore + 2 || !running.alive(); },
                      std::chrono::seconds(600)));
  EXPECT_TRUE(running.alive());
  running.kill();
  EXPECT_EQ(ReadFile(out + "/.kestrova-1.tmp"), "the user's own");
#endif
}

}  // namespace
