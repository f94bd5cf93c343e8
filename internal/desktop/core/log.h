// The application's log: one line per event in the day's file of the logs folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/desktop/core/config.h"

namespace desktop {

class appLog {
 public:
  // dir: the logs folder, made by the caller.
  appLog(std::string dir, std::shared_ptr<base::Clock> clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

  // One log line: the local time "15:04:05", a blank and the formatted text. Line breaks in the
  // text are written as "\n" and "\r", so one event is always one line. Never fails.
  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    write(base::Sprintf(format, args...));
  }
  void write(const std::string& text);
  // Nothing for no error; else "LỖI <context>: [code] message detail".
  void logErr(std::string_view context, const base::Error& err);
  // Keeps the newest 30 files "kestrova-*" in the logs folder.
  void prune();

 private:
  std::string dir_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
};

// Changes the configuration and saves it; a failed save is logged (and returned), the change
// stays in memory. Every change the application makes goes through here.
base::Error saveConfig(configStore& store, appLog& log, const std::function<void(Config&)>& fn);

}  // namespace desktop
