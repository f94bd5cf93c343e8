/*
 * Builds COM interfaces by hand: each object is a static struct pointing at a static vtable whose
 * slots are captureless lambdas, and the one record `g` holds the script, the call log and the
 * registered handlers. CreateEnvironment and CreateCoreWebView2Controller queue their completions,
 * which run once the calling thread pumps messages; the controller then leads to the web view,
 * where handlers are registered. The event functions at the end call those handlers directly and
 * return what they put into the arguments. Reset or Install comes first, and an event has an
 * effect only after its add_ method has run.
 */
#include "tests/winapp/fake_runtime.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/webview2/edge/chromium.h"

namespace faketest {

namespace {

using namespace w32;

// Handlers are kept as plain pointers without AddRef, so the caller has to keep them alive as long
// as events may be raised. A second registration of the same kind replaces the first, and null
// means none was made. Nothing here is locked: calls and events belong on one thread.
struct State {
  Script script;
  std::string logPath;
  std::vector<std::string> calls;
  ICoreWebView2WebMessageReceivedEventHandler* onMessage = nullptr;
  ICoreWebView2PermissionRequestedEventHandler* onPermission = nullptr;
  ICoreWebView2WebResourceRequestedEventHandler* onResource = nullptr;
  ICoreWebView2NavigationCompletedEventHandler* onNavigation = nullptr;
  ICoreWebView2AcceleratorKeyPressedEventHandler* onKey = nullptr;
};
State g;

void record(std::string call) {
  if (!g.logPath.empty()) {
    // Opening and closing the file for each call puts every line on disk at once, so the log is
    // usable even if the process ends abruptly. If the file can't be opened the line is skipped,
    // but the call still reaches `g.calls`.
    if (FILE* f = _wfopen(base::UTF8ToWide(g.logPath).c_str(), L"ab")) {
      std::fprintf(f, "%s\n", call.c_str());
      std::fclose(f);
    }
  }
  g.calls.push_back(std::move(call));
}
std::string U(const wchar_t* w) { return w32::Utf16PtrToString(w); }

// The runtime's completions arrive as posted messages to a hidden window of the thread.
constexpr UINT kMsgRun = WM_APP + 77;
// Lives outside State, so Reset does not drop queued completions; one that is still waiting would
// run under the new script.
std::vector<std::function<void()>> gPosted;

LRESULT CALLBACK postProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kMsgRun) {
    // The queue is moved out before it runs because a completion may call post() again, as when
    // the environment's handler asks for a controller; growing the vector during the loop would
    // invalidate its iterators. One message drains everything: after two posts the first message
    // runs both functions and the second finds the queue empty.
    auto q = std::move(gPosted);
    gPosted.clear();
    for (auto& f : q) f();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void post(std::function<void()> f) {
  // Created on the first post and owned by that thread, since Windows delivers a window's messages
  // only to the thread that created it. That thread must run a message loop or no completion
  // arrives.
  static HWND sink = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = postProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KxFakeRuntime";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, L"KxFakeRuntime", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  gPosted.push_back(std::move(f));
  PostMessageW(sink, kMsgRun, 0, 0);
}

// Refuses every interface, IUnknown included, and nulls the output as COM requires on failure.
template <class I>
HRESULT STDMETHODCALLTYPE qi(I*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
// The objects are static or on the stack, so there is no count to keep and Release destroys
// nothing.
template <class I>
ULONG STDMETHODCALLTYPE one(I*) {
  return 1;
}
// The interface type is a template argument so that each function's first parameter matches the
// slot it is assigned to.
#define KX_FAKE_IUNKNOWN(v, I) \
  v.QueryInterface = qi<I>;    \
  v.AddRef = one<I>;           \
  v.Release = one<I>

// ---- settings ----
ICoreWebView2Settings* settings() {
  // Built once, on first use. The `{}` leaves every slot not assigned below null, so a method the
  // window starts to use needs an entry here before it can be called; the other vtables work the
  // same way.
  static ICoreWebView2SettingsVtbl v = [] {
    ICoreWebView2SettingsVtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2Settings);
    v.put_AreDevToolsEnabled = [](ICoreWebView2Settings*, BOOL on) -> HRESULT {
      record(base::Sprintf("put_AreDevToolsEnabled(%d)", static_cast<std::int64_t>(on)));
      return S_OK;
    };
    v.put_AreDefaultContextMenusEnabled = [](ICoreWebView2Settings*, BOOL on) -> HRESULT {
      record(base::Sprintf("put_AreDefaultContextMenusEnabled(%d)", static_cast<std::int64_t>(on)));
      return S_OK;
    };
    return v;
  }();
  static ICoreWebView2Settings s{&v};
  return &s;
}

// ---- the web view ----
ICoreWebView2* webview() {
  static ICoreWebView2Vtbl v = [] {
    ICoreWebView2Vtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2);
    v.get_Settings = [](ICoreWebView2*, ICoreWebView2Settings** out) -> HRESULT {
      record("get_Settings");
      *out = settings();
      return S_OK;
    };
    v.Navigate = [](ICoreWebView2*, LPCWSTR url) -> HRESULT {
      // Only the address is recorded, with its token masked; no completion follows until
      // CompleteNavigation is called.
      record("Navigate(" + MaskToken(U(url)) + ")");
      return S_OK;
    };
    v.add_NavigationCompleted = [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventHandler* h,
                                   EventRegistrationToken*) -> HRESULT {
      record("add_NavigationCompleted");
      g.onNavigation = h;
      return S_OK;
    };
    v.add_PermissionRequested = [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventHandler* h,
                                   EventRegistrationToken*) -> HRESULT {
      record("add_PermissionRequested");
      g.onPermission = h;
      return S_OK;
    };
    // The completion handler is ignored here and in ExecuteScript, so code that waits for either
    // would wait forever.
    v.AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2*, LPCWSTR script,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) -> HRESULT {
      record("AddScriptToExecuteOnDocumentCreated(" + U(script) + ")");
      return S_OK;
    };
    v.ExecuteScript = [](ICoreWebView2*, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) -> HRESULT {
      record("ExecuteScript(" + U(script) + ")");
      return S_OK;
    };
    v.PostWebMessageAsString = [](ICoreWebView2*, LPCWSTR text) -> HRESULT {
      record("PostWebMessageAsString(" + U(text) + ")");
      return S_OK;
    };
    v.add_WebMessageReceived = [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler* h,
                                  EventRegistrationToken*) -> HRESULT {
      record("add_WebMessageReceived");
      g.onMessage = h;
      return S_OK;
    };
    v.add_WebResourceRequested = [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventHandler* h,
                                    EventRegistrationToken*) -> HRESULT {
      record("add_WebResourceRequested");
      g.onResource = h;
      return S_OK;
    };
    return v;
  }();
  static ICoreWebView2 w{&v};
  return &w;
}

// ---- the controller ----
ICoreWebView2Controller* controller() {
  static ICoreWebView2ControllerVtbl v = [] {
    ICoreWebView2ControllerVtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2Controller);
    v.put_IsVisible = [](ICoreWebView2Controller*, BOOL on) -> HRESULT {
      record(base::Sprintf("put_IsVisible(%d)", static_cast<std::int64_t>(on)));
      return S_OK;
    };
    v.put_Bounds = [](ICoreWebView2Controller*, RECT r) -> HRESULT {
      record(base::Sprintf("put_Bounds(%d,%d,%d,%d)", static_cast<std::int64_t>(r.left),
                           static_cast<std::int64_t>(r.top), static_cast<std::int64_t>(r.right),
                           static_cast<std::int64_t>(r.bottom)));
      return S_OK;
    };
    v.MoveFocus = [](ICoreWebView2Controller*, int reason) -> HRESULT {
      record(base::Sprintf("MoveFocus(%d)", static_cast<std::int64_t>(reason)));
      return S_OK;
    };
    v.add_AcceleratorKeyPressed = [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                     EventRegistrationToken*) -> HRESULT {
      record("add_AcceleratorKeyPressed");
      g.onKey = h;
      return S_OK;
    };
    v.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT {
      record("NotifyParentWindowPositionChanged");
      return S_OK;
    };
    v.get_CoreWebView2 = [](ICoreWebView2Controller*, ICoreWebView2** out) -> HRESULT {
      record("get_CoreWebView2");
      *out = webview();
      return S_OK;
    };
    return v;
  }();
  static ICoreWebView2Controller c{&v};
  return &c;
}

// ---- the environment ----
ICoreWebView2Environment* environment() {
  static ICoreWebView2EnvironmentVtbl v = [] {
    ICoreWebView2EnvironmentVtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2Environment);
    v.CreateCoreWebView2Controller = [](ICoreWebView2Environment*, HWND parent,
                                        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) -> HRESULT {
      // Records whether the parent is a live window rather than its handle, whose value differs
      // from run to run.
      record(std::string("CreateCoreWebView2Controller(") + (IsWindow(parent) ? "window" : "no window") + ")");
      // An immediate refusal posts nothing, so the handler is never invoked.
      if (FAILED(g.script.controllerImmediate)) return g.script.controllerImmediate;
      post([h] {
        // Read when the completion runs, not when it is queued. The handler pointer is captured
        // without AddRef and must stay valid until then.
        const HRESULT r = g.script.controllerResult;
        h->lpVtbl->Invoke(h, r, FAILED(r) ? nullptr : controller());
      });
      return S_OK;
    };
    return v;
  }();
  static ICoreWebView2Environment e{&v};
  return &e;
}

}  // namespace

HRESULT STDMETHODCALLTYPE GetVersion(PCWSTR, LPWSTR* out) {
  *out = nullptr;
  if (g.script.noRuntime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // sizeof covers the terminator: 13 characters plus the null, at 2 bytes each on Windows, give 28
  // bytes. The caller frees the copy with CoTaskMemFree.
  static const wchar_t v[] = L"120.0.2210.91";
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(v)));
  std::memcpy(*out, v, sizeof(v));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CreateEnvironment(PCWSTR browserFolder, PCWSTR dataFolder,
                                            ICoreWebView2EnvironmentOptions* options,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  record("CreateEnvironment(" + std::string(browserFolder ? "folder" : "installed") + "," + U(dataFolder) + "," +
         (options ? "options" : "no options") + ")");
  // Compares with S_OK instead of using FAILED, so a success code such as S_FALSE also returns at
  // once without a completion.
  if (g.script.envImmediate != S_OK) return g.script.envImmediate;
  if (!g.script.envNeverCompletes) {
    post([h] {
      const HRESULT r = g.script.envResult;
      h->lpVtbl->Invoke(h, r, FAILED(r) ? nullptr : environment());
    });
  }
  return S_OK;
}

namespace {

// ---- event arguments ----
struct PermissionArgs {
  // Must stay the first member: the vtable functions get a pointer to it and cast that back to the
  // whole struct.
  ICoreWebView2PermissionRequestedEventArgs iface;
  int kind;
  std::wstring uri;
  int state = -1;
};

// Follows the same layout rule as PermissionArgs. `handled` stays -1 until put_Handled sets it to
// 0 or 1.
struct KeyArgs {
  ICoreWebView2AcceleratorKeyPressedEventArgs iface;
  int kind;
  UINT key;
  bool repeat;
  int handled = -1;
};

}  // namespace

void Reset(const Script& script, const std::string& logPath) {
  // Also forgets the registered handlers, so events do nothing until the window registers again.
  // An existing log file is not truncated.
  g = State{};
  g.script = script;
  g.logPath = logPath;
}

void Install(const Script& script) {
  Reset(script);
  edge::SetLoader(edge::Loader{GetVersion, CreateEnvironment});
}

const std::vector<std::string>& Calls() { return g.calls; }

std::string MaskToken(const std::string& url) {
  const std::size_t at = url.find("#t=");
  if (at == std::string::npos) return url;
  std::uint32_t h = 2166136261u;
  // FNV-1a over everything after "#t=": xor the byte, then multiply, wrapping at 32 bits. For
  // "#t=a" the result is "#t=fnv:e40c292c". Equal tokens give equal hashes, so records can still
  // be compared. The unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (unsigned char c : url.substr(at + 3)) h = (h ^ c) * 16777619u;
  return url.substr(0, at + 3) + base::Sprintf("fnv:%08x", h);
}

int CallIndex(const std::string& prefix) {
  for (std::size_t i = 0; i < g.calls.size(); ++i) {
    // rfind with position 0 tests only the start of the string. With the calls "get_CoreWebView2"
    // and "put_IsVisible(1)", the prefix "put_IsVisible" gives 1. Comparing two results tells
    // which call came first.
    if (g.calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

int RequestPermission(int kind, const std::wstring& uri) {
  static ICoreWebView2PermissionRequestedEventArgsVtbl v = [] {
    ICoreWebView2PermissionRequestedEventArgsVtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2PermissionRequestedEventArgs);
    v.get_Uri = [](ICoreWebView2PermissionRequestedEventArgs* a, LPWSTR* out) -> HRESULT {
      // The handler gets its own CoTaskMemAlloc copy, terminator included, and has to free it.
      const std::wstring& u = reinterpret_cast<PermissionArgs*>(a)->uri;
      *out = static_cast<LPWSTR>(CoTaskMemAlloc((u.size() + 1) * sizeof(wchar_t)));
      std::memcpy(*out, u.c_str(), (u.size() + 1) * sizeof(wchar_t));
      return S_OK;
    };
    v.get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs* a, int* out) -> HRESULT {
      *out = reinterpret_cast<PermissionArgs*>(a)->kind;
      return S_OK;
    };
    v.put_State = [](ICoreWebView2PermissionRequestedEventArgs* a, int state) -> HRESULT {
      reinterpret_cast<PermissionArgs*>(a)->state = state;
      return S_OK;
    };
    return v;
  }();
  // -2 tells a missing handler apart from -1, where the handler ran but put no state.
  if (!g.onPermission) return -2;
  // The arguments live on this stack frame, so the handler must finish with them before it
  // returns.
  PermissionArgs args{{&v}, kind, uri};
  g.onPermission->lpVtbl->Invoke(g.onPermission, webview(), &args.iface);
  return args.state;
}

void PostWebMessage(const std::wstring& text) {
  // The lambdas capture nothing and the arguments hold just a vtable pointer, so the text reaches
  // TryGetWebMessageAsString through this static. It is set right before each Invoke.
  static std::wstring current;
  static ICoreWebView2WebMessageReceivedEventArgsVtbl v = [] {
    ICoreWebView2WebMessageReceivedEventArgsVtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2WebMessageReceivedEventArgs);
    v.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR* out) -> HRESULT {
      *out = static_cast<LPWSTR>(CoTaskMemAlloc((current.size() + 1) * sizeof(wchar_t)));
      std::memcpy(*out, current.c_str(), (current.size() + 1) * sizeof(wchar_t));
      return S_OK;
    };
    return v;
  }();
  if (!g.onMessage) return;
  current = text;
  ICoreWebView2WebMessageReceivedEventArgs args{&v};
  g.onMessage->lpVtbl->Invoke(g.onMessage, webview(), &args);
}

void CompleteNavigation(bool success, int status) {
  // Static for the same reason as the message text in PostWebMessage: the getters have no other
  // way to reach the values.
  static bool okNow = false;
  static int statusNow = 0;
  static ICoreWebView2NavigationCompletedEventArgsVtbl v = [] {
    ICoreWebView2NavigationCompletedEventArgsVtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2NavigationCompletedEventArgs);
    v.get_IsSuccess = [](ICoreWebView2NavigationCompletedEventArgs*, BOOL* out) -> HRESULT {
      *out = okNow ? TRUE : FALSE;
      return S_OK;
    };
    v.get_WebErrorStatus = [](ICoreWebView2NavigationCompletedEventArgs*, int* out) -> HRESULT {
      *out = statusNow;
      return S_OK;
    };
    return v;
  }();
  if (!g.onNavigation) return;
  okNow = success;
  statusNow = status;
  ICoreWebView2NavigationCompletedEventArgs args{&v};
  g.onNavigation->lpVtbl->Invoke(g.onNavigation, webview(), &args);
}

bool PressKey(int kind, UINT key, bool repeat) {
  static ICoreWebView2AcceleratorKeyPressedEventArgsVtbl v = [] {
    ICoreWebView2AcceleratorKeyPressedEventArgsVtbl v{};
    KX_FAKE_IUNKNOWN(v, ICoreWebView2AcceleratorKeyPressedEventArgs);
    v.get_KeyEventKind = [](ICoreWebView2AcceleratorKeyPressedEventArgs* a, int* out) -> HRESULT {
      *out = reinterpret_cast<KeyArgs*>(a)->kind;
      return S_OK;
    };
    v.get_VirtualKey = [](ICoreWebView2AcceleratorKeyPressedEventArgs* a, UINT* out) -> HRESULT {
      *out = reinterpret_cast<KeyArgs*>(a)->key;
      return S_OK;
    };
    v.get_PhysicalKeyStatus = [](ICoreWebView2AcceleratorKeyPressedEventArgs* a, PhysicalKeyStatus* out) -> HRESULT {
      *out = PhysicalKeyStatus{};
      // Only WasKeyDown is filled in, which is how the handler recognizes a repeat; the other
      // fields stay zero.
      out->WasKeyDown = reinterpret_cast<KeyArgs*>(a)->repeat ? TRUE : FALSE;
      return S_OK;
    };
    v.put_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* a, BOOL on) -> HRESULT {
      reinterpret_cast<KeyArgs*>(a)->handled = on ? 1 : 0;
      return S_OK;
    };
    return v;
  }();
  // Without a handler the answer is false, the same as for a key that the handler left alone.
  if (!g.onKey) return false;
  KeyArgs args{{&v}, kind, key, repeat};
  g.onKey->lpVtbl->Invoke(g.onKey, controller(), &args.iface);
  // Both -1 (never put) and 0 (put with FALSE) count as not handled.
  return args.handled == 1;
}

}  // namespace faketest
