/*
 * Copies zero-terminated wide text into an owned UTF-8 string; the source stays the caller's.
 */
#include "internal/webview2/w32/webview2_com.h"

#include <cwchar>

#include "internal/base/text.h"

namespace w32 {

std::string Utf16PtrToString(const wchar_t* p) {
  if (!p) return "";
  return base::WideToUTF8(std::wstring_view(p, std::wcslen(p)));
}

}  // namespace w32
