/*
 * Spawns a program in its own process group and follows it in one of two ways. The run path ties
 * its output to a pipe, then loops between checking the deadline, asking whether the leader has
 * ended and reading what arrived, and finally kills the group and collects the leader. The start
 * path discards the output, polls for a short while and leaves a program that is still running to
 * a detached thread. Each spawned leader has to be collected with waitpid, or it would stay behind
 * as a zombie.
 */
#include "internal/linuxplat/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/result.h"

extern char** environ;

namespace linuxplat {
namespace {

using Steady = std::chrono::steady_clock;

// Monotonic time, so setting the system clock neither shortens nor stretches a deadline.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The pointers lead into the strings of v, so v must stay alive and unchanged while they are used.
// The closing null is how the new program finds the end of its arguments.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv (our environment) in a new process group with stdin from /dev/null and
// stdout/stderr to the given descriptors (-1: /dev/null).
base::Result<pid_t> spawn(const std::vector<std::string>& argv, int out, int err) {
  // posix_spawn does no PATH lookup, so a bare name would be taken relative to the current
  // directory; findProgram gives a usable path.
  if (argv.empty() || argv[0].find('/') == std::string::npos)
    return base::New("chương trình không có đường dẫn đầy đủ");
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    // The copy made by dup2 loses close-on-exec, while the pipe's own descriptors keep it, so the
    // program holds the pipe only as its output.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Blocked and ignored signals survive an exec. The empty mask and the default actions keep this
  // process's settings from making the program deaf to SIGTERM or SIGPIPE.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid; endGroup depends on this when it
  // signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return base::NewWithSystemText(base::Sprintf("không chạy được %s (mã %d)", argv[0], rc),
                                   base::Sprintf("posix_spawn %s: %s", argv[0], std::strerror(rc)));
  }
  return pid;
}

// Kills the process group of an ended (not yet collected) or running leader, then collects it:
// its wait status.
int endGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// True when the leader has ended; it stays uncollected, so its pid (the group's id) cannot be
// taken by another process meanwhile.
bool ended(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when nothing has ended, so a zero si_pid is what tells the
  // two cases apart.
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

std::string findProgram(const std::string& name, const std::string& searchPath) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  std::size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends. Empty entries are
  // skipped, not read as the current directory.
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    if (!dir.empty()) {
      std::string p = dir + "/" + name;
      if (executable(p)) return p;
    }
    start = end + 1;
  }
  return "";
}

base::Result<RunResult> run(const std::vector<std::string>& argv, const base::Context& ctx, const RunOptions& opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int code = errno;
    return base::NewWithSystemText(base::Sprintf("không tạo được ống dẫn (mã %d)", code),
                                   base::Sprintf("pipe2: %s", std::strerror(code)));
  }
  Fd rd{fds[0]}, wr{fds[1]};
  KX_TAKE(pid, spawn(argv, wr.fd, opts.mergeStderr ? wr.fd : -1));
  // The pipe reports its end only when no writer is left, so our own write end must be closed
  // before reading.
  wr.reset();

  // A deadline of -1 means none. The earlier one wins: a limit of 180 s with 60 s left in the
  // context stops the run after 60 s.
  std::int64_t deadline = opts.limit > 0 ? nowNanos() + opts.limit : -1;
  const std::int64_t remaining = ctx.Remaining();
  if (remaining >= 0) deadline = deadline < 0 ? nowNanos() + remaining : std::min(deadline, nowNanos() + remaining);
  RunResult r;
  bool open = true;
  for (;;) {
    if (ctx.Done() || (deadline >= 0 && nowNanos() >= deadline)) {
      r.timedOut = true;
      break;
    }
    // A program that has ended is done even when a child of its own still holds the output.
    const bool leaderEnded = ended(pid);
    if (open) {
      pollfd p{rd.fd, POLLIN, 0};
      // The 50 ms cap brings the loop back to the deadline check while the program is silent. Once
      // the leader has ended the wait is 0: what is already in the pipe is drained, then the loop
      // ends.
      if (::poll(&p, 1, leaderEnded ? 0 : 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(rd.fd, buf, sizeof buf);
        if (n > 0) {
          // Past 1 MiB the output is still read but dropped, since a full pipe would block the
          // program.
          if (r.output.size() < (1u << 20)) r.output.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
        continue;
      }
    }
    if (leaderEnded) break;
    // With the output closed there is no poll to wait in, so this pause keeps the loop from
    // spinning.
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This runs after a normal end too, so background children left in the group are killed as well.
  const int status = endGroup(pid);
  r.exitCode = !r.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The kill above only reaches a leader still running, which the time-out already tells.
  if (!r.timedOut && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

base::Result<int> start(const std::vector<std::string>& argv, std::int64_t wait) {
  KX_TAKE(pid, spawn(argv, -1, -1));
  const std::int64_t until = nowNanos() + wait;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) return 0;
    if (nowNanos() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running (a browser or file manager started in the foreground): collected when it ends.
  std::thread([p = pid] {
    int s = 0;
    while (::waitpid(p, &s, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace linuxplat
