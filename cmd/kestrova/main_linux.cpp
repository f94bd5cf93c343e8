// Kestrova, Linux development build: the application over the Linux platform (tokens through
// p11-kit, OpenSSL chain checks, LibreOffice, zenity, xdg-open) with its local server; the pages
// open in the default browser. One instance per user: a second start hands its files to the
// running one, which opens its pages again, and ends.
//
//   kestrova [--version] [--data DIR] [--no-browser] [--background] [files...]
//
// --no-browser prints where the pages open instead of opening them, at the start and whenever a
// second start asks for the pages; --background opens them only then. The pages' address holds
// the local server's token, which no command line may carry (any local user reads them): the
// browser is given, and the output shows, the file:// address of a small page only this user can
// read that sends it on to the pages ($XDG_RUNTIME_DIR/Kestrova, else the cache folder below).
// KESTROVA_SERVER names the workflow server, KESTROVA_SERVER_ROOTS a PEM file of extra roots
// trusted for it. The instance file and its lock live in "$XDG_CACHE_HOME/Kestrova"
// (~/.cache/Kestrova).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kestrova/program.h"
#include "cmd/kestrova/startup.h"
#include "internal/base/log_relay.h"
#include "internal/base/mutex.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/linuxplat/page_files.h"
#include "internal/linuxplat/platform.h"
#include "internal/sys/file.h"

namespace {

namespace fs = std::filesystem;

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

// Every local process may connect to the local server, and each connection costs a descriptor:
// the soft open-file limit (1,024 in a desktop session) goes up to the hard one, so that the
// server's share of it (half) leaves a stranger's connections far from the end.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel takes no more than its own ceiling.
    auto max = sys::ReadFileToString("/proc/sys/fs/nr_open");
    want = 1 << 20;
    if (max.ok()) {
      const long long n = std::atoll(max->c_str());
      if (n > 0) want = static_cast<rlim_t>(n);
    }
  }
  if (want <= rl.rlim_cur) return;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// Opens the pages on request, on a task of its own: a browser may take seconds to answer, and
// the call that asked (a second start's hand-over) is answered at once. Requests made while one
// is served are served once more afterwards.
class PageOpener {
 public:
  explicit PageOpener(std::function<void()> open) : open_(std::move(open)), thread_([this] { loop(); }) {}
  ~PageOpener() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }
  PageOpener(const PageOpener&) = delete;
  PageOpener& operator=(const PageOpener&) = delete;

  void request() {
    {
      base::MutexLock lock(mu_);
      wanted_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  void loop() {
    base::UniqueLock lock(mu_);
    for (;;) {
      while (!wanted_ && !stop_) cv_.Wait(mu_);
      if (stop_) return;
      wanted_ = false;
      lock.Unlock();
      open_();
      lock.Lock();
    }
  }

  const std::function<void()> open_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM end the program as a quit does (the instance file goes with it): blocked
  // here, before any task starts, and taken by a task of their own below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  raiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  const shell::CommandLine cl = shell::ParseCommandLine(args, true);
  if (cl.version) {
    print(std::string("Kestrova ") + desktop::kVersion + "\n");
    return 0;
  }
  const bool noBrowser = cl.noBrowser, background = cl.background;
  const std::vector<std::string> files = shell::AbsolutePaths(cl.paths);

  const std::string cache = cacheDir();
  std::error_code ec;
  fs::create_directories(cache, ec);
  fs::permissions(cache, fs::perms::owner_all, ec);
  const std::string instanceFile = cache + "/instance.json";
  if (!takeInstanceLock(cache)) {
    if (background) return 0;
    base::Error err = shell::Forward(instanceFile, files, nullptr, 8000, [&cache] { return takeInstanceLock(cache); });
    if (!err) return 0;
    if (!err.Is(shell::ErrNowTheInstance())) {
      std::fputs(("Kestrova đang chạy nhưng không trả lời (" + err.Message() + "); các tệp chưa được mở.\n").c_str(),
                 stderr);
      return 1;
    }
  }

  // Declared before the application, so they outlive it: the instance file and the pages that
  // lead to the pages go as the process ends, and a quit ends the process within its limit
  // whatever still runs.
  linuxplat::PageFiles pageFiles(linuxplat::PageFilesFolder(cache));
  pageFiles.removeStale();
  struct InstanceFileAtEnd {
    const std::string& path;
    bool written = false;
    ~InstanceFileAtEnd() {
      if (written) sys::RemoveQuietly(path);
    }
  } instanceAtEnd{instanceFile};
  shell::ExitDeadline deadline;

  linuxplat::Options opts;
  opts.dataDir = cl.dataDir;
  auto platform = std::make_shared<linuxplat::Platform>(opts);
  // Quit (from the pages, an update's installer start or a stop signal) ends the wait below. A
  // late one may come while main returns, so its state is shared with the callback.
  struct QuitRequest {
    base::Mutex mu;
    base::CondVar cv;
    bool quit GUARDED_BY(mu) = false;
  };
  auto quitReq = std::make_shared<QuitRequest>();
  platform->SetQuit([quitReq] {
    base::MutexLock lock(quitReq->mu);
    quitReq->quit = true;
    quitReq->cv.NotifyAll();
  });
  // The stop signals' own thread, woken (by a signal of its own) and joined on every way out.
  struct SignalTaker {
    std::thread thread;
    ~SignalTaker() {
      pthread_kill(thread.native_handle(), SIGTERM);
      thread.join();
    }
  } signals{std::thread([stopSignals, platform] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) == 0) platform->Quit();
  })};
  // A server of one's own (a test server) may have a certificate of its own CA.
  shell::ProgramOptions po;
  if (const char* roots = std::getenv("KESTROVA_SERVER_ROOTS"); roots && *roots) {
    auto pem = sys::ReadFileToString(roots);
    if (!pem.ok()) {
      std::fputs(("Không khởi động được Kestrova:\nKESTROVA_SERVER_ROOTS: " + pem.error().Message() + "\n").c_str(),
                 stderr);
      return 1;
    }
    po.seams.serverRootsPEM = "\n" + *pem;
  }
  auto made = shell::Program::New(platform, std::move(po));
  if (!made.ok()) {
    std::fputs(("Không khởi động được Kestrova:\n" + made.error().Message() + "\n").c_str(), stderr);
    return 1;
  }
  shell::Program& program = **made;
  desktop::App& a = program.app();
  desktop::LocalServer& srv = program.server();
  shell::WriteInstanceFile(a, instanceFile, {srv.Addr(), srv.Token(), static_cast<std::int64_t>(::getpid())});
  instanceAtEnd.written = true;
  program.Start(files);

  print(std::string("Kestrova ") + desktop::kVersion + " (" + platform->Name() + ")\n");
  print("Thư mục dữ liệu: " + a.dataDir() + "\n");
  print("Thư mục lưu tệp đã ký: " + a.cfg().Get().OutputDir + "\n");
  print("Tệp phiên chạy: " + instanceFile + "\n");
  pageFiles.setTarget(srv.URL());
  // Where the user opens the pages by hand: the page kept until the end, never the token.
  auto byHand = [&pageFiles, &a] {
    auto page = pageFiles.lasting();
    if (!page.ok()) {
      a.log().logErr("trang mở giao diện", page.error());
      return "(" + page.error().Message() + ")";
    }
    return linuxplat::fileURI(*page);
  };
  auto openPages = [&platform, &pageFiles, byHand, noBrowser] {
    if (noBrowser) {
      print("Địa chỉ giao diện: " + byHand() + "\n");
      return;
    }
    auto page = pageFiles.once();
    if (!page.ok() || platform->OpenPath(*page))
      print("Không mở được trình duyệt; địa chỉ giao diện: " + byHand() + "\n");
  };
  if (background) print("Địa chỉ giao diện: " + byHand() + "\n");
  else openPages();
  // Showing the window (a second start, with files or without) opens the pages again: a user who
  // closed them gets them back, with the token in their address.
  PageOpener opener(openPages);
  platform->SetShow([&opener] { opener.request(); });

  {
    base::MutexLock lock(quitReq->mu);
    while (!quitReq->quit) quitReq->cv.Wait(quitReq->mu);
  }
  const auto removeInstance = [&instanceFile, &pageFiles] {
    sys::RemoveQuietly(instanceFile);
    pageFiles.removeAll();
  };
  // The exit that cannot wait says which calls, which step of the background loop and which
  // signing it left running.
  deadline.Arm(shell::kExitLimitMillis, [&program, removeInstance] {
    base::RelayLine(program.leftRunning());
    removeInstance();
  });
  // Waits for every call still running: they use the application, which goes with the program.
  program.Shutdown();
  platform->SetShow(nullptr);
  // The application goes from here on; of what may still run, only the background loop's step
  // outlives it.
  deadline.SetLast([step = program.stepWatch(), removeInstance] {
    base::RelayLine(shell::LeftRunning({}, step->load(), ""));
    removeInstance();
  });
  return 0;
}
