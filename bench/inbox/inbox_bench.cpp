// One inbox pass of the background loop with 5 requests agreed to on the phone, against the
// workflow server's double over HTTPS: the pass's duration, the connections and TLS handshakes
// the double counted, the signed uploads, and how soon the loop's other timer (the expiry check,
// due while the pass ran) was served after it.
//
//   bench_inbox [requests]     (default 5)
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "internal/desktop/core/background.h"
#include "tests/workflow/wf_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int requests = 5;

TEST(InboxBench, OnePassWithAgreedRequests) {
  using namespace wftest;
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(std::time(nullptr)));
  WF w("bench-inbox", Json(), clock);
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  std::vector<std::string> ids;
  for (int i = 0; i < requests; ++i) {
    Reply r = w.call("wf.send", {{"title", "Hợp đồng " + std::to_string(i + 1)},
                                 {"rows", {w.row("hd-" + std::to_string(i + 1) + ".pdf")}},
                                 {"signers", {"u2"}}});
    ASSERT_TRUE(r.ok) << r.error.dump();
    ids.push_back(r.data["id"]);
  }
  (void)w.call("wf.logout");
  ASSERT_TRUE(w.login(kPhone2, "mat-khau-2").ok);
  w.wf().pollInbox();  // after the login's own pass, which found nothing to sign
  w.savePIN(w.b, true);
  for (const std::string& id : ids) (void)Server().Control("POST", "/_test/agree", {{"id", id}});

  std::mutex mu;
  std::condition_variable cv;
  int passes = 0, expiries = 0;
  double passMs = 0;
  Json stats;
  Clock::time_point passEnd, expiryAt;
  desktop::LoopSteps steps;
  steps.checkExpiry = [&] {
    std::lock_guard lock(mu);
    if (++expiries == 2) expiryAt = Clock::now();
    cv.notify_all();
  };
  steps.pollInbox = [&] {
    {
      std::lock_guard lock(mu);
      if (passes++ > 0) return;
    }
    // The expiry check and the hello come due while the pass runs.
    clock->Advance(3601LL * 1000000000);
    (void)Server().Control("GET", "/_test/stats?clear=1");
    (void)Server().Log(true);
    const auto t0 = Clock::now();
    w.wf().pollInbox();
    const double ms = msSince(t0);
    Json s = Server().Control("GET", "/_test/stats");
    std::lock_guard lock(mu);
    passMs = ms;
    stats = s;
    passEnd = Clock::now();
  };
  w.app->background().setSteps(steps);
  w.app->Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1500LL * 1000000);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(5), [&] { return expiries >= 2; }));
  }
  int signedUploads = 0, calls = 0;
  std::set<std::string> peers;
  for (const auto& e : Server().Log()) {
    ++calls;
    peers.insert(e.value("peer", ""));
    const std::string t = e.value("target", "");
    if (e.value("method", "") == "POST" && t.size() > 7 && t.compare(t.size() - 7, 7, "/signed") == 0) ++signedUploads;
  }
  int completed = 0;
  for (const std::string& id : ids) completed += w.request(id)["status"] == "completed" ? 1 : 0;
  std::printf("inbox pass       %.0f ms for %d agreed requests (%d signed and uploaded, %d completed)\n", passMs,
              requests, signedUploads, completed);
  std::printf("connections      %d calls over %zu connection(s); %lld new connection(s), %lld TLS handshake(s)\n",
              calls, peers.size(), static_cast<long long>(stats.value("connections", -1)),
              static_cast<long long>(stats.value("handshakes", -1)));
  std::printf("expiry check     served %.1f ms after the pass ended (it came due while the pass ran)\n",
              std::chrono::duration<double, std::milli>(expiryAt - passEnd).count());
  EXPECT_EQ(completed, requests);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) requests = std::atoi(argv[1]);
  return RUN_ALL_TESTS();
}
