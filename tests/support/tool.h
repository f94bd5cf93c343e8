// Test helpers: run outside tools (qpdf, pdfsig, openssl, ...) and make scratch folders.
//
// Both builds can run the host's tools: under wine, a Windows program starts a Unix program by its
// absolute path, so RunTool goes through /bin/sh there too, capturing output and exit code in files.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ToolResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs a /bin/sh command line. Paths in it are host (Unix) paths.
ToolResult RunTool(const std::string& shellCommand);
// True when `name` is on the host's PATH or in its system folders (/usr/sbin, /sbin).
bool HaveTool(const std::string& name);
// The first of the names that is not on the host's PATH, or "" when all are.
std::string MissingTool(std::initializer_list<std::string_view> names);
// Whether a missing witness tool fails the test instead of skipping it (KX_REQUIRE_WITNESSES=1,
// set by scripts/test, which has installed every witness).
bool WitnessesRequired();
// True in the Windows build when it runs under wine (not on Windows itself).
bool RunningUnderWine();
// Sets an environment variable of this process; an empty value removes it.
void SetEnv(const char* name, const std::string& value);
// Single-quotes a text for /bin/sh.
std::string ShellQuote(std::string_view s);
// Put before a host command, runs it on libfaketime's clock `spec` (as `faketime -f` takes it).
// Not through the faketime program: one that is killed leaves its named semaphore behind, and a
// later faketime that gets the same process id fails with "sem_open: File exists".
std::string FakeTime(const std::string& spec);
// Runs `commands` in `dir`, where they make the P-256 certificates `pems` (names in `dir`), again
// until every one's ECDSA signature has r and s of full length: wine's chain engine refuses a
// shorter one (about one signature in 128), which Windows takes. The last run's result.
ToolResult MakeP256Certificates(const std::string& dir, const std::string& commands,
                                std::initializer_list<std::string_view> pems);

// A fresh empty folder under the build folder (host path, usable by both builds). A test program
// removes the folders it made once all its tests passed, and names them where a test failed.
std::string ScratchDir(const std::string& name);
// The scratch folders made since the last call, in the order they were made.
std::vector<std::string> TakeScratchDirs();
// The source tree and build tree (from KX_SOURCE_DIR / KX_BUILD_DIR).
std::string SourceDir();
std::string BuildDir();

// Whole-file helpers for tests.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);

// How long a test waits for a helper it started (a server's port file, a log line): long enough
// for a loaded two-core machine running wine, since the wait ends as soon as the event happens.
inline constexpr int kReadySeconds = 180;
// Waits until the file's content satisfies `ready` (by default: it ends with a line break, as a
// file written whole and renamed into place does) and returns it; "" after `seconds` without.
std::string WaitForFile(const std::string& path, bool (*ready)(const std::string&) = nullptr,
                        int seconds = kReadySeconds);
// Asks `ready` again and again until it says yes (true) or `seconds` of real time have passed
// (false). A limit in time, not in attempts: an attempt refused at once must not end the wait.
bool WaitUntil(const std::function<bool()>& ready, int seconds = kReadySeconds);

}  // namespace testsupport
