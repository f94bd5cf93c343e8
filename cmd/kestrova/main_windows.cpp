// Kestrova for Windows: one instance per Windows session (a named mutex); a second start hands its
// files to the running instance and ends. The instance starts the platform, the application and
// the local server, publishes the server in the instance file, makes the tray icon and the
// application window (or waits in the tray when started with --background) and shuts down in a
// fixed order. Failures before the window exists are shown in plain message boxes.
//
//   kestrova.exe [--background] [--open] [files...]
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/kestrova/host_windows.h"
#include "cmd/kestrova/program.h"
#include "cmd/kestrova/startup.h"
#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/log_relay.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/sys/file.h"
#include "internal/webview2/edge/chromium.h"
#include "internal/winplat/platform_windows.h"

namespace {

constexpr wchar_t kMutexName[] = L"Local\\Kestrova-SingleInstance";
constexpr UINT kErrorBox = MB_OK | MB_ICONERROR;            // 0x10
constexpr UINT kRuntimeBox = MB_OKCANCEL | MB_ICONWARNING;  // 0x31
constexpr UINT kInfoBox = MB_OK | MB_ICONINFORMATION;       // 0x40

int box(const std::string& text, UINT flags) { return winplat::ShowMessageBox(nullptr, "Kestrova", text, flags); }

// The user's local cache folder ("LocalAppData") joined with "Kestrova".
std::string cacheDir() {
  std::string local = winplat::EnvVar(L"LOCALAPPDATA");
  if (local.empty()) {
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path) {
      local = winplat::U(path);
    }
    CoTaskMemFree(path);
  }
  return local.empty() ? std::string("Kestrova") : sys::JoinPath(local, "Kestrova");
}

std::vector<std::string> arguments() {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(winplat::U(argv[i]));
  LocalFree(argv);
  return out;
}

// The instance file names this process until the process ends or leaves the role early (before
// the box of a window that cannot be made); left once, so a later instance's file stays.
class InstanceFile {
 public:
  explicit InstanceFile(std::string path) : path_(std::move(path)) {}
  ~InstanceFile() { leave(); }
  InstanceFile(const InstanceFile&) = delete;
  InstanceFile& operator=(const InstanceFile&) = delete;
  void written() { own_.store(true); }
  // From any thread.
  void leave() {
    if (own_.exchange(false)) sys::RemoveQuietly(path_);
  }

 private:
  const std::string path_;
  std::atomic<bool> own_{false};
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The windows, the tray, the browser control and their loops all live on this thread.
  edge::InitMainThread();
  winplat::SetDPIAwareness();

  const shell::CommandLine cl = shell::ParseCommandLine(arguments(), false);
  const std::vector<std::string> paths = shell::AbsolutePaths(cl.paths);

  auto platform = std::make_shared<winplat::Platform>();
  const std::string cache = cacheDir();
  sys::MakeDirs(platform->DataDir());
  sys::MakeDirs(cache);
  const std::string instanceFile = sys::JoinPath(cache, "instance.json");

  sys::OwnedHandle mutex(CreateMutexW(nullptr, FALSE, kMutexName));
  const DWORD mutexErr = GetLastError();
  if (mutexErr == ERROR_ALREADY_EXISTS || mutexErr == ERROR_ACCESS_DENIED) {
    if (cl.background) return 0;
    const base::Error err = shell::Forward(
        instanceFile, paths, [](std::int64_t pid) { winplat::AllowForeground(static_cast<DWORD>(pid)); }, 8000,
        [&mutex] {
          // Our own handle keeps the mutex in being: without it, the mutex is made anew only when
          // the instance has ended.
          mutex.reset();
          HANDLE h = CreateMutexW(nullptr, FALSE, kMutexName);
          const DWORD e = GetLastError();
          mutex.reset(h);
          return h && e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED;
        });
    if (!err) return 0;
    if (!err.Is(shell::ErrNowTheInstance())) {
      box("Kestrova đang chạy (biểu tượng ở khay hệ thống, góc phải thanh Taskbar).", kInfoBox);
      return 0;
    }
  }

  // Declared after the mutex and before the program: the instance file goes before the mutex
  // and after everything else, and a quit ends the process within its limit whatever still runs.
  InstanceFile instance(instanceFile);
  shell::ExitDeadline deadline;

  auto made = shell::Program::New(platform);
  if (!made.ok()) {
    box("Không khởi động được Kestrova:\n" + made.error().Message(), kErrorBox);
    return 1;
  }
  shell::Program& program = **made;
  desktop::App& app = program.app();
  desktop::LocalServer& srv = program.server();
  shell::WriteInstanceFile(app, instanceFile,
                           {srv.Addr(), srv.Token(), static_cast<std::int64_t>(GetCurrentProcessId())});
  instance.written();
  program.Start(paths);

  auto host = std::make_shared<shell::WebHost>(srv.URL(), app, sys::JoinPath(cache, "WebView2"),
                                               [&instance] { instance.leave(); });
  std::shared_ptr<winplat::Tray> tray;
  if (auto t = winplat::NewTray(shell::TrayActionsFor(host,
                                                      [&instance, &app] {
                                                        instance.leave();
                                                        app.Stop();
                                                      }));
      t.ok()) {
    tray = *t;
    host->SetTray(tray);
    platform->SetTray(tray);
  } else {
    app.log().Logf("LỖI khay hệ thống: %v", t.error());
  }
  platform->SetHost(host);

  if (!cl.background || !tray || winplat::WaitLoop(*tray)) {
    const int created = host->create();
    if (created == shell::kWindowStands) {
      if (tray && tray->TakeQuit()) host->Quit();
      host->Run();
    } else if (created == shell::kNoRuntime || created == shell::kStartFailed) {
      const bool quitAsked = host->quitting() || (tray && tray->TakeQuit());
      if (!quitAsked) {
        apperr::Ptr e = created == shell::kNoRuntime
                            ? apperr::New("KX-401")
                            : apperr::New(
                                  "KX-403",
                                  base::Sprintf("0x%08X", static_cast<std::uint32_t>(webview2::LastFailCode())));
        app.log().Logf("LỖI giao diện: [%s] %s", e->code, e->message);
        // The program ends after the box, whatever the answer: it is no longer the instance, so a
        // start meanwhile becomes the instance with its files instead of handing them to a
        // program that is ending. The tray stays: its quit cancels the box.
        app.Stop();
        instance.leave();
        mutex.reset();
        if (box(e->Text() + "\nBấm OK để mở trang tải WebView2.", kRuntimeBox) == IDOK && !host->quitting()) {
          (void)platform->OpenURL(apperr::kWebViewDownloadURL);
        }
      }
    }
    // kClosedEarly: the user closed the window before it was ready; nothing to show.
  }

  // Nothing here waits for more than the limit: a background pass blocked in the network (wine's
  // WinHTTP does not end a blocked call when its request is closed) or a token driver's window
  // would otherwise hold the process, and the mutex with it, for minutes. Past the limit nothing
  // touches the shell either: its answer to the icon's removal can take seconds.
  const auto end = [&instance] {
    instance.leave();
    TerminateProcess(GetCurrentProcess(), 0);
  };
  // The exit that cannot wait says which step of the background loop, which calls and which
  // signing it left running.
  deadline.Arm(shell::kExitLimitMillis, [&program, end] {
    base::RelayLine(program.leftRunning());
    end();
  });
  // The icon goes before the server's wait: also when a call that never ends holds the server
  // past the limit.
  program.Shutdown([&tray] {
    if (tray) tray->Remove();
  });
  // The application goes from here on; of what may still run, only the background loop's step
  // outlives it.
  deadline.SetLast([step = program.stepWatch(), end] {
    base::RelayLine(shell::LeftRunning({}, step->load(), ""));
    end();
  });
  platform->SetHost(nullptr);
  platform->SetTray(nullptr);
  return 0;
}
