// What the server's parts share: its core (the listener, the call table, the previews, the
// admitted and parked connections and its threads), and the constants and helpers of its
// answers. Private to the server: connection.cpp, routes.cpp, previews.cpp, server.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/time.h"
#include "internal/desktop/server/guard.h"
#include "internal/desktop/server/server.h"

namespace desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
inline beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// How long Close lets running requests finish, and past it the longest any wait for a peer lasts.
inline constexpr std::chrono::milliseconds kCloseWait{2000};

class Conn;

struct LocalServer::Core {
  Core(App& a, Workflow& w) : app(a), workflow(w) {}
  App& app;
  Workflow& workflow;
  ServerLimits limits;
  std::string addr, token;
  std::unique_ptr<Guard> guard;
  std::map<std::string, RpcFunc, std::less<>> methods;
  bool serving = false;

  // The id under which "/pdf/<id>" serves path (previews.cpp), and the path of a live id.
  std::string registerPreview(const std::string& path);
  std::optional<std::string> previewPath(std::string_view id);

  // Every socket of the server (the listener, the connections and their timers) lives on this
  // one context, which one thread runs; each connection is a strand of it.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer sweep{ioc};  // closes parked connections whose time is over
  asio::steady_timer retry{ioc};  // the pause before the next accept, when one could not be taken
  std::thread ioThread;

  // The descriptors the server may hold for connections, from the process's open-file limit
  // (half of it: the files the calls open need the rest), and how they are shared out: the
  // admitted connections with a thread each, and the parked ones. sockets counts the connections
  // whose socket is open; no new one is accepted while it is at the budget.
  int socketBudget = 0, maxConns = 0, maxParked = 0;
  std::atomic<int> sockets{0};
  // Accepts that failed since the last one that worked (out of descriptors, mostly), and why the
  // first did; only the I/O thread touches them.
  int acceptFailures = 0;
  std::string acceptFailure;
  std::function<void()> onAcceptFailure;

  // Ends with the application's context or at Close; every call's context derives from it.
  base::Context ctx;
  std::function<void()> cancel;
  std::atomic<bool> closing{false};
  std::atomic<bool> aborting{false};  // Close's grace time is over: reads end at once
  std::once_flag closed;
  bool closeResult = true;

  // The names of the calls being answered, for the log of an exit that cannot wait for them.
  base::Mutex callsMu;
  std::multiset<std::string> running GUARDED_BY(callsMu);

  // connMu guards the admitted connections and their states.
  base::Mutex connMu;
  std::set<Conn*> conns GUARDED_BY(connMu);
  // Every thread the server starts (connections and go's tasks), joined by the next start after
  // it ended, or by Close.
  base::TaskGroup tasks;

  void acceptNext(const std::shared_ptr<Core>& self);
  void accepted(const std::shared_ptr<Core>& self, asio::strand<asio::io_context::executor_type> strand,
                tcp::socket socket);
  // After an accept that could not be taken, or at the budget: frees a descriptor where one can
  // go without harm (the oldest parked connection, else the oldest untrusted admitted one is
  // evicted), waits a little and accepts again.
  void breathe(const std::shared_ptr<Core>& self);
  // Under connMu: takes an accepted connection among the served ones (true), giving way to a
  // victim when the cap is reached, or parks it.
  bool admitLocked(const std::shared_ptr<Conn>& conn) REQUIRES(connMu);
  // Under connMu, with the cap reached: the connection that gives way to a new one, or none.
  Conn* victimLocked() const REQUIRES(connMu);

  // Untrusted connections that gave way, or came when none could: kept open without a thread
  // until their short time is over, so that a peer that opens a new connection whenever one
  // closes cannot make the server turn its places over as fast as it can connect. Oldest first.
  std::deque<std::shared_ptr<Conn>> parked GUARDED_BY(connMu);
  void parkLocked(std::shared_ptr<Conn> c) REQUIRES(connMu);
  // Closes the parked connections whose time is over (all of them with `all`).
  void unparkLocked(bool all) REQUIRES(connMu);
  void sweepLater(const std::shared_ptr<Core>& self);

 private:
  struct PreviewEntry {
    std::string path;
    base::Time expires;
  };
  base::Mutex prevMu_;
  std::map<std::string, PreviewEntry, std::less<>> previews_ GUARDED_BY(prevMu_);
};

}  // namespace desktop
