// Kestrova, Linux development build: builds the application over the stand-in platform, starts
// its background loop, reports where its data lives and stops again. The desktop shell with the
// local server and the pages comes later.
//
//   kestrova [--version] [--data DIR] [--run-seconds N] [files...]
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/kestrova/standin_platform.h"
#include "internal/desktop/core/app.h"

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

  auto platform = std::make_shared<kestrova::StandinPlatform>(dataDir);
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
  if (runSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
  (*app)->Logf("Dừng Kestrova");
  (*app)->Stop();
  return 0;
}
