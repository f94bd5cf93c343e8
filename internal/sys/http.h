// HTTP and HTTPS client transport: libcurl on Linux, WinHTTP on Windows, one interface.
//
// The transport does exactly one exchange per Do: it never follows a redirect (a 3xx answer is
// returned as it is), never retries, and never looks at the proxy environment by itself. The
// caller picks the proxy (ProxyFromEnvironment gives the usual environment rules) and passes it
// with the request, so every request goes direct or through the named proxy and nothing else.
//
// TLS: 1.2 or later, the system's trusted roots plus the request's extra roots, standard
// certificate and host-name checks; SHA-1 signatures are accepted in TLS 1.2 handshakes (older
// servers still sign their key exchange with it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace sys {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The status and headers of an answer, and its body when the request has no sink.
struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the answer, in the order received
  std::string body;                 // empty when the request streamed the body to its sink
  bool truncated = false;           // the body was cut at maxBodyBytes (truncateAtMax)

  // The first header with this name (letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://..." or "https://..."
  std::vector<HttpHeader> headers;

  // The body: `body` as it stands, or, when bodyReader is set, what the reader gives. The reader
  // fills up to `len` bytes of `buf` and returns how many it wrote, 0 at the end, or an error,
  // which ends the request with that error unchanged. With bodyLength -1 the length is unknown
  // and the body goes out chunked.
  std::string body;
  std::function<base::Result<std::size_t>(char* buf, std::size_t len)> bodyReader;
  std::int64_t bodyLength = -1;

  // HTTP Basic authentication, sent with the request when username is not empty.
  std::string username;
  std::string password;

  // "" for a direct connection, else the proxy's address ("http://[user:password@]host:port").
  std::string proxy;

  // PEM certificates trusted as roots for this request besides the system's.
  std::string extraRootsPEM;

  // Limits; zero means none. connectTimeout covers the TCP connection and the TLS handshake;
  // timeout covers the whole exchange, body included.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds timeout{0};

  // The most body bytes taken; -1 for no limit. Over it the request fails with
  // ErrHttpTooLarge(), or, with truncateAtMax, ends quietly with the first maxBodyBytes bytes and
  // HttpResponse::truncated set.
  std::int64_t maxBodyBytes = -1;
  bool truncateAtMax = false;

  // Called once when the answer's status and headers are in, before any body byte. An error
  // ends the request with it (return ErrHttpStop() to end it quietly with no body).
  std::function<base::Error(const HttpResponse& head)> onHead;
  // When set, receives the body in pieces as it arrives (and HttpResponse::body stays empty).
  // An error ends the request with it; ErrHttpStop() ends it quietly, keeping what was read.
  std::function<base::Error(std::string_view chunk)> sink;
};

// Errors. Do's errors read "<METHOD> <url>: <what>" and wrap one of these where one applies,
// so callers test them with Is(). A cancelled or expired ctx gives an error wrapping ctx.Err()
// (base::Canceled() or base::DeadlineExceeded()); an error from bodyReader, onHead or sink comes
// back unchanged.
const base::Error& ErrHttpBadURL();             // "địa chỉ không hợp lệ" (nothing is sent)
const base::Error& ErrHttpBadRequest();         // "yêu cầu không hợp lệ": a method or header that is not
                                                // a token, or a value with CR, LF or NUL (nothing is sent)
const base::Error& ErrHttpBadProxy();           // "địa chỉ proxy không hợp lệ"
const base::Error& ErrHttpTimeout();            // "hết thời gian chờ" (request's own limits)
const base::Error& ErrHttpConnectionRefused();  // "máy chủ từ chối kết nối"
const base::Error& ErrHttpConnect();            // "không kết nối được" (name lookup, unreachable)
const base::Error& ErrHttpTLS();       // "lỗi kết nối bảo mật (TLS)" (handshake, untrusted certificate)
const base::Error& ErrHttpTooLarge();  // "câu trả lời quá lớn"
const base::Error& ErrHttpStop();      // returned by onHead or sink to stop reading

// One exchange per Do. Safe for use by several tasks at once; keeps a few idle connections.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

// The platform's transport.
std::shared_ptr<HttpTransport> NewHttpTransport();

// Proxy rules of the usual environment variables.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};
// Reads the variables, the upper-case name first (an empty value counts as unset).
ProxyEnvironment ProxyEnvironmentFromProcess();
// The proxy for a request to `url`: "" for direct, else the proxy's address (with "http://" put
// in front when it has no scheme), or ErrHttpBadProxy for a value that is not an address.
// https requests use httpsProxy, http requests httpProxy. "localhost" and loopback addresses are
// always direct. noProxy is a comma-separated list: "*" (everything), IP addresses, CIDR ranges,
// host names ("example.com" covers its subdomains too, ".example.com" only the subdomains,
// "*.example.com" the same), each optionally with ":port".
base::Result<std::string> ProxyForURL(const ProxyEnvironment& env, std::string_view url);
// ProxyForURL with the process's environment.
base::Result<std::string> ProxyFromEnvironment(std::string_view url);

}  // namespace sys
