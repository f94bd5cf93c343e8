// The organisation's settings (signed records from the workflow server, else the built-in
// ones), the hello that brings them, and the program updates it offers.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/trusted_time.h"
#include "internal/signedrec/signedrec.h"

namespace desktop {

class OrgPolicy {
 public:
  // key: verifies the signed records.
  OrgPolicy(std::shared_ptr<const signedrec::TrustKey> key, Platform& plat, ConfigStore& cfg, ServerClient& srv,
            CertCache& certs, TrustedClock& time, AppLog& log, std::shared_ptr<base::Clock> clock)
      : key_(std::move(key)),
        plat_(plat),
        cfg_(cfg),
        srv_(srv),
        certs_(certs),
        time_(time),
        log_(log),
        clock_(std::move(clock)) {}

  // The settings in force: the last verified record, else the built-in ones; never null,
  // read-only.
  std::shared_ptr<const signedrec::Policy> current() const;
  // The record a signed settings record holds, when it verifies with the key and was issued for
  // no other device.
  std::optional<signedrec::Policy> open(const Json& record) const;
  // Puts effective(record, now) in force and sets the support texts from it.
  void apply(const signedrec::Policy* record);
  // Applies the settings record kept in the configuration (the built-in ones when it fails).
  void loadCached();
  // The exchange with the server: announces the program, records the server's clock, keeps the
  // signed settings and update offer it brings. Returns the call's coded error.
  base::Error hello(const base::Context& ctx);
  // hello under a 20-second child of ctx; a failure is logged and the kept record re-evaluated.
  void helloQuiet(const base::Context& ctx);
  // The timestamp server the settings sign with, or "" for none.
  std::string tsaURL(const Config& c) const;
  const signedrec::TrustKey& key() const { return *key_; }

 private:
  const std::shared_ptr<const signedrec::TrustKey> key_;
  Platform& plat_;
  ConfigStore& cfg_;
  ServerClient& srv_;
  CertCache& certs_;
  TrustedClock& time_;
  AppLog& log_;
  const std::shared_ptr<base::Clock> clock_;
  std::atomic<std::shared_ptr<const signedrec::Policy>> policy_;
};

// Program updates: the signed offer of the hello, the check the pages ask for, and the install.
class ProgramUpdates {
 public:
  // plat: shared, as the quit after an install outlives the call; tmpDir: where the installer is
  // downloaded.
  ProgramUpdates(OrgPolicy& policy, std::shared_ptr<Platform> plat, ConfigStore& cfg, ServerClient& srv, AppLog& log,
                 std::shared_ptr<base::Clock> clock, std::string tmpDir)
      : policy_(policy),
        plat_(std::move(plat)),
        cfg_(cfg),
        srv_(srv),
        log_(log),
        clock_(std::move(clock)),
        tmpDir_(std::move(tmpDir)) {}

  // The stored offer when it verifies and is newer than this version.
  std::optional<signedrec::UpdateInfo> available() const;
  // The pages' update check: a hello (20 s), then {"current", "buildDate", "online", "available"
  // and, with an offer, "latest", "notes", "required", "size"; "error" when the hello failed}.
  Json check(const base::Context& ctx);
  // Downloads the offered installer, starts it when its size and SHA-256 match the offer, and
  // quits half a second later; "KX-306" with a detail otherwise.
  base::Error apply(const base::Context& ctx);

 private:
  OrgPolicy& policy_;
  const std::shared_ptr<Platform> plat_;
  ConfigStore& cfg_;
  ServerClient& srv_;
  AppLog& log_;
  const std::shared_ptr<base::Clock> clock_;
  const std::string tmpDir_;
};

}  // namespace desktop
