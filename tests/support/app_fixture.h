// An App over the fake platform and a fake clock, in a scratch folder of its own: the starting
// point of the application's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/desktop/core/app.h"
#include "tests/support/platform_fixture.h"

namespace testsupport {

struct AppFixture : PlatformFixture {
  using PlatformFixture::PlatformFixture;
  std::unique_ptr<desktop::App> make() {
    auto app = desktop::App::New(plat, clock);
    EXPECT_TRUE(app.ok()) << app.error().Message();
    return app.ok() ? std::move(*app) : nullptr;
  }
};

}  // namespace testsupport
