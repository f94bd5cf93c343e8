// scripts/test's counter over the output of a real ctest: a small project whose tests pass,
// fail once, skip, hang and cannot start.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

// A test that prints what a GoogleTest program prints and exits with `rc`.
std::string gtestLike(const std::string& name, const std::string& lines, int rc) {
  std::string cmd;
  for (std::size_t pos = 0, nl; (nl = lines.find('\n', pos)) != std::string::npos; pos = nl + 1)
    cmd += "echo '" + lines.substr(pos, nl - pos) + "'; ";
  return "add_test(NAME " + name + " COMMAND sh -c \"" + cmd + "exit " + std::to_string(rc) + "\")\n";
}

// The project's folder, configured.
std::string project(const std::string& name) {
  const std::string dir = testsupport::ScratchDir(name);
  std::string cml = "cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nenable_testing()\n";
  cml += gtestLike("good", "[       OK ] A.a (1 ms)\n[       OK ] A.b (1 ms)\n[  PASSED  ] 2 tests.\n", 0);
  cml += gtestLike("skippy",
                   "x.cpp:3: Skipped\nnot under wine\n[  SKIPPED ] S.t (0 ms)\n[  PASSED  ] 0 tests.\n"
                   "[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] S.t\n",
                   0);
  cml += "set_tests_properties(skippy PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n";
  // Fails on its first run only (a marker file remembers it).
  cml +=
      "add_test(NAME flaky COMMAND sh -c \"if [ -f marker ]; then echo '[       OK ] F.x (1 ms)'; "
      "echo '[  PASSED  ] 1 test.'; else touch marker; echo '/src/f.cpp:7: Failure'; echo 'Value of: first'; "
      "echo '[  FAILED  ] F.x (1 ms)'; "
      "echo '[  FAILED  ] 1 test, listed below:'; exit 1; fi\")\n";
  cml += "add_test(NAME hang COMMAND sleep 60)\nset_tests_properties(hang PROPERTIES TIMEOUT 1)\n";
  cml += "add_test(NAME missing COMMAND " + dir + "/no-such-program)\n";
  testsupport::WriteFile(dir + "/CMakeLists.txt", cml);
  auto r = RunTool("cmake -S " + ShellQuote(dir) + " -B " + ShellQuote(dir + "/b") + " >/dev/null 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return dir;
}

testsupport::ToolResult count(const std::string& args) {
  return RunTool("python3 " + ShellQuote(testsupport::SourceDir() + "/scripts/test-count.py") + " " + args);
}

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// Linux: ctest's JUnit file, where a program that cannot start is listed like a skip.
TEST(TestCount, LinuxCasesFromJUnit) {
  KX_REQUIRE_TOOLS("cmake", "ctest", "python3");
  const std::string dir = project("count-junit");
  const std::string b = ShellQuote(dir + "/b");
  const std::string rc = base::TrimSpace(
      RunTool("cd " + b + " && ctest --output-junit " + ShellQuote(dir + "/j.xml") + " >/dev/null 2>&1; echo $?")
          .output);
  EXPECT_EQ(rc, "8");
  auto r = count("--junit " + ShellQuote("linux=" + dir + "/j.xml:" + rc));
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // One ctest test per case here: good passes, flaky fails (before its rerun), hang and missing fail.
  EXPECT_TRUE(has(r.output, "linux: 1 passed, 3 failed, 1 skipped\n")) << r.output;
  EXPECT_TRUE(has(r.output, "  linux: skippy — not under wine\n")) << r.output;
  EXPECT_TRUE(has(r.output, "  linux: missing — Unable to find executable\n")) << r.output;
  EXPECT_TRUE(has(r.output, "\n1 passed, 3 failed, 1 skipped\n")) << r.output;

  // What failed, run once more: the flaky test passes now and is listed with why it failed first;
  // the others fail again and are counted once.
  const std::string rc2 = base::TrimSpace(RunTool("cd " + b + " && ctest --rerun-failed --output-junit " +
                                                  ShellQuote(dir + "/r.xml") + " >/dev/null 2>&1; echo $?")
                                              .output);
  EXPECT_EQ(rc2, "8");
  auto again = count("--junit " + ShellQuote("linux=" + dir + "/j.xml:" + rc) + " --rerun-junit " +
                     ShellQuote("linux=" + dir + "/r.xml:" + rc2));
  EXPECT_EQ(again.exitCode, 1) << again.output;
  EXPECT_TRUE(has(again.output, "linux: 2 passed, 2 failed, 1 skipped\n")) << again.output;
  EXPECT_TRUE(has(again.output,
                  "needed a rerun (counted by their last result):\n"
                  "  linux: flaky — failed: f.cpp:7: Failure Value of: first\nfailed:\n"))
      << again.output;

  // Only what passes and skips: the run is green, the skip still apart; a note fails nothing.
  RunTool("cd " + b + " && ctest -R 'good|skippy' --output-junit " + ShellQuote(dir + "/g.xml") + " >/dev/null 2>&1");
  auto g = count("--junit " + ShellQuote("linux=" + dir + "/g.xml:0") + " --elapsed 75 --note 'the disk was full'");
  EXPECT_EQ(g.exitCode, 0) << g.output;
  EXPECT_TRUE(has(g.output, "note: the disk was full\ntook 1m15s\n1 passed, 0 failed, 1 skipped\n")) << g.output;
}

// Windows: whole programs under ctest -V, rerun once after a failure and counted by their last
// attempt; the cases come from their GoogleTest output.
TEST(TestCount, ProgramsRerunOnceCountedByTheirLastAttempt) {
  KX_REQUIRE_TOOLS("cmake", "ctest", "python3");
  const std::string dir = project("count-verbose");
  RunTool("cd " + ShellQuote(dir + "/b") + " && ctest -V --repeat until-pass:2 > " + ShellQuote(dir + "/v.log") +
          " 2>&1");
  auto r = count("--wine " + ShellQuote("windows=" + dir + "/v.log:8") + " --fail 'build of x failed'" +
                 " --rerun 'windows=every program again'");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // good 2 + flaky 1 passed; hang, missing and the build failed; skippy's case skipped.
  EXPECT_TRUE(has(r.output, "windows: 3 passed, 2 failed, 1 skipped\n")) << r.output;
  EXPECT_TRUE(has(r.output, "  windows: skippy: S.t — not under wine\n")) << r.output;
  EXPECT_TRUE(has(r.output, "  windows: flaky — failed: F.x\n")) << r.output;
  EXPECT_TRUE(has(r.output, "  windows: hang — timeout\n")) << r.output;
  EXPECT_TRUE(has(r.output, "  other: windows — every program again\n")) << r.output;
  EXPECT_TRUE(has(r.output, "  other: build of x failed\n")) << r.output;
  EXPECT_TRUE(has(r.output, "\n3 passed, 3 failed, 1 skipped\n")) << r.output;

  // Its lost-output query names nothing here: every passing program printed its cases.
  EXPECT_EQ(count("--lost-output " + ShellQuote(dir + "/v.log")).output, "\n");
}

}  // namespace
