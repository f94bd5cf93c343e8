// The checked changes of the settings and of the saved PINs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace desktop {

class Platform;
class ConfigStore;
class AppLog;
class CertCache;

// A change of the settings: an absent field keeps its setting.
struct settingsChange {
  std::optional<bool> AutoConvert, Compress, UseTSA, Background, Autostart, ExpiryReminder, ShareCerts;
  std::optional<std::int64_t> CompressQuality, AutoSignPerDay;
  std::optional<std::string> TSAURL, Reason, Location, NameSuffix, ContactPhone, DefaultTemplate;
  bool ResetBoxes = false;
};

// Checks and stores the change, all or nothing; values out of range and unknown templates are
// left as they were. consentChanged tells whether the consent to share the certificates changed
// (and was kept), which the caller answers with a hello.
base::Error saveSettings(Platform& plat, ConfigStore& cfg, AppLog& log, const settingsChange& in, bool& consentChanged);

// Tests the PIN on the token, seals it and keeps it under the (upper-case) thumbprint.
base::Error savePIN(Platform& plat, ConfigStore& cfg, AppLog& log, CertCache& certs, const std::string& thumb,
                    const std::string& pin);

}  // namespace desktop
