// An application over the fake platform in a scratch folder, for the tests of the signing side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/desktop/core/app.h"
#include "tests/support/fake_platform.h"
#include "tests/support/tool.h"

namespace desktoptest {

struct AppFixture {
  std::shared_ptr<testsupport::FakePlatformFull> plat = std::make_shared<testsupport::FakePlatformFull>();
  std::string root;
  std::unique_ptr<desktop::App> app;

  explicit AppFixture(const std::string& name) {
    root = testsupport::InScratch(*plat, name);
    auto a = desktop::App::New(plat);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    if (a.ok()) app = std::move(*a);
  }
  desktop::App& operator*() { return *app; }
  desktop::App* operator->() { return app.get(); }

  // Writes a file under the scratch folder and returns its path.
  std::string file(const std::string& name, std::string_view data) const {
    std::string p = root + "/" + name;
    testsupport::WriteFile(p, data);
    return p;
  }
};

}  // namespace desktoptest
