// The Windows platform's pure rules: what it decides from values alone, apart from the system
// calls that feed them. Portable, so that both builds test them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace winplat {

// "Windows 10", "Windows 11" or "Windows", then " (major.minor.build)".
std::string OSVersionText(std::uint32_t major, std::uint32_t minor, std::uint32_t build);

// The system's proxy settings for the current user ("Internet Settings"); absent values are
// empty or nullopt.
struct ProxySettings {
  bool opened = false;                  // the key could be read at all
  std::optional<std::uint32_t> enable;  // "ProxyEnable"
  std::string server;                   // "ProxyServer"
  std::string override_;                // "ProxyOverride"
};

// Whether a lower-case host matches one part of a bypass list: "<local>" is a dotless host;
// any other part a wildcard pattern ("*", "?", "[...]") over the whole host.
bool BypassMatches(std::string_view pattern, std::string_view host);
// The proxy for a request to url under the settings: "" for a direct connection, else the
// proxy's address with "http://" put in front when it has no scheme; an unusable address or
// URL is an error. The environment's proxy variables come first (the caller passes their
// answer: nullopt when they name no proxy).
base::Result<std::string> SystemProxy(const ProxySettings& s, std::string_view url);

// DPI and sizes. A DPI that the per-window call gave (0 when absent or failed) and the screen's
// logical pixels per inch: the DPI to use.
int ChooseDPI(int windowDPI, int screenDPI);
// Logical pixels to physical ones at dpi (floating point, truncated).
int ScaleToDPI(int logical, int dpi);

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
};
// Where a window of outer size width x height goes: limited to the work area and centred in it
// (halves truncated); without a work area (none, or empty) at 0,0 with the size unlimited.
Rect CenterIn(const std::optional<Rect>& workArea, int width, int height);

// The tray's texts for a count of waiting documents.
std::string TrayTip(int todo);
std::string TrayInboxEntry(int todo);
// A text as UTF-16 cut to fit a field of `units` units, the last of which is then the zero.
std::u16string FitField(std::string_view text, std::size_t units);

// Chain verdicts from the chain engine's error status. Trusted: no bit but the time bits and the
// revocation bits, which the application judges itself (an issuer that is not a CA, a distrusted
// or cyclic chain, a bad extension or policy make it untrusted). Revocation checked: neither
// "unknown" nor "offline".
bool ChainTrusted(std::uint32_t errorStatus);
bool ChainRevoked(std::uint32_t errorStatus);
bool ChainRevocationChecked(std::uint32_t errorStatus);

// Key errors: the coded error for a system code met at a step, for the certificate named.
base::Error MapCryptErr(std::uint32_t code, std::string_view certName, std::string_view step);
// The coded error for a failure to set a PIN.
base::Error PINSetErr(std::uint32_t code, std::string_view certName);
// Results of a sign call that mean the buffer is too small.
bool IsBufferTooSmall(std::uint32_t code);
// The largest signature buffer a retry may ask for.
inline constexpr std::uint32_t kMaxSignatureBuffer = 8192;

// Office conversion.
// Whether a file with this extension goes to the spreadsheet application.
bool IsSpreadsheet(std::string_view extension);
// Whether an automation failure is the office application's busy answer, worth a retry.
bool IsOfficeBusy(std::uint32_t hresult, std::string_view text);
// The coded "KX-222" for a conversion failure with its detail; the password step first when the
// detail speaks of a password.
base::Error ConversionFailed(std::string_view fileName, std::string_view detail);
// "-env:UserInstallation=" with the profile folder as a percent-encoded file URL.
std::string LibreOfficeProfileArg(std::string_view profileDir);

}  // namespace winplat
