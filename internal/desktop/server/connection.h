// Conn: one connection of the local server, served on a thread of its own: the loop of requests
// on it, its state as the admission of new connections weighs it, reading bodies with time
// limits, and writing answers. What each request gets is the routes' (routes.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/desktop/server/server_core.h"
#include "internal/sys/file.h"

namespace desktop {

namespace http = beast::http;

// A file response's bytes: a run of memory or of the open file.
struct Piece {
  std::string_view mem;
  std::int64_t offset = 0, length = 0;
  bool fromFile = false;
};

// Its socket lives on the server's I/O context, on a strand of its own, and is touched only there
// (apart from the non-blocking reads of readRaw, which run while nothing else is started on it).
// The connection's thread starts one operation at a time on the strand and waits for it (run), so
// that every read and write has a time limit and the code still reads in order; a connection
// costs its socket and no other descriptor.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Parser = http::request_parser<http::buffer_body>;
  using Strand = asio::strand<asio::io_context::executor_type>;

  Conn(std::shared_ptr<LocalServer::Core> core, Strand strand, tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // What the connection does now, as the admission of a new one weighs it. Written by this
  // connection's thread under connMu, read by others under it (and by its strand, which only
  // looks). The flags are written under connMu too, or by this connection's thread alone. Not
  // marked GUARDED_BY: the analysis cannot tell that a Conn's core is the one whose connMu the
  // admission holds.
  enum class State { Waiting, Header, Busy };
  std::atomic<State> state{State::Waiting};
  bool trusted = false;                                 // a request with the token was served on it
  bool evicted = false;                                 // gave way to a newer connection: ends at its next step
  bool refused = false;                                 // ended with the body of a request without the token unread
  std::chrono::steady_clock::time_point opened, since;  // accepted; entered its state

  void serve();
  // After serve, or once the connection leaves the parked ones: closes the socket on its strand.
  void shutdown();
  // From other threads: ends the read this connection waits in, when it waits in one and when
  // (on its strand) pred still holds.
  template <class Pred>
  void interrupt(Pred pred) {
    asio::dispatch(strand_, [self = shared_from_this(), pred] {
      // The socket may be closed already (its time ran out): no error of cancel may end the thread.
      error_code ignored;
      if (self->reading_ && pred(*self)) self->stream_.socket().cancel(ignored);
    });
  }

  // ---- for the routes ----
  LocalServer::Core& core() { return *core_; }
  // The request being served carried the token.
  void tokenShown() { tokenShown_ = true; }
  // Reads the next bytes of the body (0 at its end).
  base::Result<std::size_t> readBody(Parser& parser, char* dst, std::size_t len);
  // Reads and drops the rest of a body the route does not need, up to a bound, so that the
  // connection can carry the next request.
  void drain(Parser& parser);
  // While a call runs: gone is called (on the strand) if the peer closes or resets the connection,
  // so that the call stops with its page. Until unwatch, which the next operation follows.
  void watchPeer(std::function<void()> gone);
  void unwatchPeer();
  // The peer went while it was watched.
  bool peerGone() const { return peerGone_; }
  // The answers; each says whether the connection carries a next request.
  bool plain(Parser& parser, unsigned status, std::string_view text, bool guarded = true);
  bool json(Parser& parser, const Json& env);
  template <class Body>
  bool send(Parser& parser, http::response<Body>& res, bool guarded = true);
  bool sendPieces(Parser& parser, http::response<http::buffer_body>& res, const std::vector<Piece>& pieces,
                  sys::FileReader* file, bool headOnly);
  // Body bytes handed to the socket by the last sendPieces, also when it ended early.
  std::int64_t bodySent() const { return bodySent_; }

 private:
  // Starts an operation on the strand with the stream's time limit and waits for its end.
  template <class Start>
  error_code run(std::chrono::milliseconds limit, Start&& start, std::size_t* moved = nullptr, bool isRead = false) {
    // Past Close's grace time an answer still goes out, but nothing waits long for a peer.
    const auto lim = core_->aborting ? std::min<std::chrono::milliseconds>(limit, kCloseWait) : limit;
    begin();
    asio::dispatch(strand_, [this, self = shared_from_this(), lim, isRead, &start] {
      if (isRead) reading_ = true;
      stream_.expires_after(lim);
      start([this, self, isRead](error_code ec, std::size_t k) {
        stream_.expires_never();
        if (isRead) reading_ = false;
        end(ec, k);
      });
    });
    return wait(moved);
  }
  // Runs f on the strand and waits for it.
  template <class F>
  void onStrand(F&& f) {
    begin();
    asio::dispatch(strand_, [this, self = shared_from_this(), &f] {
      f();
      end(error_code(), 0);
    });
    (void)wait(nullptr);
  }
  // A read: refused once Close's grace time is over, and ended by it while it waits.
  template <class Start>
  error_code read(std::chrono::milliseconds limit, Start&& start, std::size_t* moved = nullptr) {
    if (core_->aborting) return asio::error::operation_aborted;
    return run(limit, std::forward<Start>(start), moved, true);
  }
  // The one operation in flight: begun on this connection's thread, ended on the strand.
  void begin();
  void end(error_code ec, std::size_t n);
  error_code wait(std::size_t* moved);
  // Writes the bytes: at once where the socket takes them, else on the strand.
  error_code writeAll(std::string_view bytes);
  // Waits for the next request's header; false when the connection ends instead.
  bool nextRequest(Parser& parser);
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
  // Sends the pieces of a body whose header went out already.
  bool writePieces(http::response<http::buffer_body>& res, http::response_serializer<http::buffer_body>& sr,
                   const std::vector<Piece>& pieces, sys::FileReader* file);
  bool keepAlive(Parser& parser) const { return parser.get().keep_alive() && bodyDone(parser) && !core_->closing; }
  // The whole body has been read (also when it had none).
  bool bodyDone(const Parser& parser) const { return parser.is_done() || (raw_ && rawLeft_ == 0); }
  // A body of announced length is read straight from the socket in large pieces, past the
  // parser, which has only the header to read.
  error_code readRaw(char* dst, std::size_t len, std::size_t& n);
  // On the strand.
  void armBodyTimer();
  void awaitPeer(std::function<void()> gone);
  void closeNow();
  void linger();

  std::shared_ptr<LocalServer::Core> core_;
  Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::int64_t bodySent_ = 0;
  bool continued_ = false;
  bool tokenShown_ = false;  // the request being served carried the token
  // The body read past the parser, and the bytes of it still to come.
  bool raw_ = false;
  std::uint64_t rawLeft_ = 0;

  // The operation in flight.
  base::Mutex opMu_;
  base::CondVar opCv_;
  bool opDone_ GUARDED_BY(opMu_) = false;
  error_code opEc_ GUARDED_BY(opMu_);
  std::size_t opN_ GUARDED_BY(opMu_) = 0;

  // Only on the strand.
  bool reading_ = false;  // a read is in flight
  bool closed_ = false;
  bool watching_ = false;
  // One timer bounds the waits of the raw body reads: armed for the time limit from the start of
  // a wait, and when it fires during a later wait, armed again from that wait's start instead of
  // ending it. So it is set once per stretch of the limit, not once per read.
  asio::steady_timer bodyTimer_;
  bool bodyTimerArmed_ = false;
  bool bodyTimedOut_ = false;
  bool rawWaiting_ = false;  // inside readRaw's wait
  std::chrono::steady_clock::time_point waitStart_;

  std::atomic<bool> peerGone_{false};
};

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
  // The whole answer is small (a header and a short body): written out as one run of bytes.
  std::string bytes;
  http::response_serializer<Body> sr{res};
  error_code ec;
  do {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) bytes.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  } while (!ec && !sr.is_done());
  if (!ec) ec = writeAll(bytes);
  if (ec) return false;
  // Only a peer that showed the token is worth the wait; the others are parked (serve).
  if (!keep && !bodyDone(parser) && (trusted || tokenShown_)) linger();
  return keep;
}

}  // namespace desktop
