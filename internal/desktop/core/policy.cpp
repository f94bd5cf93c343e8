// Organisation settings and the hello.
#include "internal/apperr/apperr.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/desktop/core/app.h"

namespace desktop {

namespace {

constexpr std::int64_t kHelloLimit = 20 * base::kSecond;

}  // namespace

std::shared_ptr<const signedrec::Policy> App::Policy() const {
  auto p = policy_.load();
  if (p) return p;
  return std::make_shared<const signedrec::Policy>(signedrec::effective(nullptr, clock_->Now()));
}

std::optional<signedrec::Policy> App::openPolicy(const Json& record) const {
  if (record.is_null()) return std::nullopt;
  const cms::PublicKey* key = policyKey_->Get();
  if (!key) return std::nullopt;
  signedrec::Policy p;
  if (signedrec::Open(record, *key, p)) return std::nullopt;
  // A record issued for another machine is as good as a forged one.
  if (!p.DeviceID.empty() && p.DeviceID != cfg_->Get().DeviceID) return std::nullopt;
  return p;
}

void App::applyPolicy(const signedrec::Policy* record) {
  auto p = std::make_shared<const signedrec::Policy>(signedrec::effective(record, clock_->Now()));
  policy_.store(p);
  apperr::SetHotline(p->Hotline);
  apperr::SetWebsite(p->Website);
}

void App::loadCachedPolicy() {
  const auto p = openPolicy(cfg_->Get().Policy);
  applyPolicy(p ? &*p : nullptr);
}

base::Error App::hello(const base::Context& ctx) {
  const Config c = cfg_->Get();
  api::HelloRequest req;
  req.DeviceID = c.DeviceID;
  req.Machine = plat_->MachineName();
  req.OS = plat_->OSVersion();
  req.AppVersion = buildcfg::kVersion;
  req.LocalTime = clock_->Now();
  if (c.ShareCerts.value_or(false)) {
    req.Consent = true;
    req.ContactPhone = c.ContactPhone;
    req.Certs = certs_->reports();
  }
  const Json body = api::ToJSON(req);
  api::HelloResponse resp;
  const base::Time t1 = clock_->Now();
  KX_TRY_ERR(srv_->call(ctx, "POST", "/api/v1/hello", &body, &resp, false));
  const base::Time t2 = clock_->Now();
  if (!resp.ServerTime.IsZero()) {
    const base::Time mid = t1.AddNanos(NanosBetween(t2, t1) / 2);
    recordClock(NanosBetween(resp.ServerTime, mid), kServerTimeSource);
  }
  if (const auto p = openPolicy(resp.Policy)) {
    (void)UpdateConfig([&](Config& cfg) { cfg.Policy = resp.Policy; });
    applyPolicy(&*p);
  }
  // An answer without an offer withdraws the stored one.
  (void)UpdateConfig([&](Config& cfg) { cfg.Update = resp.Update; });
  return nullptr;
}

void App::helloQuiet(const base::Context& ctx) {
  auto [limited, cancel] = ctx.WithTimeout(kHelloLimit);
  base::Error err = hello(limited);
  cancel();
  if (!err) return;
  logErr("kết nối máy chủ", err);
  loadCachedPolicy();  // a record that went stale meanwhile is judged again
}

std::string App::tsaURL() { return tsaURL(cfg_->Get()); }

std::string App::tsaURL(const Config& c) const {
  if (!c.UseTSA) return "";
  if (!c.TSAURL.empty()) return c.TSAURL;
  return Policy()->TSAURL;
}

}  // namespace desktop
