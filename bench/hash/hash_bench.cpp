// Hashes one file with SHA-256 the way the program reads PDFs (ReadWholeFile: mapped
// on a fixed drive) and prints time, throughput and peak memory on one line.
//
//   bench_hash <file> [rounds]
//
// The best of the rounds is reported, so a cold page cache in the first round does not count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"

namespace {

long long peakKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
    return static_cast<long long>(pmc.PeakWorkingSetSize / 1024);
  return -1;
#else
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_hash <file> [rounds]\n", stderr);
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds < 1) rounds = 1;
  double best = 1e300;
  std::string digest;
  std::size_t size = 0;
  bool mapped = false;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto file = sys::ReadWholeFile(argv[1]);
    if (!file.ok()) {
      std::fprintf(stderr, "bench_hash: %s\n", file.error().Message().c_str());
      return 1;
    }
    std::string_view bytes = (*file)->bytes();
    // Big chunks (as the signing streams byte ranges); the hasher prefetches within each.
    constexpr std::size_t kChunk = 16u << 20;
    sys::Hasher h(sys::HashAlg::SHA256);
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      h.Update(bytes.data() + at, std::min(kChunk, bytes.size() - at));
    }
    digest = base::HexEncode(h.Final());
    size = bytes.size();
    mapped = (*file)->mapped();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (secs < best) best = secs;
  }
  double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  std::string line = base::Sprintf("kestrova  sha256 %s  bytes=%d mapped=%v  best=%.3fs  %.1f MiB/s  peak-rss=%d KiB\n",
                                   digest, size, mapped, best, mib / best, peakKiB());
  std::fputs(line.c_str(), stdout);
  return 0;
}
