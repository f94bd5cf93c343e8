/*
 * Runs one UDP exchange as a chain of asynchronous steps (resolve, connect, send, receive) on an
 * io_context local to the call, with the caller's thread blocked in io.run(). A timer and the
 * context's hook run beside the chain. Whichever ends first calls stop, which cancels the others
 * so that run() is left without work and returns. The flags set on the way then choose the result.
 */
#include "internal/sys/udp.h"

#include <utility>

#include <boost/asio.hpp>

#include "internal/base/format.h"

namespace sys {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const base::Error& ErrUDPTimeout() {
  static const base::Error e = base::NewSentinel("no answer in time");
  return e;
}

namespace {

// Splits at the last colon, or at the one right after ']' for a bracketed host: "[::1]:123" gives
// "::1" and "123". An empty host or port is refused.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::size_t colon;
  if (!hp.empty() && hp.front() == '[') {
    const std::size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(hp.substr(0, colon));
  }
  port = std::string(hp.substr(colon + 1));
  return !host.empty() && !port.empty();
}

}  // namespace

base::Result<std::string> UDPExchange(const base::Context& ctx, std::string_view hostPort, std::string_view request,
                                      std::int64_t timeoutNanos, std::size_t maxReply,
                                      const std::function<void()>& beforeSend) {
  std::string host, port;
  if (!splitHostPort(hostPort, host, port)) return base::Errorf("udp %s: not a host:port address", hostPort);
  if (ctx.Done()) return base::Wrap(ctx.Err(), base::Sprintf("udp %s: %v", hostPort, ctx.Err()));
  try {
    asio::io_context io;
    udp::resolver resolver(io);
    udp::socket sock(io);
    asio::steady_timer timer(io);
    std::string reply(maxReply, '\0');
    boost::system::error_code failure;
    bool done = false, timedOut = false, cancelled = false;
    auto stop = [&] {
      boost::system::error_code ignored;
      resolver.cancel();
      sock.close(ignored);
      timer.cancel();
    };
    auto fail = [&](const boost::system::error_code& ec) {
      if (!done && !failure) failure = ec;
      stop();
    };
    // Posting moves the work onto the thread inside run(), so the flags and the socket are touched
    // by that thread alone, wherever the context is ended.
    auto hook = ctx.OnDone([&] {
      asio::post(io, [&] {
        cancelled = true;
        stop();
      });
    });
    timer.expires_after(std::chrono::nanoseconds(timeoutNanos));
    timer.async_wait([&](const boost::system::error_code& ec) {
      // stop cancels the timer, which also lands here, with an error set.
      if (ec || done) return;
      timedOut = true;
      stop();
    });
    resolver.async_resolve(host, port, [&](const boost::system::error_code& ec, udp::resolver::results_type results) {
      if (ec) return fail(ec);
      // Connecting a UDP socket sends nothing; it fixes the peer, so only that peer's datagrams
      // are received.
      asio::async_connect(sock, results, [&](const boost::system::error_code& cec, const udp::endpoint&) {
        if (cec) return fail(cec);
        if (beforeSend) beforeSend();
        sock.async_send(
            asio::buffer(request.data(), request.size()), [&](const boost::system::error_code& sec, std::size_t) {
              if (sec) return fail(sec);
              sock.async_receive(asio::buffer(reply), [&](const boost::system::error_code& rec, std::size_t n) {
                if (rec) return fail(rec);
                reply.resize(n);
                done = true;
                stop();
              });
            });
      });
    });
    io.run();
    hook.reset();
    if (done) return reply;
    // Looked at before failure, because a cancel or time-out also aborts the pending step, whose
    // abort error fail has recorded by now.
    if (cancelled || ctx.Done()) return base::Wrap(ctx.Err(), base::Sprintf("udp %s: %v", hostPort, ctx.Err()));
    if (timedOut) return base::Wrap(ErrUDPTimeout(), base::Sprintf("udp %s: no answer in time", hostPort));
    return base::Errorf("udp %s: %s", hostPort, failure.message());
  } catch (const std::exception& e) {
    return base::Errorf("udp %s: %s", hostPort, e.what());
  }
}

}  // namespace sys
