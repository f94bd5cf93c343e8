// The notification-area icon with its menu and balloons, the two interfaces the shell fills
// (WindowHost, TrayActions), and the window helpers of the shell's window host.
#pragma once

#include "internal/winplat/win_windows.h"
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace winplat {

// What the platform needs of the application window; implemented by the shell's window host.
// Every operation may be called from any thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual HWND Hwnd() = 0;  // 0 before the window exists
  virtual void Hide() = 0;
  virtual void Quit() = 0;
  virtual void Resize(int width, int height) = 0;  // logical pixels
  virtual void Show() = 0;
  virtual bool Visible() = 0;
};

// The tray menu's actions and the session's end; each may be empty. They run on the main
// thread, inside the tray window's procedure.
struct TrayActions {
  std::function<void()> Open, Inbox, Quit, EndSession;
};

// Private messages of the tray window.
inline constexpr UINT msgTrayIcon = 0x8001;  // the icon's callback; low word of lParam: the event
inline constexpr UINT msgTrayShow = 0x8002;  // asks for the application window before it exists
inline constexpr UINT msgTrayQuit = 0x8003;  // asks for the end before the application window exists

// The shell's notification-icon call; tests watch it.
using NotifyIconProc = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

class Tray {
 public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void Remove();
  void Balloon(const std::string& title, const std::string& text);
  void SetTodo(int n);
  HWND Hwnd() const { return hwnd_; }
  bool TakeShow() { return pendingShow_.exchange(false); }
  bool TakeQuit() { return pendingQuit_.exchange(false); }

 private:
  friend base::Result<std::shared_ptr<Tray>> NewTray(TrayActions, NotifyIconProc);
  friend LRESULT CALLBACK trayWindowProc(HWND, UINT, WPARAM, LPARAM);
  Tray() = default;
  NOTIFYICONDATAW record(UINT flags) const;
  void add();
  void menu();

  // Set by NewTray on the main thread (where the window procedure runs too); read-only after.
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  TrayActions act_;
  NotifyIconProc notify_;
  UINT msgTaskbarCreated_ = 0;

  base::Mutex mu_;
  int todo_ GUARDED_BY(mu_) = 0;
  bool added_ GUARDED_BY(mu_) = false;
  std::atomic<bool> pendingShow_{false}, pendingQuit_{false};
};

// Makes the process's tray on the calling (main) thread: its hidden window, the icon added. A
// notify procedure of nullptr uses the shell's.
base::Result<std::shared_ptr<Tray>> NewTray(TrayActions actions, NotifyIconProc notify = nullptr);

// Main thread, while no application window exists: false when a quit was asked for (it wins over
// a show) or the message loop ended, true when the window was asked for.
bool WaitLoop(Tray& tray);

// Window helpers.
HICON LoadAppIcon(int width, int height);
int WindowDPI(HWND window);
void ResizeCentered(HWND window, int width, int height);
void ShowAndFocus(HWND window);
bool IsVisible(HWND window);
void ApplySuggestedRect(HWND window, const RECT* rect);
WNDPROC Subclass(HWND window, WNDPROC proc);
LRESULT CallOldProc(WNDPROC old, HWND window, UINT msg, WPARAM wp, LPARAM lp);
void HideWindow(HWND window);
bool PostMessageTo(HWND window, UINT msg, WPARAM wp, LPARAM lp);
void AllowForeground(DWORD processId);
// Answers Cancel in every dialog box (message box) open on that thread, as its Cancel button or
// the Esc key would; from any thread.
void CancelBoxes(DWORD threadId);
// Declares per-monitor DPI awareness at run time too (the manifest declares it); a system that
// refuses is no failure.
void SetDPIAwareness();

}  // namespace winplat
