// Clients of the local server over raw sockets, for what curl cannot show: a page's keep-alive
// connection that polls, and a hostile local process that holds connections open or dribbles
// bodies into them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

inline boost::asio::ip::tcp::endpoint Endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {boost::asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// One keep-alive connection with the token, as a page's calls use it. Throws when the
// connection fails.
struct KeepAliveClient {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  boost::beast::flat_buffer buf;
  std::string host, token;
  KeepAliveClient(const std::string& addr, std::string tok) : host(addr), token(std::move(tok)) {
    sock.connect(Endpoint(addr));
    sock.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  boost::beast::http::response<boost::beast::http::string_body> send(boost::beast::http::verb verb,
                                                                     const std::string& target, const std::string& body,
                                                                     const std::string& range = "") {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    req.set("X-KX-Token", token);
    if (!range.empty()) req.set(http::field::range, range);
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    http::response_parser<http::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(sock, buf, p);
    return p.release();
  }
};

// A hostile local process: `silent` connections that never send a byte and `slow` ones that send
// a request's header one line a second and never end it; and, given `dribble` request heads
// (each ending with its blank line and announcing a large body), `dribbling` connections that
// send one of them at once, the heads in turn, then 10 bytes of body a second, whatever they are
// answered, until a send fails. Each one the
// server closes is opened again at once, so that many stay open until Stop. One thread serves
// them all.
class HostileClients {
 public:
  HostileClients(std::string addr, int silent, int slow, int dribbling = 0, std::vector<std::string> dribble = {})
      : ep_(Endpoint(addr)) {
    for (int i = 0; i < silent + slow + dribbling; ++i) {
      const Kind kind = i < silent ? Kind::Silent : i < silent + slow ? Kind::Slow : Kind::Dribble;
      conns_.push_back(std::make_unique<One>(ioc_, kind));
      if (kind == Kind::Dribble) conns_.back()->head = dribble[static_cast<std::size_t>(i) % dribble.size()];
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~HostileClients() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // How often one of them was opened, and how often the server closed one, so far.
  std::int64_t Opened() const { return opened_; }
  std::int64_t Dropped() const { return dropped_; }

 private:
  enum class Kind { Silent, Slow, Dribble };
  struct One {
    One(boost::asio::io_context& ioc, Kind kind) : sock(ioc), kind(kind) {}
    boost::asio::ip::tcp::socket sock;
    Kind kind;
    std::string head;
    int lines = 0;
    std::chrono::steady_clock::time_point next{};
  };

  void open(One& c) {
    boost::system::error_code ec;
    c.sock.close(ec);
    c.sock.connect(ep_, ec);
    if (!ec) c.sock.non_blocking(true, ec);
    if (!ec) ++opened_;
    c.lines = 0;
    c.next = std::chrono::steady_clock::now();
  }

  void loop() {
    for (auto& c : conns_) open(*c);
    char sink[512];
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (auto& c : conns_) {
        boost::system::error_code ec;
        if (c->kind != Kind::Silent && now >= c->next) {
          std::string line;
          if (c->kind == Kind::Dribble) line = c->lines == 0 ? c->head : "0123456789";
          else
            line = c->lines == 0 ? "POST /api/app.poll HTTP/1.1\r\n" : "X-Slow-" + std::to_string(c->lines) + ": 1\r\n";
          boost::asio::write(c->sock, boost::asio::buffer(line), ec);
          ++c->lines;
          c->next = now + std::chrono::seconds(1);
        }
        if (!ec) c->sock.read_some(boost::asio::buffer(sink), ec);
        // A dribbler sends on after the server's end of its answer, until its sends fail.
        if (c->kind == Kind::Dribble && ec == boost::asio::error::eof) ec = {};
        if (ec && ec != boost::asio::error::would_block) {
          ++dropped_;
          open(*c);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::endpoint ep_;
  std::vector<std::unique_ptr<One>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> opened_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace testsupport
