// A stand-in for LibreOffice's soffice.exe in the office conversion tests. It writes its command
// line, one argument a line, to the file named by KX_FAKE_SOFFICE_LOG, then acts as
// KX_FAKE_SOFFICE_MODE says: "ok" writes "<outdir>/<source stem>.pdf", "fail" prints a text and
// exits with 3, "sleep" never ends (until it is killed), "crash" aborts as LibreOffice does when
// it fails at start (an unhandled exception: the process ends with STATUS_STACK_BUFFER_OVERRUN),
// "crash-once" crashes on its first run only. Every run adds a line to KX_FAKE_SOFFICE_RUNS.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

void writeAll(const std::wstring& path, const std::string& data) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
  CloseHandle(f);
}

std::string utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string log;
  std::wstring outdir, source;
  for (int i = 1; i < argc; ++i) {
    log += utf8(argv[i]) + "\n";
    if (std::wstring(argv[i]) == L"--outdir" && i + 1 < argc) outdir = argv[i + 1];
    source = argv[i];
  }
  writeAll(env(L"KX_FAKE_SOFFICE_LOG"), log);
  const std::wstring mode = env(L"KX_FAKE_SOFFICE_MODE");
  int runs = 0;
  if (const std::wstring counter = env(L"KX_FAKE_SOFFICE_RUNS"); !counter.empty()) {
    HANDLE f = CreateFileW(counter.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      runs = static_cast<int>(GetFileSize(f, nullptr) / 4);
      SetFilePointer(f, 0, nullptr, FILE_END);
      DWORD done = 0;
      WriteFile(f, "run\n", 4, &done, nullptr);
      CloseHandle(f);
    }
  }
  if (mode == L"crash" || (mode == L"crash-once" && runs == 0)) {
    std::fprintf(stderr, "terminate called after throwing com::sun::star::lang::WrappedTargetRuntimeException\n");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 0xC0000409);
  }
  if (mode == L"fail") {
    std::printf("Error: source file could not be loaded\n");
    std::fflush(stdout);
    return 3;
  }
  if (mode == L"sleep") {
    for (;;) Sleep(1000);
  }
  std::wstring stem = source.substr(source.find_last_of(L"\\/") + 1);
  stem = stem.substr(0, stem.find_last_of(L'.'));
  writeAll(outdir + L"\\" + stem + L".pdf", "%PDF-1.4\n% fake\n%%EOF\n");
  return 0;
}
