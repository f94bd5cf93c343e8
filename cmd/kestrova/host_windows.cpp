/*
 * Shows the program's local pages in a WebView2 window and ties that window to the tray icon and
 * to the program's end. create builds the window, publishes the host in gHost, subclasses the
 * window and starts the navigation; Run then drives the message loop. Show, Hide, Resize and Quit
 * post messages that hostWndProc handles on the window's thread, and Show and Quit go to the
 * tray's window while there is no main one. mu_ guards the view, the window handle and the tray
 * pointer.
 */
#include "cmd/kestrova/host_windows.h"

#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/webview2/edge/chromium.h"

namespace shell {

namespace {
// The one host of the process, for the subclassed window procedure.
std::atomic<WebHost*> gHost{nullptr};

constexpr int kWidth = 680, kHeight = 500;  // logical pixels: the main screen's size
}  // namespace

#if defined(__x86_64__) || defined(_M_X64)
const char* const kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
const char* const kArch = "arm64";
#else
const char* const kArch = "386";
#endif

WindowsVersion KernelVersion() {
  // The kernel's own call: the user-mode one is shimmed to an older version.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  WindowsVersion out;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  // RtlGetVersion returns 0 on success. If the function is not found or fails, out stays as
  // constructed and the caller gets no error.
  if (auto get = winplat::SystemProcAs<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion"); get && get(&v) == 0) {
    out = {v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber};
  }
  return out;
}

bool DebugMode(const std::string& value) { return value == "1"; }

// The lambdas hold the host weakly because the host itself keeps a shared pointer to the tray:
// strong captures stored there would keep both alive. Once the host is gone, Open, Inbox and Quit
// do nothing.
winplat::TrayActions TrayActionsFor(const std::shared_ptr<WebHost>& host, std::function<void()> endSession) {
  const std::weak_ptr<WebHost> weak = host;
  winplat::TrayActions a;
  a.Open = [weak] {
    if (auto h = weak.lock()) h->requestShow("");
  };
  a.Inbox = [weak] {
    if (auto h = weak.lock()) h->requestShow("inbox");
  };
  a.Quit = [weak] {
    if (auto h = weak.lock()) h->Quit();
  };
  a.EndSession = std::move(endSession);
  return a;
}

// Must be constructed on the main thread: the thread id saved here is the one whose boxes Quit
// cancels.
WebHost::WebHost(std::string url, desktop::App& app, std::string dataDir, std::function<void()> sessionEnd)
    : url_(std::move(url)),
      app_(app),
      dataDir_(std::move(dataDir)),
      sessionEnd_(std::move(sessionEnd)),
      mainThread_(GetCurrentThreadId()) {}

void WebHost::SetTray(std::shared_ptr<winplat::Tray> tray) {
  base::MutexLock lock(mu_);
  tray_ = std::move(tray);
}

// Returns a copy of the pointer, so the tray stays alive for the caller after the lock is
// released, even if SetTray replaces it.
std::shared_ptr<winplat::Tray> WebHost::tray() {
  base::MutexLock lock(mu_);
  return tray_;
}

int WebHost::create() {
  auto version = edge::GetInstalledVersion();
  if (!version.ok()) {
    app_.log().Logf("Giao diện: chưa có WebView2 Runtime (%v)", version.error());
    return kNoRuntime;
  }
  const WindowsVersion wv = KernelVersion();
  app_.log().Logf("Giao diện: Kestrova %s (%s), Windows %d.%d.%d, WebView2 %s", desktop::kVersion, kArch, wv.major,
                  wv.minor, wv.build, *version);
  started_ = GetTickCount64();

  webview2::WindowOptions o;
  o.debug = DebugMode(winplat::EnvVar(L"KESTROVA_DEBUG"));
  o.dataPath = dataDir_;
  o.autoFocus = true;
  o.title = "Ký số văn bản - Kestrova";
  o.width = kWidth;
  o.height = kHeight;
  o.iconId = 1;
  o.center = true;
  o.OnCreated = [](HWND h) { winplat::ResizeCentered(h, kWidth, kHeight); };
  o.LoadingText = "Đang mở Kestrova...";
  o.OnNavigated = [this](bool ok, int status) { onNavigated(ok, status); };
  // Only the local server's pages may read the clipboard: the origin of its address.
  const std::size_t slash = url_.find('/', url_.find("//") + 2);
  // The search for the slash starts past the scheme's two, so the cut falls after host and port.
  // An address without a path gives npos and is kept whole.
  o.clipboardOrigin = url_.substr(0, slash);
  auto w = webview2::NewWithOptions(std::move(o));
  if (!w) {
    if (webview2::CreateCancelled()) return kClosedEarly;
    app_.log().Logf("LỖI giao diện: khởi tạo WebView2 thất bại, mã 0x%08X",
                    static_cast<std::uint32_t>(webview2::LastFailCode()));
    return kStartFailed;
  }
  // The handle and the raw view are taken before the move below, which leaves w empty.
  HWND h = w->Window();
  webview2::WebView* view = w.get();
  {
    base::MutexLock lock(mu_);
    w_ = std::move(w);
    hwnd_ = h;
  }
  // Set before the subclassing: while gHost is null, hostWndProc hands messages to DefWindowProcW
  // and the window's former procedure does not see them.
  gHost.store(this);
  oldProc_ = winplat::Subclass(h, hostWndProc);
  view->Navigate(url_);
  return kWindowStands;
}

void WebHost::Run() {
  webview2::WebView* view;
  {
    // The lock covers only the pointer read. Held through the message loop, it would block every
    // Show, Hide or Quit from another thread until the window closed.
    base::MutexLock lock(mu_);
    view = w_.get();
  }
  if (view) view->Run();
}

void WebHost::onNavigated(bool ok, int status) {
  if (ok) {
    if (!shownOnce_) {
      shownOnce_ = true;
      app_.log().Logf("Giao diện: đã hiển thị sau %d ms", static_cast<std::int64_t>(GetTickCount64() - started_));
    }
    return;
  }
  app_.log().Logf("LỖI giao diện: không tải được trang (WebView2 mã %d)", static_cast<std::int64_t>(status));
}

LRESULT CALLBACK WebHost::hostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  WebHost* self = gHost.load();
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CLOSE:
      // Quit sets quitting_, so its WM_CLOSE skips this branch. Otherwise, with Background on and
      // a tray to bring the window back, closing only hides it; returning 0 keeps WM_CLOSE from
      // the old procedure.
      if (!self->quitting_.load()) {
        auto t = self->tray();
        if (self->app_.cfg().Get().Background && t) {
          winplat::HideWindow(hwnd);
          if (!self->hintShown_) {
            self->hintShown_ = true;
            t->Balloon("Kestrova vẫn đang chạy",
                       "Kestrova chạy nền ở khay hệ thống để nhận tài liệu cần ký. Bấm chuột phải vào biểu tượng để "
                       "thoát.");
          }
          return 0;
        }
      }
      // The window goes and the program with it: a second start from now on waits for the end
      // and becomes the instance.
      self->app_.Stop();
      break;
    case WM_ENDSESSION:
      // Windows sends WM_ENDSESSION with wp zero when the session is not ending after all, so only
      // a nonzero wp runs the callback.
      if (wp && self->sessionEnd_) self->sessionEnd_();
      break;
    case WM_DPICHANGED: winplat::ApplySuggestedRect(hwnd, reinterpret_cast<const RECT*>(lp)); break;
    case msgShowWindow: winplat::ShowAndFocus(hwnd); return 0;
    case msgHideWindow: winplat::HideWindow(hwnd); return 0;
    // wp carries the width and lp the height, as Resize packs them.
    case msgResizeWindow: winplat::ResizeCentered(hwnd, static_cast<int>(wp), static_cast<int>(lp)); return 0;
  }
  return winplat::CallOldProc(self->oldProc_, hwnd, msg, wp, lp);
}

HWND WebHost::Hwnd() {
  base::MutexLock lock(mu_);
  return hwnd_;
}

void WebHost::post(UINT msg, WPARAM wp, LPARAM lp) {
  if (HWND h = Hwnd()) winplat::PostMessageTo(h, msg, wp, lp);
}

void WebHost::requestShow(const std::string& screen) {
  if (!screen.empty()) app_.OpenScreen(screen);
  Show();
}

void WebHost::Show() {
  if (HWND h = Hwnd()) {
    winplat::PostMessageTo(h, msgShowWindow, 0, 0);
  } else if (auto t = tray()) {
    winplat::PostMessageTo(t->Hwnd(), winplat::msgTrayShow, 0, 0);
  }
}

void WebHost::Hide() { post(msgHideWindow, 0, 0); }

void WebHost::Resize(int width, int height) {
  post(msgResizeWindow, static_cast<WPARAM>(width), static_cast<LPARAM>(height));
}

void WebHost::Quit() {
  // Set before WM_CLOSE is posted, or hostWndProc could hide the window instead of closing it.
  // That handler calls Stop again, so Stop has to bear a second call.
  quitting_.store(true);
  app_.Stop();
  // The KX-401 box, say, would hold the main thread until answered.
  winplat::CancelBoxes(mainThread_);
  if (HWND h = Hwnd()) {
    winplat::PostMessageTo(h, WM_CLOSE, 0, 0);
  } else if (auto t = tray()) {
    winplat::PostMessageTo(t->Hwnd(), winplat::msgTrayQuit, 0, 0);
  }
}

bool WebHost::Visible() {
  HWND h = Hwnd();
  return h && winplat::IsVisible(h);
}

}  // namespace shell
