/*
 * Implements contexts as a tree of shared states. A child holds its parent strongly and the parent
 * holds its children weakly, so a child nobody keeps simply disappears. Cancelling, a timer firing
 * and a poll that finds a deadline passed all go through end(), which records the first reason,
 * wakes waiters, runs callbacks and then passes the reason to the children. Callbacks are run and
 * handles dropped without holding the state's lock, because they may need that lock themselves.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/once_callback.h"

namespace base {

struct Context::State {
  std::shared_ptr<State> parent;  // kept alive so that its deadline and cancellation reach us
  std::shared_ptr<Clock> clock;   // the deadline's clock
  std::int64_t deadline = -1;

  Mutex mu;
  CondVar cv;
  std::atomic<bool> done{false};  // read without the lock; set under it with err
  Error err GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  std::vector<std::shared_ptr<detail::OnceCallback>> callbacks GUARDED_BY(mu);
  std::shared_ptr<void> timer GUARDED_BY(mu);  // declared after clock: dropped first
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void end(const StatePtr& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> kids;
  std::vector<std::shared_ptr<detail::OnceCallback>> cbs;
  std::shared_ptr<void> timer;
  {
    MutexLock l(s->mu);
    if (s->err) return;
    s->err = why;
    // Set under the lock so that WaitFor, which checks done under the same lock before waiting,
    // cannot miss the notification.
    s->done.store(true);
    kids.swap(s->children);
    cbs.swap(s->callbacks);
    timer.swap(s->timer);
  }
  s->cv.NotifyAll();
  // The timer is dropped outside the lock: its callback may be waiting for the lock right now.
  timer.reset();
  for (auto& cb : cbs) cb->Run();
  for (auto& k : kids) {
    if (auto c = k.lock()) end(c, why);
  }
}

// A deadline that has passed but whose timer has not fired yet still counts.
bool checkDeadlines(const StatePtr& s) {
  if (s->done.load()) return true;
  // Ancestors matter when their deadline is on another clock; on the parent's clock a child's own
  // deadline is never later than the parent's, so the first step already finds it.
  for (Context::State* p = s.get(); p; p = p->parent.get()) {
    if (p->done.load()) break;
    if (p->deadline >= 0 && p->clock->MonotonicNanos() >= p->deadline) {
      // Ending the ancestor ends us too, through its children.
      end(p == s.get() ? s : StatePtr(s, p) /* aliasing: keeps s alive */, DeadlineExceeded());
      break;
    }
  }
  return s->done.load();
}

StatePtr newChild(const StatePtr& parent) {
  auto c = std::make_shared<Context::State>();
  c->parent = parent;
  if (parent) {
    c->clock = parent->clock;
    c->deadline = parent->deadline;
  }
  return c;
}

void attach(const StatePtr& parent, const StatePtr& child) {
  if (!parent) return;
  Error inherited;
  {
    MutexLock l(parent->mu);
    // Checked under the lock that end() takes to empty the children list, so a child is either in
    // that list in time or picks up the error here.
    if (parent->err) {
      inherited = parent->err;
    } else {
      auto& v = parent->children;
      std::erase_if(v, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      v.push_back(child);
    }
  }
  if (inherited) end(child, inherited);
}

}  // namespace

const Error& Canceled() {
  static const Error e = NewSentinel("thao tác đã dừng");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = NewSentinel("quá thời gian chờ");
  return e;
}

Context::Context() = default;

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  StatePtr c = newChild(s_);
  attach(s_, c);
  return {Context(c), [c] { end(c, Canceled()); }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(std::int64_t nanos, std::shared_ptr<Clock> clock) const {
  if (!clock) clock = SystemClock();
  StatePtr c = newChild(s_);
  std::int64_t now = clock->MonotonicNanos();
  // A sum past INT64_MAX stays at INT64_MAX, and a negative nanos counts as 0.
  std::int64_t when = nanos > 0 && now > INT64_MAX - nanos ? INT64_MAX : now + (nanos > 0 ? nanos : 0);
  // Times of different clocks cannot be compared, so only a deadline on the same clock counts.
  // With 2 s left on the parent, a request for 10 s keeps the 2 s and sets no timer; the parent's
  // end arrives through attach.
  bool parentSooner = c->deadline >= 0 && c->clock == clock && c->deadline <= when;
  if (!parentSooner) {
    c->clock = clock;
    c->deadline = when;
  }
  attach(s_, c);
  if (nanos <= 0) {
    end(c, DeadlineExceeded());
  } else if (!parentSooner) {
    // Weak, because the state owns the timer handle and a strong reference from the callback would
    // keep the two alive together.
    std::weak_ptr<State> w = c;
    auto timer = clock->AtMonotonic(when, [w] {
      if (auto s = w.lock()) end(s, DeadlineExceeded());
    });
    MutexLock l(c->mu);
    // If the context has ended meanwhile, end() has already collected its timer, so this handle is
    // not stored; it is dropped on return, after l is released.
    if (!c->err) c->timer = std::move(timer);
  }
  return {Context(c), [c] { end(c, Canceled()); }};
}

bool Context::Done() const { return s_ && checkDeadlines(s_); }

Error Context::Err() const {
  if (!Done()) return Error();
  MutexLock l(s_->mu);
  return s_->err;
}

std::int64_t Context::DeadlineNanos() const { return s_ ? s_->deadline : -1; }

std::int64_t Context::Remaining() const {
  if (!s_ || s_->deadline < 0) return -1;
  std::int64_t left = s_->deadline - s_->clock->MonotonicNanos();
  return left > 0 ? left : 0;
}

bool Context::WaitFor(std::int64_t nanos) const {
  if (!s_) {
    if (nanos > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
    return false;
  }
  if (checkDeadlines(s_)) return true;
  if (nanos <= 0) return false;
  const auto start = std::chrono::steady_clock::now();
  MutexLock l(s_->mu);
  for (;;) {
    if (s_->done.load()) return true;
    const std::int64_t waited =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (waited >= nanos) return false;
    s_->cv.WaitFor(s_->mu, std::chrono::nanoseconds(std::min(nanos - waited, detail::kMaxWaitSliceNanos)));
  }
}

std::shared_ptr<void> Context::OnDone(std::function<void()> f) const {
  auto cb = std::make_shared<detail::OnceCallback>(std::move(f));
  auto handle = detail::MakeRegistration([cb] { cb->Withdraw(); });
  if (!s_) return handle;  // never ends
  bool now = false;
  if (checkDeadlines(s_)) {
    now = true;
  } else {
    MutexLock l(s_->mu);
    // The context may have ended since the check above; a callback added after end() emptied the
    // list would never run.
    if (s_->err) {
      now = true;
    } else {
      std::erase_if(s_->callbacks, [](const std::shared_ptr<detail::OnceCallback>& c) { return c->Finished(); });
      s_->callbacks.push_back(cb);
    }
  }
  if (now) cb->Run();
  return handle;
}

}  // namespace base
