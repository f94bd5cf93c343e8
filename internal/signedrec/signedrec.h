// Signed records of the workflow server: a JSON payload with an ECDSA P-256 signature over its
// SHA-256, verified with the public key built into the program. Two kinds travel this way: the
// organisation settings (Policy, with the built-in defaults Public) and the update offer
// (UpdateInfo). A record is kept exactly as received and verified again on every read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/json.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/x509.h"

namespace signedrec {

using Json = api::Json;

// {"payload": standard base64 of the JSON bytes, "sig": standard base64 of the DER ECDSA signature}.
struct Signed {
  std::string Payload;
  std::string Sig;
};
template <class V>
void Fields(V& v, Signed& r) {
  v("payload", r.Payload);
  v("sig", r.Sig);
}

// The first PEM block as a SubjectPublicKeyInfo holding an ECDSA key.
base::Result<cms::PublicKey> ParsePublic(std::string_view pem);

// The key that verifies records, parsed once on first use and shared from then on.
class TrustKey {
 public:
  explicit TrustKey(std::string pem) : pem_(std::move(pem)) {}
  // The built-in key (buildcfg), one instance for every user.
  static std::shared_ptr<const TrustKey> BuiltIn();
  // The parsed key, or nullptr when the text is not a usable key (never shown).
  const cms::PublicKey* Get() const;

 private:
  std::string pem_;
  mutable std::once_flag once_;
  mutable std::optional<cms::PublicKey> key_;
};

// The payload's JSON of a signed record (given as its stored or received JSON), checked in this
// order: a record ("thiếu dữ liệu"), base64 payload ("dữ liệu chính sách hỏng"), base64
// signature ("chữ ký chính sách hỏng"), the signature ("chữ ký của máy chủ không hợp lệ"), then
// the payload's JSON.
base::Result<Json> OpenPayload(const Json& record, const cms::PublicKey& key);

// OpenPayload, then the payload decoded into out.
template <class T>
base::Error Open(const Json& record, const cms::PublicKey& key, T& out) {
  KX_TAKE(payload, OpenPayload(record, key));
  return api::FromJSON(payload, out);
}

// The organisation settings.
struct Policy {
  std::string TenantName;  // the organisation's name
  std::string TSAURL;      // its timestamp server
  std::string Hotline, Website, Notice;
  std::int64_t ClockSkewMaxSec = 0;  // the largest clock difference signing accepts; <= 0: 7200
  base::Time ValidUntil;             // stale afterwards; zero: never
  std::string DeviceID;              // the device it was issued for, when set
};
template <class V>
void Fields(V& v, Policy& r) {
  v.omit("tenantName", r.TenantName);
  v.omit("tsaUrl", r.TSAURL);
  v.omit("hotline", r.Hotline);
  v.omit("website", r.Website);
  v.omit("notice", r.Notice);
  v("clockSkewMax", r.ClockSkewMaxSec);
  v("validUntil", r.ValidUntil);
  v.omit("device", r.DeviceID);
}

constexpr std::int64_t kDefaultClockSkewSec = 7200;

// The built-in settings, fresh on each call: skew 7200 s, valid 100 years from now, the built-in
// hotline and website.
Policy Public(const base::Time& now);
// The settings to put in force for a verified record (or none): the built-in ones without a
// record; a stale record keeps only its non-blank hotline and website, its timestamp server, skew
// and organisation name; a skew below 1 becomes 7200.
Policy effective(const Policy* record, const base::Time& now);

// The update offer.
struct UpdateInfo {
  std::string Version;    // numbers separated by points, optionally after a leading "v"
  std::string URL;        // a path on the server, or a full address containing "/dl/"
  std::string SHA256;     // of the installer, hexadecimal in any case
  std::int64_t Size = 0;  // of the installer; <= 0 unknown
  std::string Notes;
  base::Time Released;  // not used
  bool Required = false;
};
template <class V>
void Fields(V& v, UpdateInfo& r) {
  v("version", r.Version);
  v("url", r.URL);
  v("sha256", r.SHA256);
  v("size", r.Size);
  v("notes", r.Notes);
  v("released", r.Released);
  v("required", r.Required);
}

}  // namespace signedrec
