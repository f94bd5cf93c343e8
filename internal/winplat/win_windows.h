// Small Win32 helpers of the Windows platform: texts, system errors, COM threads, registry texts.
// The owners of handles are internal/sys/owned_windows.h.
#pragma once

// The chain parameters' URL time-out is one of the record's extra fields.
#ifndef CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#endif
#include <windows.h>
#include <objbase.h>
#include <wincrypt.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/sys/owned_windows.h"

namespace winplat {

inline std::wstring W(std::string_view utf8) { return base::UTF8ToWide(utf8); }
inline std::string U(std::wstring_view wide) { return base::WideToUTF8(wide); }

// The system's text for an error code (or an HRESULT), with the code: "<text> (0x%08X)".
std::string SystemText(DWORD code);
// A plain error in the program's words with the code ("lỗi hệ thống, mã 0x%08X"), SystemText
// kept behind it for the log.
base::Error SystemError(DWORD code);
// SystemError of GetLastError().
base::Error LastError();

// Runs f on a new system thread that has COM initialised as a single-threaded apartment (with
// `coinit` flags) and waits for it. COM is uninitialised only when its initialisation worked
// (S_FALSE included); a failed initialisation is passed to f as its HRESULT.
void OnComThread(DWORD coinit, const std::function<void(HRESULT)>& f);

// Runs f, which shows a modal dialog (a file dialog, the certificate viewer), on a new system
// thread that is a single-threaded apartment, and waits for it, at most until ctx ends: the
// thread's dialogs are then cancelled as their Cancel button would be, and the error is the
// context's. A dialog that does not go within a moment is left to its thread, which f must not
// share anything with but what it owns.
base::Error OnDialogThread(const base::Context& ctx, std::function<void()> f);

// The system's temporary folder, without a trailing separator.
std::string TempDir();
// An environment variable ("" when unset).
std::string EnvVar(const wchar_t* name);

// A procedure of a system library by name, or nullptr (libraries stay loaded).
FARPROC SystemProc(const wchar_t* library, const char* name);
template <class F>
F SystemProcAs(const wchar_t* library, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(SystemProc(library, name)));
}

// A text value of a key (REG_SZ or REG_EXPAND_SZ, unexpanded); nullopt-like "" with found false
// when absent or of another type.
std::string RegText(HKEY key, const wchar_t* name, bool* found = nullptr);

}  // namespace winplat
