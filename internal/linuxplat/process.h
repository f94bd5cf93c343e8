// Starting outside programs: always with an argument vector (never through a shell), in a
// process group of their own, so that a deadline can end the program with all its children.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace linuxplat {

// The program's full path, looked up in the colon-separated search path (names with a slash are
// taken as they stand); "" when it is not there or not executable.
std::string findProgram(const std::string& name, const std::string& searchPath);

struct RunResult {
  int exitCode = -1;      // -1 when ended by a signal
  bool timedOut = false;  // ended by the context or the limit
  int signal = 0;         // the signal that ended it on its own (a crash), else 0
  std::string output;     // standard output (and standard error when mergeStderr)
};

struct RunOptions {
  std::int64_t limit = 0;   // nanoseconds; 0: only the context's deadline
  bool mergeStderr = true;  // otherwise standard error is dropped
};

// Runs argv[0] (a full path) to its end, or until the context ends or the limit passes; then the
// whole process group is killed. The error is only for a program that could not be started.
base::Result<RunResult> run(const std::vector<std::string>& argv, const base::Context& ctx,
                            const RunOptions& opts = {});

// Starts argv[0] and waits at most `wait` nanoseconds: its exit code when it ended by then, else
// 0 (it goes on running and is collected when it ends).
base::Result<int> start(const std::vector<std::string>& argv, std::int64_t wait);

}  // namespace linuxplat
