// The settings as the pages see them: the record of a change ("settings.save") and its checked
// saving, the record the pages are answered with, and the saved PINs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/api/json.h"
#include "internal/base/error.h"

namespace desktop {

class Platform;
class ConfigStore;
class AppLog;
class CertCache;
struct Config;

// A change of the settings: an absent field keeps its setting.
struct SettingsChange {
  std::optional<bool> AutoConvert, Compress, UseTSA, Background, Autostart, ExpiryReminder, ShareCerts;
  std::optional<std::int64_t> CompressQuality, AutoSignPerDay;
  std::optional<std::string> TSAURL, Reason, Location, NameSuffix, ContactPhone, DefaultTemplate;
  bool ResetBoxes = false;
};

// The parameters of "settings.save": a missing or null key keeps its setting; "resetBoxes" is
// false when missing.
template <class V>
void Fields(V& v, SettingsChange& s) {
  v("autoConvert", s.AutoConvert);
  v("compress", s.Compress);
  v("compressQuality", s.CompressQuality);
  v("useTsa", s.UseTSA);
  v("tsaUrl", s.TSAURL);
  v("reason", s.Reason);
  v("location", s.Location);
  v("nameSuffix", s.NameSuffix);
  v("background", s.Background);
  v("autostart", s.Autostart);
  v("expiryReminder", s.ExpiryReminder);
  v("shareCerts", s.ShareCerts);
  v("contactPhone", s.ContactPhone);
  v("defaultTemplate", s.DefaultTemplate);
  v("autoSignPerDay", s.AutoSignPerDay);
  v("resetBoxes", s.ResetBoxes);
}

// The settings as the pages show them: the answer of "settings.get" and of every change.
struct SettingsView {
  std::string OutputDir;
  bool AutoConvert = false, Compress = false;
  std::int64_t CompressQuality = 0;
  bool UseTSA = false;
  std::string TSAURL, PolicyTSA, Reason, Location, NameSuffix;
  bool Background = false, Autostart = false, ExpiryReminder = false, ShareCerts = false;
  std::string ContactPhone, DefaultTemplate;
  api::Json DefaultBoxes;  // null when none
  std::int64_t AutoSignPerDay = 0;
};

template <class V>
void Fields(V& v, SettingsView& r) {
  v("outputDir", r.OutputDir);
  v("autoConvert", r.AutoConvert);
  v("compress", r.Compress);
  v("compressQuality", r.CompressQuality);
  v("useTsa", r.UseTSA);
  v("tsaUrl", r.TSAURL);
  v("policyTsa", r.PolicyTSA);
  v("reason", r.Reason);
  v("location", r.Location);
  v("nameSuffix", r.NameSuffix);
  v("background", r.Background);
  v("autostart", r.Autostart);
  v("expiryReminder", r.ExpiryReminder);
  v("shareCerts", r.ShareCerts);
  v("contactPhone", r.ContactPhone);
  v("defaultTemplate", r.DefaultTemplate);
  v("defaultBoxes", r.DefaultBoxes);
  v("autoSignPerDay", r.AutoSignPerDay);
}

// The view of the configuration c, with the organisation's timestamp server (the fallback the
// pages name) and whether the program starts with the system (the platform's answer: it is not
// kept in the configuration).
SettingsView settingsViewOf(const Config& c, const std::string& policyTSA, bool autostart);

// Checks and stores the change, all or nothing; values out of range and unknown templates are
// left as they were. consentChanged tells whether the consent to share the certificates changed
// (and was kept), which the caller answers with a hello.
base::Error saveSettings(Platform& plat, ConfigStore& cfg, AppLog& log, const SettingsChange& in, bool& consentChanged);

// Tests the PIN on the token, seals it and keeps it under the (upper-case) thumbprint.
base::Error savePIN(Platform& plat, ConfigStore& cfg, AppLog& log, CertCache& certs, const std::string& thumb,
                    const std::string& pin);

}  // namespace desktop
