// The local server under load, over the fake platform in a scratch folder.
//   bench_local_server poll
//       10,000 "app.poll" calls on one keep-alive connection: p50, p99; then the same while 20
//       other connections each hold a call that blocks; then 2,000 polls 5 ms apart (every tenth
//       on a new connection) while a hostile process holds 200 connections open (100 silent, 100
//       sending their header a line a second, each opened again when dropped), with the polls
//       that got no answer; then 2,000 more beside 200 connections that send a request without
//       the token (an upload, or a call under a foreign Host) announcing 1 GB and dribble its
//       body 10 bytes a second.
//   bench_local_server serve <info file>
//       serves until stdin closes, writing "<addr> <token> <pid>" to the info file; peak and
//       current anonymous memory (RssAnon) every 5 ms go to stderr at the end (run.sh uploads).
//   bench_local_server ranges <file>
//       1,000 random 64 KiB ranges of the file as a preview on one connection: p50, p99, and the
//       anonymous memory before and after.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/memory.h"
#include "cmd/kestrova/program.h"
#include "internal/desktop/server/rpc.h"
#include "tests/support/fake_platform.h"
#include "tests/support/local_clients.h"
#include "tests/support/tool.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clk = std::chrono::steady_clock;

using Client = testsupport::KeepAliveClient;

// The program over the fake platform in a fresh scratch folder.
std::unique_ptr<shell::Program> makeProgram(const std::string& name, desktop::ServerOptions opts = {}) {
  auto plat = std::make_shared<testsupport::FakePlatform>();
  testsupport::InScratch(*plat, name, "bench");
  shell::ProgramOptions po;
  po.server = std::move(opts);
  auto p = shell::Program::New(plat, std::move(po));
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("%-34s n=%zu  p50 %.1f us  p99 %.1f us  max %.1f us\n", what, us.size(), percentile(us, 0.5),
              percentile(us, 0.99), *std::max_element(us.begin(), us.end()));
}

// Polls at a page's pace (one every 5 ms) that may fail: every tenth on a new connection, a
// failed one counted and the connection opened again. The times of the polls on a kept and on a
// new connection apart.
struct AttackPolls {
  std::vector<double> kept, fresh;
  int failed = 0;
};
AttackPolls pollsUnderAttack(desktop::LocalServer& srv, int n) {
  AttackPolls out;
  std::unique_ptr<Client> c;
  for (int i = 0; i < n; ++i) {
    const bool fresh = !c || i % 10 == 0;
    const auto t0 = Clk::now();
    bool ok = false;
    try {
      if (fresh) c = std::make_unique<Client>(srv.Addr(), srv.Token());
      ok = c->send(http::verb::post, "/api/app.poll", "{\"since\":0}").result_int() == 200;
    } catch (const std::exception&) {
    }
    if (ok) {
      (fresh ? out.fresh : out.kept).push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
    } else {
      ++out.failed;
      c.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

std::vector<double> polls(desktop::LocalServer& srv, int n) {
  Client c(srv.Addr(), srv.Token());
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clk::now();
    auto res = c.send(http::verb::post, "/api/app.poll", "{\"since\":0}");
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
    if (res.result_int() != 200) {
      std::fprintf(stderr, "poll answered %d\n", res.result_int());
      std::exit(1);
    }
  }
  return us;
}

int poll() {
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  desktop::ServerOptions opts;
  opts.extraMethods = [&](desktop::LocalServer& s) {
    s.add("bench.block", desktop::method<desktop::Empty>([&](const base::Context&, desktop::Empty&) {
            ++blocked;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }));
  };
  auto program = makeProgram("bench-poll", std::move(opts));
  desktop::LocalServer* srv = &program->server();
  (void)polls(*srv, 200);  // warm-up
  report("app.poll, keep-alive", polls(*srv, 10000));
  std::vector<std::thread> holders;
  for (int i = 0; i < 20; ++i) {
    holders.emplace_back([&] {
      Client c(srv->Addr(), srv->Token());
      (void)c.send(http::verb::post, "/api/bench.block", "{}");
    });
  }
  while (blocked < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  report("app.poll, 20 calls blocked", polls(*srv, 10000));
  release = true;
  for (auto& t : holders) t.join();

  testsupport::HostileClients hostile(srv->Addr(), 100, 100);
  while (hostile.Opened() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const AttackPolls attack = pollsUnderAttack(*srv, 2000);
  const std::int64_t opened = hostile.Opened();
  hostile.Stop();
  std::printf("app.poll, 200 hostile connections: %d of 2000 unanswered, hostile connections opened %lld times\n",
              attack.failed, static_cast<long long>(opened));
  std::vector<double> all = attack.kept;
  all.insert(all.end(), attack.fresh.begin(), attack.fresh.end());
  if (!all.empty()) report("app.poll, 200 hostile connections", all);
  if (!attack.kept.empty()) report("  of them on the kept connection", attack.kept);
  if (!attack.fresh.empty()) report("  of them on a new connection", attack.fresh);

  // Requests without the token that announce a large body and dribble it: an upload, and a call
  // under a foreign Host.
  const std::string length = "Content-Length: 1000000000\r\n\r\n";
  testsupport::HostileClients dribbling(
      srv->Addr(), 0, 0, 200,
      {"POST /upload?purpose=file HTTP/1.1\r\nHost: " + srv->Addr() + "\r\nX-File-Name: a.pdf\r\n" + length,
       "POST /api/app.poll HTTP/1.1\r\nHost: evil.example\r\n" + length});
  while (dribbling.Opened() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const AttackPolls dribbled = pollsUnderAttack(*srv, 2000);
  const std::int64_t dribblers = dribbling.Opened();
  dribbling.Stop();
  std::printf(
      "app.poll, 200 connections dribbling bodies without the token: %d of 2000 unanswered, "
      "those connections opened %lld times\n",
      dribbled.failed, static_cast<long long>(dribblers));
  all = dribbled.kept;
  all.insert(all.end(), dribbled.fresh.begin(), dribbled.fresh.end());
  if (!all.empty()) report("app.poll, 200 dribbling connections", all);
  return 0;
}

int serve(const std::string& infoFile) {
  auto program = makeProgram("bench-serve");
  desktop::LocalServer* srv = &program->server();
  std::atomic<bool> done{false};
  std::int64_t peak = 0, start = benchsupport::AnonKiB();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, benchsupport::AnonKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  {
    std::ofstream(infoFile + ".tmp") << srv->Addr() << " " << srv->Token() << " " << program->app().tmpDir() << "\n";
    std::rename((infoFile + ".tmp").c_str(), infoFile.c_str());
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  done = true;
  sampler.join();
  std::fprintf(stderr, "server anonymous memory: at start %lld KiB, peak %lld KiB (+%lld KiB)\n",
               static_cast<long long>(start), static_cast<long long>(peak), static_cast<long long>(peak - start));
  return 0;
}

int ranges(const std::string& file) {
  auto program = makeProgram("bench-ranges");
  desktop::LocalServer* srv = &program->server();
  const std::string id = srv->registerPreview(file);
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const std::int64_t size = in.tellg();
  Client c(srv->Addr(), srv->Token());
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> pick(0, size - 65536);
  const std::int64_t before = benchsupport::AnonKiB();
  std::int64_t peak = before;
  std::vector<double> us;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t at = pick(rng);
    const auto t0 = Clk::now();
    auto res = c.send(http::verb::get, "/pdf/" + id, "",
                      "bytes=" + std::to_string(at) + "-" + std::to_string(at + 65535));
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
    if (res.result_int() != 206 || res.body().size() != 65536) {
      std::fprintf(stderr, "range answered %d with %zu bytes\n", res.result_int(), res.body().size());
      return 1;
    }
    peak = std::max(peak, benchsupport::AnonKiB());
  }
  report("64 KiB ranges of the preview", us);
  std::printf("anonymous memory of the process: before %lld KiB, peak %lld KiB, after %lld KiB (file %lld MiB)\n",
              static_cast<long long>(before), static_cast<long long>(peak),
              static_cast<long long>(benchsupport::AnonKiB()), static_cast<long long>(size >> 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "poll") return poll();
  if (mode == "serve" && argc > 2) return serve(argv[2]);
  if (mode == "ranges" && argc > 2) return ranges(argv[2]);
  std::fputs("usage: bench_local_server poll | serve <info file> | ranges <file>\n", stderr);
  return 2;
}
