#include "internal/winplat/win_windows.h"

#include <thread>
#include <vector>

#include "internal/base/format.h"

namespace winplat {

std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = base::TrimSpace(U(std::wstring_view(buf, n)));
  if (buf) LocalFree(buf);
  if (text.empty()) return base::Sprintf("lỗi hệ thống 0x%08X", static_cast<std::uint32_t>(code));
  return base::Sprintf("%s (0x%08X)", text, static_cast<std::uint32_t>(code));
}

base::Error SystemError(DWORD code) { return base::New(SystemText(code)); }

base::Error LastError() { return SystemError(GetLastError()); }

void OnComThread(DWORD coinit, const std::function<void(HRESULT)>& f) {
  std::thread t([&] {
    const HRESULT hr = CoInitializeEx(nullptr, coinit);
    f(hr);
    if (SUCCEEDED(hr)) CoUninitialize();
  });
  t.join();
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
