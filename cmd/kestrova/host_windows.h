// The application window as the rest of the program sees it: it creates the web-view window with
// the program's options, opens the pages in it, adds the program's own behaviour to its window
// procedure (close to the tray, end of the session, DPI changes, the private messages) and
// carries the platform's and the tray's window requests, from any thread, as posted messages.
#pragma once

#include "internal/winplat/tray_windows.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/webview2/webview.h"

namespace desktop {
class App;
}

namespace shell {

// Private messages of the application window.
inline constexpr UINT msgShowWindow = 0x8010;    // restore, show and bring to the front
inline constexpr UINT msgHideWindow = 0x8011;    // hide
inline constexpr UINT msgResizeWindow = 0x8012;  // wParam, lParam: logical width and height

// What create() answers.
enum CreateResult { kWindowStands = 0, kNoRuntime = 1, kStartFailed = 2, kClosedEarly = 3 };

// The processor architecture the start reports.
extern const char* const kArch;

class WebHost final : public winplat::WindowHost {
 public:
  // url: the pages' address with the token; dataDir: the browser control's data folder;
  // sessionEnd: run when Windows ends the session (removes the instance file).
  WebHost(std::string url, desktop::App& app, std::string dataDir, std::function<void()> sessionEnd);

  void SetTray(std::shared_ptr<winplat::Tray> tray);
  // Main thread only.
  int create();
  // Runs the window's message loop until it is destroyed.
  void Run();
  // Stores the screen for the pages' next poll (when not empty), then Show().
  void requestShow(const std::string& screen);
  bool quitting() const { return quitting_.load(); }

  HWND Hwnd() override;
  void Hide() override;
  // The program's end, from any thread: the application stops at once (so it takes no more
  // hand-overs), a box open on the main thread is cancelled and the window closes, or the tray's
  // waiting loop ends.
  void Quit() override;
  void Resize(int width, int height) override;
  void Show() override;
  bool Visible() override;

 private:
  static LRESULT CALLBACK hostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void post(UINT msg, WPARAM wp, LPARAM lp);
  std::shared_ptr<winplat::Tray> tray();
  void onNavigated(bool ok, int status);

  base::Mutex mu_;
  std::unique_ptr<webview2::WebView> w_ GUARDED_BY(mu_);
  HWND hwnd_ GUARDED_BY(mu_) = nullptr;
  std::string url_;
  desktop::App& app_;
  std::string dataDir_;
  std::function<void()> sessionEnd_;
  std::shared_ptr<winplat::Tray> tray_ GUARDED_BY(mu_);
  WNDPROC oldProc_ = nullptr;
  std::atomic<bool> quitting_{false};
  bool hintShown_ = false;  // main thread only
  bool shownOnce_ = false;  // main thread only
  ULONGLONG started_ = 0;
  const DWORD mainThread_;  // the window's and the tray's: made there
};

// The tray's actions over the host: Open shows the window, Inbox shows it on the screen "inbox",
// Quit is the host's, EndSession runs endSession (Windows ends the session). The host keeps the
// tray, so these reach the host through a weak pointer: the tray does not keep the host alive,
// and an action that comes after the host has gone does nothing.
winplat::TrayActions TrayActionsFor(const std::shared_ptr<WebHost>& host, std::function<void()> endSession);

// The Windows version as the kernel reports it (major, minor, build).
struct WindowsVersion {
  unsigned major = 0, minor = 0, build = 0;
};
WindowsVersion KernelVersion();

// Whether KESTROVA_DEBUG asks for developer mode: exactly the one-character text "1".
bool DebugMode(const std::string& value);

}  // namespace shell
