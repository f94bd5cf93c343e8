// Context: cancellation and a deadline that travel with a task, as in Go. A child ends when its
// parent ends; Err() tells cancelled (Canceled) from timed out (DeadlineExceeded).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace base {

// Sentinels.
// Their texts are the program's own words: a stopped call or job may show them as its detail.
const Error& Canceled();          // "thao tác đã dừng"
const Error& DeadlineExceeded();  // "quá thời gian chờ"

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when cancel() is called or the parent ends. Calling cancel again, or after
  // the child ended, does nothing.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child with a deadline `nanos` from now on `clock` (system clock when null). A parent's
  // earlier deadline on the same clock stays in force. nanos <= 0 gives a child already timed out.
  std::pair<Context, std::function<void()>> WithTimeout(std::int64_t nanos,
                                                        std::shared_ptr<Clock> clock = nullptr) const;

  bool Done() const;
  Error Err() const;  // empty while running
  // Monotonic nanoseconds of the deadline on its clock, or -1.
  std::int64_t DeadlineNanos() const;
  // Nanoseconds left before the deadline (0 when past), or -1 with no deadline.
  std::int64_t Remaining() const;
  // Waits until done or `nanos` real nanoseconds passed. True when done.
  bool WaitFor(std::int64_t nanos) const;
  // Runs f once when this context ends (at once, on this thread, if already ended; otherwise on
  // the thread that ends it). Returns a handle; drop it to unregister: afterwards f is neither
  // running nor going to run. f must be short and must not wait for the thread that ends the
  // context.
  std::shared_ptr<void> OnDone(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
