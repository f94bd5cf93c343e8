// The Windows platform's shell services under an X server: DPAPI, autostart, names and folders,
// the tray with its messages, the window helpers, and a real file dialog cancelled from a thread.
#include <gtest/gtest.h>

#include "internal/winplat/platform_windows.h"

#include <atomic>
#include <future>

#include "internal/base/text.h"
#include "internal/winplat/rules.h"
#include "tests/support/late_clock.h"
#include "tests/winplat/win_fixture.h"

namespace winplat {
namespace {

TEST(Shell, ProtectRoundTripAndRefusals) {
  Platform plat;
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // closures have different types, and the braced list could not be deduced for the loop.
  for (auto* call :
       {+[](Platform& p) { return p.Protect("").error(); }, +[](Platform& p) { return p.Unprotect("").error(); }}) {
    const base::Error err = call(plat);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "dữ liệu rỗng");
  }
  const std::string secret = "mã PIN 123456";
  auto sealed = plat.Protect(secret);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  // A round trip alone would also pass if Protect handed its input back, so the sealed bytes are
  // searched for the plain text.
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  auto back = plat.Unprotect(*sealed);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, secret);
  // The seal is tied to its entropy: the system call without it refuses.
  DATA_BLOB in{static_cast<DWORD>(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())}, out{};
  // The refused call leaves out empty, so there is nothing to free before it is used again below.
  EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  // The description is the program's.
  LPWSTR description = nullptr;
  // 15 counts the characters without the closing zero (8 + 1 + 3 + 1 + 2). A size of 16 would take
  // in the zero and be a different entropy, which the system refuses.
  DATA_BLOB entropy{15, reinterpret_cast<BYTE*>(const_cast<char*>("Kestrova/PWD/r9"))};
  // On success the system allocates both the description and the output bytes; the caller owns
  // them and frees each with LocalFree.
  ASSERT_TRUE(CryptUnprotectData(&in, &description, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(U(description), "Kestrova");
  LocalFree(description);
  LocalFree(out.pbData);
  EXPECT_FALSE(plat.Unprotect("không phải dữ liệu đã niêm phong").ok());
}

TEST(Shell, AutostartSetReadClearedTwice) {
  Options o;
  o.autostartValue = wintest::UniqueStoreName("run");
  Platform plat(o);
  // A false result means no error: clearing a value that was never set succeeds, and so does
  // clearing it again.
  EXPECT_FALSE(plat.SetAutostart(false));
  EXPECT_FALSE(plat.SetAutostart(false));
  EXPECT_FALSE(plat.Autostart());
  ASSERT_FALSE(plat.SetAutostart(true));
  EXPECT_TRUE(plat.Autostart());
  // The value is read straight from the registry, so that SetAutostart is not judged by Autostart
  // alone.
  sys::RegKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_READ,
                          base::OutPtr(key)),
            ERROR_SUCCESS);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The quotes keep a program path with spaces in one piece when the command line is split, with
  // --background as a separate argument.
  EXPECT_EQ(RegText(key.get(), o.autostartValue.c_str()), "\"" + U(exe) + "\" --background");
  EXPECT_FALSE(plat.SetAutostart(false));
  EXPECT_FALSE(plat.SetAutostart(false));
  EXPECT_FALSE(plat.Autostart());
}

TEST(Shell, NamesAndFolders) {
  Platform plat;
  EXPECT_EQ(plat.Name(), "windows");
  // wine reports 6.1.7601; a real system its own numbers.
  const std::string v = plat.OSVersion();
  // rfind with position 0 can match only at the start, so this is a prefix test. "Windows 1" takes
  // in both 10 and 11.
  EXPECT_TRUE(v.rfind("Windows (6.1.7601)", 0) == 0 || v.rfind("Windows 1", 0) == 0) << v;
  EXPECT_FALSE(plat.MachineName().empty());
  const std::string id = plat.MachineID();
  // 36 is 32 hexadecimal digits and 4 hyphens, so a GUID still in its braces (38) fails.
  EXPECT_EQ(id.size(), 36u) << id;  // a GUID from the 64-bit view
  EXPECT_EQ(base::TrimSpace(id), id);
  // The last 9 characters are one backslash and the 8 letters of the name. A folder path shorter
  // than 9 would make the subtraction wrap and substr throw.
  EXPECT_EQ(plat.DataDir().substr(plat.DataDir().size() - 9), "\\Kestrova");
  EXPECT_FALSE(plat.DocumentsDir().empty());
  Options o;
  o.dataDir = "D:\\Dữ liệu";
  EXPECT_EQ(Platform(o).DataDir(), "D:\\Dữ liệu");
}

TEST(Shell, ProxyFromTheSystemSettings) {
  // A proxy in the environment wins over the registry, so one set on the test machine would hide
  // the values written below.
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
    testsupport::SetEnv(v, "");
  }
  const wchar_t* path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  sys::RegKey key;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, base::OutPtr(key), nullptr),
      ERROR_SUCCESS);
  // The registry wants the size in bytes with the closing zero counted, and a wchar_t is 2 bytes
  // here: the 17 characters of "<local>;*.corp.vn" make (17 + 1) * 2 = 36.
  auto setText = [&](const wchar_t* name, const std::wstring& v) {
    RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * 2));
  };
  DWORD on = 1;
  RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on));
  setText(L"ProxyServer", L"http=web.corp:3128;https=secure.corp:3129");
  setText(L"ProxyOverride", L"<local>;*.corp.vn");
  Platform plat;
  EXPECT_EQ(plat.Proxy("https://srv.example/api").value_or("?"), "http://secure.corp:3129");
  EXPECT_EQ(plat.Proxy("http://srv.example/api").value_or("?"), "http://web.corp:3128");
  // "<local>" in the override list covers host names without a dot, such as intranet; the next
  // line is covered by the wildcard *.corp.vn.
  EXPECT_EQ(plat.Proxy("https://intranet/").value_or("?"), "");
  EXPECT_EQ(plat.Proxy("https://a.corp.vn/").value_or("?"), "");
  EXPECT_EQ(plat.Proxy("http://localhost:8080/").value_or("?"), "");
  // The environment's proxy comes first.
  testsupport::SetEnv("HTTPS_PROXY", "http://env.proxy:8080");
  EXPECT_EQ(plat.Proxy("https://srv.example/api").value_or("?"), "http://env.proxy:8080");
  testsupport::SetEnv("HTTPS_PROXY", "");
  on = 0;
  RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on));
  // ProxyServer is still in the registry here, so the empty answer comes from the ProxyEnable
  // switch alone.
  EXPECT_EQ(plat.Proxy("https://srv.example/api").value_or("?"), "");
  RegDeleteValueW(key.get(), L"ProxyServer");
  RegDeleteValueW(key.get(), L"ProxyOverride");
}

TEST(Shell, ManifestDeclaresPerMonitorDPI) {
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_TRUE(res);
  const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, res)));
  // Resource data has no closing zero, so the length must come from SizeofResource.
  const std::string manifest(data, SizeofResource(nullptr, res));
  // Matching from ">" to the closing tag pins the whole value: a list such as "PerMonitorV2,
  // PerMonitor" would not pass.
  EXPECT_NE(manifest.find(">PerMonitorV2</dpiAwareness>"), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);
  SetDPIAwareness();  // refused here; no failure
}

// The program's own icon, not the system's stand-in, at the tray's and the window's sizes.
TEST(Shell, ProgramIconIsItsOwn) {
  ASSERT_TRUE(FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)));  // RT_GROUP_ICON
  // A shared icon belongs to the system and must not be destroyed, unlike those LoadAppIcon
  // returns in the loop.
  HICON stand_in = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(32512), IMAGE_ICON, 16, 16, LR_SHARED));
  for (int size : {16, 32, 48}) {
    HICON icon = LoadAppIcon(size, size);
    ASSERT_TRUE(icon) << size;
    EXPECT_NE(icon, stand_in) << size;
    ICONINFO info{};
    // GetIconInfo makes new bitmaps that the caller must delete, or each round would leak them.
    ASSERT_TRUE(GetIconInfo(icon, &info)) << size;
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, size);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

// The tray, its icon calls watched on their way to the shell.
struct NotifyLog {
  // Guards both vectors: the tray's hook appends to them while the test takes them out.
  std::mutex mu;
  // The structure is stored by value, texts included, because the hook's pointer need not outlive
  // the call.
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> calls;
  std::vector<BOOL> results;
  // Hands over the calls since the last take and empties the log, so each check below counts only
  // what its own step caused.
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> take() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = std::move(calls);
    calls.clear();
    results.clear();
    return out;
  }
};

TEST(Tray, AddedChangedRemovedAndAddedAgain) {
  auto log = std::make_shared<NotifyLog>();
  int opened = 0, quit = 0;
  // The hook holds its own share of the log, so the log lives as long as the hook does. The call
  // goes to the real shell first, outside the lock, and is then recorded.
  auto tray = NewTray(TrayActions{[&] { ++opened; }, nullptr, [&] { ++quit; }, nullptr},
                      [log](DWORD m, NOTIFYICONDATAW* d) {
                        const BOOL r = Shell_NotifyIconW(m, d);
                        std::lock_guard<std::mutex> lock(log->mu);
                        log->calls.emplace_back(m, *d);
                        log->results.push_back(r);
                        return r;
                      });
  ASSERT_TRUE(tray.ok()) << tray.error().Message();
  Tray& t = **tray;
  ASSERT_TRUE(t.Hwnd());
  EXPECT_FALSE(IsWindowVisible(t.Hwnd()));
  auto added = log->take();
  // The order matters: NIM_SETVERSION applies to an icon that already exists, so it has to follow
  // NIM_ADD.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].first, DWORD(NIM_ADD));
  const NOTIFYICONDATAW& a = added[0].second;
  EXPECT_EQ(a.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(a.uID, 1u);
  EXPECT_EQ(a.hWnd, t.Hwnd());
  // Under version 4 the shell leaves out the standard tooltip unless NIF_SHOWTIP is given, so it
  // goes along with NIF_TIP here and in later changes.
  EXPECT_EQ(a.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(a.uCallbackMessage, msgTrayIcon);
  EXPECT_TRUE(a.hIcon);
  EXPECT_EQ(U(a.szTip), "Kestrova - Ký số văn bản");
  EXPECT_EQ(added[1].first, DWORD(NIM_SETVERSION));
  EXPECT_EQ(added[1].second.uVersion, UINT(NOTIFYICON_VERSION_4));

  t.SetTodo(3);
  t.Balloon(std::string(100, 'T'), "Đã ký xong 3 tệp");
  auto changed = log->take();
  // One call each for SetTodo and Balloon, and each flags only its own fields, so a balloon leaves
  // the tooltip alone and the other way round.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].first, DWORD(NIM_MODIFY));
  EXPECT_EQ(changed[0].second.uFlags, UINT(NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(U(changed[0].second.szTip), "Kestrova - 3 tài liệu chờ xử lý");
  EXPECT_EQ(changed[1].second.uFlags, UINT(NIF_INFO));
  EXPECT_EQ(changed[1].second.dwInfoFlags, DWORD(NIIF_INFO));
  EXPECT_EQ(std::wstring(changed[1].second.szInfoTitle).size(), 63u) << "cut to fit, then the zero";
  EXPECT_EQ(U(changed[1].second.szInfo), "Đã ký xong 3 tệp");

  // Explorer restarted: the icon comes back with the current tooltip.
  SendMessageW(t.Hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  auto again = log->take();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].first, DWORD(NIM_ADD));
  EXPECT_EQ(U(again[0].second.szTip), "Kestrova - 3 tài liệu chờ xử lý");

  // A left click opens the window.
  SendMessageW(t.Hwnd(), msgTrayIcon, 0, NIN_SELECT);
  SendMessageW(t.Hwnd(), msgTrayIcon, 0, NIN_BALLOONUSERCLICK);
  // One for the click on the icon and one for the click on the balloon.
  EXPECT_EQ(opened, 2);

  t.Remove();
  t.Remove();
  auto removed = log->take();
  ASSERT_EQ(removed.size(), 1u) << "removed once";
  EXPECT_EQ(removed[0].first, DWORD(NIM_DELETE));

  // Quit wins over show; each request is taken once.
  PostMessageW(t.Hwnd(), msgTrayShow, 0, 0);
  PostMessageW(t.Hwnd(), msgTrayQuit, 0, 0);
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  // Both posted messages were dispatched by the loop above, so show and quit are pending together.
  // False means quit, and it drops the show as well.
  EXPECT_FALSE(WaitLoop(t));
  PostMessageW(t.Hwnd(), msgTrayShow, 0, 0);
  // True means show. Had the earlier quit stayed pending, this would be false again.
  EXPECT_TRUE(WaitLoop(t));

  // The session ends: the tray goes with it.
  bool ended = false;
  // This hook never reaches the shell; it answers TRUE so that the tray takes its icon as added.
  auto second = NewTray(TrayActions{nullptr, nullptr, nullptr, [&] { ended = true; }},
                        [log](DWORD msg, NOTIFYICONDATAW* d) {
                          std::lock_guard<std::mutex> lock(log->mu);
                          log->calls.emplace_back(msg, *d);
                          return TRUE;
                        });
  ASSERT_TRUE(second.ok());
  (void)log->take();
  EXPECT_EQ(SendMessageW((*second)->Hwnd(), WM_ENDSESSION, TRUE, 0), 0);
  EXPECT_TRUE(ended);
  auto gone = log->take();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].first, DWORD(NIM_DELETE));
}

TEST(Window, HelpersOnARealWindow) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KestrovaTestWindow";
  RegisterClassExW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Kestrova", WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr,
                           wc.hInstance, nullptr);
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsVisible(w));
  ShowAndFocus(w);
  EXPECT_TRUE(IsVisible(w));
  const int dpi = WindowDPI(w);
  EXPECT_EQ(dpi, 96);
  ResizeCentered(w, 680, 500);
  // ResizeCentered takes the size of the client area, so the expected outer size is 680 by 500
  // with the frame and caption added.
  RECT frame{0, 0, 680, 500};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, frame.right - frame.left);
  EXPECT_EQ(r.bottom - r.top, frame.bottom - frame.top);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
  if (mi.rcWork.right <= mi.rcWork.left) {
    // No work area (as under Xvfb): at the origin.
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
  } else {
    // Half of the space left over goes to the left: in a work area from 0 to 1920, a window 700
    // wide starts at (1920 - 700) / 2 = 610.
    EXPECT_EQ(r.left, mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - (r.right - r.left)) / 2);
  }
  RECT suggested{5, 6, 405, 306};
  ApplySuggestedRect(w, &suggested);
  // A null rectangle must leave the window where the previous call put it, which the checks below
  // confirm.
  ApplySuggestedRect(w, nullptr);
  GetWindowRect(w, &r);
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.right - r.left, 400);
  HideWindow(w);
  EXPECT_FALSE(IsVisible(w));
  ResizeCentered(nullptr, 680, 500);  // nothing
  DestroyWindow(w);
}

// A host whose window the tests made, for the dialogs' owner and the window requests.
class TestHost : public WindowHost {
 public:
  std::atomic<int> shown{0}, hidden{0}, quits{0};
  std::atomic<int> width{0};
  HWND Hwnd() override { return nullptr; }
  void Hide() override { ++hidden; }
  void Quit() override { ++quits; }
  void Resize(int w, int) override { width = w; }
  void Show() override { ++shown; }
  // Derived from the counters: one Show gives 1 > 0, visible; a Hide after it gives 1 > 1, hidden.
  bool Visible() override { return shown > hidden; }
};

TEST(Window, RequestsGoToTheHost) {
  Platform plat;
  // With no host set yet, the question must still get an answer, and it is no.
  EXPECT_FALSE(plat.WindowVisible());
  auto host = std::make_shared<TestHost>();
  plat.SetHost(host);
  plat.ShowWindow();
  EXPECT_TRUE(plat.WindowVisible());
  plat.ResizeWindow(1024, 768);
  EXPECT_EQ(host->width.load(), 1024);
  plat.HideWindow();
  EXPECT_FALSE(plat.WindowVisible());
  plat.Quit();
  EXPECT_EQ(host->quits.load(), 1);
}

TEST(Dialog, CancelledFromAHelperThread) {
  Platform plat;
  const std::string dir = testsupport::ScratchDir("dialog");
  testsupport::WriteFile(dir + "/một.pdf", "%PDF-1.4");
  for (bool multi : {true, false}) {
    // Started before the pick, because PickFiles keeps this thread waiting until the dialog
    // closes.
    std::thread canceller = wintest::CancelNextDialog();
    auto files = plat.PickFiles({}, "Chọn tệp", {{"PDF", {"*.pdf", "*.PDF"}}}, multi);
    // Joined before any ASSERT: a failed one returns from the test, and destroying a thread not
    // yet joined ends the whole program.
    canceller.join();
    ASSERT_TRUE(files.ok()) << files.error().Message();
    // Cancelling is not an error: the result is ok and holds no files. The folder and image picks
    // below give an empty string in the same way.
    EXPECT_TRUE(files->empty());
  }
  std::thread canceller = wintest::CancelNextDialog();
  // The start folder does not exist; the dialog must open all the same, or there would be nothing
  // to cancel.
  auto folder = plat.PickFolder({}, "Chọn thư mục", dir + "/không có");
  canceller.join();
  ASSERT_TRUE(folder.ok()) << folder.error().Message();
  EXPECT_EQ(*folder, "");
  std::thread again = wintest::CancelNextDialog();
  auto image = plat.PickImage({}, "Chọn ảnh");
  again.join();
  ASSERT_TRUE(image.ok()) << image.error().Message();
  EXPECT_EQ(*image, "");
}

// A deadline that has passed while its timer is late ends the wait when the timer fires; the
// dialog's thread, still busy, is left to itself.
TEST(Dialog, ADeadlineWhoseTimerIsLateEndsTheWait) {
  auto clock = std::make_shared<testsupport::LateTimerClock>(std::chrono::milliseconds(300));
  auto [ctx, cancel] = base::Context().WithTimeout(600 * base::kSecond, clock);
  // The worker may outlast the wait, so its lambda holds its own copy of the shared future and
  // touches nothing on this stack.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  clock->Arm();
  // The job blocks until the promise is set, which happens only after this call returns, so only
  // the context can end the wait.
  base::Error err = OnDialogThread(ctx, [released] { released.wait(); });
  release->set_value();
  // cancel has not been called yet, so the deadline must be the reason given.
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();
  cancel();
}

}  // namespace
}  // namespace winplat
