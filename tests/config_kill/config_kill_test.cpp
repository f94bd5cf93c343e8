// A process that saves its configuration in a loop, killed at random moments, never leaves a
// config.json that fails to parse.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

TEST(ConfigKill, KilledSaverNeverLeavesABrokenFile) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a native Linux process; the Windows write path is covered by the sys tests";
#else
  KX_REQUIRE_TOOLS("jq");
  const std::string dir = testsupport::ScratchDir("config-kill");
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delayMs(1, 25);
  std::string script = "child=" + ShellQuote(KX_CONFIG_KILL_CHILD) + "; dir=" + ShellQuote(dir) +
                       "; bad=0; runs=0\n"
                       // jq 1.6 accepts an empty file with exit code 0: a truncated file must fail too.
                       "check() { runs=$((runs+1)); f=\"$dir/config.json\"; [ ! -e \"$f\" ] || { [ -s \"$f\" ] && "
                       "jq -e . \"$f\" >/dev/null && jq -e 'type == \"object\"' \"$f\" >/dev/null; } "
                       "|| { bad=$((bad+1)); cp \"$f\" \"$dir/bad-$runs.json\"; }; }\n"
                       // A saver that is always killed before its first save ends (a slow start under
                       // a sanitizer on a loaded machine) would test nothing: the first one is killed
                       // only after a complete save.
                       "\"$child\" \"$dir\" \"$dir/saved\" & pid=$!; n=0\n"
                       "while [ ! -e \"$dir/saved\" ] && [ $n -lt " +
                       std::to_string(testsupport::kReadySeconds * 20) +
                       " ] && kill -0 $pid 2>/dev/null; do sleep 0.05; n=$((n+1)); done\n"
                       "[ -e \"$dir/saved\" ] || { echo 'the first saver never completed a save'; exit 1; }\n"
                       "kill -9 $pid; wait $pid 2>/dev/null; check\n";
  for (int i = 0; i < 200; ++i) {
    const int ms = delayMs(rng);
    script += "\"$child\" \"$dir\" & pid=$!; sleep 0.0" + std::string(ms < 10 ? "0" : "") + std::to_string(ms) +
              "; kill -9 $pid; wait $pid 2>/dev/null; check\n";
  }
  script += "echo \"runs=$runs bad=$bad\"; ls \"$dir\" | grep -c '\\.loi-' || true\n";
  // What the killed saves left is named exactly as the start's cleaning looks for.
  script += "echo \"odd=$(ls -A \"$dir\" | grep '^\\.tmp-' | grep -vc '^\\.tmp-[0-9a-f]\\{16\\}$')\"\n";
  auto r = RunTool(script);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("runs=201 bad=0\n0\nodd=0\n"), std::string::npos) << r.output;
  // The last file holds what the saver wrote, complete.
  auto keys = RunTool("jq -r '[.location, (.compressQuality|tostring)] | join(\",\")' " +
                      ShellQuote(dir + "/config.json"));
  EXPECT_EQ(keys.exitCode, 0);
  EXPECT_EQ(keys.output.rfind("Hà Nội,", 0), 0u) << keys.output;
#endif
}

// The check of a folder, killed at random moments as a settings change can be, leaves nothing in
// the user's folder.
TEST(ConfigKill, KilledFolderCheckLeavesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a native Linux process; the Windows probe is removed by the system with its handle";
#else
  const std::string scratch = testsupport::ScratchDir("probe-kill");
  const std::string dir = scratch + "/Tệp đã ký";
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delayMs(1, 25);
  // Each kill comes while the checks run: after the first one is complete (a slow start, as under
  // AddressSanitizer, would otherwise see every kill land before the first check).
  std::string script = "child=" + ShellQuote(KX_CONFIG_KILL_CHILD) + "; dir=" + ShellQuote(dir) +
                       "; started=" + ShellQuote(scratch + "/started") + "; late=0\n";
  for (int i = 0; i < 200; ++i) {
    const int ms = delayMs(rng);
    script +=
        "rm -f \"$started\"; \"$child\" --probe \"$dir\" \"$started\" & pid=$!; n=0; "
        "while [ ! -e \"$started\" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; "
        "[ -e \"$started\" ] || late=$((late+1)); sleep 0.0" +
        std::string(ms < 10 ? "0" : "") + std::to_string(ms) + "; kill -9 $pid; wait $pid 2>/dev/null\n";
  }
  script += "echo \"late=$late left=$(ls -A \"$dir\" | wc -l)\"\n";
  auto r = RunTool(script);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "late=0 left=0\n");
#endif
}

}  // namespace
