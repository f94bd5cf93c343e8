// The certificate cache and its rules: which certificates may sign, whether one may sign at a
// given time, the view of a certificate that the pages show, and the expiry reminders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/x509.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/platform.h"

namespace desktop {

// One certificate as the pages show it.
struct CertView {
  std::string Thumb;
  std::string Serial;
  std::string Name;  // common name, else the organisation
  std::string Org;
  std::string Title;
  std::string TaxCode;
  std::string PersonalID;  // masked
  std::string Kind;
  std::string Issuer;
  std::string NotBefore;  // local "02/01/2006"
  std::string NotAfter;
  std::int64_t DaysLeft = 0;
  std::string Status;  // "expired", "not_yet", "expiring", "valid"
  std::string StatusText;
  std::string Provider;
  std::string KeyAlg;
  bool PinSaved = false;
  bool AutoSign = false;
  bool RemoteAllowed = false;
  std::string Label;  // the line of the certificate selectors
};
Json CertViewToJSON(const CertView& v);

// Fit for signing: a key usage (when present) that allows digital signature or content
// commitment, not self-issued, and an extended key usage (when present) outside the server,
// code-signing, IPsec, time-stamping and OCSP usages.
bool usableForSigning(const cms::Certificate& cert);

// No private key: "KX-102"; after the end of validity: "KX-103"; before its start: "KX-104".
// Dates in the offset of `at`.
base::Error checkCertUsable(const CertEntry& entry, const base::Time& at);

// Trimmed, blanks removed, upper case.
std::string normSerial(std::string_view serial);

// Whether the stored workflow user may have agreed steps signed automatically with this serial.
bool remoteSignAllowed(const Config& cfg, std::string_view serial);

// The view at `now` (local time), with the settings of `cfg`.
CertView certView(const CertEntry& entry, const Config& cfg, const base::Time& now);

// What the hello reports of one certificate (with the personal id masked).
api::CertReport CertReportOf(const certinfo::Info& info);

// The signing certificates of the platform, replaced whole by each load (entries are never
// changed in place).
class CertCache {
 public:
  CertCache(Platform& plat, ConfigStore& cfg, AppLog& log, NoticeBoard& notices, std::shared_ptr<base::Clock> clock)
      : plat_(plat), cfg_(cfg), log_(log), notices_(notices), clock_(std::move(clock)) {}

  // The signing certificates in display order (not expired first, later end of validity first),
  // each thumbprint once. A filled cache is returned as it stands unless force; a platform error
  // is returned and the old cache stays.
  base::Result<std::vector<CertEntry>> load(bool force);
  // By thumbprint (trimmed, any case); a miss reloads once. Unknown: "KX-101".
  base::Result<CertEntry> get(std::string_view thumbprint);
  // By serial (normSerial on both sides); a miss reloads once; none when still missing.
  std::optional<CertEntry> bySerial(std::string_view serial);
  CertView view(const CertEntry& entry, const Config& cfg) const;
  // What the hello reports, with the user's consent, of each cached certificate (the cache is
  // filled first when it never was), in display order.
  std::vector<api::CertReport> reports();
  // A forced reload whose error is only logged.
  void refreshQuiet();
  // The expiry reminders of the background loop: a notice per certificate within 30 days of its
  // end (before or after), at most once every 20 hours; hotline is the number they give.
  void checkExpiry(const std::string& hotline);

 private:
  std::vector<CertEntry> cached() const;
  std::vector<CertEntry> cachedLocked() const REQUIRES(mu_);

  Platform& plat_;
  ConfigStore& cfg_;
  AppLog& log_;
  NoticeBoard& notices_;
  std::shared_ptr<base::Clock> clock_;
  mutable base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::map<std::string, CertEntry> certs_ GUARDED_BY(mu_);
  std::vector<std::string> list_ GUARDED_BY(mu_);
};

}  // namespace desktop
