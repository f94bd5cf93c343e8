// Program: the application, its workflow and the local server that calls both, composed in one
// place. It makes them in that order, sets the background loop's steps, and ends them in the
// reverse order, each only once what runs in it has ended. Both mains, the test fixtures and the
// benchmarks build one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/server/server.h"

namespace desktop {
class Workflow;
}  // namespace desktop

namespace shell {

// The background loop's step running now, in words for the log ("hỏi máy chủ Kestrova"), or
// nullptr between steps: an exit that cannot wait for the step says which it was.
using StepWatch = std::atomic<const char*>;

// The log line of an exit forced by the limit, from what still ran: the pages' calls, the loop's
// step (or nullptr) and the kind of the signing job (or "").
std::string LeftRunning(const std::vector<std::string>& calls, const char* step, const std::string& jobKind);

// What the development build and the tests choose; the product leaves it as it is.
struct ProgramOptions {
  std::shared_ptr<base::Clock> clock;  // the system clock when null
  desktop::AppSeams seams;
  desktop::ServerOptions server;
};

class Program {
 public:
  // Builds the application over the platform, its workflow and the local server, which then
  // listens; nothing else runs yet. The error is the application's (its data folder) or the
  // listener's.
  static base::Result<std::unique_ptr<Program>> New(std::shared_ptr<desktop::Platform> platform,
                                                    ProgramOptions opts = {});
  // Shutdown; then waits for the background loop's task and the last job's, and ends the server,
  // the workflow (its inbox passes and receiving) and the application, in that order.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the background loop (the certificates, the hello, the expiry reminders, the inbox)
  // and opens the command line's paths.
  void Start(const std::vector<std::string>& paths);

  // The program's end: logs it, stops the application (it takes no more hand-overs; its loop
  // and its job are told to stop), runs `stopped` when given, closes the local server (which
  // waits for the calls still running, 2 seconds before it ends them) and logs what that
  // answered. Once; a later call only answers again. True when no call had to be ended.
  bool Shutdown(const std::function<void()>& stopped = nullptr);

  desktop::App& app() { return *app_; }
  desktop::Workflow& workflow() { return *workflow_; }
  desktop::LocalServer& server() { return *server_; }
  // The loop's step running now (StepWatch); shared with what may outlive the program (an exit
  // that cannot wait for the step says which it was).
  const char* step() const { return step_->load(); }
  std::shared_ptr<const StepWatch> stepWatch() const { return step_; }

  // The log line of an exit forced by the limit: the pages' calls, the loop's step and the
  // signing that still ran and were not waited for.
  std::string leftRunning();

 private:
  Program() = default;

  const std::shared_ptr<StepWatch> step_ = std::make_shared<StepWatch>(nullptr);
  std::once_flag shut_;
  bool closed_ = false;  // Close's answer, once Shutdown has run
  // In the order they are made: each ends before what it uses.
  std::unique_ptr<desktop::App> app_;
  std::unique_ptr<desktop::Workflow> workflow_;
  std::unique_ptr<desktop::LocalServer> server_;
};

}  // namespace shell
