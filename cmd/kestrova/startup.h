// What both builds of the program share at start: the command line, the instance file's record,
// the hand-over of a second start to the running instance, and the limit of the exit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace desktop {
class App;
}  // namespace desktop

namespace shell {

// The command line, every argument after the program's name in order: "--background" sets
// background mode, "--open" and any other argument of two or more characters starting with "--"
// are ignored, everything else (a single "-" too) is a path to open, kept as given. The Linux
// development build also knows "--version", "--no-browser" and "--data DIR" (devOptions).
struct CommandLine {
  bool background = false;
  std::vector<std::string> paths;
  bool version = false, noBrowser = false;  // development build only
  std::string dataDir;                      // development build only
};
CommandLine ParseCommandLine(const std::vector<std::string>& args, bool devOptions);

// The paths made absolute: the running instance that receives them has another working folder.
std::vector<std::string> AbsolutePaths(const std::vector<std::string>& paths);

// The instance file's record.
struct InstanceInfo {
  std::string addr;      // "addr": host:port of the local server
  std::string token;     // "token"
  std::int64_t pid = 0;  // "pid"
};
template <class V>
void Fields(V& v, InstanceInfo& r) {
  v("addr", r.addr);
  v("token", r.token);
  v("pid", r.pid);
}
std::string EncodeInstance(const InstanceInfo& info);  // one JSON line
// Nothing for a text that is not such a record or names no address.
std::optional<InstanceInfo> DecodeInstance(std::string_view text);

// Writes the instance file (mode 0600). A failure is logged: a second start then cannot hand its
// files over, and the log says why.
void WriteInstanceFile(desktop::App& app, const std::string& path, const InstanceInfo& info);

// The body of the hand-over: {"paths": [...]}, or {"paths": null} without paths.
std::string HandOverBody(const std::vector<std::string>& paths);

// Hands the paths to the running instance: reads the instance file and posts "app.show" with its
// token until it answers that it took them, every 400 ms for at most `limit` (it may still be
// starting, or be quitting: an instance that is ending refuses, and the last error is then
// ErrInstanceEnding). allowForeground, when given, is called with the instance's process id
// before each post. takeOver, when given, is asked before each try whether the instance has ended
// and this process has become the instance (it took the lock or the mutex); Forward then ends at
// once with ErrNowTheInstance, and the caller starts as the instance with its paths.
base::Error Forward(const std::string& instanceFile, const std::vector<std::string>& paths,
                    const std::function<void(std::int64_t pid)>& allowForeground = nullptr,
                    std::int64_t limitMillis = 8000, const std::function<bool()>& takeOver = nullptr);
// "Kestrova đã thoát; lần chạy này là phiên chạy" (compare with Is).
const base::Error& ErrNowTheInstance();
// "Kestrova đang thoát nên không nhận tệp" (compare with Is).
const base::Error& ErrInstanceEnding();

// How long a quit may take, from its start: the local server's 2 seconds for the calls still
// running, and a little more for the rest to end.
constexpr std::int64_t kExitLimitMillis = 3000;

// The end of the process, whatever still runs. Armed when the program starts to quit: when the
// process has not ended within the limit (a call, a background pass blocked in the network or a
// token driver's window holds it), `last` runs and the process ends with code 0; nothing waits
// for what ran. Destroyed before that, it does nothing.
class ExitDeadline {
 public:
  ExitDeadline() = default;
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

  // Once; `last` removes what names this instance and may end the process itself.
  void Arm(std::int64_t limitMillis, std::function<void()> last);
  // A new `last` from now on (the application about to go must not be touched by it).
  void SetLast(std::function<void()> last);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool disarmed_ GUARDED_BY(mu_) = false;
  std::function<void()> last_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace shell
