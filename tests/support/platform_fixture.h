// The fake platform and a fake clock in a scratch folder of their own: what a service's tests
// stand on. The application over them is AppFixture's (app_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/log_relay.h"
#include "internal/sys/random.h"
#include "tests/support/fake_platform.h"
#include "tests/support/tool.h"

namespace testsupport {

struct PlatformFixture {
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  // 2026-12-15 09:08:07 at +07:00.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(
      base::Time::FromCivil(2026, 12, 15, 9, 8, 7, 0, 7 * 3600));
  std::string root;

  explicit PlatformFixture(const std::string& name) {
    root = InScratch(*plat, name);
    // The libraries' lines of earlier tests in this process, and libgcrypt's first ones (its
    // entropy gatherer's note on Windows), wait in the log relay: they are not this test's.
    (void)sys::RandomBytes(1);
    base::RelayHold drain([](const std::string&) {});
  }
  // Today's log in the platform's data folder (the fake clock's day).
  std::string log() const {
    return ReadFile(plat->dataDir + "/logs/kestrova-" + clock->Now().Format("20060102") + ".log");
  }
};

// Polls f for up to a minute of real time, a limit a loaded machine does not reach.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
