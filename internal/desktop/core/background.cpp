/*
 * Runs housekeeping and the periodic steps on one thread, so steps never overlap and a slow one
 * delays the rest. After start launches run, it clears leftovers, waits 1.5 seconds, does a first
 * round and then serves three timers on the monotonic clock. Each sleep goes through waitUntil,
 * which publishes its wake time under stateMu_ for state() and whose false result ends the loop.
 */
#include "internal/desktop/core/background.h"

#include <algorithm>

namespace desktop {

namespace {

constexpr std::int64_t kFirstRoundDelay = 1500 * base::kMillisecond;
constexpr std::int64_t kHelloLimit = 20 * base::kSecond;
constexpr std::int64_t kInboxPeriod = 45 * base::kSecond;
constexpr std::int64_t kExpiryPeriod = base::kHour;
constexpr std::int64_t kHelloPeriod = 6 * base::kHour;

// Calling an empty std::function would throw, so an unset step is skipped here.
void runStep(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

void BackgroundLoop::start() {
  base::MutexLock lock(startMu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void BackgroundLoop::join() {
  std::thread t;
  {
    base::MutexLock lock(startMu_);
    t = std::move(thread_);
  }
  // The thread was moved out under the lock, so a second join finds nothing to wait for, and
  // startMu_ is not held during the wait.
  if (t.joinable()) t.join();
}

BackgroundLoop::State BackgroundLoop::state() const {
  base::MutexLock lock(stateMu_);
  return state_;
}

bool BackgroundLoop::waitUntil(std::int64_t until) {
  {
    base::MutexLock lock(stateMu_);
    ++state_.waits;
    state_.until = until;
  }
  const bool woke = clock_->Sleep(ctx_, until - clock_->MonotonicNanos());
  base::MutexLock lock(stateMu_);
  state_.until = -1;
  return woke;
}

void BackgroundLoop::run() {
  struct Ended {
    BackgroundLoop* loop;
    ~Ended() {
      base::MutexLock lock(loop->stateMu_);
      loop->state_.ended = true;
    }
  } ended{this};

  if (const int n = temps_.removeStale()) log_.Logf("Đã xóa %d tệp tạm của lần chạy trước", n);
  log_.prune();
  if (!waitUntil(clock_->MonotonicNanos() + kFirstRoundDelay)) return;

  auto hello = [this] {
    if (!steps_.hello) return;
    auto [ctx, cancel] = ctx_.WithTimeout(kHelloLimit, clock_);
    steps_.hello(ctx);
    cancel();
  };
  runStep(steps_.refreshCerts);
  hello();
  runStep(steps_.checkExpiry);
  if (ctx_.Done()) return;

  // Three tickers. A tick that comes while a step runs waits (one at most) and is served
  // afterwards; further ticks in between are dropped. Ticks keep the grid of their start.
  struct Ticker {
    std::int64_t period, next;
    bool pending = false;
    std::function<void()> step;
  };
  const std::int64_t t0 = clock_->MonotonicNanos();
  Ticker tickers[] = {
      {kInboxPeriod, t0 + kInboxPeriod, false, [this] { runStep(steps_.pollInbox); }},
      {kExpiryPeriod, t0 + kExpiryPeriod, false, [this] { runStep(steps_.checkExpiry); }},
      {kHelloPeriod, t0 + kHelloPeriod, false, hello},
  };
  auto collect = [&] {
    const std::int64_t now = clock_->MonotonicNanos();
    for (auto& t : tickers) {
      if (now >= t.next) {
        t.pending = true;
        // Jumps past now in whole periods. With a 45 s period, next at 90 s and now at 145 s, 55 /
        // 45 + 1 = 2 periods are added: next is 180 s and one serving is pending.
        t.next += ((now - t.next) / t.period + 1) * t.period;
      }
    }
  };
  runStep(steps_.pollInbox);

  while (!ctx_.Done()) {
    collect();
    Ticker* due = nullptr;
    // Array order is the priority: on the hour, the inbox tick is served before the expiry tick.
    for (auto& t : tickers) {
      if (t.pending) {
        due = &t;
        break;
      }
    }
    if (due) {
      due->pending = false;
      due->step();
      continue;
    }
    std::int64_t wake = tickers[0].next;
    for (auto& t : tickers) wake = std::min(wake, t.next);
    if (!waitUntil(wake)) return;
  }
}

}  // namespace desktop
