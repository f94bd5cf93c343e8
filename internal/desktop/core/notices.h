// The notices for the user, as the pages poll them, with the platform's balloon.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/platform.h"

namespace desktop {

// One message for the user, as the pages poll it.
struct Notice {
  std::int64_t ID = 0;  // 1 for the first of the process, then +1
  std::string Kind;     // "info", "done", "warn", "error"
  std::string Title;
  std::string Text;
  std::string At;  // local "15:04 02/01"
};
Json NoticeToJSON(const Notice& n);

class NoticeBoard {
 public:
  NoticeBoard(Platform& plat, std::shared_ptr<base::Clock> clock) : plat_(plat), clock_(std::move(clock)) {}

  // Adds a notice (the newest 50 are kept); with balloon, also the platform's Notify, outside
  // the notices' lock.
  void notify(const std::string& kind, const std::string& title, const std::string& text, bool balloon = true);
  // Copies of the kept notices whose id is greater than cursor, in order.
  std::vector<Notice> since(std::int64_t cursor) const;

 private:
  Platform& plat_;
  std::shared_ptr<base::Clock> clock_;
  mutable base::Mutex mu_;
  std::deque<Notice> notes_ GUARDED_BY(mu_);
};

}  // namespace desktop
