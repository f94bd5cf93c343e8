/*
 * Passes a second start's files to the running instance, and limits how long an exit may take.
 * WriteInstanceFile stores the instance's address, token and process id as JSON; Forward reads
 * that record again at each try and posts the paths to its address, until they are taken, this
 * process becomes the instance or the time is up. ParseCommandLine and AbsolutePaths yield the
 * paths for that hand-over. ExitDeadline stands apart from this: its thread ends the process
 * unless the object is destroyed first.
 */
#include "cmd/kestrova/startup.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/json.h"
#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/log.h"
#include "internal/sys/file.h"
#include "internal/sys/http.h"

namespace shell {

namespace {
std::string dump(const nlohmann::ordered_json& j) {
  // Bytes that are not valid UTF-8, which a Linux file name may hold, are replaced instead of
  // making dump throw. The indent of -1 keeps the output on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, bool devOptions) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--background") {
      cl.background = true;
    } else if (devOptions && a == "--version") {
      cl.version = true;
    } else if (devOptions && a == "--no-browser") {
      cl.noBrowser = true;
    } else if (devOptions && a == "--data" && i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: "--data --background" makes "--background"
      // the folder and leaves background mode off. As the last argument "--data" is ignored;
      // without devOptions it is ignored too, and the DIR after it counts as a path.
      cl.dataDir = args[++i];
    } else if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
      // "--open" and unknown options are accepted and ignored.
    } else {
      cl.paths.push_back(a);
    }
  }
  return cl;
}

std::vector<std::string> AbsolutePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(sys::FsPath(p), ec);
    // A path that cannot be made absolute is passed on as given. Normalising works on the text
    // alone and follows no links: "a/../b.pdf" in /home/u becomes "/home/u/b.pdf".
    out.push_back(ec ? p : sys::PathUTF8(abs.lexically_normal()));
  }
  return out;
}

std::string EncodeInstance(const InstanceInfo& info) { return dump(api::ToJSON(info)) + "\n"; }

std::optional<InstanceInfo> DecodeInstance(std::string_view text) {
  auto j = api::ParseJSON(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  // A field of the wrong kind stays empty: without an address the record names no instance.
  InstanceInfo info;
  api::FromJSONLenient(*j, info);
  if (info.addr.empty()) return std::nullopt;
  return info;
}

void WriteInstanceFile(desktop::App& app, const std::string& path, const InstanceInfo& info) {
  // The mode keeps the record to its owner, because it holds the token that Forward sends with its
  // post.
  if (base::Error err = sys::WriteFileAtomic(path, EncodeInstance(info), 0600)) {
    const std::string folder = sys::PathUTF8(sys::FsPath(path).parent_path());
    app.log().logErr("tệp phiên chạy", apperr::Err(apperr::Wrap("KX-213", err, folder)));
  }
}

std::string HandOverBody(const std::vector<std::string>& paths) {
  nlohmann::ordered_json j;
  j["paths"] = paths.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(paths);
  return dump(j);
}

const base::Error& ErrInstanceEnding() {
  static const base::Error e = base::NewSentinel("Kestrova đang thoát nên không nhận tệp");
  return e;
}

const base::Error& ErrNowTheInstance() {
  static const base::Error e = base::NewSentinel("Kestrova đã thoát; lần chạy này là phiên chạy");
  return e;
}

base::Error Forward(const std::string& instanceFile, const std::vector<std::string>& paths,
                    const std::function<void(std::int64_t)>& allowForeground, std::int64_t limitMillis,
                    const std::function<bool()>& takeOver) {
  const std::string body = HandOverBody(paths);
  auto http = sys::NewHttpTransport();
  // The steady clock keeps the limit unaffected by changes to the system time. It is checked only
  // between tries, so a post begun just before the deadline may still run on under its own 5
  // second timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
  base::Error last = base::New("không đọc được tệp phiên chạy");
  while (std::chrono::steady_clock::now() < deadline) {
    // An instance that was quitting has gone: nobody is left to take the paths but this start.
    if (takeOver && takeOver()) return ErrNowTheInstance();
    // Read again at each try, since an instance that is still starting may write its record
    // between two of them. A try without a usable record leaves `last` as it was.
    auto raw = sys::ReadFileToString(instanceFile);
    std::optional<InstanceInfo> info;
    if (raw.ok()) info = DecodeInstance(*raw);
    if (info) {
      // A record without "pid" decodes to 0, which names no process to bring forward.
      if (info->pid > 0 && allowForeground) allowForeground(info->pid);
      sys::HttpRequest req;
      req.method = "POST";
      req.url = "http://" + info->addr + "/api/app.show";
      req.headers = {{"X-KX-Token", info->token}, {"Content-Type", "application/json"}};
      req.body = body;
      req.timeout = std::chrono::seconds(5);
      req.maxBodyBytes = 1 << 20;
      auto res = http->Do(base::Context::Background(), req);
      if (res.ok() && res->status == 200) {
        // Taken only when the instance says so: one that is ending refuses, and this start waits
        // for it to go (takeOver) and becomes the instance with the paths.
        auto answer = api::ParseJSON(res->body);
        if (answer.ok() && answer->is_object() && answer->value("ok", false)) return {};
        last = ErrInstanceEnding();
      } else {
        last = res.ok() ? base::Errorf("trả lời %d", static_cast<std::int64_t>(res->status)) : res.error();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return last;
}

ExitDeadline::~ExitDeadline() {
  // The thread is moved out under the lock but joined after its release: it needs mu_ to wake, see
  // disarmed_ and return, so joining with the lock held would never end.
  std::thread t;
  {
    base::MutexLock lock(mu_);
    disarmed_ = true;
    t.swap(thread_);
  }
  cv_.NotifyAll();
  if (t.joinable()) t.join();
}

void ExitDeadline::Arm(std::int64_t limitMillis, std::function<void()> last) {
  base::MutexLock lock(mu_);
  // A joinable thread means the deadline is already armed; a second call changes neither its limit
  // nor its `last`.
  if (thread_.joinable()) return;
  last_ = std::move(last);
  thread_ = std::thread([this, limitMillis] {
    // Fixed once before the loop, so a wake-up without disarmed_ set goes back to waiting for the
    // same moment and does not lengthen the limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
    base::MutexLock lock(mu_);
    while (!disarmed_) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
    // When the destructor disarms just as the limit passes, whichever takes the lock first
    // decides.
    if (disarmed_) return;
    // Under the lock to the end: no new `last` comes in, and the process ends here.
    if (last_) last_();
    // Runs no destructors and no atexit handlers, which might wait for the very work that is
    // stuck.
    std::_Exit(0);
  });
}

void ExitDeadline::SetLast(std::function<void()> last) {
  base::MutexLock lock(mu_);
  // last_ is read only once the limit has passed, so a change before then takes effect. After that
  // the caller blocks on the lock until the process ends.
  last_ = std::move(last);
}

}  // namespace shell
