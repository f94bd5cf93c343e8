// One upload and one download of a large file through the application's server client:
//   bench_server_transfer upload|download <server URL> <CA file> <file> <data folder>
// Upload sends <file> as a multipart part to the double's sink; download fetches the double's
// generated "/dl/bench" into <file>. Prints the wall time, the throughput and the peak anonymous
// memory (RssAnon, sampled every 5 ms) of this process during the transfer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/memory.h"
#include "internal/base/encoding.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "tests/support/fake_platform.h"
#include "tests/support/tool.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_server_transfer upload|download URL CA FILE DATADIR\n");
    return 2;
  }
  const std::string mode = argv[1], url = argv[2], file = argv[4];
  auto plat = std::make_shared<testsupport::FakePlatformFull>();
  plat->dataDir = argv[5];
  plat->machineID = "bench";
  desktop::AppSeams seams;
  seams.serverRootsPEM = testsupport::ReadFile(argv[3]);
  seams.timeServers = std::vector<std::string>{};
  auto app = desktop::App::New(plat, nullptr, seams);
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().Message().c_str());
    return 1;
  }
  auto sealed = plat->Protect("tok-bench");
  (void)saveConfig((*app)->cfg(), (*app)->log(), [&](desktop::Config& c) {
    c.ServerURL = url;
    c.Session = base::Base64Encode(*sealed);
  });

  std::atomic<bool> running{true};
  std::atomic<std::int64_t> peak{benchsupport::AnonKiB()};
  std::thread sampler([&] {
    while (running) {
      const std::int64_t now = benchsupport::AnonKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err;
  std::int64_t bytes = 0;
  if (mode == "upload") {
    bytes = static_cast<std::int64_t>(std::filesystem::file_size(file));
    api::Json answer;
    err = (*app)->client().upload(base::Context(), "/_test/sink", api::Json{{"title", "bench"}},
                                  {{"file", "bench.bin", file}}, [&](const api::Json& j) {
                                    answer = j;
                                    return base::Error();
                                  });
    if (!err && answer.value("parts", api::Json::array()).size() != 2) err = base::New("the sink saw other parts");
  } else {
    err = (*app)->client().download(base::Context(), "/dl/bench", file, false);
    if (!err) bytes = static_cast<std::int64_t>(std::filesystem::file_size(file));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  running = false;
  sampler.join();
  if (err) {
    std::fprintf(stderr, "%s failed: %s\n", mode.c_str(), err.Message().c_str());
    return 1;
  }
  std::printf("%s: %.3f s, %.1f MiB/s, %lld bytes, peak anonymous memory %.1f MiB\n", mode.c_str(), secs,
              static_cast<double>(bytes) / secs / (1 << 20), static_cast<long long>(bytes),
              static_cast<double>(peak) / 1024);
  return 0;
}
