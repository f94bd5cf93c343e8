// The portable half of the HTTP transport: errors, URL parsing and the proxy rules.
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/sys/http.h"
#include "internal/sys/http_internal.h"

namespace sys {

// Each sentinel is a function-local static: built on the first call, with thread-safe
// initialization, and the same object on later calls, so other static initializers can use it
// without depending on their order.
const base::Error& ErrHttpBadURL() {
  static const base::Error e = base::NewSentinel("địa chỉ không hợp lệ");
  return e;
}
const base::Error& ErrHttpBadRequest() {
  static const base::Error e = base::NewSentinel("yêu cầu không hợp lệ");
  return e;
}
const base::Error& ErrHttpBadProxy() {
  static const base::Error e = base::NewSentinel("địa chỉ proxy không hợp lệ");
  return e;
}
const base::Error& ErrHttpTimeout() {
  static const base::Error e = base::NewSentinel("hết thời gian chờ");
  return e;
}
const base::Error& ErrHttpConnectionRefused() {
  static const base::Error e = base::NewSentinel("máy chủ từ chối kết nối");
  return e;
}
const base::Error& ErrHttpConnect() {
  static const base::Error e = base::NewSentinel("không kết nối được");
  return e;
}
const base::Error& ErrHttpTLS() {
  static const base::Error e = base::NewSentinel("lỗi kết nối bảo mật (TLS)");
  return e;
}
const base::Error& ErrHttpTooLarge() {
  static const base::Error e = base::NewSentinel("câu trả lời quá lớn");
  return e;
}
const base::Error& ErrHttpStop() {
  static const base::Error e = base::NewSentinel("stop reading");
  return e;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (httpimpl::HeaderNameIs(h.name, name)) return h.value;
  }
  return "";
}

namespace httpimpl {

bool HeaderNameIs(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

bool ParseHeaderLine(std::string_view line, HttpHeader& out) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out = {std::string(line.substr(0, colon)), std::string(value)};
  return true;
}

namespace {
// After ParseURL a colon in a host can only come from a bracketed address, because splitHostPort
// strips the port and refuses several colons outside brackets. "::1" becomes "[::1]" again.
std::string bracketIPv6(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
}  // namespace

std::string URL::HostPort() const { return bracketIPv6(host) + ":" + std::to_string(port); }
std::string URL::Authority() const { return explicitPort ? HostPort() : bracketIPv6(host); }

// Leaves out userinfo, so request errors built on it do not repeat a user name or password. The
// query is part of path and stays.
std::string URL::Redacted() const { return scheme + "://" + Authority() + path; }

namespace {

base::Error badURL(std::string_view url, std::string_view why) {
  return base::Wrap(ErrHttpBadURL(), base::Sprintf("địa chỉ không hợp lệ %q: %s", url, why));
}

// The limit of five digits keeps the number within int (99999 at most) before the range check.
// Zero passes here and is refused by ParseURL.
bool parsePort(std::string_view s, int& port) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(s.data(), s.data() + s.size(), port);
  return port <= 65535;
}

// Splits "host[:port]" or "[v6][:port]". False when malformed.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port, bool& bracketed) {
  bracketed = false;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    bracketed = true;
    auto rest = hp.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(hp);
    return true;
  }
  if (hp.find(':') != colon) return false;  // a bare IPv6 address needs brackets
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return badURL(text, "thiếu kiểu địa chỉ (http:// hoặc https://)");
  u.scheme = base::ToLowerASCII(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return badURL(text, "kiểu địa chỉ không được hỗ trợ");
  // Runs over the whole text, so CR and LF cannot get into a request or message through a part of
  // the URL. The cast matters where char is signed: bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return badURL(text, "có dấu cách hoặc ký tự điều khiển");
  }
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.path = tail.empty() ? "/" : (tail[0] == '?' ? "/" + std::string(tail) : std::string(tail));
  // The last '@' divides, so one inside the password survives: "u:p@q@h" gives userinfo "u:p@q"
  // and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string host, port;
  bool bracketed = false;
  if (!splitHostPort(authority, host, port, bracketed)) return badURL(text, "tên máy sai");
  if (host.empty()) return badURL(text, "thiếu tên máy");
  if (!bracketed && host.find_first_of("[]") != std::string::npos) return badURL(text, "tên máy sai");
  u.host = base::ToLowerASCII(host);
  if (!port.empty() || authority.ends_with(":")) {
    if (!parsePort(port, u.port) || u.port == 0) return badURL(text, "cổng sai");
    u.explicitPort = true;
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  return u;
}

namespace {

// Letters, digits and the punctuation that HTTP allows in a token. Space, colon, CR and LF are
// outside the set, so a method or field name that passes cannot break up its line.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The length 3 is needed: built from the bare literal, the view would end before the NUL and that
// byte would no longer be refused.
bool fieldValueOK(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Parses the URL first, because the messages below use its redacted form, and returns it so that
// the caller need not parse again. For a bad header value the message names the field but does not
// show the value.
base::Result<URL> CheckRequest(const HttpRequest& req) {
  KX_TAKE(u, ParseURL(req.url));
  auto bad = [&](std::string what) {
    return base::Wrap(ErrHttpBadRequest(),
                      base::Sprintf("%s %s: yêu cầu không hợp lệ: %s", req.method, u.Redacted(), what));
  };
  if (!isToken(req.method)) return bad(base::Sprintf("phương thức %q", req.method));
  for (const auto& h : req.headers) {
    if (!isToken(h.name)) return bad(base::Sprintf("tên trường đầu %q", h.name));
    if (!fieldValueOK(h.value)) return bad(base::Sprintf("giá trị của trường đầu %s", h.name));
  }
  // Basic credentials travel base64-encoded, so any byte is safe there; a proxy address is a URL.
  if (!fieldValueOK(req.proxy)) return bad("địa chỉ proxy");
  return u;
}

namespace {

// A request's error in the program's words, with the library's words behind it for the log.
class RequestFailure final : public base::ErrorBase {
 public:
  RequestFailure(std::string m, base::Error cause, std::string system)
      : message_(std::move(m)), cause_(std::move(cause)), system_(std::move(system)) {}
  std::string Message() const override { return message_; }
  base::Error Unwrap() const override { return cause_; }
  // Joins the texts from the inside out: the cause's own system text first, then the one given
  // here, with "; " between them when both are present.
  std::string SystemText() const override {
    const std::string inner = cause_.SystemText();
    if (inner.empty()) return system_;
    return system_.empty() ? inner : system_ + "; " + inner;
  }

 private:
  std::string message_;
  base::Error cause_;
  std::string system_;
};

}  // namespace

base::Error RequestError(const std::string& method, const URL& url, const base::Error& cause, std::string_view detail,
                         std::string_view systemText) {
  std::string text = method + " " + url.Redacted() + ": ";
  std::string system;
  if (!systemText.empty()) system = method + " " + url.Redacted() + ": " + std::string(systemText);
  if (cause) {
    text += cause.Message();
    if (!detail.empty()) text += " (" + std::string(detail) + ")";
  } else {
    text += detail.empty() ? std::string("lỗi kết nối") : std::string(detail);
  }
  return base::Error(std::make_shared<RequestFailure>(std::move(text), cause, std::move(system)));
}

// Returns the decoded bytes of the certificate blocks in their order in the text. Text outside the
// markers is ignored, a block that fails to decode or is empty is skipped, and a begin marker
// without an end marker stops the scan, keeping what was found before it.
std::vector<std::string> PEMCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t start = pos + kBegin.size();
    size_t end = pem.find(kEnd, start);
    if (end == std::string_view::npos) break;
    std::string b64;
    for (char c : pem.substr(start, end - start)) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64.push_back(c);
    }
    if (auto der = base::Base64Decode(b64); der.ok() && !der->empty()) out.push_back(std::move(*der));
    pos = end + kEnd.size();
  }
  return out;
}

// Gives the next piece of a streamed body and holds the reader to bodyLength when that is not
// negative. With length 10, 8 bytes sent and room for 4, the reader is asked for 2; that completes
// the length, so it must then report its end. Zero means the body is finished.
base::Result<std::size_t> BodySource::Read(char* buf, std::size_t cap) {
  auto mismatch = [&](std::string what) -> base::Error {
    return base::Wrap(ErrHttpBadRequest(), base::Sprintf("yêu cầu không hợp lệ: nội dung gửi đi %s (báo trước %d byte)",
                                                         what, req.bodyLength));
  };
  if (req.bodyLength >= 0) {
    std::int64_t left = req.bodyLength - sent;
    if (left == 0) return std::size_t{0};
    cap = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(cap)));
  }
  KX_TAKE(got, req.bodyReader(buf, cap));
  // Limits the count to the room offered, so a reader that reports more than it was asked for
  // cannot push `sent` past the declared length.
  std::size_t n = std::min(got, cap);
  if (req.bodyLength >= 0) {
    // An early end has to be an error: returning 0 here would look like a complete body although
    // fewer bytes went out than announced.
    if (n == 0 && sent < req.bodyLength) return mismatch(base::Sprintf("hết sau %d byte", sent));
    if (sent + static_cast<std::int64_t>(n) == req.bodyLength) {
      // The reader must be at its end too; asked before the last piece goes out.
      char probe;
      KX_TAKE(more, req.bodyReader(&probe, 1));
      if (more > 0) return mismatch("dài hơn đã báo");
    }
  }
  sent += static_cast<std::int64_t>(n);
  return n;
}

// Sets headDone before anything else, so that Body does not run this again. A declared length over
// the limit is refused before onHead sees the answer. A missing or unreadable Content-Length
// leaves len at -1, and then only the count kept in Body enforces the limit. False means stop
// reading.
bool Receiver::Head() {
  headDone = true;
  if (req.maxBodyBytes >= 0 && !req.truncateAtMax) {
    std::string cl = resp.Header("Content-Length");
    std::int64_t len = -1;
    if (!cl.empty()) std::from_chars(cl.data(), cl.data() + cl.size(), len);
    if (len > req.maxBodyBytes) {
      tooLarge = true;
      return false;
    }
  }
  return !req.onHead || accept(req.onHead(resp));
}

// Turns a callback's result into state: no error means go on, ErrHttpStop sets only `stopped`, and
// another error is stored for StopError to hand back unchanged.
bool Receiver::accept(base::Error e) {
  if (e.Is(ErrHttpStop())) {
    stopped = true;
    return false;
  }
  callbackErr = std::move(e);
  return !callbackErr;
}

// Runs Head on the first chunk if it has not run yet, then applies the limit. With a limit of 10,
// 8 bytes received and a chunk of 5, the request either fails with none of this chunk delivered
// or, with truncateAtMax, passes on 2 bytes and stops. A body of exactly 10 bytes does not count
// as truncated.
bool Receiver::Body(std::string_view chunk) {
  if (!headDone && !Head()) return false;
  size_t take = chunk.size();
  bool over = false;
  if (req.maxBodyBytes >= 0 && received + static_cast<std::int64_t>(take) > req.maxBodyBytes) {
    if (!req.truncateAtMax) {
      tooLarge = true;
      return false;
    }
    take = static_cast<size_t>(req.maxBodyBytes - received);
    over = true;
  }
  received += static_cast<std::int64_t>(take);
  // Nothing is left to take when earlier chunks already filled the limit; the sink is then not
  // called with an empty piece.
  if (take > 0) {
    if (req.sink) {
      if (!accept(req.sink(chunk.substr(0, take)))) return false;
    } else {
      resp.body.append(chunk.data(), take);
    }
  }
  // Comes after delivery, so an error or stop from the sink on the last piece takes precedence
  // over the truncated mark.
  if (over) {
    resp.truncated = true;
    stopped = true;
    return false;
  }
  return true;
}

// A callback's error comes before the size limit. Null means that the receiver has no error to
// report, which includes a quiet stop.
base::Error Receiver::StopError(const URL& u) const {
  if (callbackErr) return callbackErr;
  if (tooLarge) {
    return RequestError(req.method, u, ErrHttpTooLarge(), base::Sprintf("quá %d byte", req.maxBodyBytes));
  }
  return nullptr;
}

// The user name must not contain a colon, because the receiving side splits the decoded text at
// the first one; the password may.
std::string BasicAuthValue(const std::string& user, const std::string& password) {
  return "Basic " + base::Base64Encode(user + ":" + password);
}

}  // namespace httpimpl

// ---- Proxy rules ----

namespace {

using IP = std::array<unsigned char, 16>;  // IPv4 as IPv4-mapped IPv6

// Accepts exactly four decimal parts and stores them in bytes 12 to 15 behind the ff ff marker.
// Leading zeros, as in "010", are refused, since some parsers read them as octal.
std::optional<IP> parseIPv4(std::string_view s) {
  IP ip{};
  ip[10] = ip[11] = 0xff;
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i || j - i > 3 || (j - i > 1 && s[i] == '0')) return std::nullopt;
    int v = 0;
    std::from_chars(s.data() + i, s.data() + j, v);
    if (v > 255) return std::nullopt;
    ip[12 + part] = static_cast<unsigned char>(v);
    ++part;
    if (part < 4) {
      if (j >= s.size() || s[j] != '.') return std::nullopt;
      ++j;
    }
    i = j;
  }
  // No dot is consumed after the fourth part, so "1.2.3.4.5" leaves ".5" over and fails here.
  if (i != s.size()) return std::nullopt;
  return ip;
}

// Writes the groups from the front and remembers where "::" stood, then shifts the later groups to
// the end. For "fe80::1", gap is 1 and n is 2, so one group moves to bytes 14 and 15 and the bytes
// between stay zero.
std::optional<IP> parseIPv6(std::string_view s) {
  IP ip{};
  int gap = -1;  // index (in 16-bit groups) of "::"
  int n = 0;     // groups written
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return ip;
  }
  while (i < s.size()) {
    // Refuses a ninth group, which also keeps the writes below within the 16 bytes.
    if (n == 8) return std::nullopt;
    // An embedded IPv4 address ends the text.
    size_t next = s.find(':', i);
    std::string_view group = s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (group.find('.') != std::string_view::npos) {
      if (next != std::string_view::npos || n > 6) return std::nullopt;
      auto v4 = parseIPv4(group);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[2 * n + k] = (*v4)[12 + k];
      n += 2;
      i = s.size();
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    int v = 0;
    for (char c : group) {
      int d = base::HexDigitValue(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    ip[2 * n] = static_cast<unsigned char>(v >> 8);
    ip[2 * n + 1] = static_cast<unsigned char>(v & 0xff);
    ++n;
    if (next == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = next + 1;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave it open how many zero groups each one stands for.
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single ':'
    }
  }
  if (gap < 0) {
    if (n != 8) return std::nullopt;
    return ip;
  }
  // With eight groups written, "::" has no zeros left to stand for.
  if (n == 8) return std::nullopt;
  // Move the groups after the gap to the end.
  IP out{};
  for (int k = 0; k < gap * 2; ++k) out[k] = ip[k];
  int after = n - gap;
  for (int k = 0; k < after * 2; ++k) out[16 - after * 2 + k] = ip[gap * 2 + k];
  return out;
}

std::optional<IP> parseIP(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return parseIPv6(s);
  return parseIPv4(s);
}

bool isV4(const IP& ip) {
  for (int k = 0; k < 10; ++k) {
    if (ip[k]) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  for (int k = 0; k < 15; ++k) {
    if (ip[k]) return false;
  }
  return ip[15] == 1;
}

// Compares whole bytes first, then the leading bits of the last one: 100 bits are 12 full bytes
// and a mask of 0xf0 on the next. With 0 bits every address matches.
bool inPrefix(const IP& ip, const IP& net, int bits) {
  for (int k = 0; k < 16 && bits > 0; ++k, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[k] & mask) != (net[k] & mask)) return false;
  }
  return true;
}

// The kind decides which fields count: ip for kIP and kCIDR, bits for kCIDR, domain and matchHost
// for kDomain, and port for kIP and kDomain, where an empty port matches all ports. bits is
// counted over the 16-byte form.
struct NoProxyEntry {
  enum Kind { kAll, kIP, kCIDR, kDomain } kind = kAll;
  IP ip{};
  int bits = 0;
  std::string domain;  // starts with "."
  bool matchHost = false;
  std::string port;
};

std::vector<NoProxyEntry> parseNoProxy(std::string_view list) {
  std::vector<NoProxyEntry> out;
  size_t i = 0;
  // The `<=` works together with the step to size() + 1 after the last item: an empty list or a
  // trailing comma gives one more, empty item, which is skipped, and then the loop ends.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    std::string_view raw = list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    i = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string p = base::ToLowerASCII(base::TrimSpace(raw));
    if (p.empty()) continue;
    NoProxyEntry e;
    // An asterisk alone covers everything, so the other entries are dropped.
    if (p == "*") return {e};
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto ip = parseIP(std::string_view(p).substr(0, slash));
      int bits = -1;
      std::string_view b = std::string_view(p).substr(slash + 1);
      bool digits = !b.empty() && b.size() <= 3 && b.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits) std::from_chars(b.data(), b.data() + b.size(), bits);
      if (ip && digits) {
        int max = isV4(*ip) && p.find(':') == std::string::npos ? 32 : 128;
        if (bits <= max) {
          e.kind = NoProxyEntry::kCIDR;
          e.ip = *ip;
          e.bits = max == 32 ? bits + 96 : bits;
          out.push_back(e);
        }
      }
      continue;  // a malformed range is skipped
    }
    std::string host, port;
    bool bracketed = false;
    if (!httpimpl::splitHostPort(p, host, port, bracketed)) {
      host = p;  // e.g. a bare IPv6 address
      port.clear();
    } else if (host.empty()) {
      continue;
    }
    if (auto ip = parseIP(host)) {
      e.kind = NoProxyEntry::kIP;
      e.ip = *ip;
      e.port = port;
      out.push_back(e);
      continue;
    }
    // Cutting the asterisk leaves a leading dot, so matchHost stays false and the bare domain
    // itself is not covered.
    if (host.starts_with("*.")) host = host.substr(1);
    e.kind = NoProxyEntry::kDomain;
    // The dot is added so that the suffix test stops at a label boundary: "example.com" covers
    // "a.example.com" but not "badexample.com". matchHost then lets the name itself match as well.
    if (host[0] != '.') {
      e.matchHost = true;
      host = "." + host;
    }
    e.domain = host;
    e.port = port;
    out.push_back(e);
  }
  return out;
}

// False means a direct connection, and the first matching entry decides. Host names compare
// exactly because ParseURL and parseNoProxy both lower-case them.
bool useProxy(const httpimpl::URL& u, const std::string& noProxy) {
  if (u.host == "localhost") return false;
  // Only an address written in the URL counts here. Host names are not looked up, so address and
  // range entries do not apply to them.
  auto ip = parseIP(u.host);
  if (ip && isLoopback(*ip)) return false;
  std::string port = std::to_string(u.port);
  for (const auto& e : parseNoProxy(noProxy)) {
    switch (e.kind) {
      case NoProxyEntry::kAll: return false;
      case NoProxyEntry::kIP:
        if (ip && *ip == e.ip && (e.port.empty() || e.port == port)) return false;
        break;
      case NoProxyEntry::kCIDR:
        if (ip && inPrefix(*ip, e.ip, e.bits)) return false;
        break;
      case NoProxyEntry::kDomain:
        if ((u.host.ends_with(e.domain) || (e.matchHost && u.host == e.domain.substr(1))) &&
            (e.port.empty() || e.port == port)) {
          return false;
        }
        break;
    }
  }
  return true;
}

base::Result<std::string> parseProxy(const std::string& value) {
  std::string v(base::TrimSpace(value));
  auto bad = [&](std::string_view why) -> base::Error {
    return base::Wrap(ErrHttpBadProxy(), base::Sprintf("địa chỉ proxy không hợp lệ %q: %s", value, why));
  };
  if (v.find("://") == std::string::npos) v = "http://" + v;
  auto sep = v.find("://");
  std::string scheme = base::ToLowerASCII(std::string_view(v).substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return bad("kiểu địa chỉ không được hỗ trợ");
  }
  // Parse the rest as an http URL to check host and port.
  auto u = httpimpl::ParseURL("http" + v.substr(sep));
  if (!u.ok()) return bad("tên máy hoặc cổng sai");
  std::string out = scheme + "://";
  if (!u->userinfo.empty()) out += u->userinfo + "@";
  // Authority writes a port only if the value had one, so the default that ParseURL fills in for
  // the borrowed http scheme does not end up on a socks or https proxy.
  return out + u->Authority();
}

std::string getenvFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // The result is a copy, so it does not depend on getenv's pointer staying valid when the
    // environment changes later.
    if (v && *v) return v;
  }
  return "";
}

}  // namespace

ProxyEnvironment ProxyEnvironmentFromProcess() {
  ProxyEnvironment env;
  env.httpProxy = getenvFirst("HTTP_PROXY", "http_proxy");
  env.httpsProxy = getenvFirst("HTTPS_PROXY", "https_proxy");
  env.noProxy = getenvFirst("NO_PROXY", "no_proxy");
  return env;
}

base::Result<std::string> ProxyForURL(const ProxyEnvironment& env, std::string_view url) {
  KX_TAKE(u, httpimpl::ParseURL(url));
  const std::string& value = u.scheme == "https" ? env.httpsProxy : env.httpProxy;
  // The proxy value is parsed only after it is known to be needed, so a malformed one causes no
  // error for hosts that go direct.
  if (value.empty() || !useProxy(u, env.noProxy)) return std::string();
  return parseProxy(value);
}

base::Result<std::string> ProxyFromEnvironment(std::string_view url) {
  return ProxyForURL(ProxyEnvironmentFromProcess(), url);
}

}  // namespace sys
