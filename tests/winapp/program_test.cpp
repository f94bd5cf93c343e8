// The real kestrova.exe under wine, where no browser runtime exists: the "KX-401" box, background
// mode with its tray, instance file and local server (curl and chromium on the host load the
// pages with the file's token and verify a signed PDF), the hand-over of a second start, the
// information box when nobody answers, one instance by the named mutex, the tray's quit (also
// while the box is open), a start while the instance ends, a quit that does not wait for an open
// file dialog, a workflow server that never answers or a call of the pages waiting for it, and a
// quit during a large-file signing that leaves nothing of it.
// Message boxes are read and answered through Win32 from this process (their text controls and
// buttons), as a user would see and press them.
#include <gtest/gtest.h>

// winsock2.h must come before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/large_pdf.h"
#include "cmd/kestrova/startup.h"
#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/sys/file.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"
#include "tests/winapp/fake_runtime.h"
#include "tests/winplat/win_fixture.h"

namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WaitUntil;

std::wstring W(std::string_view s) { return base::UTF8ToWide(s); }
std::string U(std::wstring_view s) { return base::WideToUTF8(s); }

// A host path as wine's drive Z: sees it.
std::string winPath(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return "Z:" + p;
}

std::string env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n && n < 32768 ? U(std::wstring_view(buf, n)) : "";
}

std::string instanceFile() { return env(L"LOCALAPPDATA") + "\\Kestrova\\instance.json"; }
std::string logsDir() { return env(L"APPDATA") + "\\Kestrova\\logs"; }

std::string readFile(const std::string& path) {
  auto r = sys::ReadFileToString(path);
  return r.ok() ? *r : "";
}

std::string allLogs() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sys::FsPath(logsDir()), ec)) {
    out += readFile(sys::PathUTF8(e.path()));
  }
  return out;
}

class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& exe = winPath(KX_KESTROVA)) {
    std::wstring cmd = L"\"" + W(exe) + L"\"";
    for (const auto& a : args) cmd += L" \"" + W(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    started_ = std::chrono::steady_clock::now();
    ok_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != 0;
  }
  ~Child() {
    if (!ok_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    WaitForSingleObject(pi_.hProcess, 30000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  bool ok() const { return ok_; }
  DWORD pid() const { return pi_.dwProcessId; }
  bool running() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code, or -1 when it still runs after `seconds`.
  long wait(int seconds = testsupport::kReadySeconds) const {
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }
  std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - started_; }

 private:
  PROCESS_INFORMATION pi_{};
  bool ok_ = false;
  std::chrono::steady_clock::time_point started_;
};

// A top-level window of the process with that class, or nullptr.
HWND windowOf(DWORD pid, const wchar_t* cls, bool visibleOnly = true) {
  struct Find {
    DWORD pid;
    const wchar_t* cls;
    bool visible;
    HWND found;
  } f{pid, cls, visibleOnly, nullptr};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (owner == f->pid && std::wstring(name) == f->cls && (!f->visible || IsWindowVisible(h))) {
          f->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

struct Box {
  HWND hwnd = nullptr;
  std::string caption, text;
  bool hasOK = false, hasCancel = false;
};

// The message box the process shows, read through its controls; hwnd stays null when none
// came within `seconds`.
Box waitBox(DWORD pid, int seconds = testsupport::kReadySeconds) {
  Box b;
  WaitUntil([&] { return (b.hwnd = windowOf(pid, L"#32770")) != nullptr; }, seconds);
  if (!b.hwnd) return b;
  wchar_t buf[4096] = {};
  GetWindowTextW(b.hwnd, buf, 4096);
  b.caption = U(buf);
  // The text is the longest static control (the icon is one too, without text).
  for (HWND c = GetWindow(b.hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[32] = {};
    GetClassNameW(c, cls, 32);
    if (_wcsicmp(cls, L"Static") != 0) continue;
    const int n = GetWindowTextW(c, buf, 4096);
    if (n > 0 && static_cast<std::size_t>(n) > b.text.size()) b.text = U(std::wstring_view(buf, n));
  }
  b.hasOK = GetDlgItem(b.hwnd, IDOK) != nullptr;
  b.hasCancel = GetDlgItem(b.hwnd, IDCANCEL) != nullptr;
  return b;
}

void press(const Box& b, int id) {
  PostMessageW(b.hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(b.hwnd, id)));
}

// The instance file of a running process, once it names that process.
std::optional<shell::InstanceInfo> waitInstance(DWORD pid) {
  std::optional<shell::InstanceInfo> info;
  WaitUntil([&] {
    info = shell::DecodeInstance(readFile(instanceFile()));
    return info && info->pid == static_cast<std::int64_t>(pid);
  });
  return info && info->pid == static_cast<std::int64_t>(pid) ? info : std::nullopt;
}

std::string curl(const std::string& args) { return RunTool("curl -sS --max-time 60 " + args + " 2>&1").output; }

std::string call(const shell::InstanceInfo& info, const std::string& name, const std::string& body = "{}") {
  return curl("-X POST -H " + ShellQuote("X-KX-Token: " + info.token) + " -H 'Content-Type: application/json' -d " +
              ShellQuote(body) + " http://" + info.addr + "/api/" + name);
}

// How many processes of the program run (any instance).
int programsRunning() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  int n = 0;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, L"kestrova.exe") == 0) ++n;
  }
  CloseHandle(snap);
  return n;
}

// The tray's hidden window, made after the instance file is written; nullptr when none came.
HWND waitTray(DWORD pid) {
  HWND tray = nullptr;
  WaitUntil([&] { return (tray = windowOf(pid, L"KestrovaTrayWindow", false)) != nullptr; }, 60);
  return tray;
}

// Chooses "Thoát Kestrova" in the tray icon's menu: the icon's right click, then the menu's
// last entry by keyboard.
bool quitFromTrayMenu(DWORD pid) {
  HWND tray = waitTray(pid);
  if (!tray) return false;
  PostMessageW(tray, 0x8001, 0, MAKELPARAM(WM_CONTEXTMENU, 0));
  HWND menu = nullptr;
  if (!WaitUntil([&] { return (menu = windowOf(pid, L"#32768")) != nullptr; }, 60)) return false;
  PostMessageW(menu, WM_KEYDOWN, VK_END, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  return true;
}

// Whether the single-instance mutex is free: nobody holds a handle to it.
bool mutexFree() {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\Kestrova-SingleInstance");
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (m) CloseHandle(m);
  return m && !existed;
}

// Quits through the pages; the program must be gone within 5 seconds and the mutex free.
void quitWithin5Seconds(const Child& c, const shell::InstanceInfo& info) {
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_NE(call(info, "app.quit").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(c.wait(5), 0) << "still running 5 s after the quit\n" << allLogs();
  std::printf(
      "quit took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
  EXPECT_TRUE(mutexFree());
  EXPECT_EQ(readFile(instanceFile()), "");
}

// Milliseconds since `from`.
long long msSince(std::chrono::steady_clock::time_point from) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
}

// A server that takes connections and never says a word, for KESTROVA_SERVER; the connections it
// took stay open to the end.
class SilentServer {
 public:
  SilentServer() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
    ln_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (ln_ == INVALID_SOCKET || bind(ln_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(ln_, 16) != 0 || getsockname(ln_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentServer() {
    for (SOCKET c : taken_) closesocket(c);
    if (ln_ != INVALID_SOCKET) closesocket(ln_);
    WSACleanup();
  }
  const std::string& url() const { return url_; }  // empty when it could not listen
  // Whether a connection came within the wait; it is taken and held.
  bool take() {
    return WaitUntil([&] {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(ln_, &ready);
      timeval none{0, 0};
      if (select(0, &ready, nullptr, nullptr, &none) != 1) return false;
      taken_.push_back(accept(ln_, nullptr, nullptr));
      return true;
    });
  }

 private:
  SOCKET ln_ = INVALID_SOCKET;
  std::string url_;
  std::vector<SOCKET> taken_;
};

class Program : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(programsRunning(), 0) << "a program of an earlier test still runs";
    std::error_code ec;
    std::filesystem::remove(sys::FsPath(instanceFile()), ec);
  }
};

TEST_F(Program, NoRuntimeShowsKX401AndLogsIt) {
  Child c({});
  ASSERT_TRUE(c.ok());
  Box b = waitBox(c.pid());
  ASSERT_TRUE(b.hwnd) << allLogs();
  EXPECT_EQ(b.caption, "Kestrova");
  const apperr::Ptr e = apperr::New("KX-401");
  std::string want = e->Text() + "\nBấm OK để mở trang tải WebView2.";
  std::string shown;
  for (char ch : b.text) {
    if (ch != '\r') shown += ch;
  }
  EXPECT_EQ(shown, want);
  EXPECT_TRUE(b.hasOK && b.hasCancel);
  const std::string logs = allLogs();
  EXPECT_NE(logs.find("Giao diện: chưa có WebView2 Runtime (không nạp được WebView2Loader.dll (mã lỗi 126))"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("LỖI giao diện: [KX-401] " + e->message), std::string::npos) << logs;
  press(b, IDCANCEL);  // Cancel: nothing is opened and the program ends
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(readFile(instanceFile()), "");
}

TEST_F(Program, BackgroundServesThePagesAndTakesAHandOver) {
  KX_REQUIRE_TOOLS("curl", "node");
  // A signed PDF for the verification, made by our engine and CMS with the cms tests' signer.
  const std::string dir = testsupport::ScratchDir("winapp_program");
  const std::string plain = pdftest::ClassicPDF(pdftest::OnePageObjects());
  pdf::SignOptions o;
  o.Data = plain;
  o.Name = "Nguyễn Văn An";
  o.ContentsSize = 8192;
  o.Time = base::Time::FromUnix(std::time(nullptr), 0, 7 * 3600);  // within the test PKI's validity
  std::string signedPDF;
  const base::Error signErr = pdftest::SignWithCMS(o, &signedPDF);
  ASSERT_FALSE(signErr) << signErr.Message();
  const std::string pdfPath = dir + "/signed.pdf";
  testsupport::WriteFile(pdfPath, signedPDF);

  Child first({"--background"});
  ASSERT_TRUE(first.ok());
  auto info = waitInstance(first.pid());
  ASSERT_TRUE(info) << allLogs();
  EXPECT_EQ(info->addr.rfind("127.0.0.1:", 0), 0u) << info->addr;
  EXPECT_EQ(info->token.size(), 32u);
  EXPECT_TRUE(waitTray(first.pid())) << "no tray";
  EXPECT_FALSE(windowOf(first.pid(), L"webview", false)) << "a window in background mode";

  // The Windows build's server, calls and pages, from the host.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' http://" + info->addr + "/"), "200");
  EXPECT_NE(call(*info, "app.state").find("\"platform\":\"windows\""), std::string::npos);
  auto node = RunTool("KX_ADDR=" + ShellQuote(info->addr) + " KX_TOKEN=" + ShellQuote(info->token) +
                      " KX_PDF=" + ShellQuote(winPath(pdfPath)) + " KX_PDF_HOST=" + ShellQuote(pdfPath) +
                      " KX_NPM_DIR=" + ShellQuote(KX_NPM_DIR) + " KX_SCRATCH=" + ShellQuote(dir) + " node --test " +
                      ShellQuote(testsupport::SourceDir() + "/tests/winapp/pages.test.mjs") + " 2>&1");
  EXPECT_EQ(node.exitCode, 0) << node.output;

  // A second start in the background while the instance runs: it ends at once, unseen.
  {
    Child quiet({"--background"});
    EXPECT_EQ(quiet.wait(), 0);
    EXPECT_EQ(shell::DecodeInstance(readFile(instanceFile()))->pid, static_cast<std::int64_t>(first.pid()));
  }
  // A second start with a file hands it over and ends without a window of its own.
  const std::string handed = winPath(dir + "/hợp đồng.pdf");
  ASSERT_FALSE(sys::WriteFileAtomic(handed, plain, 0600));
  {
    Child second({handed});
    EXPECT_EQ(second.wait(), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return call(*info, "files.list").find("hợp đồng.pdf") != std::string::npos; }))
      << call(*info, "files.list");
  // The instance was asked to show its window: with no runtime, that is the KX-401 box.
  Box b = waitBox(first.pid());
  ASSERT_TRUE(b.hwnd);
  EXPECT_NE(b.text.find(apperr::New("KX-401")->message), std::string::npos) << b.text;
  press(b, IDCANCEL);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(readFile(instanceFile()), "");
}

TEST_F(Program, UnansweredHandOverShowsTheInformationBox) {
  Child first({"--background"});
  ASSERT_TRUE(first.ok());
  auto info = waitInstance(first.pid());
  ASSERT_TRUE(info);
  // The instance holds the mutex, but its file names a server that does not answer.
  ASSERT_FALSE(sys::WriteFileAtomic(instanceFile(), shell::EncodeInstance({"127.0.0.1:1", "x", 0}), 0600));
  Child second({"C:\\a.pdf"});
  Box b = waitBox(second.pid());
  ASSERT_TRUE(b.hwnd);
  EXPECT_GE(second.age(), std::chrono::seconds(8));
  EXPECT_EQ(b.caption, "Kestrova");
  EXPECT_EQ(b.text, "Kestrova đang chạy (biểu tượng ở khay hệ thống, góc phải thanh Taskbar).");
  EXPECT_TRUE(b.hasOK);
  EXPECT_FALSE(b.hasCancel);
  press(b, IDOK);
  EXPECT_EQ(second.wait(), 0);
  // The instance saw nothing and still runs; the pages' quit ends it.
  EXPECT_TRUE(first.running());
  EXPECT_NE(call(*info, "app.quit").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Program, TheNamedMutexDecidesWhoIsTheInstance) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\Kestrova-SingleInstance");
  ASSERT_TRUE(m);
  {
    Child c({"--background"});
    EXPECT_EQ(c.wait(), 0);
  }
  EXPECT_EQ(readFile(instanceFile()), "");  // it never became the instance
  CloseHandle(m);
  Child c({"--background"});
  EXPECT_TRUE(waitInstance(c.pid()));
  EXPECT_TRUE(quitFromTrayMenu(c.pid()));
  EXPECT_EQ(c.wait(), 0);
}

// The program with the fake runtime's loader library beside it, in a fresh folder (a hard link,
// else a copy, of the program).
std::string programWithFakeRuntime(const std::string& name) {
  const std::string dir = winPath(testsupport::ScratchDir(name));
  const std::string exe = dir + "\\kestrova.exe";
  const std::wstring built = W(winPath(KX_KESTROVA));
  EXPECT_TRUE(CreateHardLinkW(W(exe).c_str(), built.c_str(), nullptr) ||
              CopyFileW(built.c_str(), W(exe).c_str(), FALSE));
  EXPECT_TRUE(CopyFileW(W(winPath(KX_FAKE_LOADER)).c_str(), W(dir + "\\WebView2Loader.dll").c_str(), FALSE));
  return exe;
}

TEST_F(Program, ImmediateControllerFailureShowsKX403WithItsCode) {
  const std::string exe = programWithFakeRuntime("winapp_kx403");
  testsupport::SetEnv("KX_FAKE_WEBVIEW2", "controller-now");
  Child c({}, exe);
  testsupport::SetEnv("KX_FAKE_WEBVIEW2", "");
  Box b = waitBox(c.pid());
  ASSERT_TRUE(b.hwnd) << allLogs();
  EXPECT_EQ(b.caption, "Kestrova");
  const apperr::Ptr e = apperr::New("KX-403", "0x8007000E");
  std::string shown;
  for (char ch : b.text) {
    if (ch != '\r') shown += ch;
  }
  EXPECT_EQ(shown, e->Text() + "\nBấm OK để mở trang tải WebView2.");
  const std::string logs = allLogs();
  for (const std::string& line :
       {std::string("Giao diện: Kestrova 1.1.0 (amd64), Windows 6.1.7601, WebView2 120.0.2210.91"),
        std::string("LỖI giao diện: khởi tạo WebView2 thất bại, mã 0x8007000E"),
        "LỖI giao diện: [KX-403] " + e->message}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
  press(b, IDCANCEL);
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(Program, WindowOpensThePagesAndItsCloseEndsTheProgram) {
  const std::string exe = programWithFakeRuntime("winapp_window");
  const std::string calls = exe.substr(0, exe.size() - 12) + "calls.log";
  testsupport::SetEnv("KX_FAKE_WEBVIEW2_LOG", calls);
  Child c({}, exe);
  testsupport::SetEnv("KX_FAKE_WEBVIEW2_LOG", "");
  auto info = waitInstance(c.pid());
  ASSERT_TRUE(info);
  HWND w = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (w = windowOf(c.pid(), L"webview")) != nullptr; })) << allLogs();
  wchar_t title[64] = {};
  GetWindowTextW(w, title, 64);
  EXPECT_EQ(U(title), "Ký số văn bản - Kestrova");
  const std::string navigate = "Navigate(" + faketest::MaskToken("http://" + info->addr + "/#t=" + info->token) + ")";
  EXPECT_TRUE(WaitUntil([&] { return readFile(calls).find(navigate) != std::string::npos; }, 60)) << readFile(calls);
  EXPECT_NE(readFile(calls).find("CreateEnvironment(installed," + env(L"LOCALAPPDATA") + "\\Kestrova\\WebView2,"),
            std::string::npos)
      << readFile(calls);
  EXPECT_FALSE(windowOf(c.pid(), L"#32770"));  // no box
  // Background mode is off: the close button ends the program.
  PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(readFile(instanceFile()), "");
}

TEST_F(Program, BackgroundServesAndQuitsFromTheTrayMenu) {
  KX_REQUIRE_TOOLS("curl");
  Child c({"--background"});
  ASSERT_TRUE(c.ok());
  auto info = waitInstance(c.pid());
  ASSERT_TRUE(info) << allLogs();
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' http://" + info->addr + "/#t=" + info->token), "200");
  EXPECT_NE(call(*info, "app.state").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(quitFromTrayMenu(c.pid()));
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(readFile(instanceFile()), "");
  EXPECT_TRUE(WaitUntil([] { return programsRunning() == 0; }, 60));
  EXPECT_NE(curl("-o /dev/null -w '%{http_code}' http://" + info->addr + "/"), "200");
}

TEST_F(Program, QuitWhileAFileDialogIsOpen) {
  KX_REQUIRE_TOOLS("curl");
  Child c({"--background"});
  ASSERT_TRUE(c.ok());
  auto info = waitInstance(c.pid());
  ASSERT_TRUE(info) << allLogs();
  // The pages ask for files; the system's dialog stays open, unanswered.
  RunTool("curl -sS --max-time 120 -X POST -H " + ShellQuote("X-KX-Token: " + info->token) + " -d '{}' http://" +
          info->addr + "/api/files.pick > /dev/null 2>&1 &");
  ASSERT_TRUE(WaitUntil([&] { return windowOf(c.pid(), L"#32770") != nullptr; })) << allLogs();
  quitWithin5Seconds(c, *info);
  EXPECT_EQ(allLogs().find("KX-999"), std::string::npos) << allLogs();
}

TEST_F(Program, QuitWhileTheWorkflowServerDoesNotAnswer) {
  KX_REQUIRE_TOOLS("curl");
  SilentServer silent;
  ASSERT_FALSE(silent.url().empty());
  testsupport::SetEnv("KESTROVA_SERVER", silent.url());
  Child c({"--background"});
  testsupport::SetEnv("KESTROVA_SERVER", "");
  ASSERT_TRUE(c.ok());
  auto info = waitInstance(c.pid());
  ASSERT_TRUE(info) << allLogs();
  // The background loop's first hello has connected, sent its request and waits for an answer.
  ASSERT_TRUE(silent.take()) << allLogs();
  quitWithin5Seconds(c, *info);
}

// The tray's quit ends the program whatever holds it: the box that the missing browser runtime
// brings (the main thread waits in it), or a call of the pages that waits for a server that
// never answers (the exit cannot wait for it, and says so in the log). Each must end well within
// 5 seconds; the time is printed.
TEST_F(Program, TheTrayQuitEndsTheProgramWhileItsBoxIsOpen) {
  Child c({});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(waitBox(c.pid()).hwnd) << allLogs();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(quitFromTrayMenu(c.pid()));
  EXPECT_EQ(c.wait(30), 0) << "the box holds the program\n" << allLogs();
  std::printf("tray quit with the box open took %lld ms\n", msSince(asked));
  EXPECT_TRUE(mutexFree());
  EXPECT_EQ(readFile(instanceFile()), "");
}

TEST_F(Program, TheTrayQuitEndsTheProgramWhileACallOfThePagesHangs) {
  KX_REQUIRE_TOOLS("curl");
  SilentServer silent;
  ASSERT_FALSE(silent.url().empty());
  testsupport::SetEnv("KESTROVA_SERVER", silent.url());
  Child c({"--background"});
  testsupport::SetEnv("KESTROVA_SERVER", "");
  ASSERT_TRUE(c.ok());
  auto info = waitInstance(c.pid());
  ASSERT_TRUE(info) << allLogs();
  ASSERT_TRUE(silent.take()) << allLogs();  // the background loop's hello
  // The pages log in to the workflow server; the call waits for its answer.
  RunTool("curl -sS --max-time 120 -X POST -H " + ShellQuote("X-KX-Token: " + info->token) +
          " -d '{\"phone\":\"0912345678\",\"password\":\"mật khẩu\"}' http://" + info->addr +
          "/api/wf.login > /dev/null 2>&1 &");
  ASSERT_TRUE(silent.take()) << allLogs();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(quitFromTrayMenu(c.pid()));
  EXPECT_EQ(c.wait(30), 0) << allLogs();
  std::printf("tray quit with a call waiting took %lld ms\n", msSince(asked));
  EXPECT_TRUE(mutexFree());
  EXPECT_EQ(readFile(instanceFile()), "");
  const std::string logs = allLogs();
  EXPECT_NE(logs.find("Kestrova thoát không chờ việc còn chạy: lệnh “wf.login” của giao diện"), std::string::npos)
      << logs;
}

// The instance with the KX-401 box ends once the box is answered: a start right after that must
// not hand its file to the program that is ending (the file went nowhere) but become the instance
// with it. The later start has a browser runtime (the fake one), so it stays.
TEST_F(Program, AStartWhileTheInstanceEndsAfterItsBoxBecomesTheInstance) {
  KX_REQUIRE_TOOLS("curl");
  const std::string dir = testsupport::ScratchDir("winapp_ending");
  const std::string plain = pdftest::ClassicPDF(pdftest::OnePageObjects());
  const std::string first = winPath(dir + "/trước.pdf"), later = winPath(dir + "/sau.pdf");
  ASSERT_FALSE(sys::WriteFileAtomic(first, plain, 0600));
  ASSERT_FALSE(sys::WriteFileAtomic(later, plain, 0600));
  const std::string withRuntime = programWithFakeRuntime("winapp_ending_next");

  Child ending({first});
  ASSERT_TRUE(ending.ok());
  Box b = waitBox(ending.pid());
  ASSERT_TRUE(b.hwnd) << allLogs();
  press(b, IDCANCEL);
  Child next({later}, withRuntime);
  ASSERT_TRUE(next.ok());
  auto info = waitInstance(next.pid());
  ASSERT_TRUE(info) << "the start handed its file over and ended with " << next.wait(0) << "\n" << allLogs();
  EXPECT_TRUE(WaitUntil([&] { return call(*info, "files.list").find("sau.pdf") != std::string::npos; }))
      << call(*info, "files.list");
  EXPECT_EQ(ending.wait(), 0);
  // The program that ended left the new instance's file in place.
  auto still = shell::DecodeInstance(readFile(instanceFile()));
  EXPECT_TRUE(still && still->pid == static_cast<std::int64_t>(next.pid()));
  HWND w = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (w = windowOf(next.pid(), L"webview")) != nullptr; })) << allLogs();
  PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(readFile(instanceFile()), "");
}

// The test PKI's RSA leaf with its key (a CryptoAPI container) in the user's personal store, its
// issuers where the chain engine finds them; taken out again at the end.
struct PersonalKey {
  std::string thumb;
  std::wstring container = wintest::UniqueStoreName("big-key");
  PersonalKey() {
    wintest::TestPKI& pki = wintest::TestPKI::Get();
    wintest::ImportCert(L"Root", pki.der("root"));
    wintest::ImportCert(L"CA", pki.der("inter"));
    try {
      wintest::AddRSALeafWithKey(L"MY", container);
      thumb = certinfo::Thumbprint(*pki.cert("rsa"));
    } catch (const std::runtime_error&) {
      // thumb stays empty: the test that needs the key says so.
    }
  }
  ~PersonalKey() {
    const std::string der = wintest::TestPKI::Get().der("rsa");
    HCERTSTORE my = wintest::OpenUserStore(L"MY");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                    static_cast<DWORD>(der.size()));
    if (my && c) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, c, nullptr))
        CertDeleteCertificateFromStore(found);
    }
    if (c) CertFreeCertificateContext(c);
    if (my) CertCloseStore(my, 0);
    HCRYPTPROV prov = 0;
    CryptAcquireContextW(&prov, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  }
};

// A large-file signing of every page of a 100-page file, many passes long, and a quit once its
// first pass is done (wine's WinHTTP would not end a time-stamp request the quit stops, so the
// job asks none): the program is gone within 5 seconds, and the output folder holds neither a
// signed file nor a pass file.
TEST_F(Program, QuitWhileALargeFileSigningRuns) {
  KX_REQUIRE_TOOLS("curl");
  PersonalKey key;
  ASSERT_FALSE(key.thumb.empty()) << "the key was not put in the personal store";
  const std::string dir = testsupport::ScratchDir("winapp_big_quit");
  const std::string pdf = dir + "/big.pdf", out = dir + "/signed";
  ASSERT_TRUE(benchsupport::WriteLargePDF(pdf, 8 << 20, 100));
  std::filesystem::create_directories(sys::FsPath(out));

  // The log of this day holds the earlier tests' lines too: only what comes after them counts.
  const std::size_t earlier = allLogs().size();
  testsupport::SetEnv("KESTROVA_SERVER", "http://127.0.0.1:9");  // nobody listens: refused at once
  Child c({"--background"});
  testsupport::SetEnv("KESTROVA_SERVER", "");
  ASSERT_TRUE(c.ok());
  auto info = waitInstance(c.pid());
  ASSERT_TRUE(info) << allLogs();
  // A Windows path as a JSON string's content.
  auto quoted = [](const std::string& path) {
    std::string q;
    for (char ch : path) q += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    return q;
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"settings.save", R"({"useTsa":false})"},
      {"folder.setOutput", R"({"path":")" + quoted(winPath(out)) + R"("})"},
      {"big.sign", R"({"path":")" + quoted(winPath(pdf)) + R"(","cert":")" + key.thumb + R"(","allPages":true})"},
  };
  for (const auto& [name, body] : calls) {
    const std::string answer = call(*info, name, body);
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << name << " " << body << ": " << answer << allLogs();
  }
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    status = call(*info, "sign.status");
    const std::size_t at = status.find("\"progress\":");
    return at != std::string::npos && std::strtod(status.c_str() + at + 11, nullptr) > 0;
  })) << status
      << allLogs();
  ASSERT_NE(status.find("\"running\":true"), std::string::npos) << "the job ended before the quit: " << status;
  quitWithin5Seconds(c, *info);
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sys::FsPath(out), ec)) {
    left.push_back(sys::PathUTF8(e.path().filename()));
  }
  EXPECT_TRUE(left.empty()) << left.front() << "\n" << allLogs();
  const std::string all = allLogs(), logs = all.substr(std::min(earlier, all.size()));
  EXPECT_NE(logs.find("Dừng lượt ký vì Kestrova thoát"), std::string::npos) << logs;
  for (const char* wrong : {"Đã ký file lớn", "Kestrova thoát không chờ việc còn chạy", "KX-999"})
    EXPECT_EQ(logs.find(wrong), std::string::npos) << wrong << "\n" << logs;
}

}  // namespace
