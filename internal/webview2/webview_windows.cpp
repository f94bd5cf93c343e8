/*
 * Creates a native window, embeds the browser control in it and runs the thread's message loop. A
 * map from handle to object lets the plain window procedure pass messages on to the right window
 * object. Creation shows the window with its loading text first and then starts the control; until
 * ready_ is set, visibility changes are ignored and a close counts as cancelling. Other threads
 * reach the window by queueing functions, which the loop runs on the thread that created it. Calls
 * arriving from the page are answered with a rejection.
 */
#include "internal/webview2/webview.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace webview2 {

namespace {

constexpr wchar_t kClass[] = L"webview";
constexpr UINT kMsgDispatch = WM_APP;  // thread message: run the queued functions

std::atomic<int> gCancelled{0};
std::atomic<HRESULT> gFailCode{0};

class window;

// Window handle to window object, for the window procedure.
base::SharedMutex gContextMu;
std::map<HWND, window*> gContext GUARDED_BY(gContextMu);

// Null for a handle not entered yet or already left; wndProc then falls back to the default
// handling.
window* lookup(HWND hwnd) {
  base::ReaderLock lock(gContextMu);
  auto it = gContext.find(hwnd);
  return it == gContext.end() ? nullptr : it->second;
}

void enter(HWND hwnd, window* w) {
  base::WriterLock lock(gContextMu);
  gContext[hwnd] = w;
}

void leave(HWND hwnd) {
  base::WriterLock lock(gContextMu);
  gContext.erase(hwnd);
}

bool windowShown(HWND hwnd) { return IsWindowVisible(hwnd) && !IsIconic(hwnd); }

// Compact JSON on one line. Invalid UTF-8 is replaced instead of making dump throw, since the text
// may come from a page.
std::string jsonText(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

class window final : public WebView {
 public:
  explicit window(const WindowOptions& o) : autofocus_(o.autoFocus), loadingText_(o.LoadingText) {}
  // Once the handle is out of the map, a late message goes to DefWindowProcW and not to a
  // destroyed object.
  ~window() override {
    if (hwnd_) leave(hwnd_);
  }

  HWND Window() override { return hwnd_; }
  void Navigate(const std::string& url) override { browser_.Navigate(url); }
  void Eval(const std::string& script) override { browser_.Eval(script); }

  void Dispatch(std::function<void()> f) override {
    {
      base::MutexLock lock(m_);
      dispatchq_.push_back(std::move(f));
    }
    // Posted after the push, so that the loop finds the function in the queue when the message
    // arrives.
    PostThreadMessageW(mainthread_, kMsgDispatch, 0, 0);
  }

  void Run() override {
    MSG msg;
    for (;;) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      // 0 is the quit message, -1 an error; both end the loop.
      if (got == 0 || got == -1) return;
      // A null handle marks a message posted to the thread; the same number sent to a window
      // belongs to that window and is dispatched normally.
      if (!msg.hwnd && msg.message == kMsgDispatch) {
        std::vector<std::function<void()>> q;
        {
          base::MutexLock lock(m_);
          // Swapped out under the lock and run outside it, so a function may itself call Dispatch;
          // what it adds waits for the next message. After two quick posts the first message may
          // run both functions, and the second then finds an empty queue.
          q.swap(dispatchq_);
        }
        for (auto& f : q) f();
        continue;
      }
      HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
      // Gives the top-level window dialog-style keyboard handling such as Tab. A message it
      // consumed must not be dispatched a second time.
      if (root && IsDialogMessageW(root, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // The part of NewWithOptions before the settings.
  bool create(const WindowOptions& o) {
    // Set before the window exists, so that a Dispatch from OnCreated already posts to the right
    // thread. Run has to be called on this same thread.
    mainthread_ = GetCurrentThreadId();
    browser_.DataPath = o.dataPath;
    if (!o.clipboardOrigin.empty()) {
      browser_.permissions[w32::kPermissionClipboardRead] = {w32::kPermissionStateAllow, o.clipboardOrigin};
    }
    browser_.MessageCallback = [this](const std::string& text) { onMessage(text); };
    if (o.OnNavigated) {
      // Copied into the callback, which outlives the options.
      auto cb = o.OnNavigated;
      browser_.NavigationCompletedCallback = [cb](w32::ICoreWebView2*,
                                                  w32::ICoreWebView2NavigationCompletedEventArgs* args) {
        // The starting values are what gets reported if a getter fails: no success, status 0.
        BOOL ok = FALSE;
        int status = 0;
        (void)args->lpVtbl->get_IsSuccess(args, &ok);
        (void)args->lpVtbl->get_WebErrorStatus(args, &status);
        cb(ok != FALSE, status);
      };
    }
    return createWindow(o);
  }

  edge::Chromium& browser() { return browser_; }

  LRESULT proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_DESTROY: PostQuitMessage(0); return 0;
      case WM_MOVE:
      case WM_MOVING: browser_.NotifyParentWindowPositionChanged(); return 0;
      case WM_SIZE:
        if (wp == SIZE_MINIMIZED) {
          setWebViewVisible(false);
        } else {
          browser_.Resize();
          if (windowShown(hwnd)) setWebViewVisible(true);
        }
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE && autofocus_) browser_.Focus();
        return 0;
      case WM_PAINT:
        if (ready_) return DefWindowProcW(hwnd, msg, wp, lp);
        paintLoading(hwnd);
        return 0;
      case WM_CLOSE:
        // Tells createWindow, still waiting in Embed, that the user ended the start.
        if (!ready_) closedEarly_ = true;
        DestroyWindow(hwnd);
        return 0;
      case WM_SHOWWINDOW:
        if (wp) {
          // This message comes before the window turns visible, so windowShown would still say no;
          // being minimized is the one thing to test.
          if (!IsIconic(hwnd)) setWebViewVisible(true);
        } else {
          setWebViewVisible(false);
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        if (maxsz_.x > 0 && maxsz_.y > 0) {
          mm->ptMaxSize = maxsz_;
          mm->ptMaxTrackSize = maxsz_;
        }
        if (minsz_.x > 0 && minsz_.y > 0) mm->ptMinTrackSize = minsz_;
        return 0;
      }
      case WM_NCLBUTTONDOWN: SetFocus(hwnd); return DefWindowProcW(hwnd, msg, wp, lp);
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

 private:
  bool createWindow(const WindowOptions& o) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    HICON icon = nullptr;
    if (o.iconId) {
      icon = static_cast<HICON>(
          LoadImageW(inst, MAKEINTRESOURCEW(o.iconId), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    }
    if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // the system's application icon
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);  // registered already by an earlier window: fine
    const int width = o.width ? static_cast<int>(o.width) : 640;
    const int height = o.height ? static_cast<int>(o.height) : 480;
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (o.center) {
      // With the default 640 by 480 on a 1920 by 1080 screen this gives x = 640 and y = 300.
      x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
      y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    }
    const std::wstring title = base::UTF8ToWide(o.title);
    hwnd_ = CreateWindowExW(0, kClass, title.c_str(), 0x02CF0000, x, y, width, height, o.parent, nullptr, inst,
                            nullptr);
    if (!hwnd_) return false;
    // Messages sent during CreateWindowExW got the default handling; from here on they reach proc,
    // which has to be so before the first paint.
    enter(hwnd_, this);
    if (o.OnCreated) o.OnCreated(hwnd_);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    // Paints the loading text now, before the control's start takes over.
    UpdateWindow(hwnd_);
    SetFocus(hwnd_);
    gCancelled.store(0);
    gFailCode.store(0);
    if (browser_.Embed(hwnd_)) {
      // Set first, because setWebViewVisible does nothing until then; the call below catches up
      // with the show and size messages skipped during the start.
      ready_ = true;
      InvalidateRect(hwnd_, nullptr, TRUE);
      setWebViewVisible(windowShown(hwnd_));
      browser_.Resize();
      return true;
    }
    if (closedEarly_) gCancelled.store(1);
    gFailCode.store(browser_.FailCode);
    // Out of the context first, so that its destruction posts no quit message.
    leave(hwnd_);
    // After an early close the window is gone already.
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    return false;
  }

  void setWebViewVisible(bool visible) {
    if (!ready_) return;
    // 1 is shown, 2 hidden, and the initial 0 matches neither, so the first call after the start
    // takes effect whichever way it goes.
    const int want = visible ? 1 : 2;
    if (wvVisible_ == want) return;
    wvVisible_ = want;
    if (visible) {
      browser_.Show();
      browser_.Resize();
      browser_.NotifyParentWindowPositionChanged();
    } else {
      browser_.Hide();
    }
  }

  void paintLoading(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) return;
    const std::wstring text = base::UTF8ToWide(loadingText_);
    if (text.empty()) {
      // Even with nothing to draw the paint has to be completed; an area left invalid would bring
      // WM_PAINT back without end.
      EndPaint(hwnd, &ps);
      return;
    }
    RECT rc{};
    GetClientRect(hwnd, &rc);
    HFONT font = CreateFontW(LoadingFontHeight(GetDeviceCaps(dc, LOGPIXELSY)), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    // A COLORREF holds blue, green, red from the high byte down: red 0x44, green 0x55, blue 0x66.
    SetTextColor(dc, 0x665544);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (font) {
      // A font still selected into a device context can't be deleted, so the old one goes back
      // first.
      SelectObject(dc, old);
      DeleteObject(font);
    }
    EndPaint(hwnd, &ps);
  }

  // The bridge's message: {"id", "method", "params"}. Nothing is ever bound, so every call is
  // refused through the page's pending call of that id (the pages talk to the local server).
  void onMessage(const std::string& text) {
    // With exceptions off, malformed text yields a discarded value, which fails the is_object
    // test. That test has to come first, as value() throws on anything but an object.
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !(msg["id"].is_number() || msg["id"].is_string()) ||
        !msg.value("method", nlohmann::json()).is_string()) {
      edge::Log("invalid RPC message: not a call record");
      return;
    }
    const std::string method = msg["method"].get<std::string>();
    // Kept as JSON, so it fits the script as a literal: 7 gives _rpc[7], the string a gives
    // _rpc["a"].
    const std::string id = jsonText(msg["id"]);
    const std::string reason = jsonText(nlohmann::json("no such function: " + method));
    browser_.Eval("(function(){var p=window._rpc&&window._rpc[" + id + "];if(p){delete window._rpc[" + id +
                  "];p.reject(new Error(" + reason + "));}})();");
  }

  HWND hwnd_ = nullptr;
  DWORD mainthread_ = 0;
  edge::Chromium browser_;
  bool autofocus_;
  POINT maxsz_{0, 0}, minsz_{0, 0};
  base::Mutex m_;
  std::vector<std::function<void()>> dispatchq_ GUARDED_BY(m_);
  bool ready_ = false;
  bool closedEarly_ = false;
  int wvVisible_ = 0;
  std::string loadingText_;
};

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (window* w = lookup(hwnd)) return w->proc(hwnd, msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

std::unique_ptr<WebView> NewWithOptions(WindowOptions options) {
  auto w = std::make_unique<window>(options);
  if (!w->create(options)) return nullptr;
  auto settings = w->browser().GetSettings();
  if (!settings.ok()) {
    edge::Log("WebView2 settings: " + settings.error().Message());
    w.release();  // the window stays until the process ends
    return nullptr;
  }
  w32::ICoreWebView2Settings* s = *settings;
  const BOOL debug = options.debug ? TRUE : FALSE;
  // A setting that can't be changed is logged and the window is still returned.
  if (FAILED(s->lpVtbl->put_AreDefaultContextMenusEnabled(s, debug))) edge::Log("AreDefaultContextMenusEnabled failed");
  if (FAILED(s->lpVtbl->put_AreDevToolsEnabled(s, debug))) edge::Log("AreDevToolsEnabled failed");
  return w;
}

bool CreateCancelled() { return gCancelled.load() != 0; }
HRESULT LastFailCode() { return gFailCode.load(); }

// Negative asks for the character height without internal leading. 96 gives 96 * 12 / 72 = 16, so
// -16; 144 gives -24. Multiplying first matters, as 12 / 72 alone is 0 in integers.
int LoadingFontHeight(int dpiY) { return -((dpiY ? dpiY : 96) * 12 / 72); }

}  // namespace webview2
