/*
 * Answers what the application asks of Windows: folders, machine facts, shell actions, DPAPI
 * sealing, the autostart value, the proxy and the installer. Text is UTF-8 outside and turned to
 * UTF-16 for each system call, and failures come back as errors built from the system's code. The
 * window and the tray arrive after construction through SetHost and SetTray, so the methods that
 * use them copy the shared pointer under mu_, release the lock, and cope with a null one. The data
 * folder and the program's path are worked out once, in the constructor.
 */
#include "internal/winplat/platform_windows.h"

// dpapi.h needs the declarations the others bring in first.
// clang-format off
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <dpapi.h>
// clang-format on

#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/sys/file.h"
#include "internal/sys/http.h"
#include "internal/winplat/rules.h"

namespace winplat {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Mixed into both sealing and unsealing: data sealed under other bytes no longer opens, so a
// change here makes stored secrets unreadable.
constexpr char kEntropy[] = "Kestrova/PWD/r9";  // 15 bytes, without the closing zero

// Returns "" when the folder can't be had, which the callers take as the sign to use their
// fallback. The path is freed on failure too; CoTaskMemFree accepts null.
std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = U(path);
  CoTaskMemFree(path);
  return out;
}

std::string runningProgram() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result as long as the buffer means a truncated path, so it counts as a failure like 0 does.
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return U(buf);
}

// Seals or unseals with DPAPI for the current user, without any user interface.
base::Result<std::string> dpapi(std::string_view data, bool seal) {
  if (data.empty()) return base::New("dữ liệu rỗng");
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  // The size leaves out the closing zero; counting it would change the entropy and break unsealing
  // of existing data.
  DATA_BLOB entropy{sizeof(kEntropy) - 1, reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
  DATA_BLOB out{};
  const BOOL ok = seal ? CryptProtectData(&in, L"Kestrova", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                       : CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return LastError();
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Unsealed bytes are plain text, so the system's copy is wiped before it is freed; sealed output
  // needs no wiping.
  if (!seal) SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

Platform::Platform(Options opts) : opts_(std::move(opts)) {
  if (!opts_.crypto) opts_.crypto = SystemCryptoProcs();
  if (!opts_.automation) opts_.automation = SystemAutomation();
  dataDir_ = opts_.dataDir;
  if (dataDir_.empty()) {
    // Without a roaming folder the data goes under the temporary one, so dataDir_ still names a
    // place.
    const std::string roaming = knownFolder(FOLDERID_RoamingAppData);
    dataDir_ = sys::JoinPath(roaming.empty() ? TempDir() : roaming, "Kestrova");
  }
  exe_ = runningProgram();
}

Platform::~Platform() = default;

void Platform::SetHost(std::shared_ptr<WindowHost> host) {
  base::MutexLock lock(mu_);
  host_ = std::move(host);
}

void Platform::SetTray(std::shared_ptr<Tray> tray) {
  base::MutexLock lock(mu_);
  tray_ = std::move(tray);
}

// Hands out a copy, so the window object outlives the caller's use of it even if SetHost replaces
// it meanwhile, and the lock is not held during calls into it.
std::shared_ptr<WindowHost> Platform::host() {
  base::MutexLock lock(mu_);
  return host_;
}

HWND Platform::hwnd() {
  auto h = host();
  return h ? h->Hwnd() : nullptr;
}

std::string Platform::DocumentsDir() {
  const std::string docs = knownFolder(FOLDERID_Documents);
  if (!docs.empty()) return docs;
  return sys::JoinPath(EnvVar(L"USERPROFILE"), "Documents");
}

std::string Platform::OSVersion() {
  // The kernel's own version call: the user-mode one is shimmed to an older version.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  // On failure the structure is cleared, and the text becomes "Windows (0.0.0)" rather than an
  // error.
  if (auto get = SystemProcAs<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion"); !get || get(&v) != 0) {
    v = OSVERSIONINFOW{};
  }
  return OSVersionText(v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}

std::string Platform::MachineName() {
  DWORD n = 0;
  // The first call only asks for the size, which counts the closing zero; the second sets n to the
  // length without it. For "PC-01" n is 6, then 5, and the resize drops the zero.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring name(n, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &n)) return "";
  name.resize(n);
  return U(name);
}

std::string Platform::MachineID() {
  sys::RegKey key;
  // The 64-bit view is asked for explicitly, so that a 32-bit build is not redirected to another
  // branch of the registry and reads the same value.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY,
                    base::OutPtr(key)) != ERROR_SUCCESS) {
    return "";
  }
  return base::TrimSpace(RegText(key.get(), L"MachineGuid"));
}

base::Error Platform::shellExecute(HWND owner, const std::string& target) {
  DWORD code = 0;
  // The lambda writes to code by reference and code is read right after, so this relies on
  // OnComThread returning only once the lambda has run.
  OnComThread(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, [&](HRESULT) {
    const std::wstring t = W(target);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // No error box of the shell's own: the caller reports the failure.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.hwnd = owner;
    info.lpVerb = L"open";
    info.lpFile = t.c_str();
    info.nShow = SW_SHOWNORMAL;
    // A failure that leaves no error code still has to be non-zero, or it would be returned as
    // success.
    if (!ShellExecuteExW(&info)) code = GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
  });
  return code ? SystemError(code) : base::Error();
}

base::Error Platform::OpenPath(const std::string& path) {
  base::Error err = shellExecute(hwnd(), path);
  // An error object tests false when there is no error, so this is the success path; a real one is
  // wrapped as "KX-211" with the path.
  if (!err) return err;
  return apperr::Err(apperr::Wrap("KX-211", err, path));
}

base::Error Platform::OpenURL(const std::string& url) { return shellExecute(nullptr, url); }

base::Error Platform::RevealPath(const std::string& path) {
  // A raw command line: explorer parses "/select," itself and takes the quoted path as it is.
  std::wstring cmd = L"explorer.exe /select,\"" + W(path) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, hence the mutable buffer. If explorer can't be
  // started, the containing folder is opened instead, without the selection.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::filesystem::path p = sys::FsPath(path);
    return OpenPath(sys::PathUTF8(p.parent_path()));
  }
  CloseHandle(pi.hThread);
  // Only to collect the process.
  std::thread([process = pi.hProcess] {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }).detach();
  return base::Error();
}

base::Result<std::string> Platform::Protect(std::string_view data) { return dpapi(data, true); }
base::Result<std::string> Platform::Unprotect(std::string_view sealed) { return dpapi(sealed, false); }

base::Error Platform::SetAutostart(bool on) {
  sys::RegKey key;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, base::OutPtr(key),
                            nullptr);
  if (rc != ERROR_SUCCESS) return SystemError(static_cast<DWORD>(rc));
  if (on) {
    // Quoted because the program's path may hold blanks, which would otherwise split it when the
    // command is run at logon.
    const std::wstring value = L"\"" + W(exe_) + L"\" --background";
    rc = RegSetValueExW(key.get(), opts_.autostartValue.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key.get(), opts_.autostartValue.c_str());
    // Switching off what was not on is a success, so the call can be repeated.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  return rc == ERROR_SUCCESS ? base::Error() : SystemError(static_cast<DWORD>(rc));
}

bool Platform::Autostart() {
  sys::RegKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, base::OutPtr(key)) != ERROR_SUCCESS) return false;
  bool found = false;
  // Tells only that a non-empty value exists; it is not compared with this program's path.
  const std::string value = RegText(key.get(), opts_.autostartValue.c_str(), &found);
  return found && !value.empty();
}

void Platform::Notify(const std::string& title, const std::string& text) {
  std::shared_ptr<Tray> t;
  {
    // The lock covers just the copy of the pointer: the balloon is shown without mu_, so tray code
    // may call back into the platform without a deadlock.
    base::MutexLock lock(mu_);
    t = tray_;
  }
  if (t) t->Balloon(title, text);
}

void Platform::SetTrayBadge(int count) {
  std::shared_ptr<Tray> t;
  {
    base::MutexLock lock(mu_);
    t = tray_;
  }
  if (t) t->SetTodo(count);
}

void Platform::ShowWindow() {
  if (auto h = host()) h->Show();
}

void Platform::ResizeWindow(int width, int height) {
  if (auto h = host()) h->Resize(width, height);
}

void Platform::HideWindow() {
  if (auto h = host()) h->Hide();
}

bool Platform::WindowVisible() {
  auto h = host();
  return h && h->Visible();
}

void Platform::Quit() {
  if (auto h = host()) {
    h->Quit();
    return;
  }
  // With no window there is no host to end the program through, so the process ends here at once.
  ExitProcess(0);
}

base::Error Platform::RunInstaller(const std::string& path) {
  // The installer gets this process's id on its command line. It is started detached and not
  // waited for, so it can outlive this program.
  std::wstring cmd = L"\"" + W(path) + L"\" /S /update /pid=" + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  const std::wstring app = W(path);
  // The path is also given as the application name, so Windows doesn't have to find the program's
  // end in the command line.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi)) {
    return LastError();
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return base::Error();
}

base::Result<std::string> Platform::Proxy(const std::string& url) {
  auto env = sys::ProxyFromEnvironment(url);
  // An error or a proxy from the environment is final; only an empty answer goes on to the user's
  // registry settings.
  if (!env.ok() || !env->empty()) return env;
  ProxySettings s;
  sys::RegKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, base::OutPtr(key)) == ERROR_SUCCESS) {
    s.opened = true;
    DWORD type = 0, value = 0, size = sizeof(value);
    // A value of another type leaves enable unset, which SystemProxy treats as switched off.
    if (RegQueryValueExW(key.get(), L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD) {
      s.enable = value;
    }
    s.server = RegText(key.get(), L"ProxyServer");
    s.override_ = RegText(key.get(), L"ProxyOverride");
  }
  return SystemProxy(s, url);
}

int ShowMessageBox(HWND owner, const std::string& title, const std::string& text, UINT style) {
  return MessageBoxW(owner, W(text).c_str(), W(title).c_str(), style);
}

}  // namespace winplat
