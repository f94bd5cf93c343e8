// One application over a fake platform, talking to the workflow server's double through its real
// client and transport (the double's test CA trusted through the application's seam).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/encoding.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/tool.h"
#include "tests/wfserver/double.h"

namespace conntest {

using wftest::Json;

using wftest::Server;

struct Conn {
  std::shared_ptr<testsupport::FakePlatformFull> plat;
  std::unique_ptr<desktop::App> app;
  std::string root;

  // platform: a fake with every optional capability when null.
  explicit Conn(const std::string& name, std::shared_ptr<base::Clock> clock = nullptr,
                desktop::AppSeams seams = desktop::AppSeams(),
                std::shared_ptr<testsupport::FakePlatformFull> platform = nullptr)
      : plat(platform ? std::move(platform) : std::make_shared<testsupport::FakePlatformFull>()) {
    make(name, std::move(clock), std::move(seams), plat);
  }
  // Over a platform without optional capabilities.
  struct Bare {};
  Conn(const std::string& name, Bare, desktop::AppSeams seams) {
    make(name, nullptr, std::move(seams), std::make_shared<testsupport::FakePlatform>());
  }

  void make(const std::string& name, std::shared_ptr<base::Clock> clock, desktop::AppSeams seams,
            std::shared_ptr<testsupport::FakePlatform> p) {
    Server().Reset();
    root = testsupport::InScratch(*p, name);
    if (seams.serverRootsPEM.empty()) seams.serverRootsPEM = Server().CAPEM();
    auto a = desktop::App::New(p, std::move(clock), std::move(seams));
    EXPECT_TRUE(a.ok()) << a.error().Message();
    if (a.ok()) app = std::move(*a);
    (void)saveConfig(app->cfg(), app->log(), [](desktop::Config& c) { c.ServerURL = Server().URL(); });
  }
  ~Conn() { app.reset(); }

  desktop::ServerClient& srv() { return app->client(); }
  // Stores a session token as the login does: sealed by the platform, in base64.
  void LogIn(const std::string& token) {
    auto sealed = app->plat().Protect(token);
    ASSERT_TRUE(sealed.ok());
    (void)saveConfig(app->cfg(), app->log(), [&](desktop::Config& c) { c.Session = base::Base64Encode(*sealed); });
  }
  std::string DeviceID() { return app->cfg().Get().DeviceID; }
};

}  // namespace conntest
