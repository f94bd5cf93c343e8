// A callback that runs at most once and can be withdrawn; the shared piece of Context.OnDone and
// the clocks' timers. Withdrawing waits for a run in progress on another thread, so once a
// registration handle is dropped its function is neither running nor going to run. A callback
// may drop its own handle: the withdrawal from inside the run does not wait for itself.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "internal/base/mutex.h"

namespace base::detail {

class OnceCallback {
 public:
  explicit OnceCallback(std::function<void()> f) : f_(std::move(f)) {}

  void Run() {
    std::function<void()> f;
    {
      MutexLock l(mu_);
      // A run on another thread ends before this one looks: a Run that returns has seen the
      // function run to its end.
      waitForOtherRunLocked();
      if (done_) return;
      done_ = true;
      f = std::move(f_);
      runner_ = std::this_thread::get_id();
    }
    // Also when f throws: what f holds goes before a waiting withdrawal returns.
    struct RunEnd {
      OnceCallback& cb;
      std::function<void()>& f;
      ~RunEnd() {
        f = nullptr;
        cb.endRun();
      }
    } end{*this, f};
    f();
  }

  void Withdraw() {
    std::function<void()> dropped;
    {
      MutexLock l(mu_);
      done_ = true;
      dropped = std::move(f_);
      f_ = nullptr;
      waitForOtherRunLocked();
    }
  }

  bool Finished() {
    MutexLock l(mu_);
    return done_;
  }

 private:
  void endRun() {
    {
      MutexLock l(mu_);
      runner_ = std::thread::id();
    }
    ended_.NotifyAll();
  }
  void waitForOtherRunLocked() REQUIRES(mu_) {
    while (runner_ != std::thread::id() && runner_ != std::this_thread::get_id()) ended_.Wait(mu_);
  }

  Mutex mu_;
  CondVar ended_;  // a run ended
  bool done_ GUARDED_BY(mu_) = false;
  std::function<void()> f_ GUARDED_BY(mu_);
  std::thread::id runner_ GUARDED_BY(mu_);  // the thread running f, while it runs
};

// The handle given to callers: dropping it runs `onDrop` (which withdraws the callback).
class Registration {
 public:
  explicit Registration(std::function<void()> onDrop) : onDrop_(std::move(onDrop)) {}
  ~Registration() {
    if (onDrop_) onDrop_();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::function<void()> onDrop_;
};

inline std::shared_ptr<void> MakeRegistration(std::function<void()> onDrop) {
  return std::make_shared<Registration>(std::move(onDrop));
}

}  // namespace base::detail
