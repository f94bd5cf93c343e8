// Signs one PDF into a folder in a loop until it is killed: two certificates, a visible box on
// every page and an invisible signature, so that each signing is several passes. After each
// signing it appends the output's name to "signed.log"; "ready" appears once the keys are made.
//   sign_kill_child <source.pdf> <output folder> <data folder>
// With a fourth argument "start" it only starts as the program does: the application is made and
// its background loop started; "started" appears once the loop waits for its first round, and
// the child ends.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/desktop/core/app.h"
#include "internal/desktop/core/background.h"
#include "internal/desktop/core/sign_file.h"
#include "tests/support/fake_platform.h"
#include "tests/support/test_keys.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string src = argv[1], out = argv[2], data = argv[3];
  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = data;
  plat->documentsDir = data;
  auto app = desktop::App::New(plat);
  if (!app.ok()) {
    std::fputs(app.error().Message().c_str(), stderr);
    return 1;
  }
  if (argc > 4 && std::string(argv[4]) == "start") {
    (*app)->Start();
    while ((*app)->background().state().waits == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(out + "/../started") << "started\n";
    return 0;
  }
  desktoptest::TestKeys keys;
  const std::string a = keys.add("signer"), b = keys.add("org");
  desktop::Box all;
  all.All = true;
  all.X = 0.1;
  all.Y = 0.1;
  const std::vector<desktop::SigGroup> groups = {{a, {all}, false}, {b, {}, true}};
  std::ofstream(out + "/../ready") << "ready\n";
  for (;;) {
    auto r = (*app)->signer().sign(base::Context(), src, out + "/signed.pdf", "signed.pdf", groups, nullptr,
                                   keys.source());
    if (!r.ok()) {
      std::fputs((r.error().Message() + "\n").c_str(), stderr);
      return 1;
    }
    std::ofstream(out + "/../signed.log", std::ios::app) << *r << "\n";
  }
}
