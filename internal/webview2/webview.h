// The web-view window: a top-level window that hosts the browser control (edge::Chromium), paints
// a loading text while the control starts, keeps the control's visibility, size and focus in step
// with the window and runs the thread's message loop. It knows nothing of the program: its
// creator gives everything through the options.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/webview2/edge/chromium.h"

namespace webview2 {

struct WindowOptions {
  HWND parent = nullptr;   // none: a top-level window
  bool debug = false;      // the control's context menus and developer tools
  std::string dataPath;    // the control's user-data folder
  bool autoFocus = false;  // focus the control whenever the window is activated
  std::string title;
  unsigned width = 0, height = 0;       // 0: 640 by 480
  unsigned iconId = 0;                  // 0: the system's application icon
  bool center = false;                  // on the primary screen
  std::function<void(HWND)> OnCreated;  // before the window is first shown
  std::string LoadingText;              // painted centred until the control is ready
  std::function<void(bool success, int webErrorStatus)> OnNavigated;
  // Pages of this origin (scheme, host, port) may read the clipboard; others get the control's
  // own handling. Empty: no page may.
  std::string clipboardOrigin;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual HWND Window() = 0;
  virtual void Navigate(const std::string& url) = 0;
  // The thread's message loop, until the quit message.
  virtual void Run() = 0;
  // Runs f on the window's thread (any thread may call it).
  virtual void Dispatch(std::function<void()> f) = 0;
  virtual void Eval(const std::string& script) = 0;
};

// Creates the window and starts the control in it, pumping messages until the control is ready.
// Nothing when the window could not be made, the control did not start, or the user closed the
// window first (CreateCancelled then tells).
std::unique_ptr<WebView> NewWithOptions(WindowOptions options);
// Whether the last creation failed because the user closed the window before the control was ready.
bool CreateCancelled();
// The failure code (an HRESULT) of the last failed start of the control; 0 when none or unknown.
HRESULT LastFailCode();

// The loading text's font height for a device's vertical pixels per inch (12 points; 0 reads as 96).
int LoadingFontHeight(int dpiY);

}  // namespace webview2
