// The local server's listener, the admission of its connections and their threads, and Close.
#include "internal/desktop/server/server.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>

#include "internal/desktop/core/app.h"
#include "internal/desktop/core/batch.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/server/connection.h"
#include "internal/desktop/server/http_util.h"

namespace desktop {

using namespace std::chrono_literals;

// ---- admission ----

constexpr int kMaxParked = 512;
constexpr int kMaxSockets = 4096;

// The descriptors the server may spend on connections: half of the process's soft open-file
// limit, so that a flood of connections leaves the files that calls, uploads and previews open
// their room. Windows has no such limit, but sockets and handles are not free there either.
int socketBudget() {
#ifdef _WIN32
  return kMaxSockets;
#else
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxSockets;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur / 2, kMaxSockets));
#endif
}

void LocalServer::Core::parkLocked(std::shared_ptr<Conn> c) {
  parked.push_back(std::move(c));
  unparkLocked(false);
  while (static_cast<int>(parked.size()) > maxParked) {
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
      base::MutexLock lock(self->connMu);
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
                        (victim->trusted == c->trusted &&
                         (c->trusted ? c->since : c->opened) < (victim->trusted ? victim->since : victim->opened));
    if (better) victim = c;
  }
  return victim;
}

bool LocalServer::Core::admitLocked(const std::shared_ptr<Conn>& conn) {
  unparkLocked(false);
  conn->opened = conn->since = std::chrono::steady_clock::now();
  if (closing) return false;
  if (static_cast<int>(conns.size()) >= maxConns) {
    if (Conn* victim = victimLocked()) {
      victim->evicted = true;
      conns.erase(victim);
      victim->interrupt([](const Conn&) { return true; });
    }
  }
  if (static_cast<int>(conns.size()) < maxConns) {
    conns.insert(conn.get());
    return true;
  }
  parkLocked(conn);
  return false;
}

void LocalServer::Core::acceptNext(const std::shared_ptr<Core>& self) {
  if (closing) return;
  if (sockets >= socketBudget) {
    breathe(self);
    return;
  }
  try {
    auto strand = asio::make_strand(ioc);
    acceptor.async_accept(strand, [self, strand](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors (EMFILE, ENFILE), or of memory: the connection waits in the queue.
        if (self->acceptFailures++ == 0) self->acceptFailure = ec.message();
        if (self->onAcceptFailure) self->onAcceptFailure();
        self->breathe(self);
        return;
      }
      if (self->acceptFailures > 0) {
        self->app.log().Logf("Máy chủ nội bộ hết chỗ nhận thêm kết nối (%s); đã chờ rồi nhận lại %d lần",
                             self->acceptFailure, self->acceptFailures);
        self->acceptFailures = 0;
      }
      self->accepted(self, strand, std::move(socket));
      self->acceptNext(self);
    });
  } catch (const std::exception&) {
    breathe(self);  // no memory for the strand or the operation: later
  }
}

void LocalServer::Core::accepted(const std::shared_ptr<Core>& self,
                                 asio::strand<asio::io_context::executor_type> strand, tcp::socket socket) {
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(self, strand, std::move(socket));
  } catch (const std::exception&) {
    return;  // the socket closes with the failed construction
  }
  bool admitted = false;
  {
    base::MutexLock lock(connMu);
    admitted = admitLocked(conn);
  }
  if (!admitted) {
    if (closing) conn->shutdown();
    return;
  }
  try {
    tasks.Start([self, conn] {
      try {
        conn->serve();
      } catch (...) {
        // Whatever a connection meets ends that connection only.
      }
      base::MutexLock lock(self->connMu);
      self->conns.erase(conn.get());
      if ((conn->evicted || conn->refused) && !conn->trusted && !self->closing) self->parkLocked(conn);
      else conn->shutdown();
    });
  } catch (const std::exception&) {
    // No thread to be had: the connection goes, the server stays.
    base::MutexLock lock(connMu);
    conns.erase(conn.get());
    conn->shutdown();
  }
}

void LocalServer::Core::breathe(const std::shared_ptr<Core>& self) {
  {
    base::MutexLock lock(connMu);
    if (!parked.empty()) {
      parked.front()->shutdown();
      parked.pop_front();
    } else {
      Conn* victim = nullptr;
      for (Conn* c : conns) {
        if (c->trusted || c->evicted || c->state != Conn::State::Waiting) continue;
        if (!victim || c->opened < victim->opened) victim = c;
      }
      if (victim) {
        victim->evicted = true;
        conns.erase(victim);
        victim->interrupt([](const Conn&) { return true; });
      }
    }
  }
  retry.expires_after(20ms);
  retry.async_wait([self](error_code ec) {
    if (!ec) self->acceptNext(self);
  });
}

// ---- the server ----

base::Result<std::unique_ptr<LocalServer>> LocalServer::Listen(App& app, Workflow& workflow, ServerOptions opts) {
  auto core = std::make_shared<Core>(app, workflow);
  core->limits = opts.limits;
  core->onAcceptFailure = std::move(opts.onAcceptFailure);
  core->socketBudget = socketBudget();
  core->maxConns = std::clamp(opts.limits.maxConnections, 1, std::max(4, core->socketBudget / 2));
  core->maxParked = std::clamp(core->socketBudget - core->maxConns, 4, kMaxParked);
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
    return c ? c->registerPreview(path) : std::string();
  });
  core->serving = true;
  core->work.emplace(core->ioc.get_executor());
  core->acceptNext(core);
  core->sweepLater(core);
  core->ioThread = std::thread([core] {
    for (;;) {
      try {
        core->ioc.run();
        return;
      } catch (...) {
        // A handler that threw is gone; the others go on.
      }
    }
  });
  return srv;
}

LocalServer::~LocalServer() { (void)Close(); }

std::string LocalServer::URL() const { return "http://" + core_->addr + "/#t=" + core_->token; }
const std::string& LocalServer::Addr() const { return core_->addr; }
const std::string& LocalServer::Token() const { return core_->token; }
App& LocalServer::app() { return core_->app; }
Workflow& LocalServer::workflow() { return core_->workflow; }

std::vector<std::string> LocalServer::RunningCalls() const {
  base::MutexLock lock(core_->callsMu);
  return {core_->running.begin(), core_->running.end()};
}

void LocalServer::add(std::string name, RpcFunc call) {
  if (core_->serving) return;  // the table never changes once serving began
  core_->methods[std::move(name)] = std::move(call);
}

bool LocalServer::Close() {
  Core& c = *core_;
  std::call_once(c.closed, [&] {
    c.closing = true;
    asio::post(c.ioc, [&c] {
      error_code ignored;
      c.acceptor.close(ignored);
      c.sweep.cancel();
      c.retry.cancel();
    });
    {
      base::MutexLock lock(c.connMu);
      for (Conn* conn : c.conns) conn->interrupt([](const Conn& x) { return x.state == Conn::State::Waiting; });
    }
    c.closeResult = c.tasks.WaitIdle(kCloseWait);
    // Those still running are told to stop, and their reads end; then every thread is waited
    // for, since each of them may still use the application.
    c.cancel();
    c.aborting = true;
    {
      base::MutexLock lock(c.connMu);
      for (Conn* conn : c.conns) conn->interrupt([](const Conn&) { return true; });
    }
    c.tasks.JoinAll();
    {
      base::MutexLock lock(c.connMu);
      c.unparkLocked(true);
    }
    // The I/O thread ends once the last socket has closed and its handlers have run.
    c.work.reset();
    if (c.ioThread.joinable()) c.ioThread.join();
  });
  return c.closeResult;
}

void LocalServer::go(std::function<void(const base::Context&)> f) {
  core_->tasks.Start([core = core_.get(), f = std::move(f)] { f(core->ctx); });
}

}  // namespace desktop
