// The Linux program opens its pages as its user meets it, with stand-ins for xdg-open and the
// browser first on its PATH: every local user can read every process's command line, and the
// pages' address holds the token that lets a caller list, preview and sign the user's files. The
// token stands in no command line and no environment of any process, nor in the program's output
// or log; the browser still reaches the pages with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kestrova/startup.h"
#include "internal/base/text.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WaitUntil;
using testsupport::WriteFile;

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Everything in a folder's files, one after the other.
std::string allOf(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) all += ReadFile(f.path().string());
  return all;
}

// The stand-ins: xdg-open notes its arguments and environment and starts the browser with its
// argument; the browser notes the same, reads the page it was given and asks the pages' address
// it leads to for app.state with the token, which goes to curl in a file of its own, never on its
// command line. Each run leaves "fetched.<pid>": the status of the call and of the first page.
void writeStandIns(const std::string& bin, const std::string& logs) {
  const std::string q = ShellQuote(logs);
  WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"xdg-open $*\" >> " + q + "/args\nenv > " + q +
                                   "/env.xdg-open.$$\n" + ShellQuote(bin + "/kx-browser") + " \"$@\" &\n");
  WriteFile(bin + "/kx-browser",
            "#!/bin/sh\nd=" + q +
                "\nprintf '%s\\n' \"kx-browser $*\" >> \"$d/args\"\nenv > \"$d/env.browser.$$\"\n"
                "target=$(sed -n 's/.*location\\.replace(\"\\([^\"]*\\)\").*/\\1/p' \"$1\")\n"
                "base=${target%%#*}\ntoken=${target#*#t=}\ncfg=\"$d/curl.$$\"\n"
                "(umask 077; printf 'header = \"X-KX-Token: %s\"\\n' \"$token\" > \"$cfg\")\n"
                "printf '%s\\n' \"curl -s -o /dev/null -w %{http_code} -X POST -K $cfg ${base}api/app.state\" >> "
                "\"$d/args\"\n"
                "call=$(curl -s -o /dev/null -w '%{http_code}' -X POST -K \"$cfg\" \"${base}api/app.state\")\n"
                "first=$(curl -s -o /dev/null -w '%{http_code}' \"$base\")\n"
                "printf '%s %s\\n' \"$call\" \"$first\" > \"$d/fetched.$$.tmp\" && mv \"$d/fetched.$$.tmp\" "
                "\"$d/fetched.$$\"\n");
  RunTool("chmod +x " + ShellQuote(bin + "/xdg-open") + " " + ShellQuote(bin + "/kx-browser"));
}

// A start of the program in the test's home with the stand-ins first on its PATH; output and
// errors go to `out`.
pid_t start(const std::string& home, const std::vector<std::string>& args, const std::string& out) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home;
  env["XDG_CACHE_HOME"] = home + "/cache";
  env["XDG_CONFIG_HOME"] = home + "/config";
  env["XDG_DATA_HOME"] = home + "/share";
  env["XDG_RUNTIME_DIR"] = home + "/run";
  env["PATH"] = home + "/bin:/usr/bin:/bin";
  env["DISPLAY"] = "";
  env.erase("WAYLAND_DISPLAY");
  env["KESTROVA_SERVER"] = "http://127.0.0.1:9";  // nobody listens: refused at once
  std::vector<std::string> envText, argv = {KX_KESTROVA, "--data", home + "/data"};
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envText) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitEnd(pid_t pid) {
  int status = 0;
  if (WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -2;
}

// The command lines of every process of the machine that holds the text, as "pid: cmdline".
std::vector<std::string> commandLinesWith(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = ReadFile(p.path().string() + "/cmdline");
    if (cmd.find(text) != std::string::npos) found.push_back(name + ": " + cmd);
  }
  return found;
}

TEST(OpeningThePages, TheTokenStandsOnNoCommandLineAndThePagesStillOpen) {
  KX_REQUIRE_TOOLS("curl");
  const std::string home = testsupport::ScratchDir("linuxapp_pages");
  const std::string bin = home + "/bin", logs = home + "/logs", run = home + "/run", out = home + "/out.txt";
  for (const auto& d : {bin, logs, run + "/Kestrova"}) fs::create_directories(d);
  fs::permissions(run, fs::perms::owner_all);
  fs::permissions(run + "/Kestrova", fs::perms::owner_all);
  writeStandIns(bin, logs);
  // A page a killed run left behind.
  const std::string stale = run + "/Kestrova/open-2147483647-aaaaaaaaaaaa.html";
  WriteFile(stale, "<html>");

  const pid_t pid = start(home, {}, out);
  ASSERT_GT(pid, 0);
  auto fetched = [&] {
    std::vector<std::string> all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(logs, ec)) {
      if (f.path().filename().string().rfind("fetched.", 0) == 0 && f.path().extension() != ".tmp")
        all.push_back(ReadFile(f.path().string()));
    }
    return all;
  };
  ASSERT_TRUE(WaitUntil([&] { return fetched().size() == 1; })) << ReadFile(out);
  // The browser reached the pages, and a call with the token the page led it to was answered.
  EXPECT_EQ(fetched()[0], "200 200\n");
  EXPECT_FALSE(fs::exists(stale));

  const auto info = shell::DecodeInstance(ReadFile(home + "/cache/Kestrova/instance.json"));
  ASSERT_TRUE(info);
  const std::string token = info->token;
  ASSERT_EQ(token.size(), 32u);

  // A second start brings the pages back the same way.
  const pid_t second = start(home, {}, out);
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitEnd(second), 0);
  ASSERT_TRUE(WaitUntil([&] { return fetched().size() == 2; })) << ReadFile(out);
  EXPECT_EQ(fetched()[1], "200 200\n");

  // What xdg-open and the browser were given: a page in the runtime folder that only the user
  // may read.
  const std::vector<std::string> args = base::Split(ReadFile(logs + "/args"), '\n');
  int opened = 0;
  for (const std::string& line : args) {
    if (line.rfind("xdg-open ", 0) != 0) continue;
    ++opened;
    const std::string page = line.substr(9);
    EXPECT_EQ(fs::path(page).parent_path().string(), run + "/Kestrova") << page;
    EXPECT_EQ(modeOf(page), 0600) << page;
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(modeOf(run + "/Kestrova"), 0700);

  // The token is in no process's arguments or environment, nor in what the program says.
  for (const std::string& line : args) EXPECT_EQ(line.find(token), std::string::npos) << line;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec)) {
    if (f.path().filename().string().rfind("env.", 0) == 0) {
      EXPECT_EQ(ReadFile(f.path().string()).find(token), std::string::npos) << f.path();
    }
  }
  EXPECT_EQ(commandLinesWith(token), std::vector<std::string>());
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/environ").find(token), std::string::npos);
  EXPECT_EQ(ReadFile(out).find(token), std::string::npos) << ReadFile(out);

  // A stop signal ends the program as a quit does: no page that leads to the pages is left.
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitEnd(pid), 0);
  EXPECT_TRUE(fs::is_empty(run + "/Kestrova")) << allOf(run + "/Kestrova");
  EXPECT_EQ(allOf(home + "/data/logs").find(token), std::string::npos);
}

// Each local connection costs the program a descriptor: started with the soft open-file limit of a
// desktop session, it runs with its hard limit.
TEST(OpeningThePages, TheProgramRaisesItsOpenFileLimit) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max <= 1024) GTEST_SKIP() << "the hard open-file limit is " << rl.rlim_max;
  const std::string home = testsupport::ScratchDir("linuxapp_limit");
  fs::create_directories(home + "/bin");
  const rlimit saved = rl;
  rl.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  const pid_t pid = start(home, {"--no-browser"}, home + "/out.txt");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(home + "/out.txt").find("Địa chỉ giao diện") != std::string::npos; }))
      << ReadFile(home + "/out.txt");
  std::string soft, hard;
  for (const std::string& l : base::Split(ReadFile("/proc/" + std::to_string(pid) + "/limits"), '\n')) {
    if (l.rfind("Max open files", 0) == 0) std::istringstream(l.substr(14)) >> soft >> hard;
  }
  if (hard == "unlimited") EXPECT_GT(std::atoll(soft.c_str()), 1024) << soft;
  else EXPECT_EQ(soft, hard);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitEnd(pid), 0);
}

}  // namespace
