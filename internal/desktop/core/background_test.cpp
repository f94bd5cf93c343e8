/*
 * Drives the real loop thread with a fake clock and checks which steps run and at what monotonic
 * time. The Loop fixture records each step as an event under its own mutex, while the test thread
 * moves time forward. The two threads meet through BackgroundLoop::state(): a test waits until the
 * loop sleeps, advances the clock, then waits for the next sleep. Hooks such as onInbox are set
 * before start, since the loop's thread reads them without a lock.
 */
#include "internal/desktop/core/background.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/sys/file.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

constexpr std::int64_t kSec = base::kSecond;

struct Event {
  std::string step;
  std::int64_t at;  // monotonic nanoseconds
};

// The loop over its parts: its context, the fake clock, the record of temporaries and the log.
class Loop {
 public:
  explicit Loop(const std::string& name) {
    const std::string dir = testsupport::ScratchDir(name);
    fs::create_directories(sys::FsPath(dir + "/logs"));
    temps = std::make_unique<TempRecord>(dir + "/runs");
    log = std::make_unique<AppLog>(dir + "/logs", clock);
    std::tie(ctx, stop) = base::Context::Background().WithCancel();
    loop = std::make_unique<BackgroundLoop>(ctx, clock, *temps, *log);
    LoopSteps s;
    s.refreshCerts = [this] { add("certs"); };
    s.hello = [this](const base::Context& ctx) {
      helloBudget = ctx.DeadlineNanos() - clock->MonotonicNanos();
      add("hello");
    };
    s.checkExpiry = [this] { add("expiry"); };
    s.pollInbox = [this] {
      add("inbox");
      if (onInbox) onInbox();
    };
    loop->setSteps(std::move(s));
  }
  // The context must end first, or join would wait on a loop asleep on a clock nobody advances.
  // The join is explicit because the steps use mu and events, which are declared after loop and so
  // destroyed before it.
  ~Loop() {
    stop();
    loop->join();
  }

  void add(const char* step) {
    std::lock_guard lock(mu);
    events.push_back({step, clock->MonotonicNanos()});
  }
  std::vector<Event> got() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::int64_t> times(const std::string& step) {
    std::vector<std::int64_t> out;
    for (const auto& e : got()) {
      if (e.step == step) out.push_back(e.at);
    }
    return out;
  }
  BackgroundLoop::State waiting() {
    BackgroundLoop::State s;
    // The loop publishes until just before it sleeps, so a sleeper on the clock is required as
    // well; an advance between the loop's clock reading and its sleep would make it wake late.
    EXPECT_TRUE(eventually([&] {
      s = loop->state();
      return s.until >= 0 && clock->Sleepers() >= 1;
    }));
    return s;
  }
  // Moves the clock to monotonic time t, letting the loop serve everything that falls due.
  void runTo(std::int64_t t) {
    for (;;) {
      BackgroundLoop::State s = waiting();
      if (s.until > t) {
        // A step may itself have moved the clock past t, and then there is nothing to add.
        if (t > clock->MonotonicNanos()) clock->Advance(t - clock->MonotonicNanos());
        return;
      }
      clock->Advance(s.until - clock->MonotonicNanos());
      // A higher wait count shows that the loop has woken, served what was due and begun another
      // wait; only then is the next wake time read.
      ASSERT_TRUE(eventually([&] { return loop->state().waits > s.waits; }));
    }
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(
      base::Time::FromCivil(2026, 12, 15, 9, 8, 7, 0, 7 * 3600));
  std::unique_ptr<TempRecord> temps;
  std::unique_ptr<AppLog> log;
  base::Context ctx;
  std::function<void()> stop;
  std::unique_ptr<BackgroundLoop> loop;
  std::mutex mu;
  std::vector<Event> events;
  std::function<void()> onInbox;
  std::int64_t helloBudget = 0;
};

TEST(BackgroundLoop, StopBeforeTheFirstRoundStartsNothing) {
  Loop loop("app-loop-stop");
  loop.loop->start();
  BackgroundLoop::State s = loop.waiting();
  EXPECT_EQ(s.until, 1500 * base::kMillisecond);
  // One millisecond short of the first round, so the stop is what ends the wait. The ten hours
  // added later show that no timer survived it.
  loop.clock->Advance(1499 * base::kMillisecond);
  loop.stop();
  ASSERT_TRUE(eventually([&] { return loop.loop->state().ended; }));
  loop.clock->Advance(10 * base::kHour);
  EXPECT_TRUE(loop.got().empty());
}

TEST(BackgroundLoop, FirstRoundThenThreeTimers) {
  Loop loop("app-loop-timers");
  loop.loop->start();
  loop.runTo(1500 * base::kMillisecond - 1);
  EXPECT_TRUE(loop.got().empty());
  loop.runTo(1500 * base::kMillisecond);
  loop.waiting();
  std::vector<std::string> first;
  for (const auto& e : loop.got()) first.push_back(e.step);
  EXPECT_EQ(first, (std::vector<std::string>{"certs", "hello", "expiry", "inbox"}));
  EXPECT_EQ(loop.helloBudget, 20 * kSec);

  const std::int64_t t0 = 1500 * base::kMillisecond;
  loop.runTo(t0 + 6 * base::kHour);
  loop.waiting();
  auto inbox = loop.times("inbox");
  auto expiry = loop.times("expiry");
  auto hello = loop.times("hello");
  // Six hours hold 21600 / 45 = 480 inbox ticks, plus the pass of the first round.
  ASSERT_EQ(inbox.size(), 1u + 480u);
  for (std::size_t i = 0; i < inbox.size(); ++i) EXPECT_EQ(inbox[i], t0 + static_cast<std::int64_t>(i) * 45 * kSec);
  ASSERT_EQ(expiry.size(), 1u + 6u);
  for (std::size_t i = 0; i < expiry.size(); ++i) EXPECT_EQ(expiry[i], t0 + static_cast<std::int64_t>(i) * base::kHour);
  EXPECT_EQ(hello, (std::vector<std::int64_t>{t0, t0 + 6 * base::kHour}));
  EXPECT_EQ(loop.times("certs"), std::vector<std::int64_t>{t0});

  loop.stop();
  ASSERT_TRUE(eventually([&] { return loop.loop->state().ended; }));
}

TEST(BackgroundLoop, AStepThatOutlastsPeriodsIsFollowedByOneServing) {
  Loop loop("app-loop-long");
  int calls = 0;
  loop.onInbox = [&] {
    // The second pass starts at t0+45 s and ends at t0+145 s. The event is recorded before this
    // hook runs, so its time is the start of the pass.
    if (++calls == 2) loop.clock->Advance(100 * kSec);  // this pass takes 100 s
  };
  loop.loop->start();
  const std::int64_t t0 = 1500 * base::kMillisecond;
  loop.runTo(t0 + 200 * kSec);
  loop.waiting();
  // Ticks at t0+90 s and t0+135 s came during the long pass: served once, at its end; the grid
  // stays.
  EXPECT_EQ(loop.times("inbox"), (std::vector<std::int64_t>{t0, t0 + 45 * kSec, t0 + 145 * kSec, t0 + 180 * kSec}));
  EXPECT_EQ(loop.times("expiry"), std::vector<std::int64_t>{t0});
}

}  // namespace
}  // namespace desktop
