/*
 * Starts the embedded browser and links its COM events to the binding's methods. Embed asks the
 * loader for an environment and pumps messages; EnvironmentCompleted then asks for a controller,
 * whose completion stores the web view, registers the event handlers and sets inited_, which ends
 * the pump. A failure in either completion goes through fail, which ends the same pump with
 * failed_ set. Each event enters through a static function table that finds the binding from the
 * handler's address. Until the controller and web view exist, the calls on them do nothing, except
 * Focus, which is remembered.
 */
#include "internal/webview2/edge/chromium.h"

#include <cstring>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/log_relay.h"
#include "internal/base/text.h"

namespace edge {

namespace {

std::wstring W(std::string_view s) { return base::UTF8ToWide(s); }

// The cast to unsigned keeps the sign out of the text: E_FAIL gives "80004005".
std::string hex8(HRESULT hr) { return base::Sprintf("%08x", static_cast<std::uint32_t>(hr)); }

// ---- the loader ----

std::optional<Loader> gTestLoader;

// The runtime's loader library: the system's copy, else the one beside the program. Never from
// the current folder, where anyone could have put a library of that name.
const Loader* runtimeLoader(base::Error* err) {
  static Loader loader;
  static base::Error loadErr;
  static std::once_flag once;
  // The search runs once per process and its outcome is kept, so a failed load is not tried again:
  // later calls get the same error.
  std::call_once(once, [] {
    HMODULE lib = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    DWORD code = lib ? 0 : GetLastError();
    if (!lib) {
      std::wstring exe(32768, L'\0');
      const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
      // A return equal to the buffer's size means the path was cut. The name is then emptied, no
      // slash is found, and the error code of the first attempt stands.
      exe.resize(n < exe.size() ? n : 0);
      const std::size_t slash = exe.find_last_of(L"\\/");
      if (slash != std::wstring::npos) {
        const std::wstring beside = exe.substr(0, slash + 1) + L"WebView2Loader.dll";
        // With a full path, this flag makes the library's own dependencies be looked for in its
        // folder first.
        lib = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!lib) code = GetLastError();
      }
    }
    if (!lib) {
      loadErr = base::Errorf("không nạp được WebView2Loader.dll (mã lỗi %d)", static_cast<std::int64_t>(code));
      return;
    }
    loader.getVersion = reinterpret_cast<w32::GetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(lib, "GetAvailableCoreWebView2BrowserVersionString")));
    loader.createEnvironment = reinterpret_cast<w32::CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(lib, "CreateCoreWebView2EnvironmentWithOptions")));
    // Both exports are needed, so one missing makes the whole loader an error. On success the
    // library stays loaded, since the stored pointers lead into it.
    if (!loader.getVersion || !loader.createEnvironment) {
      loadErr = base::New("WebView2Loader.dll thiếu hàm cần dùng");
    }
  });
  if (loadErr) {
    *err = loadErr;
    return nullptr;
  }
  return &loader;
}

// A loader set by SetLoader wins, and the library is then not touched. err is written only when
// the answer is null.
const Loader* currentLoader(base::Error* err) {
  if (gTestLoader) return &*gTestLoader;
  return runtimeLoader(err);
}

// ---- the handler tables ----

bool sameIID(REFIID a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Builds the function table of one handler interface at compile time: Iid is the interface it
// answers to, Method the Chromium member that its Invoke forwards to, and Args that member's
// parameters.
template <class Iface, const GUID* Iid, auto Method, class... Args>
struct Table {
  static HRESULT STDMETHODCALLTYPE QueryInterface(Iface* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    // No reference is counted here, because the handler is a member of the binding and its life
    // does not depend on counts.
    if (sameIID(riid, IID_IUnknown) || sameIID(riid, *Iid)) {
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE One(Iface*) { return 1; }
  static HRESULT STDMETHODCALLTYPE Invoke(Iface* self, Args... args) {
    // iface is the first member of Handler, so its address is also the Handler's. Moving another
    // field in front of it would break this cast.
    return (reinterpret_cast<Handler<Iface>*>(self)->self->*Method)(args...);
  }
  // The order is the COM layout: QueryInterface, AddRef, Release, Invoke. One fills both counting
  // slots.
  static constexpr typename std::remove_pointer_t<decltype(Iface::lpVtbl)> vtbl{QueryInterface, One, One, Invoke};
};

using EnvTable =
    Table<w32::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, &w32::IID_EnvironmentCompletedHandler,
          &Chromium::EnvironmentCompleted, HRESULT, w32::ICoreWebView2Environment*>;
using ControllerTable =
    Table<w32::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, &w32::IID_ControllerCompletedHandler,
          &Chromium::CreateCoreWebView2ControllerCompleted, HRESULT, w32::ICoreWebView2Controller*>;
using MessageTable =
    Table<w32::ICoreWebView2WebMessageReceivedEventHandler, &w32::IID_WebMessageReceivedHandler,
          &Chromium::MessageReceived, w32::ICoreWebView2*, w32::ICoreWebView2WebMessageReceivedEventArgs*>;
using PermissionTable =
    Table<w32::ICoreWebView2PermissionRequestedEventHandler, &w32::IID_PermissionRequestedHandler,
          &Chromium::PermissionRequested, w32::ICoreWebView2*, w32::ICoreWebView2PermissionRequestedEventArgs*>;
using ResourceTable =
    Table<w32::ICoreWebView2WebResourceRequestedEventHandler, &w32::IID_WebResourceRequestedHandler,
          &Chromium::WebResourceRequested, w32::ICoreWebView2*, w32::ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationTable =
    Table<w32::ICoreWebView2NavigationCompletedEventHandler, &w32::IID_NavigationCompletedHandler,
          &Chromium::NavigationCompleted, w32::ICoreWebView2*, w32::ICoreWebView2NavigationCompletedEventArgs*>;
using KeyTable = Table<w32::ICoreWebView2AcceleratorKeyPressedEventHandler, &w32::IID_AcceleratorKeyPressedHandler,
                       &Chromium::AcceleratorKeyPressed, w32::ICoreWebView2Controller*,
                       w32::ICoreWebView2AcceleratorKeyPressedEventArgs*>;

}  // namespace

// What a page passes to invoke arrives in MessageReceived as a string. The second statement keeps
// a _rpc object that already exists.
const char* const kBridgeScript =
    "window.external={invoke:function(s){window.chrome.webview.postMessage(s);}};"
    "window._rpc=window._rpc||{};";

void SetLoader(std::optional<Loader> loader) { gTestLoader = std::move(loader); }

base::Result<std::string> GetInstalledVersion() {
  base::Error err;
  const Loader* l = currentLoader(&err);
  if (!l) return err;
  LPWSTR version = nullptr;
  const HRESULT hr = l->getVersion(nullptr, &version);
  // Copied before the runtime's buffer is freed. The free comes before the checks, so the failing
  // paths release it too.
  std::string text = w32::Utf16PtrToString(version);
  CoTaskMemFree(version);
  if (FAILED(hr)) return base::Errorf("mã 0x%08X", static_cast<std::uint32_t>(hr));
  if (text.empty()) return base::New("không tìm thấy phiên bản nào");
  return text;
}

// An S_OK here means only that the request was accepted; the environment itself, or its failure,
// reaches the handler later.
base::Result<HRESULT> CreateCoreWebView2EnvironmentWithOptions(
    const wchar_t* browserFolder, const wchar_t* userDataFolder, w32::ICoreWebView2EnvironmentOptions* options,
    w32::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  base::Error err;
  const Loader* l = currentLoader(&err);
  if (!l) return err;
  return l->createEnvironment(browserFolder, userDataFolder, options, handler);
}

void Log(const std::string& line) { base::RelayLine(line); }

void InitMainThread() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, the answer for a thread already initialised in this mode, is not a failure and logs
  // nothing.
  if (FAILED(hr)) Log("Warning: CoInitializeEx call failed: E=" + hex8(hr));
}

bool SameOrigin(const std::string& uri, const std::string& origin) {
  if (origin.empty() || uri.size() < origin.size()) return false;
  if (base::ToLowerASCII(uri.substr(0, origin.size())) != base::ToLowerASCII(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Every handler gets its static table and a pointer back to this object. The browser is given the
// addresses of these members, so the binding must stay in place while they are in use.
Chromium::Chromium()
    : envCompleted_{{&EnvTable::vtbl}, this},
      controllerCompleted_{{&ControllerTable::vtbl}, this},
      webMessageReceived_{{&MessageTable::vtbl}, this},
      permissionRequested_{{&PermissionTable::vtbl}, this},
      webResourceRequested_{{&ResourceTable::vtbl}, this},
      acceleratorKeyPressed_{{&KeyTable::vtbl}, this},
      navigationCompleted_{{&NavigationTable::vtbl}, this} {}

// Sets inited_ as well, because that is what Embed's loop waits for; failed_ then tells it the
// start went wrong. The code can be S_OK when a completion brought a null object, so FailCode
// alone does not show a failure.
void Chromium::fail(HRESULT code) {
  FailCode = code;
  failed_.store(1);
  inited_.store(1);
}

bool Chromium::Embed(HWND window) {
  hwnd_ = window;
  std::string dataPath = DataPath;
  // Without a DataPath the browser's data goes to the AppData folder under the program's file
  // name, extension included: "C:\Apps\tool.exe" gives "tool.exe". A name without a slash is kept
  // whole, as npos + 1 is 0.
  if (dataPath.empty()) {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::string name = w32::Utf16PtrToString(exe);
    name = name.substr(name.find_last_of("\\/") + 1);
    wchar_t appData[MAX_PATH] = {};
    GetEnvironmentVariableW(L"AppData", appData, MAX_PATH);
    dataPath = w32::Utf16PtrToString(appData) + "\\" + name;
  }
  const std::wstring data = W(dataPath);
  auto res = CreateCoreWebView2EnvironmentWithOptions(nullptr, data.c_str(), nullptr, &envCompleted_.iface);
  if (!res.ok()) {
    Log("Error calling Webview2Loader: " + res.error().Message());
    return false;
  }
  if (*res != S_OK) {
    Log("Result: " + hex8(*res));
    return false;
  }
  MSG msg;
  // Both completions are delivered through this thread's message queue, so waiting without
  // dispatching would never end. The flag is read again after each message.
  while (inited_.load() == 0) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return false;
    if (got == 0) {
      // The window was closed and destroyed while starting: the caller's loop must see the end too.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (failed_.load() == 1 || !webview_) return false;
  // Needs webview_, so it cannot come earlier. Done before returning, it is requested ahead of any
  // page the caller navigates to.
  Init(kBridgeScript);
  return true;
}

// First completion, called from Embed's message loop. Failures are passed on through fail, and the
// runtime itself gets S_OK.
HRESULT Chromium::EnvironmentCompleted(HRESULT result, w32::ICoreWebView2Environment* env) {
  if (FAILED(result) || !env) {
    Log("Creating environment failed with " + hex8(result));
    fail(result);
    return S_OK;
  }
  // The runtime lends env for the length of this call; the added reference lets environment_ keep
  // it.
  env->lpVtbl->AddRef(env);
  environment_ = env;
  const HRESULT hr = env->lpVtbl->CreateCoreWebView2Controller(env, hwnd_, &controllerCompleted_.iface);
  if (FAILED(hr)) {
    // Refused at once: no completion will follow, so the start ends here with that code.
    Log("Creating controller failed with " + hex8(hr));
    fail(hr);
  }
  return S_OK;
}

// Second completion: keeps the controller, takes its web view and registers the events. inited_ is
// set only after that, so the handlers are already registered when Embed returns true.
HRESULT Chromium::CreateCoreWebView2ControllerCompleted(HRESULT result, w32::ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    Log("Creating controller failed with " + hex8(result));
    fail(result);
    return S_OK;
  }
  controller->lpVtbl->AddRef(controller);
  controller_ = controller;
  w32::ICoreWebView2* wv = nullptr;
  const HRESULT hr = controller->lpVtbl->get_CoreWebView2(controller, &wv);
  if (FAILED(hr) || !wv) {
    Log("Getting the web view failed with " + hex8(hr));
    // A success code with a null view is turned into E_POINTER, so that FailCode holds a failing
    // value.
    fail(FAILED(hr) ? hr : E_POINTER);
    return S_OK;
  }
  webview_ = wv;  // the reference that get_CoreWebView2 gave
  // One token serves all the registrations, each overwriting the last, so it cannot be used to
  // remove a particular handler.
  w32::EventRegistrationToken token{};
  (void)wv->lpVtbl->add_WebMessageReceived(wv, &webMessageReceived_.iface, &token);
  (void)wv->lpVtbl->add_PermissionRequested(wv, &permissionRequested_.iface, &token);
  (void)wv->lpVtbl->add_WebResourceRequested(wv, &webResourceRequested_.iface, &token);
  (void)wv->lpVtbl->add_NavigationCompleted(wv, &navigationCompleted_.iface, &token);
  (void)controller->lpVtbl->add_AcceleratorKeyPressed(controller, &acceleratorKeyPressed_.iface, &token);
  inited_.store(1);
  // A Focus call made before the controller existed is carried out now, once.
  if (focusOnInit_) {
    focusOnInit_ = false;
    Focus();
  }
  return S_OK;
}

// Hands a page's text message to the callback, then posts the same text back to the page. A
// message that is not a string makes the read fail, and that code is returned without calling
// back.
HRESULT Chromium::MessageReceived(w32::ICoreWebView2* sender, w32::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  const HRESULT hr = args->lpVtbl->TryGetWebMessageAsString(args, &raw);
  const std::string text = w32::Utf16PtrToString(raw);
  CoTaskMemFree(raw);
  if (FAILED(hr)) return hr;
  if (MessageCallback) MessageCallback(text);
  if (sender) (void)sender->lpVtbl->PostWebMessageAsString(sender, W(text).c_str());
  return S_OK;
}

// globalPermission overrides the map for every kind and origin. Otherwise the rule for the kind
// applies, and a kind without a rule gets the default state.
HRESULT Chromium::PermissionRequested(w32::ICoreWebView2*, w32::ICoreWebView2PermissionRequestedEventArgs* args) {
  int kind = 0;
  const HRESULT hr = args->lpVtbl->get_PermissionKind(args, &kind);
  if (FAILED(hr)) return hr;
  int state = w32::kPermissionStateDefault;
  if (globalPermission) {
    state = *globalPermission;
  } else if (auto it = permissions.find(kind); it != permissions.end()) {
    state = it->second.state;
    if (!it->second.origin.empty()) {
      // A rule for one origin: other pages (a link followed, a frame) get the default.
      LPWSTR raw = nullptr;
      const HRESULT got = args->lpVtbl->get_Uri(args, &raw);
      const std::string uri = w32::Utf16PtrToString(raw);
      CoTaskMemFree(raw);
      // An address that cannot be read counts as foreign, so a rule tied to an origin is never
      // applied on a guess.
      if (FAILED(got) || !SameOrigin(uri, it->second.origin)) state = w32::kPermissionStateDefault;
    }
  }
  return args->lpVtbl->put_State(args, state);
}

HRESULT Chromium::WebResourceRequested(w32::ICoreWebView2*, w32::ICoreWebView2WebResourceRequestedEventArgs* args) {
  w32::ICoreWebView2WebResourceRequest* req = nullptr;
  const HRESULT hr = args->lpVtbl->get_Request(args, &req);
  if (FAILED(hr)) return hr;
  if (WebResourceRequestedCallback) WebResourceRequestedCallback(req);
  return S_OK;
}

HRESULT Chromium::NavigationCompleted(w32::ICoreWebView2* sender,
                                      w32::ICoreWebView2NavigationCompletedEventArgs* args) {
  if (NavigationCompletedCallback) NavigationCompletedCallback(sender, args);
  return S_OK;
}

HRESULT Chromium::AcceleratorKeyPressed(w32::ICoreWebView2Controller*,
                                        w32::ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  if (!AcceleratorKeyCallback) return S_OK;  // every key reaches the pages
  int kind = 0;
  UINT key = 0;
  w32::PhysicalKeyStatus status{};
  // If any detail cannot be read, the key is left unhandled and goes on to the page.
  if (FAILED(args->lpVtbl->get_KeyEventKind(args, &kind)) || FAILED(args->lpVtbl->get_VirtualKey(args, &key)) ||
      FAILED(args->lpVtbl->get_PhysicalKeyStatus(args, &status))) {
    return S_OK;
  }
  // Only the first press counts: auto-repeat arrives with WasKeyDown set, so holding a key calls
  // back once. System key presses are those made with Alt. Repeats and releases are not marked as
  // handled.
  if ((kind == w32::kKeyEventKeyDown || kind == w32::kKeyEventSystemKeyDown) && !status.WasKeyDown) {
    return args->lpVtbl->put_Handled(args, AcceleratorKeyCallback(key) ? TRUE : FALSE);
  }
  return S_OK;
}

// Does nothing before the web view exists, and the address is not remembered. The temporary wide
// string lives until the call returns.
void Chromium::Navigate(const std::string& url) {
  if (webview_) (void)webview_->lpVtbl->Navigate(webview_, W(url).c_str());
}

// Affects documents created from now on, not the current one. With no completion handler the
// script's id is not received, so it cannot be removed later.
void Chromium::Init(const std::string& script) {
  if (webview_) (void)webview_->lpVtbl->AddScriptToExecuteOnDocumentCreated(webview_, W(script).c_str(), nullptr);
}

// The null handler means that neither the script's result nor its error is reported.
void Chromium::Eval(const std::string& script) {
  if (webview_) (void)webview_->lpVtbl->ExecuteScript(webview_, W(script).c_str(), nullptr);
}

// Like Hide, has no effect before the controller exists and is not applied later.
void Chromium::Show() {
  if (controller_) (void)controller_->lpVtbl->put_IsVisible(controller_, TRUE);
}

void Chromium::Hide() {
  if (controller_) (void)controller_->lpVtbl->put_IsVisible(controller_, FALSE);
}

void Chromium::Resize() {
  if (!controller_) return;
  // Client coordinates start at 0,0, so an 800 by 600 client area gives bounds of 0, 0, 800, 600.
  RECT r{};
  GetClientRect(hwnd_, &r);
  (void)controller_->lpVtbl->put_Bounds(controller_, r);
}

void Chromium::Focus() {
  if (controller_) {
    (void)controller_->lpVtbl->MoveFocus(controller_, w32::kMoveFocusProgrammatic);
  } else {
    // CreateCoreWebView2ControllerCompleted picks this up.
    focusOnInit_ = true;
  }
}

// To be called when the window moves, so that the browser can place its pop-ups by the new screen
// position.
void Chromium::NotifyParentWindowPositionChanged() {
  if (controller_) (void)controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_);
}

// On success the reference given by get_Settings passes to the caller, who has to release it. A
// null object is an error even with a success code.
base::Result<w32::ICoreWebView2Settings*> Chromium::GetSettings() {
  if (!webview_) return base::New("chưa có trình duyệt nhúng");
  w32::ICoreWebView2Settings* s = nullptr;
  const HRESULT hr = webview_->lpVtbl->get_Settings(webview_, &s);
  if (FAILED(hr) || !s)
    return base::Errorf("không đọc được thiết lập WebView2 (mã 0x%08X)", static_cast<std::uint32_t>(hr));
  return s;
}

}  // namespace edge
