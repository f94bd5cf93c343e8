// The background loop: on a task of its own, the stale temporaries of ended runs and old logs
// are removed, and then the periodic steps run one after another (certificates, hello, expiry
// reminders, the inbox) until the application's context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/temps.h"

namespace desktop {

// The periodic steps of the background loop. Each runs on the loop's task, one after another;
// an unset step does nothing. hello is given a context limited to 20 seconds.
struct LoopSteps {
  std::function<void()> refreshCerts;
  std::function<void(const base::Context&)> hello;
  std::function<void()> checkExpiry;
  std::function<void()> pollInbox;
};

class BackgroundLoop {
 public:
  // ctx: the application's; the loop ends at its first wait after ctx ends.
  BackgroundLoop(base::Context ctx, std::shared_ptr<base::Clock> clock, TempRecord& temps, AppLog& log)
      : ctx_(std::move(ctx)), clock_(std::move(clock)), temps_(temps), log_(log) {}
  // Waits for the loop's task: the owner ends the context first.
  ~BackgroundLoop() { join(); }
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Set before start.
  void setSteps(LoopSteps steps) { steps_ = std::move(steps); }
  // Starts the loop on its own task (once) and returns at once.
  void start();
  // Waits for the loop's task, when it was started; the context must have ended or end.
  void join();

  // For tests of the loop's timing: how many waits the loop has begun, and the monotonic time it
  // waits for now (-1 when it is not waiting).
  struct State {
    std::uint64_t waits = 0;
    std::int64_t until = -1;
    bool ended = false;
  };
  State state() const;

 private:
  void run();
  // Waits until the monotonic time `until`; false when the context ended.
  bool waitUntil(std::int64_t until);

  const base::Context ctx_;
  const std::shared_ptr<base::Clock> clock_;
  TempRecord& temps_;
  AppLog& log_;
  LoopSteps steps_;  // set before start, only read by the loop's task afterwards
  base::Mutex startMu_;
  std::thread thread_ GUARDED_BY(startMu_);
  bool started_ GUARDED_BY(startMu_) = false;
  mutable base::Mutex stateMu_;
  State state_ GUARDED_BY(stateMu_);
};

}  // namespace desktop
