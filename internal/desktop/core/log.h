// The application's log: one line per event in the day's file of the logs folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/log_relay.h"
#include "internal/base/mutex.h"
#include "internal/desktop/core/config.h"

namespace desktop {

class AppLog {
 public:
  // dir: the logs folder, made by the caller. The log holds the lower layers' relay from here to
  // its end, so their lines written while the application winds down are kept too.
  AppLog(std::string dir, std::shared_ptr<base::Clock> clock)
      : dir_(std::move(dir)), clock_(std::move(clock)), relay_([this](const std::string& line) { write(line); }) {}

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
  // Keeps each line whole in the day's file; it guards no member.
  base::Mutex mu_;
  // Last: it ends first, before what write uses.
  base::RelayHold relay_;
};

// Changes the configuration and saves it, all or nothing (ConfigStore::Update). A failed save is
// logged and returned coded: "KX-214" for a full disk, else "KX-213" naming the data folder.
// Every change the application makes goes through here or holdConfig.
base::Error saveConfig(ConfigStore& store, AppLog& log, const std::function<void(Config&)>& fn);
// The same over ConfigStore::UpdateHeld: the change holds for this run even when it is not saved.
base::Error holdConfig(ConfigStore& store, AppLog& log, const std::function<void(Config&)>& fn);

}  // namespace desktop
