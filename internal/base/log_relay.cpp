/*
 * Passes log lines from RelayLine to the sink of the newest RelayHold, or queues and then counts
 * them while there is no sink. Everything lives in one Relay under one mutex, which stays locked
 * during sink calls.
 */
#include "internal/base/log_relay.h"

#include <cstdint>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/mutex.h"

namespace base {

namespace {

constexpr std::size_t kWaiting = 32;

struct Relay {
  Mutex mu;
  std::function<void(const std::string&)> sink GUARDED_BY(mu);
  unsigned long long holder GUARDED_BY(mu) = 0;
  unsigned long long lastID GUARDED_BY(mu) = 0;
  std::vector<std::string> waiting GUARDED_BY(mu);  // while no log holds the relay
  std::int64_t dropped GUARDED_BY(mu) = 0;          // beyond those
};

Relay& relay() {
  static Relay* r = new Relay();  // libraries may log until the very end of the process
  return *r;
}

}  // namespace

void RelayLine(const std::string& line) {
  Relay& r = relay();
  MutexLock lock(r.mu);
  if (r.sink) r.sink(line);
  else if (r.waiting.size() < kWaiting) r.waiting.push_back(line);
  else ++r.dropped;
}

RelayHold::RelayHold(std::function<void(const std::string&)> sink) {
  Relay& r = relay();
  MutexLock lock(r.mu);
  id_ = ++r.lastID;
  // Ids start at 1, so a holder of 0 means that no hold is current.
  r.holder = id_;
  r.sink = std::move(sink);
  // An empty sink leaves the queue and the count untouched for a later hold.
  if (!r.sink) return;
  for (const std::string& line : r.waiting) r.sink(line);
  r.waiting.clear();
  if (r.dropped > 0) {
    r.sink(Sprintf("(%d dòng nhật ký ghi khi nhật ký chưa mở đã bị bỏ, chỉ giữ %d dòng đầu)", r.dropped,
                   static_cast<std::int64_t>(kWaiting)));
    r.dropped = 0;
  }
}

RelayHold::~RelayHold() {
  Relay& r = relay();
  MutexLock lock(r.mu);
  // If hold 2 took over from hold 1, ending hold 1 must not clear the sink of hold 2.
  if (r.holder != id_) return;
  r.holder = 0;
  r.sink = nullptr;
}

}  // namespace base
