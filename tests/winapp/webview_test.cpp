// The web-view window and the browser-control binding under an X server, over a fake runtime
// behind the loader's two functions: the start in order, the permission rule, the bridge, the
// visibility sync, and every way a start fails (the window closed meanwhile included).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/log_relay.h"
#include "internal/webview2/edge/chromium.h"
#include "internal/webview2/webview.h"
#include "tests/winapp/fake_runtime.h"

namespace {

using faketest::CallIndex;
using faketest::Calls;

constexpr char kOrigin[] = "http://127.0.0.1:5555";

struct Logged {
  std::vector<std::string> lines;
  base::RelayHold hold{[this](const std::string& l) { lines.push_back(l); }};
  bool has(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
};

webview2::WindowOptions options() {
  webview2::WindowOptions o;
  o.title = "Ký số văn bản - Kestrova";
  o.width = 680;
  o.height = 500;
  o.center = true;
  o.autoFocus = true;
  o.dataPath = "C:\\users\\kx\\WebView2";
  o.LoadingText = "Đang mở Kestrova...";
  o.clipboardOrigin = kOrigin;
  return o;
}

// Whether a quit message waits in the thread's queue (taken out when found).
bool takeQuit() {
  MSG m;
  return PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

std::string callsText() {
  std::string s;
  for (const auto& c : Calls()) s += c + "\n";
  return s;
}

TEST(WebView, StartsInOrderAndFollowsTheWindow) {
  Logged log;
  faketest::Install({});
  std::vector<std::pair<bool, int>> navigations;
  auto o = options();
  o.OnNavigated = [&](bool ok, int status) { navigations.emplace_back(ok, status); };
  HWND created = nullptr;
  o.OnCreated = [&](HWND h) { created = h; };
  auto wv = webview2::NewWithOptions(o);
  ASSERT_TRUE(wv) << callsText();
  EXPECT_FALSE(webview2::CreateCancelled());
  EXPECT_EQ(webview2::LastFailCode(), 0);
  ASSERT_EQ(wv->Window(), created);
  wchar_t title[64] = {};
  GetWindowTextW(created, title, 64);
  EXPECT_EQ(w32::Utf16PtrToString(title), "Ký số văn bản - Kestrova");

  // Environment with the installed runtime and our data folder, then the controller for the
  // window, then the web view and its handlers in order, the accelerator handler on the controller.
  const std::vector<std::string> order = {"CreateEnvironment(installed,C:\\users\\kx\\WebView2,no options)",
                                          "CreateCoreWebView2Controller(window)",
                                          "get_CoreWebView2",
                                          "add_WebMessageReceived",
                                          "add_PermissionRequested",
                                          "add_WebResourceRequested",
                                          "add_NavigationCompleted",
                                          "add_AcceleratorKeyPressed",
                                          "MoveFocus(0)",
                                          "AddScriptToExecuteOnDocumentCreated(",
                                          "put_IsVisible(1)",
                                          "get_Settings",
                                          "put_AreDefaultContextMenusEnabled(0)",
                                          "put_AreDevToolsEnabled(0)"};
  int last = -1;
  for (const auto& step : order) {
    const int at = CallIndex(step);
    EXPECT_GT(at, last) << step << "\n" << callsText();
    if (at > last) last = at;
  }
  EXPECT_NE(Calls()[CallIndex("AddScriptToExecuteOnDocumentCreated(")].find("chrome.webview.postMessage"),
            std::string::npos);
  RECT rc{};
  GetClientRect(created, &rc);
  const std::string bounds = "put_Bounds(0,0," + std::to_string(rc.right) + "," + std::to_string(rc.bottom) + ")";
  EXPECT_GE(CallIndex(bounds), 0) << callsText();

  // Clipboard reading for the local server's pages only; every other request is the control's.
  struct Case {
    int kind;
    std::wstring uri;
    int state;
  } cases[] = {
      {w32::kPermissionClipboardRead, L"http://127.0.0.1:5555/#t=abc", w32::kPermissionStateAllow},
      {w32::kPermissionClipboardRead, L"HTTP://127.0.0.1:5555/", w32::kPermissionStateAllow},
      {w32::kPermissionClipboardRead, L"http://127.0.0.1:55551/", w32::kPermissionStateDefault},
      {w32::kPermissionClipboardRead, L"http://127.0.0.1:5555.example.com/", w32::kPermissionStateDefault},
      {w32::kPermissionClipboardRead, L"https://example.com/", w32::kPermissionStateDefault},
      {1, L"http://127.0.0.1:5555/", w32::kPermissionStateDefault},  // microphone
      {2, L"http://127.0.0.1:5555/", w32::kPermissionStateDefault},  // camera
  };
  for (const auto& c : cases) {
    EXPECT_EQ(faketest::RequestPermission(c.kind, c.uri), c.state) << w32::Utf16PtrToString(c.uri.c_str());
  }

  wv->Navigate("http://127.0.0.1:5555/#t=abc");
  EXPECT_GE(CallIndex("Navigate(" + faketest::MaskToken("http://127.0.0.1:5555/#t=abc") + ")"), 0) << callsText();
  faketest::CompleteNavigation(true, 0);
  faketest::CompleteNavigation(false, 7);
  EXPECT_EQ(navigations, (std::vector<std::pair<bool, int>>{{true, 0}, {false, 7}}));

  // The bridge: the message comes back unchanged and the page's call is refused by its id.
  faketest::PostWebMessage(LR"({"id":7,"method":"openFile","params":[]})");
  EXPECT_GE(CallIndex(R"(PostWebMessageAsString({"id":7,"method":"openFile","params":[]}))"), 0);
  const int refused = CallIndex("ExecuteScript(");
  ASSERT_GE(refused, 0);
  EXPECT_NE(Calls()[refused].find("window._rpc[7]"), std::string::npos) << Calls()[refused];
  EXPECT_NE(Calls()[refused].find("reject"), std::string::npos);
  faketest::PostWebMessage(L"không phải JSON");
  EXPECT_TRUE(log.has("invalid RPC message: not a call record"));

  // Keys reach the pages: nothing handles them.
  EXPECT_FALSE(faketest::PressKey(w32::kKeyEventKeyDown, VK_F5, false));

  // Hidden, minimised and restored: the control follows.
  const std::size_t before = Calls().size();
  ShowWindow(created, SW_HIDE);
  ShowWindow(created, SW_SHOW);
  ShowWindow(created, SW_MINIMIZE);
  ShowWindow(created, SW_RESTORE);
  std::vector<std::string> vis;
  for (std::size_t i = before; i < Calls().size(); ++i) {
    if (Calls()[i].rfind("put_IsVisible", 0) == 0) vis.push_back(Calls()[i]);
  }
  EXPECT_EQ(vis,
            (std::vector<std::string>{"put_IsVisible(0)", "put_IsVisible(1)", "put_IsVisible(0)", "put_IsVisible(1)"}))
      << callsText();

  // The loop runs dispatched functions and ends when the window is destroyed.
  std::thread([&] { wv->Dispatch([&] { DestroyWindow(created); }); }).join();
  wv->Run();
  EXPECT_FALSE(IsWindow(created));
}

TEST(WebView, DeveloperModeOpensMenusAndTools) {
  Logged log;
  faketest::Install({});
  auto o = options();
  o.debug = true;
  auto wv = webview2::NewWithOptions(o);
  ASSERT_TRUE(wv);
  EXPECT_GE(CallIndex("put_AreDefaultContextMenusEnabled(1)"), 0);
  EXPECT_GE(CallIndex("put_AreDevToolsEnabled(1)"), 0);
  DestroyWindow(wv->Window());
  EXPECT_TRUE(takeQuit());
}

TEST(WebView, FailedStartsLeaveTheirCode) {
  struct Case {
    const char* name;
    faketest::Script script;
    HRESULT code;
    std::string logLine;
  } cases[] = {
      {"environment refused later",
       {.envResult = static_cast<HRESULT>(0x80070005)},
       static_cast<HRESULT>(0x80070005),
       "Creating environment failed with 80070005"},
      {"controller refused later", {.controllerResult = E_FAIL}, E_FAIL, "Creating controller failed with 80004005"},
      {"controller refused at once",
       {.controllerImmediate = E_OUTOFMEMORY},
       E_OUTOFMEMORY,
       "Creating controller failed with 8007000e"},
      {"loader refused at once", {.envImmediate = E_INVALIDARG}, 0, "Result: 80070057"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logged log;
    faketest::Install(c.script);
    HWND created = nullptr;
    auto o = options();
    o.OnCreated = [&](HWND h) { created = h; };
    EXPECT_FALSE(webview2::NewWithOptions(o));
    EXPECT_FALSE(webview2::CreateCancelled());
    EXPECT_EQ(webview2::LastFailCode(), c.code);
    EXPECT_TRUE(log.has(c.logLine)) << (log.lines.empty() ? "" : log.lines.back());
    EXPECT_FALSE(IsWindow(created));
    EXPECT_FALSE(takeQuit());  // the failed window's end is no quit for a later loop
  }
}

TEST(WebView, NoLoaderLibraryUnderWine) {
  Logged log;
  edge::SetLoader(std::nullopt);
  auto version = edge::GetInstalledVersion();
  ASSERT_FALSE(version.ok());
  EXPECT_NE(version.error().Message().find("WebView2Loader.dll"), std::string::npos);
  EXPECT_FALSE(webview2::NewWithOptions(options()));
  EXPECT_EQ(webview2::LastFailCode(), 0);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().rfind("Error calling Webview2Loader: ", 0), 0u) << log.lines.back();
  EXPECT_FALSE(takeQuit());
}

TEST(WebView, ClosedDuringStartIsCancelledAndKeepsTheQuit) {
  Logged log;
  faketest::Install({.envNeverCompletes = true});
  HWND created = nullptr;
  auto o = options();
  o.OnCreated = [&](HWND h) {
    created = h;
    PostMessageW(h, WM_CLOSE, 0, 0);  // the user's close, seen while the control starts
  };
  EXPECT_FALSE(webview2::NewWithOptions(o));
  EXPECT_TRUE(webview2::CreateCancelled());
  EXPECT_EQ(webview2::LastFailCode(), 0);
  EXPECT_FALSE(IsWindow(created));
  EXPECT_TRUE(takeQuit());  // posted again for the caller's loop
  EXPECT_FALSE(takeQuit());
}

TEST(WebView, FocusAskedEarlyAndAcceleratorCallback) {
  // Without the window's autofocus, a Focus before the controller is applied once it exists.
  edge::Chromium c;
  faketest::Install({});
  c.DataPath = "C:\\x";
  c.Focus();
  c.AcceleratorKeyCallback = [](UINT key) { return key == VK_F5; };
  HWND h = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(c.Embed(h));
  EXPECT_GT(CallIndex("MoveFocus(0)"), CallIndex("add_AcceleratorKeyPressed"));
  EXPECT_TRUE(faketest::PressKey(w32::kKeyEventKeyDown, VK_F5, false));
  EXPECT_FALSE(faketest::PressKey(w32::kKeyEventSystemKeyDown, 'F', false));
  EXPECT_FALSE(faketest::PressKey(w32::kKeyEventKeyDown, VK_F5, true));  // a repeat is not offered
  EXPECT_FALSE(faketest::PressKey(1, VK_F5, false));                     // a key-up neither
  DestroyWindow(h);
}

TEST(WebView, LoadingFontAndOrigins) {
  EXPECT_EQ(webview2::LoadingFontHeight(144), -24);
  EXPECT_EQ(webview2::LoadingFontHeight(96), -16);
  EXPECT_EQ(webview2::LoadingFontHeight(0), -16);
  EXPECT_TRUE(edge::SameOrigin("http://127.0.0.1:5555", kOrigin));
  EXPECT_TRUE(edge::SameOrigin("http://127.0.0.1:5555?x", kOrigin));
  EXPECT_FALSE(edge::SameOrigin("http://127.0.0.1:555", kOrigin));
  EXPECT_FALSE(edge::SameOrigin("http://127.0.0.1:5555@evil/", kOrigin));
  EXPECT_FALSE(edge::SameOrigin("http://127.0.0.1:5555/", ""));
}

}  // namespace
