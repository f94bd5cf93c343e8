/*
 * Keeps one notification-area icon alive through a hidden window and supplies helpers for sizing,
 * showing and messaging other windows. NewTray publishes the tray in gTray, creates the window and
 * adds the icon; from then on the window procedure finds the tray through gTray and turns icon
 * events into TrayActions calls. Before the application window exists, WaitLoop pumps messages and
 * polls two flags which that procedure sets. The to-do count and the added flag sit behind mu_,
 * which is released before each shell call.
 */
#include "internal/winplat/tray_windows.h"

#include <cstring>
#include <cwchar>

#include "internal/base/format.h"
#include "internal/winplat/rules.h"

namespace winplat {

namespace {

constexpr wchar_t kTrayClass[] = L"KestrovaTrayWindow";
constexpr UINT kIconID = 1;
constexpr UINT kMenuOpen = 1, kMenuInbox = 2, kMenuQuit = 9;

// The process's one tray, for its window procedure.
base::Mutex gTrayMu;
// Weak, so the window procedure's lookup does not keep a tray alive. Once the last owner lets go,
// lock() gives null, and messages sent while the destructor destroys the window get default
// handling.
std::weak_ptr<Tray> gTray GUARDED_BY(gTrayMu);

std::shared_ptr<Tray> currentTray() {
  base::MutexLock lock(gTrayMu);
  return gTray.lock();
}

template <std::size_t N>
void copyField(wchar_t (&field)[N], const std::string& text) {
  const std::u16string u = FitField(text, N);
  // Relies on FitField returning at most N - 1 units, so that the terminator below still fits: a
  // 128-unit field takes up to 127. Copying bytes works because wchar_t is 16 bits wide on
  // Windows.
  std::memcpy(field, u.data(), u.size() * sizeof(char16_t));
  field[u.size()] = L'\0';
}

void run(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // This reference keeps the tray alive until the message is handled, even if an action drops the
  // last other one.
  std::shared_ptr<Tray> t = currentTray();
  // hwnd_ is still null while CreateWindowExW runs, so the creation messages go to the default
  // procedure, whose answers let the creation go on.
  if (!t || t->hwnd_ != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_ENDSESSION:
      // wParam is zero when the session's end was called off; the icon then stays.
      if (wp) {
        run(t->act_.EndSession);
        t->Remove();
      }
      return 0;
    case msgTrayIcon:
      switch (LOWORD(lp)) {
        case WM_CONTEXTMENU: t->menu(); break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case NIN_BALLOONUSERCLICK: run(t->act_.Open); break;
      }
      return 0;
    case msgTrayShow: t->pendingShow_ = true; return 0;
    case msgTrayQuit: t->pendingQuit_ = true; return 0;
  }
  // Explorer broadcasts this message when it makes a new taskbar, which has lost the earlier
  // icons. The test for zero matters if registration failed: the WM_NULL that menu() posts is
  // message 0 and would otherwise match.
  if (t->msgTaskbarCreated_ && msg == t->msgTaskbarCreated_) {
    t->add();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

base::Result<std::shared_ptr<Tray>> NewTray(TrayActions actions, NotifyIconProc notify) {
  std::shared_ptr<Tray> t(new Tray());
  t->act_ = std::move(actions);
  t->notify_ = notify ? std::move(notify)
                      : NotifyIconProc([](DWORD m, NOTIFYICONDATAW* d) { return Shell_NotifyIconW(m, d); });
  {
    base::MutexLock lock(gTrayMu);
    // Published before the window exists because the procedure already runs during its creation.
    // If creation fails, t is the only owner and the weak reference expires on return.
    gTray = t;
  }
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = trayWindowProc;
  wc.hInstance = module;
  wc.lpszClassName = kTrayClass;
  RegisterClassExW(&wc);  // a second tray of the process finds the class registered
  // A top-level window that is never shown, not a message-only one: those receive no broadcasts,
  // so TaskbarCreated would not arrive.
  t->hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"Kestrova", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module,
                             nullptr);
  if (!t->hwnd_) return base::Errorf("không tạo được cửa sổ khay hệ thống: %v", LastError());
  t->msgTaskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  t->icon_ = LoadAppIcon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  t->add();
  return t;
}

Tray::~Tray() {
  Remove();
  if (hwnd_) DestroyWindow(hwnd_);
}

NOTIFYICONDATAW Tray::record(UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof(d);
  d.hWnd = hwnd_;
  d.uID = kIconID;
  d.uFlags = flags;
  return d;
}

void Tray::add() {
  int todo;
  {
    base::MutexLock lock(mu_);
    todo = todo_;
  }
  NOTIFYICONDATAW d = record(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  d.uCallbackMessage = msgTrayIcon;
  d.hIcon = icon_;
  copyField(d.szTip, TrayTip(todo));
  (void)notify_(NIM_ADD, &d);
  // The shell needs the version set again after every add. Version 4 puts the event in the low
  // word of lParam, where the window procedure reads it, and makes NIF_SHOWTIP necessary for the
  // standard tooltip.
  d.uVersion = NOTIFYICON_VERSION_4;
  (void)notify_(NIM_SETVERSION, &d);
  base::MutexLock lock(mu_);
  added_ = true;
}

void Tray::Remove() {
  {
    base::MutexLock lock(mu_);
    // Makes a repeated call harmless: after WM_ENDSESSION has removed the icon, the destructor's
    // call sends no second NIM_DELETE.
    if (!added_) return;
    added_ = false;
  }
  NOTIFYICONDATAW d = record(0);
  (void)notify_(NIM_DELETE, &d);
}

void Tray::Balloon(const std::string& title, const std::string& text) {
  NOTIFYICONDATAW d = record(NIF_INFO);
  copyField(d.szInfoTitle, title);
  copyField(d.szInfo, text);
  d.dwInfoFlags = NIIF_INFO;
  (void)notify_(NIM_MODIFY, &d);
}

void Tray::SetTodo(int n) {
  {
    base::MutexLock lock(mu_);
    // Stored before the shell is told, so an icon added again later by add() carries the current
    // count.
    todo_ = n;
  }
  NOTIFYICONDATAW d = record(NIF_TIP | NIF_SHOWTIP);
  copyField(d.szTip, TrayTip(n));
  (void)notify_(NIM_MODIFY, &d);
}

void Tray::menu() {
  int todo;
  {
    base::MutexLock lock(mu_);
    todo = todo_;
  }
  HMENU m = CreatePopupMenu();
  if (!m) return;
  AppendMenuW(m, MF_STRING, kMenuOpen, L"Mở Kestrova");
  AppendMenuW(m, MF_STRING, kMenuInbox, W(TrayInboxEntry(todo)).c_str());
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, kMenuQuit, L"Thoát Kestrova");
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground, the menu would not close when the user clicks elsewhere. The WM_NULL
  // posted afterwards belongs to the same known workaround for notification-icon menus.
  SetForegroundWindow(hwnd_);
  // TPM_RETURNCMD makes the call return the chosen entry's id instead of posting WM_COMMAND.
  // Dismissing the menu gives 0, which is why the ids start at 1.
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr));
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(m);
  if (chosen == kMenuOpen) run(act_.Open);
  if (chosen == kMenuInbox) run(act_.Inbox);
  if (chosen == kMenuQuit) run(act_.Quit);
}

bool WaitLoop(Tray& tray) {
  for (;;) {
    // Both flags are read before GetMessageW blocks, and again after each dispatched message,
    // since the procedure only sets them. Taking one clears it; a quit leaves a pending show
    // untouched.
    if (tray.TakeQuit()) return false;
    if (tray.TakeShow()) return true;
    MSG msg;
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // 0 means WM_QUIT and -1 an error; BOOL is an int, so a plain truth test would take -1 for a
    // message.
    if (got == 0 || got == -1) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

HICON LoadAppIcon(int width, int height) {
  HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, width, height, 0);
  // A program built without its icon still gets one in the tray.
  if (!icon) icon = LoadImageW(nullptr, MAKEINTRESOURCEW(32512), IMAGE_ICON, width, height, LR_SHARED);
  return static_cast<HICON>(icon);
}

int WindowDPI(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpi = SystemProcAs<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  // Stays 0 when the system lacks GetDpiForWindow or the window is null; ChooseDPI then has the
  // device context's value to go by.
  const int own = getDpi && window ? static_cast<int>(getDpi(window)) : 0;
  int screen = 0;
  if (HDC dc = GetDC(window)) {
    screen = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(window, dc);
  }
  return ChooseDPI(own, screen);
}

void ResizeCentered(HWND window, int width, int height) {
  if (!window) return;
  const int dpi = WindowDPI(window);
  // Starts as the client area; the adjustment below grows it outwards by the frame, so left and
  // top turn negative. With 8-pixel side borders, 0..1200 becomes -8..1208, hence a width of right
  // - left = 1216.
  RECT r{0, 0, ScaleToDPI(width, dpi), ScaleToDPI(height, dpi)};
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = SystemProcAs<AdjustForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  if (!adjustForDpi || !adjustForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, static_cast<UINT>(dpi))) {
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
  }
  std::optional<Rect> work;
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (HMONITOR mon = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST); mon && GetMonitorInfoW(mon, &mi)) {
    work = Rect{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  }
  const Rect to = CenterIn(work, r.right - r.left, r.bottom - r.top);
  SetWindowPos(window, nullptr, to.left, to.top, to.Width(), to.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void ShowAndFocus(HWND window) {
  // SW_SHOW would leave a minimised window minimised.
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  else ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
}

// A minimised window still counts as visible to IsWindowVisible, so both tests are needed.
bool IsVisible(HWND window) { return IsWindowVisible(window) && !IsIconic(window); }

void ApplySuggestedRect(HWND window, const RECT* r) {
  if (!r) return;
  SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Returns the previous procedure, which the new one must pass to CallOldProc for messages it does
// not handle. That value may be a handle rather than an address, so it has to go through
// CallWindowProcW.
WNDPROC Subclass(HWND window, WNDPROC proc) {
  return reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
}

LRESULT CallOldProc(WNDPROC old, HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  return CallWindowProcW(old, window, msg, wp, lp);
}

void HideWindow(HWND window) { ShowWindow(window, SW_HIDE); }

bool PostMessageTo(HWND window, UINT msg, WPARAM wp, LPARAM lp) { return PostMessageW(window, msg, wp, lp) != 0; }

void AllowForeground(DWORD processId) { AllowSetForegroundWindow(processId); }

void CancelBoxes(DWORD threadId) {
  EnumThreadWindows(
      threadId,
      [](HWND h, LPARAM) -> BOOL {
        // Longer class names are cut to 15 characters, which cannot make them equal to the dialog
        // class's six.
        wchar_t cls[16] = {};
        if (GetClassNameW(h, cls, 16) > 0 && std::wcscmp(cls, L"#32770") == 0) {
          PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
        return TRUE;
      },
      0);
}

void SetDPIAwareness() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  // Must run before the process creates windows, as the awareness is fixed by then.
  if (auto set = SystemProcAs<SetContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    (void)set(reinterpret_cast<HANDLE>(-4));  // per monitor, version 2
  }
}

}  // namespace winplat
