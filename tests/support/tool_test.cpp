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

TEST(RunTool, PassesBackslashesQuotesAndUTF8Unchanged) {
  auto r = testsupport::RunTool("printf '%s|' 'a\\b' \"c\\\\\\\"d\" 'chữ ký' 'e\\'");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "a\\b|c\\\"d|chữ ký|e\\|");
  auto z = testsupport::RunTool("printf '\\000\\001' | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(z.output, "0001");
}

TEST(RunTool, WaitsForLongCommands) {
  auto r = testsupport::RunTool("sleep 6; echo done");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
}
