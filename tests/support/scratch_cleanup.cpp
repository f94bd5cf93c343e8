// Linked into every test program: the scratch folders a program made are removed once all of its
// tests passed, so that a passing run leaves the build folder as it found it; where a test fails
// they stay, and the failure names them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/tool.h"

namespace {

class ScratchCleanup : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& test) override {
    collect();
    if (!test.result()->Failed() || made_.empty()) return;
    // A failing test may use folders that an earlier test made for the whole program.
    std::string text = "scratch folders kept:";
    for (const std::string& d : made_) text += "\n  " + d;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    collect();
    if (!unit.Passed()) return;
    if (made_.empty()) return;
    std::string rm = "rm -rf";
    for (const std::string& d : made_) rm += " " + testsupport::ShellQuote(d);
    testsupport::RunTool(rm);
  }

 private:
  void collect() {
    for (std::string& d : testsupport::TakeScratchDirs()) made_.push_back(std::move(d));
  }

  std::vector<std::string> made_;
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ScratchCleanup);
  return true;
}();

}  // namespace
