/*
 * Decides from plain values what the Windows code then acts on, with no system call and no shared
 * state. Proxy settings become an address or a direct connection, sizes and DPI become a window
 * rectangle, chain status bits become verdicts, and system codes become the application's coded
 * errors. The proxy path runs from SystemProxy through schemeAndHost and BypassMatches to the
 * wildcard matcher. On the error path PINSetErr builds on MapCryptErr, which looks the code up in
 * one table.
 */
#include "internal/winplat/rules.h"

#include <algorithm>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/sys/http.h"

namespace winplat {

std::string OSVersionText(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  const char* name = "Windows";
  // Windows 11 still reports major version 10, so the build number tells them apart: 10.0.22631
  // gives "Windows 11", 10.0.19045 "Windows 10".
  if (major == 10) name = build >= 22000 ? "Windows 11" : "Windows 10";
  return base::Sprintf("%s (%d.%d.%d)", name, major, minor, build);
}

namespace {

// Wildcard match of the whole text: "*" any run, "?" one byte, "[...]" a class ("[!...]" or
// "[^...]" negated, "a-z" ranges). Hosts are ASCII; bytes compare as they are.
bool wildcard(std::string_view p, std::string_view s) {
  // Greedy scan that remembers only the latest star: starP is its place in the pattern, starS the
  // text position its run currently ends at. On a mismatch the run grows by one byte and matching
  // resumes after the star. With "*.vn" and "a.b.vn" the first dot fails at "b", the run grows to
  // "a.b", and ".vn" then matches.
  std::size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  // Tests one byte against the class that opens at `at` and sets end just past its closing
  // bracket. Gives nullopt, with end untouched, when the class is never closed.
  auto classAt = [&](std::size_t at, char c, std::size_t& end) -> std::optional<bool> {
    std::size_t i = at + 1;
    bool neg = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (neg) ++i;
    bool hit = false;
    std::size_t first = i;
    // A closing bracket in first place is a member of the class, not its end, so "[]a]" matches
    // "]" or "a".
    for (; i < p.size() && (p[i] != ']' || i == first); ++i) {
      // A dash makes a range only with a character after it that isn't the closing bracket; in
      // "[a-]" it stands for itself.
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        if (c >= p[i] && c <= p[i + 2]) hit = true;
        i += 2;
      } else if (p[i] == c) {
        hit = true;
      }
    }
    if (i >= p.size()) return std::nullopt;  // no closing bracket: a plain '['
    end = i + 1;
    return hit != neg;
  };
  while (si < s.size()) {
    bool step = false;
    std::size_t next = pi + 1;
    if (pi < p.size()) {
      if (p[pi] == '*') {
        starP = pi++;
        starS = si;
        continue;
      }
      if (p[pi] == '?') {
        step = true;
      } else if (p[pi] == '[') {
        std::size_t end = 0;
        auto m = classAt(pi, s[si], end);
        if (m) {
          step = *m;
          next = end;
        } else {
          step = s[si] == '[';
        }
      } else {
        step = p[pi] == s[si];
      }
    }
    if (step) {
      pi = next;
      ++si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up; what remains of the pattern may only be stars, which match nothing.
  return pi == p.size();
}

// scheme and host (lower case, without port or brackets) of a request URL.
bool schemeAndHost(std::string_view url, std::string& scheme, std::string& host) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = base::ToLowerASCII(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address holds colons itself, so it is taken from between its brackets before the port
  // rule could cut it.
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = base::ToLowerASCII(rest.substr(1, close - 1));
  } else {
    host = base::ToLowerASCII(rest.substr(0, rest.find(':')));
  }
  return !host.empty();
}

}  // namespace

bool BypassMatches(std::string_view pattern, std::string_view host) {
  if (pattern == "<local>") return host.find('.') == std::string_view::npos;
  return wildcard(pattern, host);
}

base::Result<std::string> SystemProxy(const ProxySettings& s, std::string_view url) {
  // Settings that are absent or off mean a direct connection before the URL is even parsed, so a
  // malformed URL is an error only when a proxy is configured.
  if (!s.opened || !s.enable || *s.enable == 0) return std::string();
  const std::string server = base::TrimSpace(s.server);
  if (server.empty()) return std::string();
  std::string scheme, host;
  if (!schemeAndHost(url, scheme, host)) return base::Errorf("địa chỉ không hợp lệ: %q", std::string(url));
  if (host == "127.0.0.1" || host == "localhost") return std::string();
  for (const std::string& part : base::Split(s.override_, ';')) {
    // The host is already in lower case, so the pattern is lowered too; empty parts, as after a
    // trailing ";", are skipped.
    const std::string p = base::ToLowerASCII(base::TrimSpace(part));
    if (!p.empty() && BypassMatches(p, host)) return std::string();
  }
  std::string address = server;
  // An equals sign marks a list by scheme. From "http=a:80;https=b:81" an https request takes
  // "b:81", while a scheme not listed falls back to the http entry "a:80"; with neither, the
  // connection is direct.
  if (server.find('=') != std::string::npos) {
    std::string forScheme, forHTTP;
    for (const std::string& entry : base::Split(server, ';')) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = base::TrimSpace(entry.substr(0, eq));
      const std::string value = base::TrimSpace(entry.substr(eq + 1));
      if (base::EqualFoldASCII(name, scheme)) forScheme = value;
      if (base::EqualFoldASCII(name, "http")) forHTTP = value;
    }
    address = !forScheme.empty() ? forScheme : forHTTP;
    if (address.empty()) return std::string();
  }
  if (address.find("://") == std::string::npos) address = "http://" + address;
  // The same check of the address as for the environment's proxies.
  sys::ProxyEnvironment env;
  // Set for both schemes and tried with a placeholder URL; the proxy it returns is ignored and
  // only its error counts.
  env.httpProxy = env.httpsProxy = address;
  KX_TRY_ERR(sys::ProxyForURL(env, "http://kestrova.invalid/").error());
  return address;
}

// The window's own DPI wins whenever it is positive; the range check applies to the screen's value
// alone, and 96, the unscaled DPI, is the last resort.
int ChooseDPI(int windowDPI, int screenDPI) {
  if (windowDPI > 0) return windowDPI;
  if (screenDPI >= 72 && screenDPI <= 960) return screenDPI;
  return 96;
}

// For example 101 at 120 DPI is 126.25, which becomes 126.
int ScaleToDPI(int logical, int dpi) { return static_cast<int>(static_cast<double>(logical) * dpi / 96.0); }

// In a work area of 1920 x 1040 at 0,0 a window of 1200 x 800 goes to 360,120. A larger window
// shrinks to the area and starts at its corner, so its edges stay on the screen.
Rect CenterIn(const std::optional<Rect>& workArea, int width, int height) {
  if (!workArea || workArea->Empty()) return Rect{0, 0, width, height};
  const Rect& wa = *workArea;
  const int w = std::min(width, wa.Width()), h = std::min(height, wa.Height());
  const int x = wa.left + (wa.Width() - w) / 2, y = wa.top + (wa.Height() - h) / 2;
  return Rect{x, y, x + w, y + h};
}

std::string TrayTip(int todo) {
  if (todo > 0) return base::Sprintf("Kestrova - %d tài liệu chờ xử lý", todo);
  return "Kestrova - Ký số văn bản";
}

std::string TrayInboxEntry(int todo) {
  if (todo > 0) return base::Sprintf("Hộp thư ký (%d)", todo);
  return "Hộp thư ký";
}

std::u16string FitField(std::string_view text, std::size_t units) {
  std::u16string u = base::UTF8ToUTF16(text);
  // Must come before the subtraction below, which would wrap around for 0.
  if (units == 0) return std::u16string();
  if (u.size() > units - 1) {
    u.resize(units - 1);
    // Never leave half of a surrogate pair at the end.
    if (!u.empty() && u.back() >= 0xD800 && u.back() <= 0xDBFF) u.pop_back();
  }
  return u;
}

namespace {
// Bits of the chain engine's error status, written as numbers so that no Windows header is needed
// here.
constexpr std::uint32_t kNotTimeValid = 0x1, kNotTimeNested = 0x2, kRevoked = 0x4, kRevocationUnknown = 0x40,
                        kOfflineRevocation = 0x1000000;
}  // namespace

// Status 0x41 holds only excused bits and passes; 0x20 is left over after the mask and fails. A
// revoked chain passes as well, so ChainRevoked has to be asked separately.
bool ChainTrusted(std::uint32_t s) {
  return (s & ~(kNotTimeValid | kNotTimeNested | kRevoked | kRevocationUnknown | kOfflineRevocation)) == 0;
}
bool ChainRevoked(std::uint32_t s) { return (s & kRevoked) != 0; }
bool ChainRevocationChecked(std::uint32_t s) { return (s & (kRevocationUnknown | kOfflineRevocation)) == 0; }

namespace {

// Picks the advice that MapCryptErr appends to the detail.
enum class Hint { None, SHA256, Access };

struct CryptRow {
  std::uint32_t code;
  const char* coded;
  Hint hint;
};

// Plain Win32 codes stand beside their HRESULT form (0x56 and 0x80070056), since either may come
// in. Codes are unique; the lookup scans the whole table, so the last of two equal rows would win.
constexpr CryptRow kCryptTable[] = {
    {0x56, "KX-112", Hint::None},         {0x4C7, "KX-111", Hint::None},        {0x52B, "KX-112", Hint::None},
    {0x80070056, "KX-112", Hint::None},   {0x800704C7, "KX-111", Hint::None},   {0x8007052B, "KX-112", Hint::None},
    {0x80090008, "KX-120", Hint::SHA256}, {0x8009000B, "KX-120", Hint::Access}, {0x8009000D, "KX-102", Hint::None},
    {0x80090010, "KX-120", Hint::Access}, {0x80090015, "KX-102", Hint::None},   {0x80090016, "KX-102", Hint::None},
    {0x80090017, "KX-102", Hint::None},   {0x80090019, "KX-102", Hint::None},   {0x8009001D, "KX-102", Hint::None},
    {0x80090022, "KX-114", Hint::None},   {0x80090029, "KX-120", Hint::SHA256}, {0x80090030, "KX-102", Hint::None},
    {0x80090033, "KX-112", Hint::None},   {0x80090035, "KX-102", Hint::None},   {0x8009200B, "KX-102", Hint::None},
    {0x80100002, "KX-111", Hint::None},   {0x8010000B, "KX-102", Hint::None},   {0x8010000C, "KX-102", Hint::None},
    {0x80100017, "KX-102", Hint::None},   {0x8010001D, "KX-102", Hint::None},   {0x8010001E, "KX-102", Hint::None},
    {0x8010002A, "KX-112", Hint::None},   {0x8010002E, "KX-102", Hint::None},   {0x80100030, "KX-102", Hint::None},
    {0x80100067, "KX-102", Hint::None},   {0x80100068, "KX-102", Hint::None},   {0x80100069, "KX-102", Hint::None},
    {0x8010006B, "KX-112", Hint::None},   {0x8010006C, "KX-113", Hint::None},   {0x8010006E, "KX-111", Hint::None},
    {0x8010006F, "KX-114", Hint::None},
};

std::string codeDetail(std::string_view step, std::uint32_t code) {
  return base::Sprintf("%s: mã 0x%08X", std::string(step), code);
}

}  // namespace

// A code not in the table becomes "KX-120" without advice. Only "KX-102" is given the
// certificate's name; the step and the code in hex go into the detail in each case.
base::Error MapCryptErr(std::uint32_t code, std::string_view certName, std::string_view step) {
  const CryptRow* row = nullptr;
  for (const CryptRow& r : kCryptTable) {
    if (r.code == code) row = &r;
  }
  const std::string coded = row ? row->coded : "KX-120";
  apperr::Ptr e = coded == "KX-102" ? apperr::New(coded, std::string(certName)) : apperr::New(coded);
  std::string detail = codeDetail(step, code);
  if (row && row->hint == Hint::SHA256) {
    detail += " (driver của token không hỗ trợ SHA-256; hãy cài phiên bản driver mới của nhà cung cấp)";
  } else if (row && row->hint == Hint::Access) {
    detail += " (token từ chối truy cập khóa; thử rút ra cắm lại và nhập đúng mã PIN)";
  }
  e->WithDetail(std::move(detail));
  return e->Err();
}

base::Error PINSetErr(std::uint32_t code, std::string_view certName) {
  // These codes would get "KX-120" and advice about signing from the table; while setting a PIN
  // they become "KX-114" with the bare detail.
  if (code == 0x80090008 || code == 0x80090010 || code == 0x80090029) {
    return apperr::Err(apperr::New("KX-114")->WithDetail(codeDetail("nạp mã PIN", code)));
  }
  base::Error mapped = MapCryptErr(code, certName, "nạp mã PIN");
  apperr::Ptr e = apperr::As(mapped);
  // The remaining "KX-120" results, unlisted codes included, turn into "KX-114" with their detail
  // kept; more exact ones, such as "KX-112", pass through unchanged.
  if (e && e->code == "KX-120") return apperr::Err(apperr::New("KX-114")->WithDetail(e->detail));
  return mapped;
}

// 234 is ERROR_MORE_DATA and 0x800700EA the same error as an HRESULT (234 is 0xEA).
bool IsBufferTooSmall(std::uint32_t code) { return code == 234 || code == 0x800700EA || code == 0x80090028; }

// The extension needs its dot: ".XLSX" matches, "xlsx" does not.
bool IsSpreadsheet(std::string_view extension) {
  const std::string ext = base::ToLowerASCII(extension);
  for (const char* e : {".xls", ".xlsx", ".xlsm", ".csv", ".ods"}) {
    if (ext == e) return true;
  }
  return false;
}

// The text is searched as well, so a busy code quoted there counts even when hresult is a
// different one. It is lowered first, so the codes sought must be written in lower case.
bool IsOfficeBusy(std::uint32_t hresult, std::string_view text) {
  if (hresult == 0x80010001 || hresult == 0x8001010A) return true;
  const std::string t = base::ToLowerASCII(text);
  return t.find("0x80010001") != std::string::npos || t.find("0x8001010a") != std::string::npos;
}

base::Error ConversionFailed(std::string_view fileName, std::string_view detail) {
  apperr::Ptr e = apperr::New("KX-222", std::string(fileName))->WithDetail(std::string(detail));
  // ToLower, not ToLowerASCII, because the Vietnamese phrase sought has letters beyond ASCII.
  const std::string lower = base::ToLower(detail);
  if (lower.find("password") != std::string::npos || lower.find("mật khẩu") != std::string::npos) {
    e->WithFix("File đang có mật khẩu mở: hãy mở file, bỏ mật khẩu, lưu lại rồi thêm vào Kestrova.");
  }
  return e->Err();
}

std::string LibreOfficeProfileArg(std::string_view profileDir) {
  // file:///C:/path: every byte outside the unreserved set (and the path's own separators and
  // the drive's colon) percent-encoded; a blank or a Vietnamese letter left raw hangs the
  // converter.
  std::string path(profileDir);
  std::replace(path.begin(), path.end(), '\\', '/');
  return "-env:UserInstallation=file:///" + base::PercentEncode(path, "/:");
}

}  // namespace winplat
