/*
 * Builds the application, its workflow and the local server, and ties the background loop to them
 * through four steps, each of which records itself on a shared watch while it runs. Start runs the
 * application and then opens the given paths. Shutdown stops the application before it closes the
 * server, and the destructor goes through Shutdown and then waits for the application's remaining
 * work before the members go. For an exit that cannot wait, leftRunning joins the server's calls,
 * the watched step and the running job into one log line.
 */
#include "cmd/kestrova/program.h"

#include "internal/desktop/core/background.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/workflow/workflow.h"

namespace shell {

namespace {

// Names the step on the watch while it runs.
struct Watching {
  StepWatch& watch;
  // Only the pointer is stored, so `step` must outlive every reader of the watch; the steps below
  // pass string literals, which last as long as the process.
  Watching(StepWatch& w, const char* step) : watch(w) { watch.store(step); }
  ~Watching() { watch.store(nullptr); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

// The signing that runs, as the exit's log names it.
std::string jobWords(const std::string& kind) {
  if (kind == "batch") return "lượt ký tệp";
  if (kind == "big") return "lượt ký tệp lớn";
  if (kind == "request") return "lượt ký theo yêu cầu";
  return "lượt ký " + kind;
}

}  // namespace

std::string LeftRunning(const std::vector<std::string>& calls, const char* step, const std::string& jobKind) {
  std::vector<std::string> parts;
  for (const std::string& c : calls) parts.push_back("lệnh “" + c + "” của giao diện");
  if (step) parts.push_back(std::string("bước “") + step + "” của vòng nền");
  if (!jobKind.empty()) parts.push_back(jobWords(jobKind) + " đang chạy");
  std::string line = "Kestrova thoát không chờ việc còn chạy";
  // One call "a", no step and the job kind "big" give "…còn chạy: lệnh “a” của giao diện; lượt ký
  // tệp lớn đang chạy". With no parts the line ends without a colon.
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : "; ") + parts[i];
  return line;
}

std::string Program::leftRunning() {
  const auto job = app_->runner().jobs().snapshot();
  // No job and a job that has ended both give an empty kind, which LeftRunning leaves out.
  return LeftRunning(server_->RunningCalls(), step(), job && job->Running ? job->Kind : "");
}

base::Result<std::unique_ptr<Program>> Program::New(std::shared_ptr<desktop::Platform> platform, ProgramOptions opts) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Program> p(new Program());
  KX_TAKE(app, desktop::App::New(std::move(platform), std::move(opts.clock), std::move(opts.seams)));
  p->app_ = std::move(app);
  p->workflow_ = std::make_unique<desktop::Workflow>(*p->app_);
  KX_TAKE(server, desktop::LocalServer::Listen(*p->app_, *p->workflow_, std::move(opts.server)));
  p->server_ = std::move(server);

  // The steps capture the objects behind the members, not the local `p`, so handing the Program to
  // the caller leaves these references valid. They hold until the members go, which is why the
  // destructor waits first.
  desktop::App& a = *p->app_;
  desktop::Workflow& w = *p->workflow_;
  StepWatch& watch = *p->step_;
  desktop::LoopSteps steps;
  steps.refreshCerts = [&a, &watch] {
    Watching on(watch, "đọc chứng thư");
    a.certs().refreshQuiet();
  };
  steps.hello = [&a, &watch](const base::Context& ctx) {
    Watching on(watch, "hỏi máy chủ Kestrova");
    a.policy().helloQuiet(ctx);
  };
  steps.checkExpiry = [&a, &watch] {
    Watching on(watch, "nhắc hạn chứng thư");
    a.certs().checkExpiry(a.policy().current()->Hotline);
  };
  steps.pollInbox = [&w, &watch] {
    Watching on(watch, "xem hộp thư ký");
    w.pollInbox();
  };
  a.background().setSteps(std::move(steps));
  return p;
}

Program::~Program() {
  // Without an application, New failed at its first part and there is nothing to stop or wait for.
  if (!app_) return;
  if (server_) {
    (void)Shutdown();
  } else {
    app_->Stop();  // New failed at the listener: nothing was started, nothing is logged
  }
  // The loop's inbox step and a request's signing job run the workflow's code: they end before
  // the workflow does, and the members go in the reverse order of their making.
  app_->wait();
}

void Program::Start(const std::vector<std::string>& paths) {
  app_->Start();
  app_->OpenFiles(paths);
}

bool Program::Shutdown(const std::function<void()>& stopped) {
  // A second caller arriving meanwhile waits here until the first has finished, so it reads the
  // final closed_; its own `stopped` is dropped. `stopped` must not call Shutdown, which would
  // wait for itself.
  std::call_once(shut_, [&] {
    app_->log().Logf("Dừng Kestrova");
    app_->Stop();
    if (stopped) stopped();
    if (!server_) return;
    closed_ = server_->Close();
    if (closed_) {
      app_->log().Logf("Đã đóng máy chủ nội bộ");
    } else {
      app_->log().Logf("Đã đóng máy chủ nội bộ sau khi dừng các lệnh chạy quá 2 giây");
    }
  });
  return closed_;
}

}  // namespace shell
