// Kestrova, Linux development build: builds the application over the Linux platform (tokens
// through p11-kit, OpenSSL chain checks, LibreOffice, zenity, xdg-open), starts its background
// loop, reports where its data lives and what certificates it found, and stops again. The desktop
// shell with the local server and the pages comes later.
//
//   kestrova [--version] [--data DIR] [--run-seconds N] [files...]
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/desktop/core/app.h"
#include "internal/linuxplat/platform.h"

namespace {

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir;
  int runSeconds = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--version") {
      print(std::string("Kestrova ") + desktop::kVersion + "\n");
      return 0;
    } else if (a == "--data" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (a == "--run-seconds" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), runSeconds);
      if (ec != std::errc() || p != v.data() + v.size() || runSeconds < 0) {
        std::fputs("kestrova: --run-seconds needs a whole number of seconds\n", stderr);
        return 2;
      }
    } else if (a.rfind("--", 0) == 0) {
      // "--background", "--open" and unknown options are accepted and ignored.
    } else {
      files.emplace_back(a);
    }
  }

  linuxplat::Options opts;
  opts.dataDir = dataDir;
  auto platform = std::make_shared<linuxplat::Platform>(opts);
  // Quit (asked by the pages later) ends the wait below.
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  platform->SetQuit([&] {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  });
  auto app = desktop::App::New(platform);
  if (!app.ok()) {
    std::fputs(("Không khởi động được Kestrova:\n" + app.error().Message() + "\n").c_str(), stderr);
    return 1;
  }
  desktop::App& a = **app;
  desktop::LoopSteps steps;
  steps.hello = [&a](const base::Context& ctx) { a.helloQuiet(ctx); };
  a.SetLoopSteps(std::move(steps));
  (*app)->Start();
  (*app)->OpenFiles(files);
  print(std::string("Kestrova ") + desktop::kVersion + " (" + platform->Name() + ")\n");
  print("Thư mục dữ liệu: " + (*app)->dataDir() + "\n");
  print("Thư mục lưu tệp đã ký: " + (*app)->cfg().Get().OutputDir + "\n");
  auto certs = (*app)->loadCerts(true);
  if (!certs.ok()) {
    apperr::Ptr e = apperr::Ensure(certs.error());
    print("Chứng thư số: [" + e->code + "] " + e->message + "\n");
  } else {
    const desktop::Config cfg = (*app)->cfg().Get();
    for (const auto& c : *certs) print("Chứng thư số: " + (*app)->certView(c, cfg).Label + "\n");
  }
  if (runSeconds > 0) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(runSeconds), [&] { return quit; });
  }
  (*app)->Logf("Dừng Kestrova");
  (*app)->Stop();
  return 0;
}
