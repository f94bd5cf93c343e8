// The source of "now". Production code takes a Clock; tests inject a FakeClock and move it by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/time.h"

namespace base {

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in the local offset.
  virtual Time Now() const = 0;
  // Monotonic nanoseconds, for intervals and timers.
  virtual std::int64_t MonotonicNanos() const = 0;
  // Waits for `nanos` of this clock's monotonic time, or until ctx ends. False when ctx ended.
  virtual bool Sleep(const Context& ctx, std::int64_t nanos) const = 0;
};

// The system clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Sleepers wake when Advance passes their deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start);
  Time Now() const override;
  std::int64_t MonotonicNanos() const override;
  bool Sleep(const Context& ctx, std::int64_t nanos) const override;

  void Advance(std::int64_t nanos);
  void Set(Time t);
  // Number of threads currently inside Sleep (for tests to wait on).
  int Sleepers() const;
  // Blocks (in real time, up to timeoutMs) until at least n threads sleep.
  bool WaitForSleepers(int n, int timeoutMs = 5000) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time wall_;
  std::int64_t mono_ = 0;
  mutable int sleepers_ = 0;
};

}  // namespace base
