// Kestrova, Linux development build: the application over the Linux platform (tokens through
// p11-kit, OpenSSL chain checks, LibreOffice, zenity, xdg-open) with its local server; the pages
// open in the default browser. One instance per user: a second start hands its files to the
// running one and ends.
//
//   kestrova [--version] [--data DIR] [--no-browser] [--background] [files...]
//
// --no-browser prints the pages' address instead of opening it. KESTROVA_SERVER names the
// workflow server, KESTROVA_SERVER_ROOTS a PEM file of extra roots trusted for it. The instance
// file and its lock live in "$XDG_CACHE_HOME/Kestrova" (~/.cache/Kestrova).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/apperr/apperr.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/server/server.h"
#include "internal/linuxplat/platform.h"
#include "internal/sys/file.h"
#include "internal/sys/http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string cacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/Kestrova";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/Kestrova";
}

// Holds the per-user lock for the life of the process; false when another instance has it.
bool takeInstanceLock(const std::string& dir) {
  const std::string path = dir + "/instance.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock to be had: run as the instance
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock with it, until the process ends
}

// Hands the paths to the running instance: posts "app.show" until it answers 200, for at most
// 8 seconds (it may still be starting).
base::Error forward(const std::string& instanceFile, const std::vector<std::string>& paths) {
  nlohmann::json body;
  body["paths"] = paths.empty() ? nlohmann::json() : nlohmann::json(paths);
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto http = sys::NewHttpTransport();
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  base::Error last = base::New("không đọc được tệp phiên chạy");
  while (std::chrono::steady_clock::now() < deadline) {
    auto raw = sys::ReadFileToString(instanceFile);
    if (raw.ok()) {
      auto info = nlohmann::json::parse(*raw, nullptr, false);
      const std::string addr = info.is_object() ? info.value("addr", std::string()) : std::string();
      const std::string token = info.is_object() ? info.value("token", std::string()) : std::string();
      if (!addr.empty()) {
        sys::HttpRequest req;
        req.method = "POST";
        req.url = "http://" + addr + "/api/app.show";
        req.headers = {{"X-KX-Token", token}, {"Content-Type", "application/json"}};
        req.body = text;
        req.timeout = 5s;
        req.maxBodyBytes = 1 << 20;
        auto res = http->Do(base::Context::Background(), req);
        if (res.ok() && res->status == 200) return {};
        last = res.ok() ? base::Errorf("trả lời %d", static_cast<std::int64_t>(res->status)) : res.error();
      }
    }
    std::this_thread::sleep_for(400ms);
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM end the program as a quit does (the instance file goes with it): blocked
  // here, before any task starts, and taken by a task of their own below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::string dataDir;
  bool noBrowser = false, background = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--version") {
      print(std::string("Kestrova ") + desktop::kVersion + "\n");
      return 0;
    } else if (a == "--data" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (a == "--no-browser") {
      noBrowser = true;
    } else if (a == "--background") {
      background = true;
    } else if (a.rfind("--", 0) == 0) {
      // "--open" and unknown options are accepted and ignored.
    } else {
      // The running instance has another working folder.
      std::error_code ec;
      const fs::path abs = fs::absolute(sys::FsPath(std::string(a)), ec);
      files.push_back(ec ? std::string(a) : sys::PathUTF8(abs.lexically_normal()));
    }
  }

  const std::string cache = cacheDir();
  std::error_code ec;
  fs::create_directories(cache, ec);
  fs::permissions(cache, fs::perms::owner_all, ec);
  const std::string instanceFile = cache + "/instance.json";
  if (!takeInstanceLock(cache)) {
    if (background) return 0;
    base::Error err = forward(instanceFile, files);
    if (!err) return 0;
    std::fputs(("Kestrova đang chạy nhưng không trả lời (" + err.Message() + "); các tệp chưa được mở.\n").c_str(), stderr);
    return 1;
  }

  linuxplat::Options opts;
  opts.dataDir = dataDir;
  auto platform = std::make_shared<linuxplat::Platform>(opts);
  // Quit (from the pages, or an update's installer start) ends the wait below.
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  platform->SetQuit([&] {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  });
  std::thread([&stopSignals, platform] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) == 0) platform->Quit();
  }).detach();
  // A server of one's own (a test server) may have a certificate of its own CA.
  desktop::AppSeams seams;
  if (const char* roots = std::getenv("KESTROVA_SERVER_ROOTS"); roots && *roots) {
    auto pem = sys::ReadFileToString(roots);
    if (!pem.ok()) {
      std::fputs(("Không khởi động được Kestrova:\nKESTROVA_SERVER_ROOTS: " + pem.error().Message() + "\n").c_str(), stderr);
      return 1;
    }
    seams.serverRootsPEM = "\n" + *pem;
  }
  auto app = desktop::App::New(platform, nullptr, std::move(seams));
  if (!app.ok()) {
    std::fputs(("Không khởi động được Kestrova:\n" + app.error().Message() + "\n").c_str(), stderr);
    return 1;
  }
  desktop::App& a = **app;
  auto srv = desktop::LocalServer::Listen(a);
  if (!srv.ok()) {
    std::fputs(("Không khởi động được Kestrova:\n" + srv.error().Message() + "\n").c_str(), stderr);
    return 1;
  }
  nlohmann::json info;
  info["addr"] = (*srv)->Addr();
  info["token"] = (*srv)->Token();
  info["pid"] = static_cast<std::int64_t>(::getpid());
  (void)sys::WriteFileAtomic(instanceFile, info.dump() + "\n", 0600);

  desktop::LoopSteps steps;
  steps.refreshCerts = [&a] { a.refreshCertsQuiet(); };
  steps.hello = [&a](const base::Context& ctx) { a.helloQuiet(ctx); };
  steps.checkExpiry = [&a] { a.checkExpiry(); };
  a.SetLoopSteps(std::move(steps));
  a.Start();
  a.OpenFiles(files);

  print(std::string("Kestrova ") + desktop::kVersion + " (" + platform->Name() + ")\n");
  print("Thư mục dữ liệu: " + a.dataDir() + "\n");
  print("Thư mục lưu tệp đã ký: " + a.cfg().Get().OutputDir + "\n");
  print("Tệp phiên chạy: " + instanceFile + "\n");
  if (noBrowser || background) {
    print("Địa chỉ giao diện: " + (*srv)->URL() + "\n");
  } else if (base::Error err = platform->OpenURL((*srv)->URL())) {
    print("Không mở được trình duyệt; địa chỉ giao diện: " + (*srv)->URL() + "\n");
  }

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return quit; });
  }
  a.Logf("Dừng Kestrova");
  a.Stop();
  (void)(*srv)->Close();
  fs::remove(instanceFile, ec);
  return 0;
}
