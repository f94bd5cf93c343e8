// The process's anonymous memory, the figure the benchmarks hold their memory targets to.
#pragma once

#include <fstream>
#include <string>

namespace benchsupport {

// RssAnon of this process in KiB (mapped file pages count in RSS but not here), -1 if unknown.
inline long AnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

}  // namespace benchsupport
