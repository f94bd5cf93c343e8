// TaskGroup: threads started one by one and joined together. A thread that has ended is joined
// (reaped) when the next one starts, so a long-lived group keeps only the running ones; JoinAll
// waits for every thread, also for those that a task starts while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  // JoinAll. The owner must not be destroyed by one of the group's own tasks.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on a thread of its own, after joining the threads that have ended. A task may start
  // another.
  void Start(std::function<void()> f);
  // Joins the threads that have ended; never waits for a running one.
  void Reap();
  // Returns once every thread started before or during the call has ended and been joined, also
  // when another caller joins some of them. Not from a task of the group.
  void JoinAll();

  // The tasks started and not ended.
  std::size_t Running() const;
  // Waits until no task runs, for at most limit; true when none does.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  // Takes out the threads that have ended.
  std::vector<std::thread> takeEndedLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar changed_;  // a task ended, or a JoinAll finished its share
  std::map<std::uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::uint64_t> ended_ GUARDED_BY(mu_);  // of threads_, not yet joined
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::size_t running_ GUARDED_BY(mu_) = 0;  // started, their function not yet returned
  int joining_ GUARDED_BY(mu_) = 0;          // JoinAll calls joining threads they took out of threads_
};

}  // namespace base
