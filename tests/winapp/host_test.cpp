// The application window host over a fake runtime under an X server: the window's options and
// size, the log lines of its start and navigations, the requests of other threads as posted
// messages, close to the tray with its balloon once, DPI changes, the session's end and a real
// quit; and the failed starts and the requests made before the window exists.
#include <gtest/gtest.h>

#include "cmd/kestrova/host_windows.h"

#include <thread>

#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "tests/support/app_fixture.h"
#include "tests/winapp/fake_runtime.h"

namespace shell {
namespace {

// Runs the thread's messages for a while (the host's requests arrive as posted messages).
void pump(int ms = 300) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (GetTickCount64() < end) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
}

SIZE clientSize(HWND h) {
  RECT r{};
  GetClientRect(h, &r);
  return {r.right - r.left, r.bottom - r.top};
}

struct HostFixture : testsupport::AppFixture {
  std::unique_ptr<desktop::App> app;
  std::vector<std::string> balloons;
  std::shared_ptr<winplat::Tray> tray;
  int sessionEnds = 0;
  std::unique_ptr<WebHost> host;

  explicit HostFixture(const std::string& name, bool withTray = true) : AppFixture(name) {
    app = make();
    host = std::make_unique<WebHost>("http://127.0.0.1:5555/#t=tok", *app, root + "/WebView2",
                                     [this] { ++sessionEnds; });
    if (withTray) {
      auto t = winplat::NewTray({}, [this](DWORD msg, NOTIFYICONDATAW* d) {
        if (msg == NIM_MODIFY && (d->uFlags & NIF_INFO)) balloons.push_back(winplat::U(d->szInfoTitle));
        return TRUE;
      });
      EXPECT_TRUE(t.ok());
      if (t.ok()) tray = *t;
      host->SetTray(tray);
    }
  }
};

TEST(Host, WindowStandsAndCarriesItsMessages) {
  faketest::Install({});
  HostFixture f("winapp_host");
  ASSERT_EQ(f.host->create(), kWindowStands) << f.log();
  HWND h = f.host->Hwnd();
  ASSERT_TRUE(h);
  EXPECT_GE(faketest::CallIndex("Navigate(" + faketest::MaskToken("http://127.0.0.1:5555/#t=tok") + ")"), 0);
  EXPECT_GE(faketest::CallIndex("CreateEnvironment(installed," + winplat::U(winplat::W(f.root + "/WebView2"))), 0);
  wchar_t title[64] = {};
  GetWindowTextW(h, title, 64);
  EXPECT_EQ(winplat::U(title), "Ký số văn bản - Kestrova");
  const int dpi = winplat::WindowDPI(h);
  EXPECT_EQ(clientSize(h).cx, MulDiv(680, dpi, 96));
  EXPECT_EQ(clientSize(h).cy, MulDiv(500, dpi, 96));
  EXPECT_NE(f.log().find("Giao diện: Kestrova 1.1.0 (amd64), Windows 6.1.7601, WebView2 120.0.2210.91"),
            std::string::npos)
      << f.log();

  // The first successful navigation is logged once; a failure with its status.
  faketest::CompleteNavigation(true, 0);
  faketest::CompleteNavigation(true, 0);
  faketest::CompleteNavigation(false, 7);
  const std::string log = f.log();
  const std::size_t shown = log.find("Giao diện: đã hiển thị sau ");
  EXPECT_NE(shown, std::string::npos) << log;
  EXPECT_EQ(log.find("Giao diện: đã hiển thị sau ", shown + 1), std::string::npos) << log;
  EXPECT_NE(log.find("LỖI giao diện: không tải được trang (WebView2 mã 7)"), std::string::npos) << log;

  // Requests from another thread: hide, resize while hidden (it stays hidden), show.
  std::thread([&] {
    f.host->Hide();
    f.host->Resize(800, 600);
  }).join();
  pump();
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_FALSE(f.host->Visible());
  EXPECT_EQ(clientSize(h).cx, MulDiv(800, dpi, 96));
  EXPECT_EQ(clientSize(h).cy, MulDiv(600, dpi, 96));
  std::thread([&] { f.host->requestShow("inbox"); }).join();
  pump();
  EXPECT_TRUE(f.host->Visible());
  EXPECT_EQ(f.app->takeGoto(), "inbox");

  // Closing with background mode on and a tray hides the window; the balloon comes once.
  ASSERT_FALSE(saveConfig(f.app->cfg(), f.app->log(), [](desktop::Config& c) { c.Background = true; }));
  SendMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_FALSE(IsWindowVisible(h));
  ShowWindow(h, SW_SHOW);
  SendMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(f.balloons, std::vector<std::string>{"Kestrova vẫn đang chạy"});

  // A DPI change takes the suggested rectangle.
  ShowWindow(h, SW_SHOW);
  RECT suggested{100, 120, 100 + 1020, 120 + 750};
  SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT now{};
  GetWindowRect(h, &now);
  EXPECT_EQ(now.left, 100);
  EXPECT_EQ(now.top, 120);
  EXPECT_EQ(now.right - now.left, 1020);
  EXPECT_EQ(now.bottom - now.top, 750);

  // The session's end removes the instance file (through the callback) only when it really ends.
  SendMessageW(h, WM_ENDSESSION, 0, 0);
  SendMessageW(h, WM_ENDSESSION, 1, 0);
  EXPECT_EQ(f.sessionEnds, 1);

  // Quit closes for real, even in background mode, and the loop ends.
  std::thread([&] { f.host->Quit(); }).join();
  EXPECT_TRUE(f.host->quitting());
  f.host->Run();
  EXPECT_FALSE(IsWindow(h));
}

TEST(Host, WithoutATrayTheCloseButtonCloses) {
  faketest::Install({});
  HostFixture f("winapp_host_notray", false);
  ASSERT_FALSE(saveConfig(f.app->cfg(), f.app->log(), [](desktop::Config& c) { c.Background = true; }));
  ASSERT_EQ(f.host->create(), kWindowStands);
  HWND h = f.host->Hwnd();
  PostMessageW(h, WM_CLOSE, 0, 0);
  f.host->Run();
  EXPECT_FALSE(IsWindow(h));
}

TEST(Host, FailedStartsAndRequestsBeforeTheWindow) {
  {
    faketest::Install({.noRuntime = true});
    HostFixture f("winapp_host_noruntime");
    EXPECT_EQ(f.host->create(), kNoRuntime);
    EXPECT_NE(f.log().find("Giao diện: chưa có WebView2 Runtime (mã 0x80070002)"), std::string::npos) << f.log();
  }
  {
    faketest::Install({.controllerResult = E_FAIL});
    HostFixture f("winapp_host_failed");
    EXPECT_EQ(f.host->create(), kStartFailed);
    EXPECT_NE(f.log().find("LỖI giao diện: khởi tạo WebView2 thất bại, mã 0x80004005"), std::string::npos) << f.log();
  }
  {
    // No window yet: show and quit go to the tray; hide and resize are dropped.
    HostFixture f("winapp_host_early");
    f.host->Hide();
    f.host->Resize(800, 600);
    f.host->Show();
    pump();
    EXPECT_TRUE(f.tray->TakeShow());
    EXPECT_FALSE(f.tray->TakeQuit());
    f.host->Quit();
    pump();
    EXPECT_TRUE(f.tray->TakeQuit());
    EXPECT_TRUE(f.host->quitting());
    EXPECT_FALSE(f.host->Visible());
  }
  EXPECT_TRUE(DebugMode("1"));
  for (const char* v : {"", "true", "01", "1 ", "0"}) EXPECT_FALSE(DebugMode(v)) << v;
}

// The tray's actions reach the host without keeping it (the host keeps the tray): both go when
// the program lets them go, and an action that comes later does nothing.
TEST(Host, TheTrayAndTheHostDoNotKeepEachOtherAlive) {
  HostFixture f("winapp_host_cycle", false);
  auto host = std::make_shared<WebHost>("http://127.0.0.1:5555/#t=tok", *f.app, f.root + "/WebView2", nullptr);
  int sessionEnds = 0;
  const winplat::TrayActions actions = TrayActionsFor(host, [&] { ++sessionEnds; });
  auto made = winplat::NewTray(actions, [](DWORD, NOTIFYICONDATAW*) { return TRUE; });
  ASSERT_TRUE(made.ok());
  std::shared_ptr<winplat::Tray> tray = std::move(*made);
  host->SetTray(tray);
  actions.Inbox();
  pump();
  EXPECT_EQ(f.app->takeGoto(), "inbox");
  EXPECT_TRUE(tray->TakeShow()) << "shown through the tray before a window exists";

  const std::weak_ptr<WebHost> hostLeft = host;
  const std::weak_ptr<winplat::Tray> trayLeft = tray;
  tray.reset();
  host.reset();
  EXPECT_TRUE(hostLeft.expired());
  EXPECT_TRUE(trayLeft.expired());
  actions.Inbox();
  actions.Quit();
  EXPECT_EQ(f.app->takeGoto(), "");
  EXPECT_FALSE(f.app->ctx().Done()) << "no host is left to quit";
  actions.EndSession();
  EXPECT_EQ(sessionEnds, 1);
}

}  // namespace
}  // namespace shell
