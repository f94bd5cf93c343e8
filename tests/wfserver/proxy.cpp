/*
 * Accepts TLS connections on loopback, passes their requests to the double over a second TLS
 * connection, and spoils the answers that match a fault. Each accepted socket gets its own thread
 * and Connection, which serves requests one after another until one of them ends the connection.
 * The connections share one State, whose mutex guards the faults, the log and the count of stalls.
 * Paths under /_proxy/ are answered from that State and do not reach the double, so a control call
 * on one connection can release a stall on another.
 */
#include "tests/wfserver/proxy.h"

// Before Asio: Boost 1.74 uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace wfserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;
using Json = nlohmann::ordered_json;

struct ProxyFault {
  std::string method;  // "" for any
  std::string path;    // exact, or a prefix when it ends with "*"; the query is not part of it
  std::string mode;
  int ms = 30000;
  int times = -1;

  bool Matches(const std::string& m, const std::string& p) const {
    if (!method.empty() && method != m) return false;
    if (!path.empty() && path.back() == '*') return p.rfind(path.substr(0, path.size() - 1), 0) == 0;
    return path == p;
  }
};

// The faults, log and stalls shared by the connection threads; its public methods take the mutex
// themselves, so none of them may call another.
class State {
 public:
  std::optional<ProxyFault> take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->Matches(method, path)) continue;
      // Copied before the erase below, which would leave the iterator invalid.
      ProxyFault f = *it;
      // With times 2 the first match leaves 1 and the second reaches 0 and removes the fault. A
      // value of zero or less is not counted down, so the default -1 lasts until the faults are
      // cleared.
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  void log(Json entry) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }

  // Answers a control call.
  Json control(const std::string& method, const std::string& path, const std::string& query, const std::string& body) {
    std::lock_guard lock(mu_);
    // Parsing without exceptions gives a discarded value for bad JSON instead of throwing.
    const Json in = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
    if (method == "POST" && path == "/_proxy/faults") {
      if (in.is_object() && in.value("clear", false)) faults_.clear();
      else if (in.is_array())
        for (const auto& f : in) faults_.push_back(faultFrom(f));
      else faults_.push_back(faultFrom(in));
      return {{"ok", true}};
    }
    if (method == "POST" && (path == "/_proxy/release" || path == "/_proxy/reset")) {
      // Stalls compare this counter with the value they started from, so one increase ends those
      // under way without touching later ones.
      ++releases_;
      changed_.notify_all();
      if (path == "/_proxy/reset") {
        faults_.clear();
        log_ = Json::array();
      }
      return {{"ok", true}};
    }
    if (method == "GET" && path == "/_proxy/log") {
      Json out = log_;
      if (query == "clear=1") log_ = Json::array();
      return out;
    }
    if (method == "GET" && path == "/_proxy/holding") return {{"holding", holding_}};
    // Null tells the caller that no control call matched, which it turns into a 404.
    return nullptr;
  }

  // Holds until ms passed, a release, or gone() says the client left; the outcome.
  std::string hold(int ms, const std::function<bool()>& gone) {
    std::unique_lock lock(mu_);
    ++holding_;
    // Remembering the count at entry means that a release made before this stall began does not
    // end it.
    const std::uint64_t at = releases_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string outcome = "timed-out";
    while (std::chrono::steady_clock::now() < end) {
      if (releases_ != at) {
        outcome = "released";
        break;
      }
      // The lock is dropped while the socket is checked, so other connections and control calls
      // are not held up by it.
      lock.unlock();
      const bool left = gone();
      lock.lock();
      if (left) {
        outcome = "client-gone";
        break;
      }
      // A release wakes the wait at once; a client leaving does not signal the condition, so the
      // socket is looked at again about every 20 ms.
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    --holding_;
    return outcome;
  }

 private:
  static ProxyFault faultFrom(const Json& j) {
    ProxyFault f;
    f.method = j.value("method", "");
    f.path = j.value("path", "");
    f.mode = j.value("mode", "refuse");
    f.ms = j.value("ms", 30000);
    f.times = j.value("times", -1);
    return f;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ProxyFault> faults_;
  Json log_ = Json::array();
  std::uint64_t releases_ = 0;
  int holding_ = 0;
};

// Whether the peer of a socket closed it or sent anything (a client that gives up on a held
// answer closes; it has nothing else to send while it waits).
bool peerLeft(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // A timeout of zero makes poll return at once, which suits the repeated checks in hold.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Writes the head with the double's own fields, Content-Length among them, so after a cut or a
// stall the client still expects the full body.
std::string headText(const http::response<http::string_body>& res) {
  std::string h = "HTTP/1.1 " + std::to_string(res.result_int()) + " " + std::string(res.reason()) + "\r\n";
  for (const auto& f : res) h += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  return h + "\r\n";
}

// One client connection and its matching connection to the double, used by a single thread. The
// second is opened on the first forwarded request and kept for later ones.
class Connection {
 public:
  Connection(tcp::socket sock, asio::ssl::context& serverTLS, asio::ssl::context& clientTLS, int upstream, State& state)
      : down_(std::move(sock), serverTLS), clientTLS_(clientTLS), upstream_(upstream), state_(state) {}

  void Serve() {
    beast::error_code ec;
    down_.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    while (serveOne()) {
    }
    // The socket is closed without a TLS shutdown, so the client sees the connection break off
    // rather than end in order.
    down_.next_layer().close(ec);
    if (up_) up_->next_layer().close(ec);
  }

 private:
  bool writeDown(std::string_view data) {
    beast::error_code ec;
    asio::write(down_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  bool connectUp() {
    if (up_) return true;
    beast::error_code ec;
    // Built in a local and stored only after the handshake, so a non-null up_ has completed both
    // connect and handshake.
    auto s = std::make_unique<TLSStream>(down_.get_executor(), clientTLS_);
    s->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(upstream_)),
                            ec);
    if (!ec) s->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return false;
    up_ = std::move(s);
    return true;
  }

  // The double's answer to req, over the kept connection (made again once when it was closed).
  std::optional<http::response<http::string_body>> forward(const http::request<http::string_body>& req) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connectUp()) return std::nullopt;
      beast::error_code ec;
      http::write(*up_, req, ec);
      // The parser is made inside the loop because a second attempt cannot reuse one that has
      // already taken in part of an answer.
      http::response_parser<http::string_body> p;
      // Replaces Beast's default limit on body size, which large downloads would exceed.
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      const bool sent = !ec;
      if (sent) http::read(*up_, upBuf_, p, ec);
      if (!ec) return p.release();
      // Sent again only when the double cannot have handled it: a kept connection it had closed.
      const bool again = !sent || ec == http::error::end_of_stream;
      up_->next_layer().close(ec);
      up_.reset();
      // Bytes left from the old connection would otherwise be read as the start of the next
      // answer.
      upBuf_.clear();
      if (!again) break;
    }
    return std::nullopt;
  }

  // Reads one request and deals with it: a control call, a refusal, a plain pass-through or a
  // spoiled answer. False makes Serve close the connection, and that closing is itself the last
  // step of every fault.
  bool serveOne() {
    beast::error_code ec;
    http::request_parser<http::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.header_limit(64 * 1024);
    http::read(down_, downBuf_, p, ec);
    if (ec) return false;
    http::request<http::string_body> req = p.release();
    const std::string target(req.target());
    const std::size_t q = target.find('?');
    // With no "?" q is npos, and substr(0, npos) gives the whole target.
    const std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
    const std::string method(req.method_string());

    if (path.rfind("/_proxy/", 0) == 0) {
      const Json answer = state_.control(method, path, query, req.body());
      http::response<http::string_body> res{answer.is_null() ? http::status::not_found : http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = answer.is_null() ? R"({"error":"no such control call"})" : answer.dump();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(down_, res, ec);
      return !ec && req.keep_alive();
    }

    // Taking the fault uses up one of its times, even if the double then fails to answer.
    const std::optional<ProxyFault> fault = state_.take(method, path);
    Json entry = {{"method", method}, {"target", target}, {"mode", fault ? fault->mode : ""}};
    // Decided before forward, so the double neither sees nor logs the request.
    if (fault && fault->mode == "refuse") {
      entry["outcome"] = "refused";
      state_.log(entry);
      return false;
    }
    auto res = forward(req);
    if (!res) {
      std::cerr << "wfproxy: the double did not answer " << method << " " << target << "\n";
      return false;
    }
    if (!fault) {
      http::write(down_, *res, ec);
      // The connection goes on only if both the client and the double's answer allow it.
      return !ec && req.keep_alive() && res->keep_alive();
    }
    entry["status"] = res->result_int();
    if (fault->mode == "lose") {
      entry["outcome"] = "lost";
    } else if (fault->mode == "cut") {
      const std::string& body = res->body();
      (void)(writeDown(headText(*res)) && writeDown(std::string_view(body).substr(0, body.size() / 2)));
      entry["outcome"] = "cut";
    } else if (fault->mode == "stall") {
      if (writeDown(headText(*res))) {
        // The raw descriptor is polled because reading through the TLS stream would block until
        // the client sent something.
        const int fd = down_.next_layer().native_handle();
        entry["outcome"] = state_.hold(fault->ms, [fd] { return peerLeft(fd); });
      } else {
        entry["outcome"] = "client-gone";
      }
    } else {
      entry["outcome"] = "unknown mode";
    }
    // Logged once the fault has run its course, so a stall appears in the log after it ends and in
    // /_proxy/holding until then.
    state_.log(entry);
    return false;
  }

  TLSStream down_;
  asio::ssl::context& clientTLS_;
  int upstream_;
  State& state_;
  std::unique_ptr<TLSStream> up_;
  beast::flat_buffer downBuf_, upBuf_;
};

}  // namespace

// Does not return while it serves; an exception during setup or accept is printed and gives 1.
// Port 0 lets the system choose a free port, which the port file then reports.
int RunProxy(const std::string& certPath, const std::string& keyPath, int upstreamPort, const std::string& portFile) {
  try {
    asio::ssl::context serverTLS(asio::ssl::context::tls_server);
    serverTLS.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    serverTLS.use_certificate_chain_file(certPath);
    serverTLS.use_private_key_file(keyPath, asio::ssl::context::pem);
    // The double is the proxy's own peer on loopback, started by the same test.
    asio::ssl::context clientTLS(asio::ssl::context::tls_client);
    // The double's certificate comes from a test CA that this context has not been given, so
    // verification would fail.
    clientTLS.set_verify_mode(asio::ssl::verify_none);
    State state;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    {
      const std::string tmp = portFile + ".tmp";
      std::ofstream(tmp) << acceptor.local_endpoint().port() << "\n";
      // The rename puts the finished file in place in one step, so a test waiting for it does not
      // read a partial port.
      std::rename(tmp.c_str(), portFile.c_str());
    }
    for (;;) {
      tcp::socket sock(io);
      acceptor.accept(sock);
      // The lambda is mutable because its captured socket is moved on into the Connection.
      std::thread([s = std::move(sock), &serverTLS, &clientTLS, upstreamPort, &state]() mutable {
        Connection c(std::move(s), serverTLS, clientTLS, upstreamPort, state);
        c.Serve();
      }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "wfproxy: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace wfserver
