/*
 * Applies changes from the settings pages, builds the view they are answered with, and stores
 * tested PINs. A settings change is checked first, then autostart is switched on the platform,
 * then the rest goes into one configuration update. Autostart lives outside the configuration, so
 * a failed save has to be undone there separately. A PIN passes lookup, test and sealing before
 * anything is stored.
 */
#include "internal/desktop/core/settings.h"

#include "internal/api/api.h"
#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/paths.h"
#include "internal/desktop/core/platform.h"

namespace desktop {

base::Error saveSettings(Platform& plat, ConfigStore& cfg, AppLog& log, const SettingsChange& in,
                         bool& consentChanged) {
  consentChanged = false;
  std::optional<std::string> tsa;
  // Checked before anything changes, so a bad address leaves platform and configuration alone. An
  // empty address is accepted and clears the setting, which lets the organisation's server apply.
  if (in.TSAURL) {
    tsa = base::TrimSpace(*in.TSAURL);
    if (!tsa->empty() && tsa->rfind("http://", 0) != 0 && tsa->rfind("https://", 0) != 0) {
      return apperr::Err(
          apperr::New("KX-305")->WithDetail("địa chỉ máy chủ dấu thời gian phải bắt đầu bằng http:// hoặc https://"));
    }
  }
  // Read before the switch, as this is the value to return to if the save fails.
  const bool autostartWas = plat.Autostart();
  if (in.Autostart) {
    if (base::Error err = plat.SetAutostart(*in.Autostart)) return apperr::Err(apperr::Wrap("KX-999", err));
  }
  // Set inside the update but passed on only after the save succeeds, so the caller never acts on
  // a consent that was not kept.
  bool consent = false;
  base::Error saved = saveConfig(cfg, log, [&](Config& c) {
    if (in.AutoConvert) c.AutoConvert = *in.AutoConvert;
    if (in.Compress) c.Compress = *in.Compress;
    // Both ends are accepted; 9 or 101 keeps the old quality while the rest of the change is still
    // saved.
    if (in.CompressQuality && *in.CompressQuality >= 10 && *in.CompressQuality <= 100)
      c.CompressQuality = *in.CompressQuality;
    if (in.UseTSA) c.UseTSA = *in.UseTSA;
    if (tsa) c.TSAURL = *tsa;
    if (in.Reason) c.Reason = base::TrimSpace(*in.Reason);
    if (in.Location) c.Location = base::TrimSpace(*in.Location);
    if (in.NameSuffix) c.NameSuffix = sanitizeSuffix(*in.NameSuffix);
    if (in.Background) c.Background = *in.Background;
    if (in.ExpiryReminder) c.ExpiryReminder = *in.ExpiryReminder;
    if (in.ShareCerts) {
      // Compared before the assignment below, and as optionals: a first answer of no, from unset
      // to false, also counts as a change.
      consent = c.ShareCerts != in.ShareCerts;
      c.ShareCerts = *in.ShareCerts;
      c.Welcomed = true;
    }
    if (in.ContactPhone) c.ContactPhone = api::NormalizePhone(*in.ContactPhone);
    if (in.DefaultTemplate) {
      // "invisible" needs no template; another value must match the id of a stored one.
      bool known = *in.DefaultTemplate == "invisible";
      for (const auto& t : c.Templates) known = known || t.ID == *in.DefaultTemplate;
      if (known) c.DefaultTemplate = *in.DefaultTemplate;
    }
    if (in.AutoSignPerDay && *in.AutoSignPerDay >= 1 && *in.AutoSignPerDay <= 1000)
      c.AutoSignPerDay = *in.AutoSignPerDay;
    if (in.ResetBoxes) c.DefaultBoxes = Json::array();
  });
  if (saved) {
    // Nothing of the change holds: the start with the system goes back too.
    if (in.Autostart && *in.Autostart != autostartWas) (void)plat.SetAutostart(autostartWas);
    // The caller gets the save's error; a failure of the rollback itself is dropped.
    return saved;
  }
  consentChanged = consent;
  return {};
}

SettingsView settingsViewOf(const Config& c, const std::string& policyTSA, bool autostart) {
  SettingsView r;
  r.OutputDir = c.OutputDir;
  r.AutoConvert = c.AutoConvert;
  r.Compress = c.Compress;
  r.CompressQuality = c.CompressQuality;
  r.UseTSA = c.UseTSA;
  r.TSAURL = c.TSAURL;
  r.PolicyTSA = policyTSA;
  r.Reason = c.Reason;
  r.Location = c.Location;
  r.NameSuffix = c.NameSuffix;
  r.Background = c.Background;
  r.Autostart = autostart;
  r.ExpiryReminder = c.ExpiryReminder;
  r.ShareCerts = c.ShareCerts.value_or(false);
  r.ContactPhone = c.ContactPhone;
  r.DefaultTemplate = c.DefaultTemplate;
  // An empty list, as a reset leaves it, stays null in the view, so pages see one form of "none".
  if (c.DefaultBoxes.is_array() && !c.DefaultBoxes.empty()) r.DefaultBoxes = c.DefaultBoxes;
  r.AutoSignPerDay = c.AutoSignPerDay;
  return r;
}

base::Error savePIN(Platform& plat, ConfigStore& cfg, AppLog& log, CertCache& certs, const std::string& thumb,
                    const std::string& pinIn) {
  const std::string pin = base::TrimSpace(pinIn);
  if (pin.empty()) return apperr::Err(apperr::New("KX-112"));
  KX_TRY_ERR(certs.get(thumb).error());
  // A PIN that fails the test is never stored, so later signings do not present it and use up the
  // token's attempts.
  if (base::Error err = plat.TestPIN(thumb, pin)) return err;
  KX_TAKE_OR(sealed, plat.Protect(pin), apperr::Wrapping("KX-114"));
  // Sealed bytes need not be valid text, hence Base64; an earlier PIN under this thumbprint is
  // replaced.
  return saveConfig(cfg, log, [&](Config& c) { c.SavedPins[thumb] = base::Base64Encode(sealed); });
}

}  // namespace desktop
