// ServerClient: the one HTTPS client of the vendor's workflow server. It builds requests with the
// program's identification headers and, where a call needs it, the user's session token; sends
// JSON bodies, streams multipart uploads from files and downloads into files; turns error answers
// and transport failures into coded errors; and keeps the application's online flag.
//
// It holds no state but the connection pool and the exchanges in flight: the base address and the
// token are read from the environment and the configuration on every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/platform.h"
#include "internal/sys/http.h"

namespace desktop {

// One file of a multipart upload.
struct UploadPart {
  std::string Field;  // form field name
  std::string Name;   // file name announced to the server
  std::string Path;   // local file whose bytes are sent
};

class ServerClient {
 public:
  // Decodes a JSON answer into a record; an error means it did not fit.
  using Decoder = std::function<base::Error(const api::Json&)>;

  static constexpr std::int64_t kMaxAnswer = 32ll << 20;   // a decoded answer
  static constexpr std::int64_t kMaxErrorBody = 64 << 10;  // an error answer's body
  static constexpr auto kCallLimit = std::chrono::seconds(30);
  static constexpr auto kLongLimit = std::chrono::minutes(30);
  static constexpr auto kConnectLimit = std::chrono::seconds(10);
  static constexpr auto kHeadLimit = std::chrono::seconds(60);  // after the request was written
  // The longest pause of an upload's or a download's bytes, either way, before it is given up.
  static constexpr auto kIdleLimit = std::chrono::seconds(60);

  // transport: the platform's when null. roots: PEM certificates trusted for the server besides
  // the system's (the built-in public roots, and a test CA in tests).
  ServerClient(ConfigStore& cfg, Platform& plat, std::atomic<bool>& online, std::shared_ptr<base::Clock> clock,
               std::shared_ptr<sys::HttpTransport> transport, std::string roots);

  // KESTROVA_SERVER when set, else "serverUrl", else the built-in address; no trailing "/".
  std::string base() const;
  // The unsealed session token, or "" (no session, bad base64, unsealing failed).
  std::string sessionToken() const;
  // A request to base() + path with the device headers, and the bearer token when one is given.
  sys::HttpRequest newRequest(const std::string& method, const std::string& path, const std::string& token) const;

  // Ends what this sealed session still has in flight: each exchange that carries it is cancelled
  // and waited for (10 s at most, for a transport that cannot be interrupted). Called once the
  // session is gone from the configuration, so no exchange with it starts afterwards either.
  void EndSession(const std::string& sealed);

  // One JSON exchange: in (when not null) as the body, the answer decoded by out (when set).
  base::Error call(const base::Context& ctx, const std::string& method, const std::string& path, const api::Json* in,
                   const Decoder& out, bool auth);
  template <class Out>
  base::Error call(const base::Context& ctx, const std::string& method, const std::string& path, const api::Json* in,
                   Out* out, bool auth) {
    return call(ctx, method, path, in, out ? decoderOf(out) : Decoder(), auth);
  }
  // A multipart/form-data POST with auth: the field "meta" (JSON), then each file in order,
  // streamed from disk as it is sent.
  base::Error upload(const base::Context& ctx, const std::string& path, const api::Json& meta,
                     const std::vector<UploadPart>& parts, const Decoder& out);
  // A GET streamed into dst + ".tai-ve", moved onto dst when complete: dst is absent, as it was,
  // or complete.
  base::Error download(const base::Context& ctx, const std::string& path, const std::string& dst, bool auth);

  // Another idle limit for the uploads and downloads that start afterwards (a test's short one).
  void setIdleLimit(std::chrono::nanoseconds limit) { idleNanos_ = limit.count(); }

  // The server's clock: trusted time minus local time in nanoseconds.
  base::Result<std::int64_t> serverOffset(const base::Context& ctx);

  // The coded error of an error answer (status 300 or above) with its body.
  static base::Error mapHTTPError(int status, const std::string& body);
  // A coded error or a cancellation unchanged; anything else "KX-301" with its text as detail.
  static base::Error netErr(const base::Error& err);

  template <class Out>
  static Decoder decoderOf(Out* out) {
    return [out](const api::Json& j) { return api::FromJSON(j, *out); };
  }

 private:
  // The token of a sealed session, or "" (none, bad base64, unsealing failed).
  std::string unseal(const std::string& sealed) const;

  // One exchange's hold on the session it carries: the token, the context the exchange runs
  // under (which EndSession cancels), and the hold itself, released when the exchange ends.
  struct SessionHold {
    std::string token;
    base::Context ctx;
    std::shared_ptr<void> release;
  };
  // The current session for one exchange under ctx ("KX-304" when there is none); without auth,
  // ctx alone.
  base::Result<SessionHold> holdSession(const base::Context& ctx, bool auth);
  // A failed exchange's error: "KX-304" when EndSession cut it short (its hold ended while the
  // caller's context goes on), else netErr's.
  static base::Error exchangeErr(const base::Context& ctx, const SessionHold& hold, const base::Error& err);

  // One exchange on the shared transport with the common settings and the answer-head limit;
  // with idleLimit, also the limit of a pause in the bytes of the request's and the answer's
  // bodies.
  base::Result<sys::HttpResponse> send(const base::Context& ctx, sys::HttpRequest req, std::chrono::milliseconds total,
                                       bool idleLimit = false) const;

  ConfigStore& cfg_;
  Platform& plat_;
  std::atomic<bool>& online_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<sys::HttpTransport> transport_;
  std::string roots_;
  std::atomic<std::int64_t> idleNanos_{std::chrono::nanoseconds(kIdleLimit).count()};

  // The authenticated exchanges in flight: the sealed session each carries and its cancel.
  struct InFlight {
    base::Mutex mu;
    base::CondVar ended;
    std::uint64_t next GUARDED_BY(mu) = 0;
    std::map<std::uint64_t, std::pair<std::string, std::function<void()>>> uses GUARDED_BY(mu);
  };
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
};

}  // namespace desktop
