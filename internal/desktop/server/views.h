// The records the calls answer and the pages render, and the checked changes of the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/desktop/server/params.h"

namespace desktop {

class App;

// "app.state": version, support texts, online flag, workflow user, the device's short id...
Json stateView(App& app);
// "settings.get" and the answers of the changes.
Json settingsView(App& app);

// The parameters of "settings.save": a missing or null key keeps its setting.
struct settingsInput {
  std::optional<bool> AutoConvert, Compress, UseTSA, Background, Autostart, ExpiryReminder, ShareCerts;
  std::optional<std::int64_t> CompressQuality, AutoSignPerDay;
  std::optional<std::string> TSAURL, Reason, Location, NameSuffix, ContactPhone, DefaultTemplate;
  bool ResetBoxes = false;
  void bind(Binder& b);
};
base::Error saveSettings(App& app, const settingsInput& in);

// The first 8 characters of the device id, upper-cased.
std::string shortDevice(std::string_view id);

}  // namespace desktop
