#include "tests/support/tool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

base::Mutex scratchMu;
std::vector<std::string> scratchMade GUARDED_BY(scratchMu);

long processId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) unsetenv(name);
  else setenv(name, value.c_str(), 1);
#endif
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

std::string SourceDir() { return env("KX_SOURCE_DIR", KX_DEFAULT_SOURCE_DIR); }
std::string BuildDir() { return env("KX_BUILD_DIR", KX_DEFAULT_BUILD_DIR); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string FakeTime(const std::string& spec) {
  static const std::string lib = [] {
    std::string out = RunTool("ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }();
  if (lib.empty()) return "faketime -f " + ShellQuote(spec) + " ";  // its own error then
  return "LD_PRELOAD=" + ShellQuote(lib) + " FAKETIME=" + ShellQuote(spec) + " ";
}

ToolResult MakeP256Certificates(const std::string& dir, const std::string& commands,
                                std::initializer_list<std::string_view> pems) {
  // asn1parse shows each of the signature's two integers in hex, without a leading zero byte.
  std::string check = "cd " + ShellQuote(dir);
  for (std::string_view pem : pems) {
    const std::string q = ShellQuote(pem);
    check += " && openssl asn1parse -in " + q + " -strparse \"$(openssl asn1parse -in " + q +
             " | awk -F: '/BIT STRING/ { o = $1 } END { print o + 0 }')\""
             " | awk -F: '/INTEGER/ && length($NF) != 64 { short = 1 } END { exit short }'";
  }
  ToolResult r;
  for (int attempt = 0; attempt < 40; ++attempt) {
    r = RunTool("cd " + ShellQuote(dir) + " && " + commands);
    if (r.exitCode != 0 || RunTool(check).exitCode == 0) return r;
  }
  r.exitCode = 1;
  r.output += "\nevery one of 40 tries left a short signature";
  return r;
}

// The id a scratch folder's name carries. A death test's child runs its test again in a process
// of its own that never reaches the end of the program: its folders carry its parent's id with its
// own, so that the parent's cleanup finds them.
std::string ownerTag() {
#ifdef _WIN32
  return std::to_string(processId());
#else
  static const std::string tag = [] {
    if (ReadFile("/proc/self/cmdline").find("--gtest_internal_run_death_test") != std::string::npos) {
      return std::to_string(getppid()) + "-d" + std::to_string(getpid());
    }
    return std::to_string(processId());
  }();
  return tag;
#endif
}

std::string ScratchDir(const std::string& name) {
  // The folder name carries the process id, so parallel test programs never share one.
  static std::atomic<int> counter{0};
  // One folder level: a parameterised test's name carries a "/".
  std::string flat = name;
  std::replace(flat.begin(), flat.end(), '/', '-');
  std::string dir = BuildDir() + "/scratch/" + flat + "-" + ownerTag() + "-" + std::to_string(++counter);
  RunTool("rm -rf " + ShellQuote(dir) + " && mkdir -p " + ShellQuote(dir));
  base::MutexLock lock(scratchMu);
  scratchMade.push_back(dir);
  return dir;
}

std::vector<std::string> TakeScratchDirs() {
  std::vector<std::string> taken;
  {
    base::MutexLock lock(scratchMu);
    taken = std::exchange(scratchMade, {});
  }
#ifndef _WIN32
  // Those of this process's death-test children.
  const std::string mark = "-" + std::to_string(processId()) + "-d";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(BuildDir() + "/scratch", ec)) {
    if (e.path().filename().string().find(mark) != std::string::npos) taken.push_back(e.path().string());
  }
#endif
  return taken;
}

bool WaitUntil(const std::function<bool()>& ready, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string WaitForFile(const std::string& path, bool (*ready)(const std::string&), int seconds) {
  std::string s;
  const bool ok = WaitUntil(
      [&] {
        s = ReadFile(path);
        return ready ? ready(s) : !s.empty() && s.back() == '\n';
      },
      seconds);
  return ok ? s : "";
}

#ifdef _WIN32

ToolResult RunTool(const std::string& shellCommand) {
  static std::atomic<int> counter{0};
  // wine reuses small process ids from run to run: the time makes the names unique, and files
  // left by a run that was killed are removed first.
  std::string base = BuildDir() + "/scratch/tool-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(GetTickCount64()) + "-" + std::to_string(++counter);
  DeleteFileA((base + ".out").c_str());
  DeleteFileA((base + ".rc").c_str());
  std::string script = "mkdir -p " + ShellQuote(BuildDir() + "/scratch") + "; ( " + shellCommand + " ) > " +
                       ShellQuote(base + ".out") + " 2>&1; echo $? > " + ShellQuote(base + ".rc");
  // wine splits the command line by the Windows rules (backslashes are literal unless they
  // precede a quote) and hands the pieces to the Unix program as its argv.
  std::string cmd = "/bin/sh -c \"";
  std::size_t slashes = 0;
  for (char c : script) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') cmd.append(2 * slashes + 1, '\\');
    else cmd.append(slashes, '\\');
    slashes = 0;
    cmd.push_back(c);
  }
  cmd.append(2 * slashes, '\\');
  cmd += "\"";
  std::wstring wcmd = base::UTF8ToWide(cmd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ToolResult r;
  if (!CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return r;
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // wine neither waits for a Unix child nor passes its exit code on: the process handle is
  // signalled at once. The shell writes the code to a file as its last act; wait for that file.
  int pause = 1;
  for (;;) {
    std::string rc = ReadFile(base + ".rc");
    if (!rc.empty() && rc.back() == '\n') {
      r.exitCode = std::atoi(rc.c_str());
      break;
    }
    Sleep(pause);
    if (pause < 50) pause *= 2;
  }
  r.output = ReadFile(base + ".out");
  DeleteFileA((base + ".out").c_str());
  DeleteFileA((base + ".rc").c_str());
  return r;
}

#else

ToolResult RunTool(const std::string& shellCommand) {
  ToolResult r;
  std::string cmd = "( " + shellCommand + " ) 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

#endif

bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// Daemons such as chronyd live in the system folders, which a test's PATH may lack.
bool HaveTool(const std::string& name) {
  return RunTool("PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + ShellQuote(name)).exitCode == 0;
}

std::string MissingTool(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!HaveTool(std::string(n))) return std::string(n);
  }
  return "";
}

bool WitnessesRequired() {
  const char* v = std::getenv("KX_REQUIRE_WITNESSES");
  return v && std::string_view(v) == "1";
}

}  // namespace testsupport
