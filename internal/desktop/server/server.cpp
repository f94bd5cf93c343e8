// The local server's listener, the admission of its connections and their threads, and Close.
#include "internal/desktop/server/server.h"

#include "internal/desktop/core/app.h"
#include "internal/desktop/server/connection.h"
#include "internal/desktop/server/http_util.h"

namespace desktop {

using namespace std::chrono_literals;

// ---- admission ----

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
  if (static_cast<int>(conns.size()) >= limits.maxConnections) {
    if (Conn* victim = victimLocked()) {
      victim->evicted = true;
      conns.erase(victim);
      victim->interrupt([](const Conn&) { return true; });
    }
  }
  if (static_cast<int>(conns.size()) < limits.maxConnections) {
    conns.insert(conn.get());
    return true;
  }
  parkLocked(conn);
  return false;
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
      base::MutexLock lock(self->connMu);
      admitted = self->admitLocked(conn);
    }
    if (admitted) {
      conn->stream->socket().set_option(tcp::no_delay(true), ec);
      self->tasks.Start([self, conn] {
        conn->serve();
        base::MutexLock lock(self->connMu);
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
    return c ? c->registerPreview(path) : std::string();
  });
  core->serving = true;
  core->acceptNext(core);
  core->sweepLater(core);
  core->acceptThread = std::thread([core] { core->acceptIoc.run(); });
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
    base::MutexLock lock(c.connMu);
    c.unparkLocked(true);
  });
  return c.closeResult;
}

void LocalServer::go(std::function<void(const base::Context&)> f) {
  core_->tasks.Start([core = core_.get(), f = std::move(f)] { f(core->ctx); });
}

}  // namespace desktop
