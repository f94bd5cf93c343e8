/*
 * Wraps Win32 calls so that the rest of the program deals in UTF-8 strings, base::Error values and
 * plain functions. Error codes pass from LastError through SystemError to SystemText, which asks
 * Windows for the wording. Two functions run work on a fresh COM thread: one simply joins it, the
 * other shares a small locked state with it so that the wait can be given up. The remaining
 * helpers read the environment, the temporary folder, the registry and library exports, and report
 * failure as an empty string or nullptr.
 */
#include "internal/winplat/win_windows.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/mutex.h"

namespace winplat {

std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are given.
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

// Call it straight after the failing function, since any further Win32 call may overwrite the
// thread's code.
base::Error LastError() { return SystemError(GetLastError()); }

void OnComThread(DWORD coinit, const std::function<void(HRESULT)>& f) {
  // A new thread has no apartment yet, so coinit cannot clash with a mode the caller's thread
  // already chose. The join keeps the captured references valid.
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
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool abandoned GUARDED_BY(mu) = false;  // ctx ended
    DWORD thread GUARDED_BY(mu) = 0;
  };
  // Owned jointly with the thread, which may be detached below and still write to the state after
  // this function has returned.
  auto st = std::make_shared<State>();
  std::thread t([st, f = std::move(f)] {
    {
      base::MutexLock lock(st->mu);
      // Recorded before f runs, so the caller can find the thread's dialogs; 0 means it has not
      // started yet.
      st->thread = GetCurrentThreadId();
    }
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    f();
    if (SUCCEEDED(hr)) CoUninitialize();
    base::MutexLock lock(st->mu);
    st->done = true;
    st->cv.NotifyAll();
  });
  {
    // The end of ctx is told by its callback, never asked under the lock: asking may end ctx
    // right there (a deadline whose timer is late), and its callbacks then run on this thread.
    auto wake = ctx.OnDone([st] {
      base::MutexLock lock(st->mu);
      st->abandoned = true;
      st->cv.NotifyAll();
    });
    // Declared after wake and so destroyed first: the mutex is free again by the time wake goes.
    base::UniqueLock lock(st->mu);
    while (!st->done && !st->abandoned) st->cv.Wait(st->mu);
    // Checked before abandonment, so work that finished just as ctx ended still counts as success.
    if (st->done) {
      lock.Unlock();
      t.join();
      return nullptr;
    }
  }
  // The one who asked has gone: the dialog is cancelled (again while it is still being made).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  base::UniqueLock lock(st->mu);
  // Cancelling repeats roughly every 50 ms for up to a second, about 20 rounds, because a dialog
  // may appear after the first.
  while (!st->done && std::chrono::steady_clock::now() < until) {
    const DWORD thread = st->thread;
    // Released while windows are enumerated, so the worker can set done meanwhile; the recheck
    // after relocking avoids waiting for a notification already sent.
    lock.Unlock();
    if (thread) cancelDialogsOf(thread);
    lock.Lock();
    if (!st->done) st->cv.WaitFor(st->mu, std::chrono::milliseconds(50));
  }
  // A finished thread is joined; one still stuck in its dialog is detached, as joining would block
  // the caller. Either way the result is the context's error.
  const bool done = st->done;
  lock.Unlock();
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
  // The first call counts the terminator, the second does not: for "abc" they return 4 and 3, so
  // the resize drops it.
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return U(v);
}

FARPROC SystemProc(const wchar_t* library, const char* name) {
  HMODULE m = GetModuleHandleW(library);
  // Searches only the system folder, so a library of the same name beside the program is not
  // picked up.
  if (!m) m = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? GetProcAddress(m, name) : nullptr;
}

std::string RegText(HKEY key, const wchar_t* name, bool* found) {
  if (found) *found = false;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  // size is in bytes and the stored text may lack a terminator, so there are two spare units: 10
  // bytes give 5 + 2 = 7. A value that outgrows this before the second query makes it fail, and
  // found stays false.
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
