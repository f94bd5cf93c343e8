// The certificate cache's records and rules: which certificates may sign, whether one may sign at
// a given time, and the view of a certificate that the pages show. The cache itself lives in App.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/cms/x509.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/platform.h"

namespace desktop {

// One certificate as the pages show it.
struct CertView {
  std::string Thumb;       // "thumb"
  std::string Serial;      // "serial"
  std::string Name;        // "name": common name, else the organisation
  std::string Org;         // "org"
  std::string Title;       // "title"
  std::string TaxCode;     // "taxCode"
  std::string PersonalID;  // "personalId", masked
  std::string Kind;        // "kind"
  std::string Issuer;      // "issuer"
  std::string NotBefore;   // "notBefore": local "02/01/2006"
  std::string NotAfter;    // "notAfter"
  std::int64_t DaysLeft = 0;  // "daysLeft"
  std::string Status;      // "status": "expired", "not_yet", "expiring", "valid"
  std::string StatusText;  // "statusText"
  std::string Provider;    // "provider"
  std::string KeyAlg;      // "keyAlg"
  bool PinSaved = false;   // "pinSaved"
  bool AutoSign = false;   // "autoSign"
  bool RemoteAllowed = false;  // "remoteAllowed"
  std::string Label;       // "label": the line of the certificate selectors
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

}  // namespace desktop
