#include "internal/desktop/server/connection.h"

#include <algorithm>
#include <limits>

#include "internal/desktop/server/routes.h"

namespace desktop {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 256u << 10;
// What a connection closed with an unread body still takes in before it goes, so that its
// client sees the answer instead of a reset; discarded, never kept.
constexpr std::int64_t kLingerBytes = 64LL << 20;
constexpr auto kLingerTime = 2s;

}  // namespace

Conn::Conn(std::shared_ptr<LocalServer::Core> core, Strand strand, tcp::socket socket)
    : core_(std::move(core)), strand_(strand), stream_(std::move(socket)), bodyTimer_(strand) {
  ++core_->sockets;
  // Before anything runs on the strand: the body's reads take what has arrived without a wait.
  error_code ignored;
  stream_.socket().non_blocking(true, ignored);
  stream_.socket().set_option(tcp::no_delay(true), ignored);
}

Conn::~Conn() {
  // Nothing else holds the connection now.
  if (!closed_) closeNow();
}

void Conn::shutdown() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeNow(); });
}

void Conn::closeNow() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  bodyTimer_.cancel();
  stream_.expires_never();
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  --core_->sockets;
}

void Conn::begin() {
  base::MutexLock lock(opMu_);
  opDone_ = false;
}

void Conn::end(error_code ec, std::size_t n) {
  {
    base::MutexLock lock(opMu_);
    opEc_ = ec;
    opN_ = n;
    opDone_ = true;
  }
  opCv_.NotifyAll();
}

error_code Conn::wait(std::size_t* moved) {
  base::MutexLock lock(opMu_);
  while (!opDone_) opCv_.Wait(opMu_);
  if (moved) *moved = opN_;
  return opEc_;
}

void Conn::serve() {
  for (;;) {
    Parser parser;
    if (!nextRequest(parser) || !enter(State::Busy)) break;
    tokenShown_ = false;
    bodySent_ = 0;
    raw_ = !parser.is_done() && !parser.chunked() && parser.content_length().has_value();
    rawLeft_ = raw_ ? *parser.content_length() : 0;
    const bool keep = route(*this, parser);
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

bool Conn::nextRequest(Parser& parser) {
  if (core_->closing || !enter(State::Waiting)) return false;
  if (buf_.size() == 0) {
    // A request that has arrived is taken at once (as the body's reads do); else it is waited for.
    error_code ec;
    std::size_t n = core_->aborting ? 0 : stream_.socket().read_some(buf_.prepare(16 << 10), ec);
    if (n == 0) {
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
      ec = read(
          waitLimit(core_->limits.idle), [&](auto h) { stream_.async_read_some(buf_.prepare(16 << 10), h); }, &n);
      if (ec) return false;
    }
    buf_.commit(n);
  }
  if (!enter(State::Header)) return false;
  parser.header_limit(64 << 10);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the routes set their own limits
  continued_ = false;
  raw_ = false;
  // A header that came whole with the first bytes (as a page's call does) is parsed from the
  // buffer, without a trip through the strand.
  error_code ec;
  while (buf_.size() > 0 && !parser.is_header_done()) {
    const std::size_t used = parser.put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_header_done()) {
    ec = read(waitLimit(core_->limits.header), [&](auto h) { http::async_read_header(stream_, buf_, parser, h); });
  }
  // Body bytes that came with the header wait in the buffer for the route that reads them.
  if (ec == http::error::need_buffer && parser.is_header_done()) ec = {};
  if (ec) {
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      (void)plain(parser, 400, "bad request", false);
      refused = !trusted;
    }
    return false;
  }
  return true;
}

bool Conn::enter(State s) {
  base::MutexLock lock(core_->connMu);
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

base::Result<std::size_t> Conn::readBody(Parser& parser, char* dst, std::size_t len) {
  if (bodyDone(parser)) return std::size_t(0);
  if (!continued_) {
    continued_ = true;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const error_code ec = run(core_->limits.io, [&](auto h) {
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), h);
      });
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
    error_code ec = read(core_->limits.io, [&](auto h) { http::async_read_some(stream_, buf_, parser, h); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return base::New(ec.message());
    const std::size_t n = len - body.size;
    if (n > 0) return n;
  }
  return std::size_t(0);
}

error_code Conn::writeAll(std::string_view bytes) {
  // What the socket takes at once goes without the strand, as the body's reads do; the rest
  // waits on the strand with the write's time limit.
  error_code ec;
  while (!bytes.empty()) {
    const std::size_t n = stream_.socket().write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(n);
    if (ec) break;
  }
  if (bytes.empty()) return {};
  if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
  return run(core_->limits.io,
             [&](auto h) { asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), h); });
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
  onStrand([&] { stream_.socket().shutdown(tcp::socket::shutdown_send, ec); });
  if (ec) return;
  std::vector<char> sink(64 << 10);
  std::int64_t taken = 0;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  while (taken < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    std::size_t n = 0;
    if (read(
            left, [&](auto h) { stream_.async_read_some(asio::buffer(sink), h); }, &n))
      break;
    taken += static_cast<std::int64_t>(n);
  }
}

error_code Conn::readRaw(char* dst, std::size_t len, std::size_t& n) {
  n = 0;
  if (core_->aborting) return asio::error::operation_aborted;
  // What has arrived is taken at once, without the strand: nothing runs on the socket meanwhile
  // but what only looks at it (an interrupt's cancel, a timer that finds no wait).
  error_code ec;
  n = stream_.socket().read_some(asio::buffer(dst, len), ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
  begin();
  asio::dispatch(strand_, [this, self = shared_from_this(), dst, len] {
    waitStart_ = std::chrono::steady_clock::now();
    if (!bodyTimerArmed_) armBodyTimer();
    bodyTimedOut_ = false;
    reading_ = rawWaiting_ = true;
    stream_.socket().async_read_some(asio::buffer(dst, len), [this, self](error_code e, std::size_t k) {
      reading_ = rawWaiting_ = false;
      end(bodyTimedOut_ ? error_code(beast::error::timeout) : e, k);
    });
  });
  return wait(&n);
}

void Conn::armBodyTimer() {
  // Past Close's grace time nothing waits long for a peer.
  const auto limit = core_->aborting ? std::min<std::chrono::milliseconds>(core_->limits.io, kCloseWait)
                                     : core_->limits.io;
  bodyTimerArmed_ = true;
  bodyTimer_.expires_at(waitStart_ + limit);
  bodyTimer_.async_wait([this, self = shared_from_this()](error_code ec) {
    bodyTimerArmed_ = false;
    if (ec || !rawWaiting_) return;
    const auto limit = core_->aborting ? std::min<std::chrono::milliseconds>(core_->limits.io, kCloseWait)
                                       : core_->limits.io;
    if (std::chrono::steady_clock::now() < waitStart_ + limit) {
      armBodyTimer();  // the wait it was armed for is over; this one began later
      return;
    }
    bodyTimedOut_ = true;
    error_code ignored;
    stream_.socket().cancel(ignored);
  });
}

void Conn::watchPeer(std::function<void()> gone) {
  asio::dispatch(strand_, [self = shared_from_this(), gone = std::move(gone)]() mutable {
    self->watching_ = true;
    self->awaitPeer(std::move(gone));
  });
}

void Conn::awaitPeer(std::function<void()> gone) {
  stream_.socket().async_wait(
      tcp::socket::wait_read, [this, self = shared_from_this(), gone = std::move(gone)](error_code ec) mutable {
        if (ec || !watching_ || closed_) return;
        // Readable: the peer closed, reset, or sent more (a next request,
        // which is not a close and stays unread).
        char c = 0;
        error_code peek;
        const std::size_t n = stream_.socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek);
        if (peek == asio::error::would_block || peek == asio::error::try_again) {
          awaitPeer(std::move(gone));
          return;
        }
        if (peek || n == 0) {
          peerGone_ = true;
          gone();
        }
      });
}

void Conn::unwatchPeer() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (!self->watching_) return;
    self->watching_ = false;
    error_code ignored;
    self->stream_.socket().cancel(ignored);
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
                      sys::FileReader* file, bool headOnly) {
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
  error_code ec = run(core_->limits.io, [&](auto h) { http::async_write_header(stream_, sr, h); });
  if (ec) return false;
  if (headOnly || total == 0) return keep;
  if (!writePieces(res, sr, pieces, file)) return false;
  res.body().data = nullptr;
  res.body().more = false;
  ec = run(core_->limits.io, [&](auto h) { http::async_write(stream_, sr, h); });
  if (ec == http::error::need_buffer) ec = {};
  return !ec && keep;
}

bool Conn::writePieces(http::response<http::buffer_body>& res, http::response_serializer<http::buffer_body>& sr,
                       const std::vector<Piece>& pieces, sys::FileReader* file) {
  auto write = [&](const char* data, std::size_t size) {
    res.body().data = const_cast<char*>(data);
    res.body().size = size;
    res.body().more = true;
    error_code e = run(core_->limits.io, [&](auto h) { http::async_write(stream_, sr, h); });
    if (e == http::error::need_buffer) e = {};
    if (!e) bodySent_ += static_cast<std::int64_t>(size);
    return !e;
  };
  std::vector<char> chunk;
  for (const auto& p : pieces) {
    if (!p.fromFile) {
      for (std::size_t at = 0; at < p.mem.size(); at += kChunk) {
        if (!write(p.mem.data() + at, std::min(kChunk, p.mem.size() - at))) return false;
      }
      continue;
    }
    chunk.resize(kChunk);
    for (std::int64_t at = p.offset, left = p.length; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
      auto n = file->ReadAt(at, chunk.data(), want);
      if (!n.ok() || *n == 0) return false;  // shorter than it was: end the connection
      if (!write(chunk.data(), *n)) return false;
      at += static_cast<std::int64_t>(*n);
      left -= static_cast<std::int64_t>(*n);
    }
  }
  return true;
}

}  // namespace desktop
