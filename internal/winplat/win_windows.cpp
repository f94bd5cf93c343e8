#include "internal/winplat/win_windows.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"

namespace winplat {

std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = base::TrimSpace(U(std::wstring_view(buf, n)));
  if (buf) LocalFree(buf);
  if (text.empty()) return base::Sprintf("lỗi hệ thống 0x%08X", static_cast<std::uint32_t>(code));
  return base::Sprintf("%s (0x%08X)", text, static_cast<std::uint32_t>(code));
}

base::Error SystemError(DWORD code) {
  // The system's text is in the language of Windows, often English: the log's, not the detail's.
  const std::string mine = code == 0 ? std::string("lỗi hệ thống không rõ (hệ thống không báo mã lỗi)")
                                     : base::Sprintf("lỗi hệ thống, mã 0x%08X", static_cast<std::uint32_t>(code));
  return base::NewWithSystemText(mine, SystemText(code));
}

base::Error LastError() { return SystemError(GetLastError()); }

void OnComThread(DWORD coinit, const std::function<void(HRESULT)>& f) {
  std::thread t([&] {
    const HRESULT hr = CoInitializeEx(nullptr, coinit);
    f(hr);
    if (SUCCEEDED(hr)) CoUninitialize();
  });
  t.join();
}

namespace {

// Presses Cancel in every dialog window of the thread.
void cancelDialogsOf(DWORD thread) {
  EnumThreadWindows(
      thread,
      [](HWND w, LPARAM) -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(w, cls, 16);
        if (std::wstring_view(cls) == L"#32770") {
          PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
        return TRUE;
      },
      0);
}

}  // namespace

base::Error OnDialogThread(const base::Context& ctx, std::function<void()> f) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    DWORD thread = 0;
  };
  auto st = std::make_shared<State>();
  std::thread t([st, f = std::move(f)] {
    {
      std::lock_guard lock(st->mu);
      st->thread = GetCurrentThreadId();
    }
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    f();
    if (SUCCEEDED(hr)) CoUninitialize();
    std::lock_guard lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  {
    auto wake = ctx.OnDone([st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done || ctx.Done(); });
    if (st->done) {
      lock.unlock();
      t.join();
      return nullptr;
    }
  }
  // The one who asked has gone: the dialog is cancelled (again while it is still being made).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(st->mu);
  while (!st->done && std::chrono::steady_clock::now() < until) {
    const DWORD thread = st->thread;
    lock.unlock();
    if (thread) cancelDialogsOf(thread);
    lock.lock();
    st->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return st->done; });
  }
  const bool done = st->done;
  lock.unlock();
  if (done) t.join();
  else t.detach();
  return ctx.Err();
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string t = n ? U(std::wstring_view(buf, n)) : std::string();
  while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
}

std::string EnvVar(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return U(v);
}

FARPROC SystemProc(const wchar_t* library, const char* name) {
  HMODULE m = GetModuleHandleW(library);
  if (!m) m = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? GetProcAddress(m, name) : nullptr;
}

std::string RegText(HKEY key, const wchar_t* name, bool* found) {
  if (found) *found = false;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, 0);
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS) {
    return "";
  }
  if (found) *found = true;
  std::wstring text(buf.data(), got / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return U(text);
}

}  // namespace winplat
