#include "internal/linuxplat/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "internal/base/text.h"

namespace linuxplat {
namespace {

TEST(Process, ArgumentsReachTheProgramAsTheyAre) {
  const std::string printf = findProgram("printf", "/nonexistent:/usr/bin:/bin");
  ASSERT_FALSE(printf.empty());
  EXPECT_EQ(findProgram("no-such-program-kx", "/usr/bin:/bin"), "");
  EXPECT_EQ(findProgram("/bin/sh", ""), "/bin/sh");
  auto r = run({printf, "[%s]\n", "a b", "$(id)", "`x`;|&", "'\""}, base::Context());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->output, "[a b]\n[$(id)]\n[`x`;|&]\n['\"]\n");
  auto code = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, base::Context());
  EXPECT_EQ(code->exitCode, 3);
  EXPECT_EQ(code->output, "out\nerr\n");
  EXPECT_FALSE(run({"relative-name"}, base::Context()).ok());
  EXPECT_EQ(*start({"/bin/sh", "-c", "exit 4"}, 60 * base::kSecond), 4);
}

TEST(Process, TheLimitEndsTheWholeGroup) {
  // A child in the background that keeps the output open, and the program waiting for it.
  RunOptions limited;
  // Long enough for a loaded machine to start the shell and print the pid before the limit.
  limited.limit = 5 * base::kSecond;
  auto r = run({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, base::Context(), limited);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  const int child = std::stoi(base::TrimSpace(r->output));
  // Gone, or a zombie about to be collected by init.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto st = run({"/bin/sh", "-c", "sleep 0.05; cut -d' ' -f3 /proc/" + std::to_string(child) + "/stat 2>/dev/null"},
                  base::Context());
    gone = base::TrimSpace(st->output).empty() || base::TrimSpace(st->output) == "Z";
  }
  EXPECT_TRUE(gone) << "process " << child << " outlived the limit";
  // A cancelled context ends a run too.
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  EXPECT_TRUE(run({"/bin/sh", "-c", "sleep 300"}, ctx)->timedOut);
}

}  // namespace
}  // namespace linuxplat
