// Office conversion's road to the office suites: automation objects by ProgID, driven through
// IDispatch. The product creates them with COM; tests give a fake automation object.
#pragma once

#include "internal/winplat/win_windows.h"
#include <oaidl.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace winplat {

class Automation {
 public:
  virtual ~Automation() = default;
  // The application's IDispatch for a ProgID (one reference, released by the caller), or the
  // failure's HRESULT. Called on the conversion's own COM thread.
  virtual HRESULT Create(const std::wstring& progID, IDispatch** out) = 0;
  // Whether an application of that ProgID is installed at all (nothing is started).
  virtual bool Installed(const std::wstring& progID) = 0;
};

// COM: CLSIDFromProgID, then a local or in-process server, asked for IDispatch.
std::shared_ptr<Automation> SystemAutomation();

// The ProgIDs tried in order for a document and for a spreadsheet.
const std::vector<std::wstring>& DocumentProgIDs();
const std::vector<std::wstring>& SpreadsheetProgIDs();

// The open-password passed to every open, so that a protected file fails at once instead of
// asking for its password.
inline constexpr wchar_t kOpenPassword[] = L"Kestrova#NoPasswordSet1";

// A failure of an automation call: its HRESULT and text.
struct DispError {
  HRESULT hr = S_OK;
  std::string text;
  explicit operator bool() const { return FAILED(hr); }
};

// IDispatch calls by name. Arguments are given in their natural order.
DispError DispGet(IDispatch* obj, const wchar_t* name, VARIANT* result);
DispError DispPut(IDispatch* obj, const wchar_t* name, VARIANT value);
DispError DispCall(IDispatch* obj, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result = nullptr);

// What a conversion through LibreOffice needs besides its source and destination.
struct LibreOfficeRun {
  std::string soffice;     // the converter's path
  std::int64_t limit = 0;  // its time limit in nanoseconds
};
// The installed converter ("ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", then the
// registry), or "".
std::string FindSoffice();

}  // namespace winplat
