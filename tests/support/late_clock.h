// A clock whose deadlines pass before their timers fire. From the second reading after Arm() on,
// its monotonic time is far past any deadline, while each timer fires only `late` (real time)
// after it was set, on a thread of its own. A context on it is then past its deadline but not yet
// ended: the first thread that asks it (Done, Err) ends it there and then and runs its OnDone
// callbacks on itself, as a loaded machine does now and then with the system clock. Code that
// asks while holding a lock that such a callback takes waits for itself for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/once_callback.h"

namespace testsupport {

class LateTimerClock : public base::Clock {
 public:
  explicit LateTimerClock(std::chrono::milliseconds late) : late_(late) {}
  ~LateTimerClock() override {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    std::vector<std::thread> threads;
    {
      base::MutexLock lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // The next reading is still before every deadline set so far; every later one is past it.
  void Arm() { armed_ = true; }

  base::Time Now() const override { return base::SystemClock()->Now(); }
  std::int64_t MonotonicNanos() const override {
    if (!armed_) return 0;
    return before_.fetch_sub(1) > 0 ? 0 : kFar;
  }
  bool Sleep(const base::Context&, std::int64_t) const override { return true; }
  std::shared_ptr<void> AtMonotonic(std::int64_t, std::function<void()> f) const override {
    auto cb = std::make_shared<base::detail::OnceCallback>(std::move(f));
    const auto due = std::chrono::steady_clock::now() + late_;
    base::MutexLock lock(mu_);
    threads_.emplace_back([this, cb, due] {
      {
        base::MutexLock lock(mu_);
        while (!stop_) {
          if (!cv_.WaitUntil(mu_, due)) break;
        }
        if (stop_) return;
      }
      cb->Run();
    });
    return base::detail::MakeRegistration([cb] { cb->Withdraw(); });
  }

 private:
  static constexpr std::int64_t kFar = std::int64_t(1) << 60;

  const std::chrono::milliseconds late_;
  std::atomic<bool> armed_{false};
  mutable std::atomic<int> before_{1};  // readings after Arm that are still before the deadlines
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  mutable bool stop_ GUARDED_BY(mu_) = false;
  mutable std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace testsupport
