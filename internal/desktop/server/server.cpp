#include "internal/desktop/server/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/server/embed.h"
#include "internal/desktop/server/guard.h"
#include "internal/desktop/server/http_util.h"
#include "internal/desktop/server/ranges.h"
#include "internal/desktop/server/rpc.h"
#include "internal/desktop/server/upload.h"
#include "internal/sys/file.h"
#include "internal/sys/random.h"

namespace desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

constexpr std::int64_t kPreviewLife = 12 * base::kHour;
constexpr std::size_t kCallBodyLimit = 8u << 20;
constexpr auto kCloseWait = 2s;
constexpr std::size_t kChunk = 256u << 10;
// What a connection closed with an unread body still takes in before it goes, so that its
// client sees the answer instead of a reset; discarded, never kept.
constexpr std::int64_t kLingerBytes = 64LL << 20;
constexpr auto kLingerTime = 2s;

constexpr const char* kCSP =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "worker-src 'self' blob:; connect-src 'self'; font-src 'self' data:; object-src 'none'; frame-ancestors 'none'";

struct previewEntry {
  std::string path;
  base::Time expires;
};

// A file response's bytes: a run of memory or of the open file.
struct Piece {
  std::string_view mem;
  std::int64_t offset = 0, length = 0;
  bool fromFile = false;
};

}  // namespace

class Conn;

struct LocalServer::Core {
  Core(App& a, Workflow& w) : app(a), workflow(w) {}
  App& app;
  Workflow& workflow;
  ServerLimits limits;
  std::string addr, token;
  std::unique_ptr<Guard> guard;
  std::map<std::string, rpcFunc, std::less<>> methods;
  bool serving = false;

  std::mutex prevMu;
  std::map<std::string, previewEntry, std::less<>> previews;

  asio::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  asio::steady_timer sweep{acceptIoc};  // closes parked connections whose time is over
  std::thread acceptThread;

  // Ends with the application's context or at Close; every call's context derives from it.
  base::Context ctx;
  std::function<void()> cancel;
  std::atomic<bool> closing{false};
  std::atomic<bool> aborting{false};  // Close's grace time is over: reads end at once
  std::once_flag closed;
  bool closeResult = true;

  // connMu guards the admitted connections, their states and the threads.
  std::mutex connMu;
  std::condition_variable connCv;
  std::set<Conn*> conns;
  // Every thread the server starts (connections and go's tasks) until it is joined: by the next
  // start after it ended, or by Close.
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> ended;
  std::uint64_t nextThread = 0;

  std::size_t runningLocked() const { return threads.size() - ended.size(); }
  void start(std::function<void()> f);
  void joinAll();
  void acceptNext(const std::shared_ptr<Core>& self);
  // Under connMu, with the cap reached: the connection that gives way to a new one, or none.
  Conn* victimLocked() const;

  // Untrusted connections that gave way, or came when none could: kept open without a thread
  // until their short time is over, so that a peer that opens a new connection whenever one
  // closes cannot make the server turn its places over as fast as it can connect. Oldest first.
  std::deque<std::shared_ptr<Conn>> parked;
  void parkLocked(std::shared_ptr<Conn> c);
  // Closes the parked connections whose time is over (all of them with `all`).
  void unparkLocked(bool all);
  void sweepLater(const std::shared_ptr<Core>& self);
};

// One connection, served on a thread of its own. Its socket lives on an I/O context of its own,
// which runs only while this thread waits for one operation (run), so that every read and write
// has a time limit and the code still reads in order.
class Conn {
 public:
  explicit Conn(std::shared_ptr<LocalServer::Core> core) : core_(std::move(core)) {}

  asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;

  // What the connection does now, as the admission of a new one weighs it. Written by this
  // connection's thread under connMu, read by others under it.
  enum class State { Waiting, Header, Busy };
  State state = State::Waiting;
  bool trusted = false;   // a request with the token was served on it
  bool evicted = false;   // gave way to a newer connection: ends at its next step
  bool refused = false;   // ended with the body of a request without the token unread
  std::chrono::steady_clock::time_point opened, since;  // accepted; entered its state

  void serve();
  // After serve, or once the connection leaves the parked ones.
  void shutdown() {
    error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  }
  // From other threads: ends the read this connection waits in, when it waits in one and when
  // (on this connection's thread) pred still holds.
  template <class Pred>
  void interrupt(Pred pred) {
    asio::post(ioc, [this, pred] {
      // The socket may be closed already (its time ran out): no error of cancel may end the thread.
      error_code ignored;
      if (reading_ && stream && pred(*this)) stream->socket().cancel(ignored);
    });
  }

 private:
  using Parser = http::request_parser<http::buffer_body>;

  template <class Start>
  error_code run(std::chrono::milliseconds limit, Start&& start, std::size_t* moved = nullptr) {
    // run waits for every operation of the context: the body's timer must not be among them.
    stopBodyTimer();
    error_code result = asio::error::would_block;
    std::size_t n = 0;
    // Past Close's grace time an answer still goes out, but nothing waits long for a peer.
    stream->expires_after(core_->aborting ? std::min<std::chrono::milliseconds>(limit, kCloseWait) : limit);
    start([&](error_code ec, std::size_t k) {
      result = ec;
      n = k;
    });
    ioc.restart();
    ioc.run();
    stream->expires_never();
    if (moved) *moved = n;
    return result;
  }
  // A read: refused once Close's grace time is over, and ended by it while it waits.
  template <class Start>
  error_code read(std::chrono::milliseconds limit, Start&& start, std::size_t* moved = nullptr) {
    if (core_->aborting) return asio::error::operation_aborted;
    reading_ = true;
    const error_code ec = run(limit, std::forward<Start>(start), moved);
    reading_ = false;
    return ec;
  }
  // Moves to a new state; false when the connection was evicted meanwhile.
  bool enter(State s);
  // Before an answer that keeps the connection goes out: from then on the connection counts as
  // waiting for its next request (and trusted, after a call with the token), since its peer may
  // send a new request, or open a new connection, as soon as the answer arrives.
  void answering(bool keep) {
    if (keep) (void)enter(State::Waiting);
  }
  // The time limit of a wait for the next request or for its header: a connection that has not
  // been trusted gets only what is left of its short time.
  std::chrono::milliseconds waitLimit(std::chrono::milliseconds limit) const;

  bool handle(Parser& parser);
  bool api(Parser& parser, const std::string& name);
  bool upload(Parser& parser, std::string_view query);
  bool pdf(Parser& parser, std::string_view rest);
  bool embedded(Parser& parser, const EmbeddedTree& tree, std::string path, bool ui);
  bool content(Parser& parser, std::string_view type, std::int64_t size, std::optional<base::Time> modified,
               std::string_view mem, std::ifstream* file, std::vector<std::pair<std::string, std::string>> headers);
  // Body bytes handed to the socket by the last sendPieces, also when it ended early.
  std::int64_t bodySent_ = 0;

  // Reads the next bytes of the body (0 at its end).
  base::Result<std::size_t> readBody(Parser& parser, char* dst, std::size_t len);
  bool plain(Parser& parser, unsigned status, std::string_view text, bool guarded = true);
  bool json(Parser& parser, const Json& env);
  template <class Body>
  bool send(Parser& parser, http::response<Body>& res, bool guarded = true);
  bool sendPieces(Parser& parser, http::response<http::buffer_body>& res, const std::vector<Piece>& pieces,
                  std::ifstream* file, bool headOnly);
  bool keepAlive(Parser& parser) const { return parser.get().keep_alive() && bodyDone(parser) && !core_->closing; }
  // The whole body has been read (also when it had none).
  bool bodyDone(const Parser& parser) const { return parser.is_done() || (raw_ && rawLeft_ == 0); }
  // A body of announced length is read straight from the socket in large pieces, past the
  // parser, which has only the header to read.
  error_code readRaw(char* dst, std::size_t len, std::size_t& n);
  void armBodyTimer();
  void stopBodyTimer() {
    if (bodyTimerArmed_) bodyTimer_.cancel();
  }
  void linger();
  // Reads and drops the rest of a body the route does not need, up to kLingerBytes, so that the
  // connection can carry the next request.
  void drain(Parser& parser);

  std::shared_ptr<LocalServer::Core> core_;
  beast::flat_buffer buf_;
  bool continued_ = false;
  bool reading_ = false;     // inside read(); only this connection's thread touches it
  bool tokenShown_ = false;  // the request being served carried the token
  // The body read past the parser, and the bytes of it still to come.
  bool raw_ = false;
  std::uint64_t rawLeft_ = 0;
  // One timer bounds the waits of the raw body reads: armed for the time limit from the start of
  // a wait, and when it fires during a later wait, armed again from that wait's start instead of
  // ending it. So it is set once per stretch of the limit, not once per read.
  asio::steady_timer bodyTimer_{ioc};
  bool bodyTimerArmed_ = false;
  bool bodyTimedOut_ = false;
  bool rawWaiting_ = false;  // inside readRaw's wait
  std::chrono::steady_clock::time_point waitStart_;
};

// ---- the connection ----

void Conn::serve() {
  for (;;) {
    if (core_->closing || !enter(State::Waiting)) break;
    if (buf_.size() == 0) {
      std::size_t n = 0;
      const error_code ec =
          read(waitLimit(core_->limits.idle), [&](auto h) { stream->async_read_some(buf_.prepare(16 << 10), h); }, &n);
      if (ec) break;
      buf_.commit(n);
    }
    if (!enter(State::Header)) break;
    Parser parser;
    parser.header_limit(64 << 10);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the routes set their own limits
    continued_ = false;
    raw_ = false;
    error_code ec =
        read(waitLimit(core_->limits.header), [&](auto h) { http::async_read_header(*stream, buf_, parser, h); });
    // Body bytes that came with the header wait in the buffer for the route that reads them.
    if (ec == http::error::need_buffer && parser.is_header_done()) ec = {};
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        (void)plain(parser, 400, "bad request", false);
        refused = !trusted;
      }
      break;
    }
    if (!enter(State::Busy)) break;
    tokenShown_ = false;
    raw_ = !parser.is_done() && !parser.chunked() && parser.content_length().has_value();
    rawLeft_ = raw_ ? *parser.content_length() : 0;
    const bool keep = handle(parser);
    stopBodyTimer();
    if (!keep) {
      // A peer that has not shown the token gets its answer and nothing more: what it still
      // sends is never read, and its socket is kept, without a thread or a place, until its short
      // time is over, so that the answer is not lost to a reset and closing it does not invite
      // the next connection at once.
      refused = !trusted && !tokenShown_ && !bodyDone(parser);
      break;
    }
  }
}

bool Conn::enter(State s) {
  std::lock_guard lock(core_->connMu);
  if (evicted) return false;
  if (tokenShown_) trusted = true;
  if (s != state) since = std::chrono::steady_clock::now();
  state = s;
  return true;
}

std::chrono::milliseconds Conn::waitLimit(std::chrono::milliseconds limit) const {
  if (trusted) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opened + core_->limits.untrusted -
                                                                          std::chrono::steady_clock::now());
  return std::max(std::chrono::milliseconds(1), std::min(limit, left));
}

bool Conn::handle(Parser& parser) {
  const auto& req = parser.get();
  // Which of two Host headers a peer would read is anyone's guess.
  if (req.count(http::field::host) > 1) return plain(parser, 400, "bad request", false);
  if (!core_->guard->allows(sv(req[http::field::host]), sv(req[http::field::origin]))) {
    return plain(parser, 403, "forbidden", false);
  }
  const std::string_view target = sv(req.target());
  const std::size_t q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto path = pathUnescape(target.substr(0, q));
  if (!path || path->empty() || path->front() != '/') return plain(parser, 400, "bad request");
  const std::string& p = *path;
  if (p.rfind("/api/", 0) == 0) return api(parser, p.substr(5));
  if (p == "/upload") return upload(parser, query);
  if (p.rfind("/pdf/", 0) == 0) return pdf(parser, std::string_view(p).substr(5));
  if (p.rfind("/pdfjs/", 0) == 0) {
    // The library and its worker are also served at the top of the tree, beside npm's "build/".
    std::string file = p.substr(7);
    if (file == "pdf.min.js" || file == "pdf.worker.min.js") file = "build/" + file;
    return embedded(parser, pdfjsTree(), std::move(file), false);
  }
  return embedded(parser, uiTree(), p.substr(1), true);
}

base::Result<std::size_t> Conn::readBody(Parser& parser, char* dst, std::size_t len) {
  if (bodyDone(parser)) return std::size_t(0);
  if (!continued_) {
    continued_ = true;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const error_code ec =
          run(core_->limits.io, [&](auto h) { asio::async_write(*stream, asio::buffer(kContinue.data(), kContinue.size()), h); });
      if (ec) return base::New(ec.message());
    }
  }
  if (raw_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, rawLeft_));
    std::size_t n = 0;
    if (buf_.size() > 0) {
      // What came with the header first.
      n = asio::buffer_copy(asio::buffer(dst, want), buf_.data());
      buf_.consume(n);
    } else if (const error_code ec = readRaw(dst, want, n)) {
      return base::New(ec.message());
    }
    rawLeft_ -= n;
    return n;
  }
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = dst;
    body.size = len;
    error_code ec = read(core_->limits.io, [&](auto h) { http::async_read_some(*stream, buf_, parser, h); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return base::New(ec.message());
    const std::size_t n = len - body.size;
    if (n > 0) return n;
  }
  return std::size_t(0);
}

template <class Body>
bool Conn::send(Parser& parser, http::response<Body>& res, bool guarded) {
  if (guarded) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
  }
  const bool keep = keepAlive(parser);
  res.keep_alive(keep);
  res.prepare_payload();
  // An answer to a peer that has not shown the token leaves it as easy to evict as before.
  if (!trusted && !tokenShown_) (void)enter(State::Header);
  answering(keep);
  const error_code ec = run(core_->limits.io, [&](auto h) { http::async_write(*stream, res, h); });
  if (ec) return false;
  // Only a peer that showed the token is worth the wait; the others are parked (serve).
  if (!keep && !bodyDone(parser) && (trusted || tokenShown_)) linger();
  return keep;
}

bool Conn::plain(Parser& parser, unsigned status, std::string_view text, bool guarded) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  return send(parser, res, guarded);
}

bool Conn::json(Parser& parser, const Json& env) {
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = envelopeText(env);
  return send(parser, res);
}

// The client may still be sending a body that will never be read: stop writing, take in (and
// drop) what comes for a short while, then close, so that the answer is not lost to a reset.
void Conn::linger() {
  error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  std::vector<char> sink(64 << 10);
  std::int64_t taken = 0;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  while (taken < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    std::size_t n = 0;
    if (read(left, [&](auto h) { stream->async_read_some(asio::buffer(sink), h); }, &n)) break;
    taken += static_cast<std::int64_t>(n);
  }
}

error_code Conn::readRaw(char* dst, std::size_t len, std::size_t& n) {
  n = 0;
  if (core_->aborting) return asio::error::operation_aborted;
  waitStart_ = std::chrono::steady_clock::now();
  tcp::socket& sock = stream->socket();
  // What has arrived is taken at once, without the context.
  error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (!ec) n = sock.read_some(asio::buffer(dst, len), ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
  if (!bodyTimerArmed_) armBodyTimer();
  bool done = false;
  error_code result;
  bodyTimedOut_ = false;
  reading_ = rawWaiting_ = true;
  sock.async_read_some(asio::buffer(dst, len), [&](error_code e, std::size_t k) {
    result = e;
    n = k;
    done = true;
  });
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one();
  }
  reading_ = rawWaiting_ = false;
  if (bodyTimedOut_) return beast::error::timeout;
  return result;
}

void Conn::armBodyTimer() {
  // Past Close's grace time nothing waits long for a peer.
  const auto limit = core_->aborting ? std::min<std::chrono::milliseconds>(core_->limits.io, kCloseWait) : core_->limits.io;
  bodyTimerArmed_ = true;
  bodyTimer_.expires_at(waitStart_ + limit);
  bodyTimer_.async_wait([this](error_code ec) {
    bodyTimerArmed_ = false;
    if (ec || !rawWaiting_) return;
    const auto limit = core_->aborting ? std::min<std::chrono::milliseconds>(core_->limits.io, kCloseWait) : core_->limits.io;
    if (std::chrono::steady_clock::now() < waitStart_ + limit) {
      armBodyTimer();  // the wait it was armed for is over; this one began later
      return;
    }
    bodyTimedOut_ = true;
    error_code ignored;
    stream->socket().cancel(ignored);
  });
}

void Conn::drain(Parser& parser) {
  std::vector<char> sink(64 << 10);
  for (std::int64_t taken = 0; !bodyDone(parser) && taken < kLingerBytes;) {
    auto n = readBody(parser, sink.data(), sink.size());
    if (!n.ok() || *n == 0) return;
    taken += static_cast<std::int64_t>(*n);
  }
}

bool Conn::sendPieces(Parser& parser, http::response<http::buffer_body>& res, const std::vector<Piece>& pieces,
                      std::ifstream* file, bool headOnly) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  const bool keep = keepAlive(parser);
  res.keep_alive(keep);
  std::int64_t total = 0;
  for (const auto& p : pieces) total += p.fromFile ? p.length : static_cast<std::int64_t>(p.mem.size());
  res.content_length(static_cast<std::uint64_t>(total));
  res.body().data = nullptr;
  res.body().more = !headOnly && total > 0;
  http::response_serializer<http::buffer_body> sr{res};
  bodySent_ = 0;
  answering(keep);
  error_code ec = run(core_->limits.io, [&](auto h) { http::async_write_header(*stream, sr, h); });
  if (ec) return false;
  if (headOnly || total == 0) return keep;

  std::vector<char> chunk;
  auto write = [&](const char* data, std::size_t size) {
    res.body().data = const_cast<char*>(data);
    res.body().size = size;
    res.body().more = true;
    error_code e = run(core_->limits.io, [&](auto h) { http::async_write(*stream, sr, h); });
    if (e == http::error::need_buffer) e = {};
    if (!e) bodySent_ += static_cast<std::int64_t>(size);
    return !e;
  };
  for (const auto& p : pieces) {
    if (!p.fromFile) {
      for (std::size_t at = 0; at < p.mem.size(); at += kChunk) {
        if (!write(p.mem.data() + at, std::min(kChunk, p.mem.size() - at))) return false;
      }
      continue;
    }
    chunk.resize(kChunk);
    file->clear();
    file->seekg(p.offset);
    for (std::int64_t left = p.length; left > 0;) {
      const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(left, kChunk));
      file->read(chunk.data(), want);
      if (file->gcount() != want) return false;  // shorter than it was: end the connection
      if (!write(chunk.data(), static_cast<std::size_t>(want))) return false;
      left -= want;
    }
  }
  res.body().data = nullptr;
  res.body().more = false;
  ec = run(core_->limits.io, [&](auto h) { http::async_write(*stream, sr, h); });
  if (ec == http::error::need_buffer) ec = {};
  return !ec && keep;
}

// ---- routes ----

bool Conn::api(Parser& parser, const std::string& name) {
  const auto& req = parser.get();
  if (req.method() != http::verb::post || !core_->guard->tokenOK(sv(req["X-KX-Token"]))) {
    return plain(parser, 403, "forbidden");
  }
  tokenShown_ = true;
  auto it = core_->methods.find(name);
  if (it == core_->methods.end()) return plain(parser, 404, "not found");

  // At most the limit is read; a longer body arrives cut and fails to decode.
  std::string body;
  while (body.size() < kCallBodyLimit) {
    const std::size_t have = body.size();
    body.resize(std::min(kCallBodyLimit, have + (64u << 10)));
    auto n = readBody(parser, body.data() + have, body.size() - have);
    if (!n.ok()) return plain(parser, 400, "bad request");
    body.resize(have + *n);
    if (*n == 0) break;
  }
  if (body.empty()) body = "{}";
  drain(parser);

  auto [ctx, cancel] = core_->ctx.WithCancel();
  CallResult r = safeCall(ctx, name, it->second, body);
  // A call that ended because the program quits or the server closes has not failed.
  const bool ownEnd = !r.ok() && core_->ctx.Done() && r.error().Is(base::Canceled());
  cancel();
  if (!r.ok()) {
    apperr::Ptr e = apperr::Ensure(r.error());
    if (e->code == "KX-999" && !ownEnd) core_->app.log().logErr(name, r.error());
    r = CallResult(apperr::Err(e));
  }
  return json(parser, envelope(r));
}

bool Conn::upload(Parser& parser, std::string_view query) {
  const auto& req = parser.get();
  if (req.method() != http::verb::post || !core_->guard->tokenOK(sv(req["X-KX-Token"]))) {
    return plain(parser, 403, "forbidden");
  }
  tokenShown_ = true;
  UploadInput in;
  in.purpose = queryValue(query, "purpose");
  in.nameHeader = std::string(req["X-File-Name"]);
  if (auto len = parser.content_length()) in.contentLength = static_cast<std::int64_t>(*len);
  in.read = [&](char* dst, std::size_t len) { return readBody(parser, dst, len); };
  return json(parser, envelope(handleUpload(core_->app, in)));
}

bool Conn::pdf(Parser& parser, std::string_view rest) {
  if (!core_->guard->tokenOK(sv(parser.get()["X-KX-Token"]))) return plain(parser, 403, "forbidden");
  tokenShown_ = true;
  const std::string_view id = rest.substr(0, rest.find('/'));
  std::optional<std::string> path;
  {
    // The entry is copied out; the lock is not held while the file is touched.
    std::lock_guard lock(core_->prevMu);
    auto it = core_->previews.find(id);
    if (it != core_->previews.end() && !(it->second.expires < core_->app.clock().Now())) path = it->second.path;
  }
  if (!path) return plain(parser, 404, "404 page not found");
  std::error_code fsErr;
  const auto fsPath = sys::FsPath(*path);
  const auto size = std::filesystem::file_size(fsPath, fsErr);
  if (fsErr) return plain(parser, 404, "404 page not found");
  const auto mtime = std::filesystem::last_write_time(fsPath, fsErr);
  if (fsErr) return plain(parser, 404, "404 page not found");
  std::ifstream file(fsPath, std::ios::binary);
  if (!file) return plain(parser, 404, "404 page not found");
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  const bool head = parser.get().method() == http::verb::head;
  const std::string range(sv(parser.get()[http::field::range]));
  bodySent_ = 0;
  const bool keep = content(parser, "application/pdf", static_cast<std::int64_t>(size), base::Time::FromUnix(secs), {},
                            &file,
                            {{"Cache-Control", "no-store"},
                             {"Content-Disposition", "inline; filename*=UTF-8''" + base::PercentEncode(baseName(*path), "$&+:=@")}});
  // What a preview cost is worth a line: a large file must be read by small ranges, never whole.
  core_->app.log().Logf("Xem trước %s (%s): %d byte", baseName(*path),
                  head ? std::string("HEAD") : range.empty() ? std::string("cả file") : range.substr(0, 64), bodySent_);
  return keep;
}

bool Conn::embedded(Parser& parser, const EmbeddedTree& tree, std::string path, bool ui) {
  if (path.empty() || path.back() == '/') path += "index.html";
  const EmbeddedFile* f = tree.find(path);
  if (!f) {
    f = tree.find(path + "/index.html");
    if (f) path += "/index.html";
  }
  if (!f) return plain(parser, 404, "404 page not found");
  std::vector<std::pair<std::string, std::string>> headers;
  if (!ui) {
    headers.emplace_back("Cache-Control", "max-age=86400");
  } else if (path == "index.html") {
    headers.emplace_back("Content-Security-Policy", kCSP);
    headers.emplace_back("Cache-Control", "no-store");
  } else {
    headers.emplace_back("Cache-Control", "no-cache");
  }
  return content(parser, contentType(path), static_cast<std::int64_t>(f->size), std::nullopt, f->bytes(), nullptr,
                 std::move(headers));
}

// A file's answer with the standard handling of conditions and byte ranges.
bool Conn::content(Parser& parser, std::string_view type, std::int64_t size, std::optional<base::Time> modified,
                   std::string_view mem, std::ifstream* file, std::vector<std::pair<std::string, std::string>> headers) {
  const auto& req = parser.get();
  const bool head = req.method() == http::verb::head;
  const bool getOrHead = head || req.method() == http::verb::get;
  std::string lastModified;
  if (modified) lastModified = httpDate(*modified);

  auto bare = [&](http::status status) {
    http::response<http::empty_body> res{status, 11};
    for (auto& [k, v] : headers) res.set(k, v);
    if (!lastModified.empty()) res.set(http::field::last_modified, lastModified);
    return send(parser, res);
  };
  if (modified) {
    const std::string_view ius = sv(req[http::field::if_unmodified_since]);
    if (auto t = parseHttpDate(ius); t && modified->Unix() > t->Unix()) return bare(http::status::precondition_failed);
    const std::string_view ims = sv(req[http::field::if_modified_since]);
    if (auto t = parseHttpDate(ims); t && getOrHead && modified->Unix() <= t->Unix()) return bare(http::status::not_modified);
  }

  std::string_view rangeHeader = sv(req[http::field::range]);
  const std::string_view ifRange = sv(req[http::field::if_range]);
  if (!rangeHeader.empty() && !ifRange.empty()) {
    auto t = parseHttpDate(ifRange);
    if (!modified || !t || t->Unix() != modified->Unix()) rangeHeader = {};
  }
  const RangeRequest rr = parseRange(rangeHeader, size);

  http::response<http::buffer_body> res{http::status::ok, 11};
  for (auto& [k, v] : headers) res.set(k, v);
  res.set(http::field::accept_ranges, "bytes");
  if (!lastModified.empty()) res.set(http::field::last_modified, lastModified);
  std::vector<Piece> pieces;
  auto piece = [&](std::int64_t off, std::int64_t len) {
    Piece p;
    if (file) {
      p.fromFile = true;
      p.offset = off;
      p.length = len;
    } else {
      p.mem = mem.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
    }
    return p;
  };
  std::vector<std::string> texts;  // the multipart framing, alive while written
  if (rr.kind == RangeRequest::Unsatisfiable) {
    http::response<http::string_body> bad{http::status::range_not_satisfiable, 11};
    bad.set(http::field::content_type, "text/plain; charset=utf-8");
    bad.set(http::field::content_range, "bytes */" + decimal(size));
    bad.body() = "invalid range: failed to overlap\n";
    return send(parser, bad);
  }
  if (rr.kind == RangeRequest::Whole) {
    res.set(http::field::content_type, bsv(type));
    pieces.push_back(piece(0, size));
  } else if (rr.ranges.size() == 1) {
    const ByteRange& r = rr.ranges[0];
    res.result(http::status::partial_content);
    res.set(http::field::content_type, bsv(type));
    res.set(http::field::content_range, contentRange(r.start, r.length, size));
    pieces.push_back(piece(r.start, r.length));
  } else {
    const std::string boundary = base::HexEncode(sys::RandomBytes(12));
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    texts.reserve(rr.ranges.size() + 1);
    for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
      const ByteRange& r = rr.ranges[i];
      texts.push_back(std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + std::string(type) +
                      "\r\nContent-Range: " + contentRange(r.start, r.length, size) + "\r\n\r\n");
    }
    texts.push_back("\r\n--" + boundary + "--\r\n");
    for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
      Piece framing;
      framing.mem = texts[i];
      pieces.push_back(framing);
      pieces.push_back(piece(rr.ranges[i].start, rr.ranges[i].length));
    }
    Piece end;
    end.mem = texts.back();
    pieces.push_back(end);
  }
  return sendPieces(parser, res, pieces, file, head);
}

// ---- threads and accepting ----

void LocalServer::Core::start(std::function<void()> f) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(connMu);
    for (std::uint64_t id : ended) {
      auto it = threads.find(id);
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    ended.clear();
    const std::uint64_t id = nextThread++;
    // Made under the lock, so the thread is in the table before its end is noted.
    threads.emplace(id, std::thread([this, id, f = std::move(f)] {
      f();
      std::lock_guard lock(connMu);
      if (threads.count(id)) ended.push_back(id);
      connCv.notify_all();
    }));
  }
  for (auto& t : done) t.join();
}

void LocalServer::Core::joinAll() {
  // A task may start another (a call's go) while the others are joined.
  for (;;) {
    std::map<std::uint64_t, std::thread> all;
    {
      std::lock_guard lock(connMu);
      all.swap(threads);
      ended.clear();
    }
    if (all.empty()) return;
    for (auto& [id, t] : all) t.join();
  }
}

constexpr std::size_t kMaxParked = 512;

void LocalServer::Core::parkLocked(std::shared_ptr<Conn> c) {
  parked.push_back(std::move(c));
  unparkLocked(false);
  while (parked.size() > kMaxParked) {
    parked.front()->shutdown();
    parked.pop_front();
  }
}

void LocalServer::Core::unparkLocked(bool all) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(parked, [&](const std::shared_ptr<Conn>& c) {
    if (!all && now < c->opened + limits.untrusted) return false;
    c->shutdown();
    return true;
  });
}

void LocalServer::Core::sweepLater(const std::shared_ptr<Core>& self) {
  sweep.expires_after(500ms);
  sweep.async_wait([self](error_code ec) {
    if (ec || self->closing) return;
    {
      std::lock_guard lock(self->connMu);
      self->unparkLocked(false);
    }
    self->sweepLater(self);
  });
}

Conn* LocalServer::Core::victimLocked() const {
  // First the oldest connection that never served a request with the token, unless it is being
  // served now; then the trusted one idle the longest. A page's own calls are never cut.
  Conn* victim = nullptr;
  for (Conn* c : conns) {
    if (c->evicted || c->state == Conn::State::Busy) continue;
    if (c->trusted && c->state != Conn::State::Waiting) continue;
    const bool better = !victim || (victim->trusted && !c->trusted) ||
                        (victim->trusted == c->trusted && (c->trusted ? c->since : c->opened) <
                                                              (victim->trusted ? victim->since : victim->opened));
    if (better) victim = c;
  }
  return victim;
}

void LocalServer::Core::acceptNext(const std::shared_ptr<Core>& self) {
  auto conn = std::make_shared<Conn>(self);
  acceptor.async_accept(conn->ioc, [self, conn](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or the like: breathe, then go on.
      std::this_thread::sleep_for(20ms);
      self->acceptNext(self);
      return;
    }
    conn->stream.emplace(std::move(socket));
    bool admitted = false;
    {
      std::lock_guard lock(self->connMu);
      self->unparkLocked(false);
      conn->opened = conn->since = std::chrono::steady_clock::now();
      if (!self->closing) {
        if (static_cast<int>(self->conns.size()) >= self->limits.maxConnections) {
          if (Conn* victim = self->victimLocked()) {
            victim->evicted = true;
            self->conns.erase(victim);
            victim->interrupt([](const Conn&) { return true; });
          }
        }
        if (static_cast<int>(self->conns.size()) < self->limits.maxConnections) {
          self->conns.insert(conn.get());
          admitted = true;
        } else {
          self->parkLocked(conn);
        }
      }
    }
    if (admitted) {
      conn->stream->socket().set_option(tcp::no_delay(true), ec);
      self->start([self, conn] {
        conn->serve();
        std::lock_guard lock(self->connMu);
        self->conns.erase(conn.get());
        if ((conn->evicted || conn->refused) && !conn->trusted && !self->closing) self->parkLocked(conn);
        else conn->shutdown();
      });
    } else if (self->closing) {
      conn->shutdown();
    }
    self->acceptNext(self);
  });
}

// ---- the server ----

namespace {

std::string registerPreviewIn(LocalServer::Core& core, const std::string& path) {
  const base::Time now = core.app.clock().Now();
  const base::Time expires = now.AddNanos(kPreviewLife);
  std::lock_guard lock(core.prevMu);
  for (auto it = core.previews.begin(); it != core.previews.end();) {
    if (it->second.expires < now) it = core.previews.erase(it);
    else ++it;
  }
  for (auto& [id, entry] : core.previews) {
    if (entry.path == path) {
      entry.expires = expires;
      return id;
    }
  }
  std::string id = newID(16);
  core.previews[id] = previewEntry{path, expires};
  return id;
}

}  // namespace

base::Result<std::unique_ptr<LocalServer>> LocalServer::Listen(App& app, Workflow& workflow, ServerOptions opts) {
  auto core = std::make_shared<Core>(app, workflow);
  core->limits = opts.limits;
  try {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    core->acceptor.open(ep.protocol());
    core->acceptor.bind(ep);
    core->acceptor.listen(asio::socket_base::max_listen_connections);
    core->addr = "127.0.0.1:" + decimal(core->acceptor.local_endpoint().port());
  } catch (const boost::system::system_error& e) {
    return base::Errorf("không mở được cổng nội bộ 127.0.0.1: %s", std::string(e.what()));
  }
  core->token = newToken();
  core->guard = std::make_unique<Guard>(core->addr, core->token);
  auto [ctx, cancel] = app.ctx().WithCancel();
  core->ctx = ctx;
  core->cancel = cancel;

  std::unique_ptr<LocalServer> srv(new LocalServer(core));
  registerMethods(*srv);
  if (opts.extraMethods) opts.extraMethods(*srv);
  // The application's own previews (the large-file facts) go into this server's table; an
  // address asked for after the server is gone has no table to go into.
  app.batches().setPreviews([weak = std::weak_ptr<Core>(core)](const std::string& path) {
    auto c = weak.lock();
    return c ? registerPreviewIn(*c, path) : std::string();
  });
  core->serving = true;
  core->acceptNext(core);
  core->sweepLater(core);
  core->acceptThread = std::thread([core] {
    core->acceptIoc.run();
  });
  return srv;
}

LocalServer::~LocalServer() { (void)Close(); }

std::string LocalServer::URL() const { return "http://" + core_->addr + "/#t=" + core_->token; }
const std::string& LocalServer::Addr() const { return core_->addr; }
const std::string& LocalServer::Token() const { return core_->token; }
App& LocalServer::app() { return core_->app; }
Workflow& LocalServer::workflow() { return core_->workflow; }

void LocalServer::add(std::string name, rpcFunc call) {
  if (core_->serving) return;  // the table never changes once serving began
  core_->methods[std::move(name)] = std::move(call);
}

bool LocalServer::Close() {
  Core& c = *core_;
  std::call_once(c.closed, [&] {
    c.closing = true;
    asio::post(c.acceptIoc, [&c] {
      error_code ignored;
      c.acceptor.close(ignored);
      c.sweep.cancel();
    });
    if (c.acceptThread.joinable()) c.acceptThread.join();
    {
      std::unique_lock lock(c.connMu);
      for (Conn* conn : c.conns) conn->interrupt([](const Conn& x) { return x.state == Conn::State::Waiting; });
      c.closeResult = c.connCv.wait_for(lock, kCloseWait, [&] { return c.runningLocked() == 0; });
    }
    // Those still running are told to stop, and their reads end; then every thread is waited
    // for, since each of them may still use the application.
    c.cancel();
    c.aborting = true;
    {
      std::lock_guard lock(c.connMu);
      for (Conn* conn : c.conns) conn->interrupt([](const Conn&) { return true; });
    }
    c.joinAll();
    std::lock_guard lock(c.connMu);
    c.unparkLocked(true);
  });
  return c.closeResult;
}

void LocalServer::go(std::function<void(const base::Context&)> f) {
  core_->start([core = core_.get(), f = std::move(f)] { f(core->ctx); });
}

std::string LocalServer::registerPreview(const std::string& path) { return registerPreviewIn(*core_, path); }

std::optional<std::string> LocalServer::previewPath(std::string_view id) {
  std::lock_guard lock(core_->prevMu);
  auto it = core_->previews.find(id);
  if (it == core_->previews.end() || it->second.expires < core_->app.clock().Now()) return std::nullopt;
  return it->second.path;
}

// ---- envelope and guarded calls ----

Json envelope(const CallResult& r) {
  Json env;
  env["ok"] = r.ok();
  if (r.ok()) {
    if (r.value()) env["data"] = *r.value();
  } else {
    env["error"] = apperr::Ensure(r.error())->ToJSON();
  }
  return env;
}

std::string envelopeText(const Json& env) {
  const std::string text = env.dump(-1, ' ', false, Json::error_handler_t::replace);
  // "<", ">" and "&" can only stand inside strings here: written as escapes, a reply can never
  // be read as markup.
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  out.push_back('\n');
  return out;
}

base::Error paramError(const base::Error& cause) {
  return apperr::Err(apperr::Wrap("KX-999", base::Errorf("tham số không hợp lệ: %s", cause.Message())));
}

CallResult safeCall(const base::Context& ctx, std::string_view name, const rpcFunc& call, std::string_view body) {
  // Mapped reads guard themselves against files cut short under them (readFileMapped turns the
  // fault into an error), so what is left to catch here is every other failure.
  std::string what;
  try {
    return call(ctx, body);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "lỗi không rõ";
  }
  return apperr::Err(apperr::Wrap("KX-999", base::Errorf("lỗi nội bộ ở %s: %s", std::string(name), what)));
}

}  // namespace desktop
