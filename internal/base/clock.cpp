/*
 * Keeps time and timers for two clocks, one reading the system's time and one that tests move by
 * hand. Both hold pending timers in a map ordered by due time and then by sequence number, so
 * timers due together run in the order they were added. Due callbacks are moved out of the map
 * under the mutex and run with it released, since a callback may add or drop timers, which takes
 * the same mutex. A timer's handle erases the map entry, then withdraws the callback in case it
 * was already taken out.
 */
#include "internal/base/clock.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/once_callback.h"

namespace base {

namespace {

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One thread serving every timer of the system clock (context deadlines). Made on first use and
// never destroyed, so that no timer outlives it at process exit.
class TimerThread {
 public:
  // The members declared below are already initialised when the constructor body starts the
  // thread, so loop() may use them at once.
  TimerThread() {
    std::thread([this] { loop(); }).detach();
  }

  std::shared_ptr<void> Add(std::int64_t when, std::function<void()> f) {
    auto cb = std::make_shared<detail::OnceCallback>(std::move(f));
    std::pair<std::int64_t, std::uint64_t> key;
    {
      MutexLock l(mu_);
      // The sequence number makes the key unique, so the handle's erase removes this timer alone
      // even when another is due at the same nanosecond.
      key = {when, next_++};
      timers_.emplace(key, cb);
    }
    cv_.NotifyAll();
    return detail::MakeRegistration([this, key, cb] {
      {
        MutexLock l(mu_);
        timers_.erase(key);
      }
      cb->Withdraw();
    });
  }

 private:
  void loop() {
    UniqueLock l(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      std::int64_t first = timers_.begin()->first.first;
      std::int64_t now = steadyNanos();
      if (first > now) {
        cv_.WaitFor(mu_, std::chrono::nanoseconds(std::min(first - now, detail::kMaxWaitSliceNanos)));
        continue;
      }
      std::vector<std::shared_ptr<detail::OnceCallback>> due;
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        due.push_back(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      l.Unlock();
      for (auto& cb : due) cb->Run();
      due.clear();
      l.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<detail::OnceCallback>> timers_ GUARDED_BY(mu_);
};

TimerThread& timerThread() {
  static TimerThread* t = new TimerThread();
  return *t;
}

class RealClock final : public Clock {
 public:
  Time Now() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::int64_t s = ns / kSecond, rem = ns % kSecond;
    // Division rounds toward zero, so a time before 1970 can leave a negative remainder: -1 ns
    // gives s = 0 and rem = -1, which becomes s = -1 and rem = 999999999.
    if (rem < 0) {
      rem += kSecond;
      --s;
    }
    return Time::FromUnix(s, static_cast<std::int32_t>(rem)).Local();
  }

  std::int64_t MonotonicNanos() const override { return steadyNanos(); }

  bool Sleep(const Context& ctx, std::int64_t nanos) const override {
    if (nanos <= 0) return !ctx.Done();
    return !ctx.WaitFor(nanos);
  }

  std::shared_ptr<void> AtMonotonic(std::int64_t when, std::function<void()> f) const override {
    return timerThread().Add(when, std::move(f));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(Time start) : wall_(start) {}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  MutexLock l(mu_);
  return wall_;
}

std::int64_t FakeClock::MonotonicNanos() const {
  MutexLock l(mu_);
  return mono_;
}

bool FakeClock::Sleep(const Context& ctx, std::int64_t nanos) const {
  if (nanos <= 0) return !ctx.Done();
  Sleeper me{0, false, false};
  // The context's end is seen through a flag set by its callback: asking ctx.Done() under mu_
  // could end a context whose callbacks take mu_ again.
  auto handle = ctx.OnDone([this, &me] {
    MutexLock l(mu_);
    me.ended = true;
    // counted is cleared by whichever comes first, this callback, Advance or the sleeper itself,
    // so sleepers_ drops once per sleep.
    if (me.counted) {
      me.counted = false;
      --sleepers_;
    }
    cv_.NotifyAll();
  });
  bool woke;
  {
    MutexLock l(mu_);
    me.until = mono_ > INT64_MAX - nanos ? INT64_MAX : mono_ + nanos;
    // OnDone runs the callback at once for a context already ended, so ended may be set before the
    // wait begins.
    if (!me.ended) {
      me.counted = true;
      ++sleepers_;
      sleeping_.push_back(&me);
      cv_.NotifyAll();
      while (!me.ended && mono_ < me.until) cv_.Wait(mu_);
      std::erase(sleeping_, &me);
      if (me.counted) {
        me.counted = false;
        --sleepers_;
      }
    }
    woke = !me.ended;
  }
  // The callback points at me on this stack, so it must be withdrawn before returning, and with
  // mu_ free because a running callback needs that lock to finish.
  handle.reset();
  return woke;
}

std::shared_ptr<void> FakeClock::AtMonotonic(std::int64_t when, std::function<void()> f) const {
  auto cb = std::make_shared<detail::OnceCallback>(std::move(f));
  std::pair<std::int64_t, std::uint64_t> key;
  bool now;
  {
    MutexLock l(mu_);
    // Decided under the same lock as the insertion, so an Advance on another thread cannot pass
    // the time in between and leave the timer behind.
    now = when <= mono_;
    key = {when, nextTimer_++};
    if (!now) timers_.emplace(key, cb);
  }
  if (now) cb->Run();
  return detail::MakeRegistration([this, key, cb] {
    {
      MutexLock l(mu_);
      timers_.erase(key);
    }
    cb->Withdraw();
  });
}

void FakeClock::Advance(std::int64_t nanos) {
  std::vector<std::shared_ptr<detail::OnceCallback>> due;
  {
    MutexLock l(mu_);
    mono_ += nanos;
    wall_ = wall_.AddNanos(nanos);
    for (Sleeper* sl : sleeping_) {
      if (sl->counted && sl->until <= mono_) {
        sl->counted = false;
        --sleepers_;
      }
    }
    // Time has already moved the whole way when callbacks run: from 0, with timers at 2 s and 5 s,
    // an Advance of 10 s runs both in that order with the clock at 10 s.
    while (!timers_.empty() && timers_.begin()->first.first <= mono_) {
      due.push_back(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
  }
  cv_.NotifyAll();
  for (auto& cb : due) cb->Run();
}

void FakeClock::Set(Time t) {
  MutexLock l(mu_);
  wall_ = t;
}

int FakeClock::Sleepers() const {
  MutexLock l(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, int timeoutMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexLock l(mu_);
  while (sleepers_ < n) {
    if (!cv_.WaitUntil(mu_, until)) return sleepers_ >= n;
  }
  return true;
}

}  // namespace base
