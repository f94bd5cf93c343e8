#include "internal/base/task_group.h"

namespace base {

TaskGroup::~TaskGroup() { JoinAll(); }

std::vector<std::thread> TaskGroup::takeEndedLocked() {
  std::vector<std::thread> done;
  for (std::uint64_t id : ended_) {
    auto it = threads_.find(id);
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  return done;
}

void TaskGroup::Start(std::function<void()> f) {
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    done = takeEndedLocked();
    const std::uint64_t id = next_++;
    ++running_;
    // Made under the lock, so the thread is in the table before its end is noted.
    threads_.emplace(id, std::thread([this, id, f = std::move(f)] {
                       f();
                       MutexLock lock(mu_);
                       --running_;
                       // A JoinAll may have taken it out already: then that JoinAll joins it.
                       if (threads_.count(id)) ended_.push_back(id);
                       changed_.NotifyAll();
                     }));
  }
  for (auto& t : done) t.join();
}

void TaskGroup::Reap() {
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    done = takeEndedLocked();
  }
  for (auto& t : done) t.join();
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::map<std::uint64_t, std::thread> all;
    {
      MutexLock lock(mu_);
      // Threads another JoinAll took out are still being joined: wait for them too.
      while (threads_.empty() && joining_ != 0) changed_.Wait(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
      ended_.clear();
      ++joining_;
    }
    for (auto& [id, t] : all) t.join();
    {
      MutexLock lock(mu_);
      --joining_;
    }
    changed_.NotifyAll();
  }
}

std::size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  return running_;
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (running_ != 0) {
    if (!changed_.WaitUntil(mu_, until)) return running_ == 0;
  }
  return true;
}

}  // namespace base
