// The process's anonymous memory, the figure the benchmarks hold their memory targets to, and its
// peak resident size, the figure a user sees (mapped file pages count in it).
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#endif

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

// The peak resident size of this process so far in KiB (ru_maxrss: it only grows within a
// process, so each case that reports it runs in a process of its own), -1 if unknown.
// The benchmarks run on Linux; the Windows build compiles them without this figure.
inline long PeakRSSKiB() {
#ifdef _WIN32
  return -1;
#else
  struct rusage ru {};
  return ::getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : -1;
#endif
}

}  // namespace benchsupport
