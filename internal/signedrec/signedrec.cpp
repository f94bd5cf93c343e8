/*
 * Verifies signed records and works out which settings apply. OpenPayload checks the signature
 * over the decoded payload bytes before it parses them as JSON, using a key that ParsePublic reads
 * and TrustKey keeps. effective takes a Policy that is already decoded and verifies nothing
 * itself, so a received record has to pass OpenPayload first.
 */
#include "internal/signedrec/signedrec.h"

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/cms/pubkey.h"
#include "internal/sys/hash.h"

namespace signedrec {

base::Result<cms::PublicKey> ParsePublic(std::string_view pem) {
  const auto begin = pem.find("-----BEGIN ");
  // The 11 skips "-----BEGIN " itself, so the search finds the dashes that close the header line.
  // A failed search passes npos on, and the single test of end covers all three.
  const auto headEnd = begin == std::string_view::npos ? begin : pem.find("-----", begin + 11);
  const auto end = headEnd == std::string_view::npos ? headEnd : pem.find("-----END ", headEnd + 5);
  if (end == std::string_view::npos) return base::New("khóa công khai không đúng định dạng PEM");
  std::string body;
  for (char c : pem.substr(headEnd + 5, end - headEnd - 5)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
  }
  auto der = base::Base64Decode(body);
  if (!der.ok()) return base::New("khóa công khai không đúng định dạng PEM");
  KX_TAKE(key, cms::ParsePublicKeyInfo(*der));
  if (key.type != cms::KeyType::ECDSA) return base::New("khóa công khai không phải ECDSA");
  return key;
}

std::shared_ptr<const TrustKey> TrustKey::BuiltIn() {
  static const auto key = std::make_shared<const TrustKey>(buildcfg::kPolicyPublicKey);
  return key;
}

const cms::PublicKey* TrustKey::Get() const {
  // Concurrent first callers wait for one parse. A failed parse is not repeated: key_ stays empty
  // and later calls return nullptr too.
  std::call_once(once_, [this] {
    auto k = ParsePublic(pem_);
    if (k.ok()) key_ = std::move(*k);
  });
  return key_ ? &*key_ : nullptr;
}

base::Result<Json> OpenPayload(const Json& record, const cms::PublicKey& key) {
  if (record.is_null()) return base::New("thiếu dữ liệu");
  Signed s;
  // FromJSON returns an error, so the negation means success. A record of the wrong shape gets the
  // same message as a payload that is not base64.
  const bool shaped = record.is_object() && !api::FromJSON(record, s);
  auto payload = shaped ? base::Base64Decode(s.Payload) : base::Result<std::string>(base::New(""));
  if (!payload.ok()) return base::New("dữ liệu chính sách hỏng");
  auto sig = base::Base64Decode(s.Sig);
  if (!sig.ok()) return base::New("chữ ký chính sách hỏng");
  // The hash covers the decoded bytes, not the base64 text.
  if (cms::VerifyDigestSignature(key, sys::HashAlg::SHA256, sys::SHA256(*payload), *sig)) {
    return base::New("chữ ký của máy chủ không hợp lệ");
  }
  return api::ParseJSON(*payload);
}

Policy Public(const base::Time& now) {
  Policy p;
  p.ClockSkewMaxSec = kDefaultClockSkewSec;
  const base::CivilTime c = now.Civil();
  p.ValidUntil = base::Time::FromCivil(c.year + 100, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond,
                                       now.Offset());
  p.Hotline = buildcfg::kHotline;
  p.Website = buildcfg::kWebsite;
  return p;
}

Policy effective(const Policy* record, const base::Time& now) {
  if (!record) return Public(now);
  Policy p = *record;
  // Done before the expiry test, so the skew copied into a stale policy is already corrected.
  if (p.ClockSkewMaxSec < 1) p.ClockSkewMaxSec = kDefaultClockSkewSec;
  // A record is still in force at exactly ValidUntil.
  if (p.ValidUntil.IsZero() || !(now > p.ValidUntil)) return p;
  // The server has not renewed the record in time: only what is safe to keep stays.
  Policy stale = Public(now);
  if (!base::TrimSpace(p.Hotline).empty()) stale.Hotline = p.Hotline;
  if (!base::TrimSpace(p.Website).empty()) stale.Website = p.Website;
  // Notice and DeviceID are not carried over, and ValidUntil stays the one Public set.
  stale.TSAURL = p.TSAURL;
  stale.ClockSkewMaxSec = p.ClockSkewMaxSec;
  stale.TenantName = p.TenantName;
  return stale;
}

}  // namespace signedrec
