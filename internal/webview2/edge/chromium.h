// The browser-control binding: starts the control in a window through its loader and its COM
// interfaces (environment, then controller, both completed asynchronously through the thread's
// message queue), records why a start failed, answers permission requests and carries the page
// bridge's messages. Everything runs on the main thread, a single-threaded COM apartment.
#pragma once

#include "internal/webview2/w32/webview2_com.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/base/result.h"

namespace edge {

// The loader library's two exports. The product loads the runtime's library; a test sets its own.
struct Loader {
  w32::GetVersionFn getVersion = nullptr;
  w32::CreateEnvironmentFn createEnvironment = nullptr;
};
// Replaces the process's loader (nullopt: the runtime's library again). Main thread, before use.
void SetLoader(std::optional<Loader> loader);
// The installed runtime's version text; an error when there is no loader or no runtime.
base::Result<std::string> GetInstalledVersion();
// The loader's answer to the environment's creation: the immediate HRESULT, or an error when the
// loader library cannot be loaded.
base::Result<HRESULT> CreateCoreWebView2EnvironmentWithOptions(
    const wchar_t* browserFolder, const wchar_t* userDataFolder, w32::ICoreWebView2EnvironmentOptions* options,
    w32::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Where failures are written: the log relay (base/log_relay.h), which the application's log holds
// for its life; lines from before it exists (the COM start comes first) wait for it there.
void Log(const std::string& line);

// Makes the calling (main) thread a single-threaded COM apartment; a failure is only logged.
void InitMainThread();

// One rule of the permission map: the state to answer, for pages of `origin` only when it is not
// empty (scheme, host and port, e.g. "http://127.0.0.1:8080"); other pages get the default.
struct PermissionRule {
  int state = w32::kPermissionStateDefault;
  std::string origin;
};

class Chromium;

// A COM handler object: a table of QueryInterface, AddRef, Release and Invoke, and the binding.
// AddRef and Release answer 1: it lives exactly as long as the binding.
template <class Iface>
struct Handler {
  Iface iface;
  Chromium* self;
};

class Chromium {
 public:
  Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts the control in the window, pumping the thread's messages until it is ready (true) or
  // the start failed (false, FailCode set when the runtime gave a failing HRESULT). A quit
  // message that arrives meanwhile is posted again for the caller's loop.
  bool Embed(HWND window);
  void Navigate(const std::string& url);
  void Init(const std::string& script);  // runs at every document's creation
  void Eval(const std::string& script);  // runs once in the current document
  void Show();
  void Hide();
  void Resize();  // the control takes the window's client area
  void Focus();   // before the controller exists: applied once it does
  void NotifyParentWindowPositionChanged();
  base::Result<w32::ICoreWebView2Settings*> GetSettings();

  HRESULT FailCode = 0;
  std::string DataPath;
  std::map<int, PermissionRule> permissions;
  std::optional<int> globalPermission;
  std::function<void(const std::string&)> MessageCallback;
  std::function<void(w32::ICoreWebView2WebResourceRequest*)> WebResourceRequestedCallback;
  std::function<void(w32::ICoreWebView2*, w32::ICoreWebView2NavigationCompletedEventArgs*)> NavigationCompletedCallback;
  std::function<bool(UINT virtualKey)> AcceleratorKeyCallback;

  // The handlers' Invoke.
  HRESULT EnvironmentCompleted(HRESULT result, w32::ICoreWebView2Environment* env);
  HRESULT CreateCoreWebView2ControllerCompleted(HRESULT result, w32::ICoreWebView2Controller* controller);
  HRESULT MessageReceived(w32::ICoreWebView2* sender, w32::ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT PermissionRequested(w32::ICoreWebView2* sender, w32::ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT WebResourceRequested(w32::ICoreWebView2* sender, w32::ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT NavigationCompleted(w32::ICoreWebView2* sender, w32::ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT AcceleratorKeyPressed(w32::ICoreWebView2Controller* sender,
                                w32::ICoreWebView2AcceleratorKeyPressedEventArgs* args);

 private:
  void fail(HRESULT code);

  HWND hwnd_ = nullptr;
  bool focusOnInit_ = false;
  w32::ICoreWebView2Controller* controller_ = nullptr;
  w32::ICoreWebView2* webview_ = nullptr;
  std::atomic<int> inited_{0}, failed_{0};
  Handler<w32::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> envCompleted_;
  Handler<w32::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controllerCompleted_;
  Handler<w32::ICoreWebView2WebMessageReceivedEventHandler> webMessageReceived_;
  Handler<w32::ICoreWebView2PermissionRequestedEventHandler> permissionRequested_;
  Handler<w32::ICoreWebView2WebResourceRequestedEventHandler> webResourceRequested_;
  Handler<w32::ICoreWebView2AcceleratorKeyPressedEventHandler> acceleratorKeyPressed_;
  Handler<w32::ICoreWebView2NavigationCompletedEventHandler> navigationCompleted_;
  w32::ICoreWebView2Environment* environment_ = nullptr;
};

// The script every document gets: the global bridge object whose invoke posts a text message.
extern const char* const kBridgeScript;

// Whether a page address belongs to an origin ("http://127.0.0.1:8080" owns
// "http://127.0.0.1:8080/#t=x" but not "http://127.0.0.1:80801/" or "http://127.0.0.1:8080.evil/").
bool SameOrigin(const std::string& uri, const std::string& origin);

}  // namespace edge
