#include "tests/support/tool.h"

#include <gtest/gtest.h>

TEST(RunTool, CapturesOutputAndExitCode) {
  auto r = testsupport::RunTool("echo 'a \"b\" $HOME' | tr a A; exit 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "A \"b\" $HOME\n");
  EXPECT_TRUE(testsupport::HaveTool("sh"));
  EXPECT_FALSE(testsupport::HaveTool("no-such-tool-kx"));
  std::string dir = testsupport::ScratchDir("tool");
  testsupport::WriteFile(dir + "/x.txt", "hello");
  EXPECT_EQ(testsupport::RunTool("cat " + testsupport::ShellQuote(dir + "/x.txt")).output, "hello");
}
