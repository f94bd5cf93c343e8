// The inbox as the pages see it: the to-do count, the count of the previous pass, and the
// requests whose automatic signing failed lately. The workflow's passes and calls write it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace desktop {

class InboxState {
 public:
  std::int32_t todo() const {
    base::MutexLock lock(mu_);
    return todo_;
  }
  void setTodo(std::int32_t n) {
    base::MutexLock lock(mu_);
    todo_ = n;
  }
  // A pass counted n: the to-do count and the pass's count become n; the previous pass's count
  // is returned.
  std::int32_t passCounted(std::int32_t n) {
    base::MutexLock lock(mu_);
    const std::int32_t previous = lastTodo_;
    todo_ = lastTodo_ = n;
    return previous;
  }
  // When the automatic signing of the request last failed, if it did.
  std::optional<base::Time> failedAt(const std::string& id) const {
    base::MutexLock lock(mu_);
    auto it = failed_.find(id);
    if (it == failed_.end()) return std::nullopt;
    return it->second;
  }
  void setFailed(const std::string& id, const base::Time& at) {
    base::MutexLock lock(mu_);
    failed_[id] = at;
  }

 private:
  mutable base::Mutex mu_;
  std::int32_t todo_ GUARDED_BY(mu_) = 0, lastTodo_ GUARDED_BY(mu_) = 0;
  std::map<std::string, base::Time> failed_ GUARDED_BY(mu_);
};

}  // namespace desktop
