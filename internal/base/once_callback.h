// A callback that runs at most once and can be withdrawn; the shared piece of Context.OnDone and
// the clocks' timers. Withdrawing waits for a run in progress on another thread, so once a
// registration handle is dropped its function is neither running nor going to run. The lock is
// recursive so that a callback may drop its own handle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace base::detail {

class OnceCallback {
 public:
  explicit OnceCallback(std::function<void()> f) : f_(std::move(f)) {}

  void Run() {
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (done_) return;
    done_ = true;
    std::function<void()> f = std::move(f_);
    f();
  }

  void Withdraw() {
    std::lock_guard<std::recursive_mutex> l(mu_);
    done_ = true;
    f_ = nullptr;
  }

  bool Finished() {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return done_;
  }

 private:
  std::recursive_mutex mu_;
  bool done_ = false;
  std::function<void()> f_;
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
