// LocalServer: the HTTP server on the loopback interface through which the pages reach the
// program. It serves the pages and the PDF viewer from files built into the program, the calls
// under "/api/", dropped files under "/upload" and PDF previews under "/pdf/", all behind the
// Host/Origin guard; the calls, uploads and previews also need the token.
//
// Every connection is served on a thread of its own, which the server joins: Close ends only when
// no thread of the server is left. Any local process can connect, so the server bounds what a
// stranger can cost it: connections are capped, and when they are all taken a new one takes the
// place of one that never served a call with the token (then of one idle between calls), such a
// connection gets only a short time to send its request, idle ones are closed after a time-out,
// and a refused request is answered from its headers alone (its body is never read into memory
// or onto disk). Connections cost their socket only (they share the server's one I/O context),
// and the sockets stay within half of the process's open-file limit: past it new connections
// wait in the listen queue while the oldest untrusted ones close, and an accept that finds no
// descriptor left waits a moment and tries again. A call ends when its page closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace desktop {

class App;
class Workflow;
using Json = nlohmann::ordered_json;

// A call's outcome: a result value (std::nullopt: "data" left out of the envelope), or an error.
using CallResult = base::Result<std::optional<Json>>;
// One call of the table: (the request's context, the raw JSON parameters).
using RpcFunc = std::function<CallResult(const base::Context&, std::string_view body)>;

struct ServerLimits {
  int maxConnections = 64;                  // then a new one takes the place of another
  std::chrono::milliseconds idle{60000};    // waiting for the next request on a connection
  std::chrono::milliseconds header{10000};  // reading a request's header once it began
  std::chrono::milliseconds io{60000};      // each read or write of a body while it moves
  // A connection that has served no request with the token waits at most this long, from its
  // start, for a request and its header.
  std::chrono::milliseconds untrusted{5000};
};

struct ServerOptions {
  ServerLimits limits;
  // Tests: more calls, added to the table after the program's own.
  std::function<void(class LocalServer&)> extraMethods;
  // Tests: told of each accept that failed (out of descriptors), on the server's I/O thread.
  std::function<void()> onAcceptFailure;
};

class LocalServer {
 public:
  // Opens the listener on 127.0.0.1 with a port the system chooses, makes the token, fills the
  // call table and starts serving on a task of its own. The error is the listener's. The
  // application and its workflow outlive the server.
  static base::Result<std::unique_ptr<LocalServer>> Listen(App& app, Workflow& workflow, ServerOptions opts = {});
  // Close.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // "http://127.0.0.1:<port>/#t=<token>": the token rides in the fragment, never in a request.
  std::string URL() const;
  // "127.0.0.1:<port>".
  const std::string& Addr() const;
  const std::string& Token() const;

  // Stops accepting, closes idle connections, lets running requests finish for at most 2
  // seconds, then ends the contexts of those still running and their reads, and waits until
  // every thread of the server has ended. True when none was left running after the 2 seconds.
  bool Close();

  // The names of the calls being answered now, in order, each as often as it runs.
  std::vector<std::string> RunningCalls() const;

  // The id under which "/pdf/<id>" serves path for 12 hours from now; the same path keeps its id.
  std::string registerPreview(const std::string& path);

  // Runs f on a thread of its own, which Close waits for as for a running request. f's context
  // ends with the application's or at Close.
  void go(std::function<void(const base::Context&)> f);

  // Adds a call to the table; only while the table is being filled, before serving starts.
  void add(std::string name, RpcFunc call);
  App& app();
  Workflow& workflow();

  struct Core;

 private:
  explicit LocalServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Fills the call table with every call of the program (calls_*.cpp).
void registerMethods(LocalServer& srv);

// The reply envelope {"ok", "data", "error"}, and its text as writeJSON sends it: "<", ">" and
// "&" inside strings as Unicode escapes, one line break at the end.
Json envelope(const CallResult& r);
std::string envelopeText(const Json& env);

// Runs a call with every unexpected failure turned into "KX-999" ("lỗi nội bộ ở <name>: ...").
CallResult safeCall(const base::Context& ctx, std::string_view name, const RpcFunc& call, std::string_view body);

}  // namespace desktop
