// The certificate cache (filled from the platform's ListCerts: signing certificates only, each
// thumbprint once, in display order) and the expiry reminders of the background loop.
#include "internal/desktop/core/certs.h"

#include <algorithm>
#include <map>

#include "internal/api/json.h"
#include "internal/apperr/apperr.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/oids.h"

namespace desktop {
namespace {

constexpr const char* kDateLayout = "02/01/2006";
constexpr std::int64_t kReminderWindowDays = 30;
// Shorter than a day, so a check at about the same hour each day is not held back by yesterday's
// reminder.
constexpr std::int64_t kReminderEvery = 20 * base::kHour;

// Extended key usages that make a certificate a server's, a program's or a service's.
bool serviceUsage(const cms::der::Oid& usage) {
  static const cms::der::Oid service[] = {
      cms::oid::kEKUServerAuth,           cms::oid::kEKUCodeSigning,          cms::der::Oid("1.3.6.1.5.5.7.3.5"),
      cms::der::Oid("1.3.6.1.5.5.7.3.6"), cms::der::Oid("1.3.6.1.5.5.7.3.7"), cms::oid::kEKUTimeStamping,
      cms::der::Oid("1.3.6.1.5.5.7.3.9"),
  };
  return std::find(std::begin(service), std::end(service), usage) != std::end(service);
}

// The number of days is used only for "expiring"; a status not listed here reads as still valid.
std::string statusText(const std::string& status, std::int64_t daysLeft) {
  if (status == "expired") return "Đã hết hạn";
  if (status == "not_yet") return "Chưa đến ngày hiệu lực";
  if (status == "expiring") return base::Sprintf("Còn %d ngày", daysLeft);
  return "Còn hiệu lực";
}

// The common name comes first, then the organisation; a name of blanks counts as missing.
std::string issuerName(const certinfo::Info& info) {
  for (const std::string* s : {&info.IssuerCN, &info.IssuerOrg}) {
    std::string t = base::TrimSpace(*s);
    if (!t.empty()) return t;
  }
  return "";
}

// A certificate date in the local offset of `now`.
std::string localDate(const base::Time& t, const base::Time& now) { return t.In(now.Offset()).Format(kDateLayout); }

// Reads the finished fields of the view, so the name, tax code, organisation, end date and status
// must be set before the call. The tax code is added only when the name does not already contain
// it; the organisation is tried when no tax code was added.
std::string label(const CertView& v) {
  std::string s = v.Name;
  if (!v.TaxCode.empty() && v.Name.find(v.TaxCode) == std::string::npos) {
    s += " - MST: " + v.TaxCode;
  } else if (!v.Org.empty() && v.Org != v.Name) {
    s += " - " + v.Org;
  }
  s += " (hạn đến " + v.NotAfter + ")";
  if (v.Status == "expired") s += " - ĐÃ HẾT HẠN";
  return s;
}

}  // namespace

template <class V>
void Fields(V& v, CertView& c) {
  v("thumb", c.Thumb);
  v("serial", c.Serial);
  v("name", c.Name);
  v("org", c.Org);
  v("title", c.Title);
  v("taxCode", c.TaxCode);
  v("personalId", c.PersonalID);
  v("kind", c.Kind);
  v("issuer", c.Issuer);
  v("notBefore", c.NotBefore);
  v("notAfter", c.NotAfter);
  v("daysLeft", c.DaysLeft);
  v("status", c.Status);
  v("statusText", c.StatusText);
  v("provider", c.Provider);
  v("keyAlg", c.KeyAlg);
  v("pinSaved", c.PinSaved);
  v("autoSign", c.AutoSign);
  v("remoteAllowed", c.RemoteAllowed);
  v("label", c.Label);
}

Json CertViewToJSON(const CertView& v) { return api::ToJSON(v); }

bool usableForSigning(const cms::Certificate& cert) {
  // A certificate without the key usage extension is not restricted. With it, one of the two
  // signature bits is enough.
  if (cert.keyUsage && !cert.HasKeyUsage(cms::kDigitalSignature) && !cert.HasKeyUsage(cms::kNonRepudiation)) {
    return false;
  }
  // Equal issuer and subject names mark a self-issued certificate, such as a root. The raw
  // encodings are compared; no signature is checked.
  if (cert.issuer.raw == cert.subject.raw) return false;
  if (cert.extKeyUsage.empty()) return true;
  // One usage outside the service list is enough: server authentication alone is refused, but
  // together with e-mail protection it passes.
  return std::any_of(cert.extKeyUsage.begin(), cert.extKeyUsage.end(), [](const auto& u) { return !serviceUsage(u); });
}

// The first failure is the one reported: no key, then expired, then not yet valid. Both ends of
// the period count as valid, so a time equal to NotAfter still passes.
base::Error checkCertUsable(const CertEntry& entry, const base::Time& at) {
  const std::string name = entry.Info.DisplayName();
  if (!entry.HasKey) return apperr::Err(apperr::New("KX-102", name));
  if (at > entry.Info.NotAfter) return apperr::Err(apperr::New("KX-103", name, localDate(entry.Info.NotAfter, at)));
  if (at < entry.Info.NotBefore) {
    return apperr::Err(apperr::New("KX-104", name, entry.Info.NotBefore.In(at.Offset()).Format("02/01/2006 15:04")));
  }
  return nullptr;
}

// Removes the spaces inside as well, so "54 01 ab" and "5401AB" compare equal. Other separators
// stay.
std::string normSerial(std::string_view serial) {
  std::string out;
  for (char c : base::TrimSpace(serial)) {
    if (c != ' ') out.push_back(c);
  }
  return base::ToUpperASCII(out);
}

// Permission needs an explicit entry: a missing user, a missing list or an entry that is not a
// string all lead to false. Case is ignored in the comparison, spaces are not.
bool remoteSignAllowed(const Config& cfg, std::string_view serial) {
  const Json& user = cfg.SessionUser;
  if (!user.is_object()) return false;
  auto it = user.find("remoteSignSerials");
  if (it == user.end() || !it->is_array()) return false;
  for (const auto& s : *it) {
    if (s.is_string() && base::EqualFoldASCII(s.get<std::string>(), serial)) return true;
  }
  return false;
}

CertView certView(const CertEntry& entry, const Config& cfg, const base::Time& now) {
  const certinfo::Info& info = entry.Info;
  CertView v;
  v.Thumb = info.Thumbprint;
  v.Serial = info.Serial;
  v.Name = info.DisplayName();
  v.Org = info.Org;
  v.Title = info.Title;
  v.TaxCode = info.TaxCode;
  v.PersonalID = info.MaskedID();
  v.Kind = info.Kind;
  v.Issuer = issuerName(info);
  v.NotBefore = localDate(info.NotBefore, now);
  v.NotAfter = localDate(info.NotAfter, now);
  v.DaysLeft = info.DaysLeft(now);
  v.Status = info.Status(now);
  v.StatusText = statusText(v.Status, v.DaysLeft);
  v.Provider = entry.Provider;
  v.KeyAlg = info.KeyAlg;
  auto pin = cfg.SavedPins.find(info.Thumbprint);
  // An empty saved PIN counts as none. The view carries only this flag, not the PIN itself.
  v.PinSaved = pin != cfg.SavedPins.end() && !pin->second.empty();
  auto autoSign = cfg.AutoSign.find(info.Thumbprint);
  v.AutoSign = autoSign != cfg.AutoSign.end() && autoSign->second;
  v.RemoteAllowed = remoteSignAllowed(cfg, info.Serial);
  // Must come last, since label reads the fields filled above.
  v.Label = label(v);
  return v;
}

api::CertReport CertReportOf(const certinfo::Info& info) {
  api::CertReport r;
  r.Serial = info.Serial;
  r.Thumbprint = info.Thumbprint;
  r.SubjectCN = info.SubjectCN;
  r.Org = info.Org;
  r.TaxCode = info.TaxCode;
  // The report gets the masked personal ID, as the view does.
  r.PersonalID = info.MaskedID();
  r.Email = info.Email;
  r.IssuerCN = info.IssuerCN;
  r.IssuerOrg = info.IssuerOrg;
  r.NotBefore = info.NotBefore;
  r.NotAfter = info.NotAfter;
  return r;
}

// ---- the cache ----

base::Result<std::vector<CertEntry>> CertCache::load(bool force) {
  {
    // The lock is released before ListCerts, so readers are not held up while the platform
    // answers. Two loads may therefore overlap; each stores a complete result, and the later one
    // stays.
    base::MutexLock lock(mu_);
    if (loaded_ && !force) return cachedLocked();
  }
  // On failure this returns before anything is stored, so the previous certificates remain in the
  // cache.
  KX_TAKE(list, plat_.ListCerts());
  // One time for the whole sort: a certificate expiring between two comparisons would otherwise
  // make the order inconsistent.
  const base::Time now = clock_->Now();
  // Certificates not yet expired come first, and within each half the latest end date leads. Equal
  // ones keep the platform's order.
  std::stable_sort(list.begin(), list.end(), [&](const CertEntry& a, const CertEntry& b) {
    const bool aExpired = a.Info.Status(now) == "expired", bExpired = b.Info.Status(now) == "expired";
    if (aExpired != bExpired) return !aExpired;
    return a.Info.NotAfter > b.Info.NotAfter;
  });
  std::map<std::string, CertEntry> byThumb;
  std::vector<std::string> order;
  for (auto& e : list) {
    // The null check must stand before usableForSigning, which gets the dereferenced certificate.
    // As the list is already sorted, the first usable entry of a repeated thumbprint is kept.
    if (!e.Cert || byThumb.count(e.Info.Thumbprint) || !usableForSigning(*e.Cert)) continue;
    order.push_back(e.Info.Thumbprint);
    byThumb.emplace(e.Info.Thumbprint, std::move(e));
  }
  base::MutexLock lock(mu_);
  certs_ = std::move(byThumb);
  list_ = std::move(order);
  loaded_ = true;
  return cachedLocked();
}

// The caller must hold mu_. at() relies on load replacing the list and the map together, so each
// listed thumbprint has its entry.
std::vector<CertEntry> CertCache::cachedLocked() const {
  std::vector<CertEntry> out;
  out.reserve(list_.size());
  for (const auto& t : list_) out.push_back(certs_.at(t));
  return out;
}

// Does not ask the platform: before the first successful load the list is empty.
std::vector<CertEntry> CertCache::cached() const {
  base::MutexLock lock(mu_);
  return cachedLocked();
}

base::Result<CertEntry> CertCache::get(std::string_view thumbprint) {
  const std::string t = base::ToUpperASCII(base::TrimSpace(thumbprint));
  if (t.empty()) return apperr::Err(apperr::New("KX-101"));
  // Takes the lock only for the search and returns a copy. The lock must be free again when load
  // runs, because load takes it too.
  auto lookup = [&]() -> std::optional<CertEntry> {
    base::MutexLock lock(mu_);
    auto it = certs_.find(t);
    if (it == certs_.end()) return std::nullopt;
    return it->second;
  };
  if (auto e = lookup()) return *e;
  // An unknown thumbprint forces one fresh listing, which finds a certificate added since the last
  // load. If the listing fails, its error is returned rather than "KX-101".
  KX_TRY_ERR(load(true).error());
  if (auto e = lookup()) return *e;
  return apperr::Err(apperr::New("KX-101"));
}

std::optional<CertEntry> CertCache::bySerial(std::string_view serial) {
  const std::string want = normSerial(serial);
  if (want.empty()) return std::nullopt;
  auto find = [&](const std::vector<CertEntry>& list) -> std::optional<CertEntry> {
    for (const auto& e : list) {
      if (normSerial(e.Info.Serial) == want) return e;
    }
    return std::nullopt;
  };
  // Same order as in get: cache first, then one forced reload. Here a failed reload looks the same
  // to the caller as an unknown serial.
  if (auto e = find(cached())) return e;
  auto reloaded = load(true);
  if (!reloaded.ok()) return std::nullopt;
  return find(*reloaded);
}

CertView CertCache::view(const CertEntry& entry, const Config& cfg) const {
  return desktop::certView(entry, cfg, clock_->Now());
}

std::vector<api::CertReport> CertCache::reports() {
  std::vector<api::CertReport> out;
  auto certs = load(false);
  // A failed load gives an empty list, which the caller cannot tell from having no certificates.
  if (!certs.ok()) return out;
  for (const CertEntry& e : *certs) out.push_back(CertReportOf(e.Info));
  return out;
}

void CertCache::refreshQuiet() {
  auto r = load(true);
  if (!r.ok()) log_.logErr("đọc chứng thư", r.error());
}

void CertCache::checkExpiry(const std::string& given) {
  const Config cfg = cfg_.Get();
  if (!cfg.ExpiryReminder) return;
  const base::Time now = clock_->Now();
  const std::string hotline = given.empty() ? apperr::Hotline() : given;
  // Works on the cached certificates and one copy of the config, so a check does not trigger a
  // listing.
  for (const auto& e : cached()) {
    const std::int64_t d = e.Info.DaysLeft(now);
    // DaysLeft goes negative after the end date, so reminders run from 30 days before to 30 days
    // after it.
    if (d < -kReminderWindowDays || d > kReminderWindowDays) continue;
    const std::string& thumb = e.Info.Thumbprint;
    auto last = cfg.ExpiryNotice.find(thumb);
    // After a notice at 08:00, further checks stay silent for this certificate until 04:00 the
    // next day.
    if (last != cfg.ExpiryNotice.end() && NanosBetween(now, last->second) < kReminderEvery) continue;
    const std::string name = e.Info.DisplayName();
    const std::string text = d < 0
                                 ? base::Sprintf("Chứng thư số của %s đã hết hạn. Gọi %s để gia hạn.", name, hotline)
                                 : base::Sprintf("Chứng thư số của %s còn %d ngày sẽ hết hạn (%s). Gọi %s để gia hạn.",
                                                 name, d, localDate(e.Info.NotAfter, now), hotline);
    // The notice goes out before its time is saved, and the result of saving is dropped; if the
    // time was not stored, the next check may remind again.
    notices_.notify("warn", "Chứng thư số sắp hết hạn", text, true);
    (void)holdConfig(cfg_, log_, [&](Config& c) { c.ExpiryNotice[thumb] = now; });
  }
}

}  // namespace desktop
