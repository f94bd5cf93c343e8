// What both HTTP backends share: URL parsing and the common error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/http.h"

namespace sys::httpimpl {

struct URL {
  std::string scheme;    // "http" or "https", lower case
  std::string userinfo;  // as written, without "@"
  std::string host;      // lower case; an IPv6 address without brackets
  int port = 0;          // explicit or the scheme's default
  bool explicitPort = false;
  std::string path;  // path and query, at least "/"

  // "scheme://host[:port]path" without userinfo, for error texts.
  std::string Redacted() const;
  // host:port with brackets around IPv6.
  std::string HostPort() const;
  // host with brackets around IPv6, and ":port" only when the URL gives one.
  std::string Authority() const;
};

// Parses an http or https URL; ErrHttpBadURL on anything else.
base::Result<URL> ParseURL(std::string_view url);

// Parses the URL and checks method and headers; what a backend does first.
base::Result<URL> CheckRequest(const HttpRequest& req);

// "<METHOD> <redacted url>: <cause> (<detail>)" or "<METHOD> <redacted url>: <detail>" in the
// program's words, wrapping cause when given; systemText, the library's own words and code, is
// kept for the log (SystemText) and never in the text.
base::Error RequestError(const std::string& method, const URL& url, const base::Error& cause, std::string_view detail,
                         std::string_view systemText = "");

// The value of an "Authorization: Basic" header.
std::string BasicAuthValue(const std::string& user, const std::string& password);

// The DER of each "CERTIFICATE" block of a PEM text, in order.
std::vector<std::string> PEMCertificates(std::string_view pem);

// The streamed request body, held to its stated length: a reader that ends early or gives more
// fails the request (ErrHttpBadRequest) rather than send a body other than announced.
struct BodySource {
  explicit BodySource(const HttpRequest& r) : req(r) {}
  // Up to cap bytes into buf; 0 at the end.
  base::Result<std::size_t> Read(char* buf, std::size_t cap);

  const HttpRequest& req;
  std::int64_t sent = 0;
};

// Applies the request's body limit, onHead and sink to an answer as it arrives.
struct Receiver {
  explicit Receiver(const HttpRequest& r) : req(r) {}

  // Call when resp.status and resp.headers are complete. False: stop the transfer.
  bool Head();
  // A piece of the body. False: stop the transfer.
  bool Body(std::string_view chunk);
  // What onHead or sink returned: true to go on; else stopped or callbackErr is set.
  bool accept(base::Error e);
  // The error of a stopped transfer, an empty Error for a quiet stop (ErrHttpStop, truncation).
  base::Error StopError(const URL& u) const;

  const HttpRequest& req;
  HttpResponse resp;
  bool headDone = false;
  std::int64_t received = 0;
  base::Error callbackErr;  // from onHead or sink
  bool tooLarge = false;
  bool stopped = false;  // quietly
};

// A "Name: value" header line (no CR/LF) with the value's surrounding blanks taken off; false
// for a line without a colon.
bool ParseHeaderLine(std::string_view line, HttpHeader& out);

// True for a header name equal to `name` ignoring ASCII case.
bool HeaderNameIs(std::string_view a, std::string_view b);

}  // namespace sys::httpimpl
