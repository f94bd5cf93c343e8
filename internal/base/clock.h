// The source of "now". Production code takes a Clock; tests inject a FakeClock and move it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace base {

class Context;

namespace detail {
class OnceCallback;
// The longest single wait on a condition variable. A wait is made of such slices: the library adds
// the wait to "now", which overflows for a deadline that saturated (and then returns at once, so a
// waiting loop would spin).
inline constexpr std::int64_t kMaxWaitSliceNanos = 3600LL * 1000000000LL;
}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in the local offset.
  virtual Time Now() const = 0;
  // Monotonic nanoseconds, for intervals and timers.
  virtual std::int64_t MonotonicNanos() const = 0;
  // Waits for `nanos` of this clock's monotonic time, or until ctx ends. False when ctx ended.
  virtual bool Sleep(const Context& ctx, std::int64_t nanos) const = 0;
  // Runs f once this clock's monotonic time reaches `when` (on a timer thread of the system clock;
  // inside Advance for the fake clock; at once when already past). Dropping the handle withdraws
  // it: afterwards f is neither running nor going to run. The clock must outlive the handle.
  virtual std::shared_ptr<void> AtMonotonic(std::int64_t when, std::function<void()> f) const = 0;
};

// The system clock (one shared instance).
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Sleepers and timers wake when Advance passes their time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start);
  ~FakeClock() override;
  Time Now() const override;
  std::int64_t MonotonicNanos() const override;
  bool Sleep(const Context& ctx, std::int64_t nanos) const override;
  std::shared_ptr<void> AtMonotonic(std::int64_t when, std::function<void()> f) const override;

  // Moves both the wall clock and the monotonic clock forward.
  void Advance(std::int64_t nanos);
  // Sets the wall clock only (a user changing the system time); monotonic time stays.
  void Set(Time t);
  // Number of threads waiting inside Sleep (for tests to wait on). A sleeper stops counting the
  // moment Advance passes its time or its context ends, before its thread has even woken, so
  // "Advance, then WaitForSleepers(1)" waits for the sleeper's next Sleep.
  int Sleepers() const;
  // Blocks (in real time, up to timeoutMs) until at least n threads sleep. The default limit is
  // one that only a thread that never comes reaches, even on a loaded machine.
  bool WaitForSleepers(int n, int timeoutMs = 60000) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  Time wall_ GUARDED_BY(mu_);
  std::int64_t mono_ GUARDED_BY(mu_) = 0;
  struct Sleeper {
    std::int64_t until;
    bool counted;
    bool ended;
  };
  mutable int sleepers_ GUARDED_BY(mu_) = 0;
  mutable std::vector<Sleeper*> sleeping_ GUARDED_BY(mu_);
  mutable std::uint64_t nextTimer_ GUARDED_BY(mu_) = 0;
  mutable std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<detail::OnceCallback>> timers_
      GUARDED_BY(mu_);
};

}  // namespace base
