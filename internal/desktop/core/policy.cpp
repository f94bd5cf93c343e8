// Organisation settings and the hello.
#include "internal/desktop/core/policy.h"

#include "internal/apperr/apperr.h"
#include "internal/buildcfg/buildcfg.h"

namespace desktop {

namespace {

constexpr std::int64_t kHelloLimit = 20 * base::kSecond;

}  // namespace

std::shared_ptr<const signedrec::Policy> OrgPolicy::current() const {
  auto p = policy_.load();
  // Empty until the first apply; the built-in settings are then computed for this call alone and
  // not stored.
  if (p) return p;
  return std::make_shared<const signedrec::Policy>(signedrec::effective(nullptr, clock_->Now()));
}

std::optional<signedrec::Policy> OrgPolicy::open(const Json& record) const {
  if (record.is_null()) return std::nullopt;
  // Without a key nothing can be verified, so the record counts as absent.
  const cms::PublicKey* key = key_->Get();
  if (!key) return std::nullopt;
  signedrec::Policy p;
  if (signedrec::Open(record, *key, p)) return std::nullopt;
  // A record issued for another machine is as good as a forged one.
  if (!p.DeviceID.empty() && p.DeviceID != cfg_.Get().DeviceID) return std::nullopt;
  return p;
}

void OrgPolicy::apply(const signedrec::Policy* record) {
  auto p = std::make_shared<const signedrec::Policy>(signedrec::effective(record, clock_->Now()));
  // The pointer is swapped whole: a reader still holding an earlier result of current() keeps a
  // consistent set of settings.
  policy_.store(p);
  time_.setMaxSkew(p->ClockSkewMaxSec);
  apperr::SetHotline(p->Hotline);
  apperr::SetWebsite(p->Website);
}

void OrgPolicy::loadCached() {
  const auto p = open(cfg_.Get().Policy);
  apply(p ? &*p : nullptr);
}

base::Error OrgPolicy::hello(const base::Context& ctx) {
  const Config c = cfg_.Get();
  api::HelloRequest req;
  req.DeviceID = c.DeviceID;
  req.Machine = plat_.MachineName();
  req.OS = plat_.OSVersion();
  req.AppVersion = buildcfg::kVersion;
  req.LocalTime = clock_->Now();
  // Consent that was never answered counts as no: the phone number and certificates enter the
  // request only after an explicit yes.
  if (c.ShareCerts.value_or(false)) {
    req.Consent = true;
    req.ContactPhone = c.ContactPhone;
    req.Certs = certs_.reports();
  }
  const Json body = api::ToJSON(req);
  api::HelloResponse resp;
  const base::Time t1 = clock_->Now();
  // A failed call returns here, leaving the stored settings and offer untouched.
  KX_TRY_ERR(srv_.call(ctx, "POST", "/api/v1/hello", &body, &resp, false));
  const base::Time t2 = clock_->Now();
  if (!resp.ServerTime.IsZero()) {
    // The server's clock is taken as read halfway through the exchange: sent at 10:00:00, answered
    // at 10:00:04, a server time of 10:00:07 is compared with 10:00:02 and gives +5 s.
    const base::Time mid = t1.AddNanos(NanosBetween(t2, t1) / 2);
    time_.record(NanosBetween(resp.ServerTime, mid), kServerTimeSource);
  }
  // A record that does not verify leaves the settings in force. The signed JSON is stored rather
  // than the parsed form, so that loadCached can verify it again.
  if (const auto p = open(resp.Policy)) {
    (void)saveConfig(cfg_, log_, [&](Config& cfg) { cfg.Policy = resp.Policy; });
    apply(&*p);
  }
  // An answer without an offer withdraws the stored one.
  (void)saveConfig(cfg_, log_, [&](Config& cfg) { cfg.Update = resp.Update; });
  return nullptr;
}

void OrgPolicy::helloQuiet(const base::Context& ctx) {
  // The limit sits on a child context, so ctx itself stays live on a timeout and the check below
  // can tell that from a quitting caller.
  auto [limited, cancel] = ctx.WithTimeout(kHelloLimit, clock_);
  base::Error err = hello(limited);
  cancel();
  if (!err) return;
  // Ended by its caller (the program quits): nothing went wrong with the server.
  if (ctx.Done() && err.Is(base::Canceled())) return;
  log_.logErr("kết nối máy chủ", err);
  loadCached();  // a record that went stale meanwhile is judged again
}

std::string OrgPolicy::tsaURL(const Config& c) const {
  // The user's switch comes first, then the user's own address, then the organisation's.
  if (!c.UseTSA) return "";
  if (!c.TSAURL.empty()) return c.TSAURL;
  return current()->TSAURL;
}

}  // namespace desktop
