// What both builds of the program share at start: the command line, the instance file's record,
// the hand-over of a second start to the running instance, and the application's start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace desktop {
class App;
}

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

// The instance file's record: {"addr": host:port of the local server, "token", "pid"}.
struct InstanceInfo {
  std::string addr, token;
  std::int64_t pid = 0;
};
std::string EncodeInstance(const InstanceInfo& info);  // one JSON line
// Nothing for a text that is not such a record or names no address.
std::optional<InstanceInfo> DecodeInstance(std::string_view text);

// Writes the instance file (mode 0600). A failure is logged: a second start then cannot hand its
// files over, and the log says why.
void WriteInstanceFile(desktop::App& app, const std::string& path, const InstanceInfo& info);

// The body of the hand-over: {"paths": [...]}, or {"paths": null} without paths.
std::string HandOverBody(const std::vector<std::string>& paths);

// Hands the paths to the running instance: reads the instance file and posts "app.show" with its
// token until it answers 200, every 400 ms for at most `limit` (it may still be starting).
// allowForeground, when given, is called with the instance's process id before each post.
base::Error Forward(const std::string& instanceFile, const std::vector<std::string>& paths,
                    const std::function<void(std::int64_t pid)>& allowForeground = nullptr,
                    std::int64_t limitMillis = 8000);

// Sets the background loop's steps, starts it and opens the command line's paths.
void StartApp(desktop::App& app, const std::vector<std::string>& paths);

}  // namespace shell
