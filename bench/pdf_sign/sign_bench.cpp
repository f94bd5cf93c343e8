// Signs a large generated PDF the way the application does: the file is mapped, SignTo hashes it
// in 4 MiB chunks straight from the mapping and hands the same chunks to the output file, which
// copies them from the source file inside the kernel; only the update is built in memory.
// "overlap" (the application's way) starts that copy when the output is created, so it runs
// while SignTo hashes; "plain" copies each chunk only when SignTo hands it over. The signing time
// and the random source are fixed, so both give the same bytes.
// Prints wall time, bytes hashed and written, the peak anonymous memory (RssAnon sampled while
// it runs: mapped file pages count in RSS but not here) and the peak resident size (ru_maxrss,
// mapped pages included: the memory a user sees). Run once per process for that figure.
//   bench_pdf_sign <folder> [size in MiB] [overlap|plain]
//   (makes <folder>/in.pdf, writes <folder>/out.pdf)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/large_pdf.h"
#include "bench/memory.h"
#include "bench/support.h"
#include "internal/base/format.h"
#include "internal/cms/sign.h"
#include "internal/pdf/file_id.h"
#include "internal/pdf/sign.h"
#include "internal/sys/file.h"
#include "tests/cms/pki.h"
#include "tests/pdf_sign/sign_helpers.h"

namespace {

using benchsupport::AnonKiB;

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  std::int64_t mib = argc > 2 ? std::stoll(argv[2]) : 1945;  // 1.9 GiB
  const std::string mode = argc > 3 ? argv[3] : "overlap";
  if (mode != "overlap" && mode != "plain") {
    std::fputs("mode: overlap or plain\n", stderr);
    return 2;
  }
  std::string in = dir + "/in.pdf", out = dir + "/out.pdf";
  {
    std::ifstream probe(in, std::ios::binary | std::ios::ate);
    std::int64_t have = probe ? static_cast<std::int64_t>(probe.tellg()) : -1;
    if (have < (mib << 20) - 4096 || have > (mib << 20)) {
      if (!benchsupport::WriteLargePDF(in, mib << 20)) {
        std::fputs("cannot write the input\n", stderr);
        return 1;
      }
    }
  }
  const pdftest::CMSSigner& signer = pdftest::OurSigner();

  std::atomic<bool> done{false};
  std::atomic<long> peak{AnonKiB()};
  long before = peak.load();
  std::thread sampler([&] {
    while (!done.load()) {
      long a = AnonKiB();
      if (a > peak.load()) peak.store(a);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  auto t0 = std::chrono::steady_clock::now();
  auto bytes = sys::ReadWholeFile(in);
  if (!bytes.ok()) {
    std::fputs(("read: " + bytes.error().Message() + "\n").c_str(), stderr);
    return 1;
  }
  // The application's way: a new temporary beside the output, the unchanged bytes copied from
  // the source file inside the kernel, renamed once complete.
  auto file = sys::OutputFile::CreateTemp(dir, ".out-*.tmp");
  if (!file.ok()) {
    std::fputs(("create: " + file.error().Message() + "\n").c_str(), stderr);
    return 1;
  }
  if (mode == "overlap") (*file)->CopyAhead(*bytes);
  pdf::ScopedRandomSource fixed(pdf::CountingRandomSource(42));
  pdf::SignOptions o;
  o.Data = (*bytes)->bytes();
  o.Name = "Benchmark";
  o.Time = base::Time::FromUnix(1790000000, 0, 7 * 3600);
  o.ContentsSize = pdf::EstimateContentsSize({signer.cert->raw, signer.chain[0]->raw}, false);
  std::int64_t hashed = 0;
  auto hashEnd = std::chrono::steady_clock::now();
  pdf::SignResult r = pdf::SignTo(
      sys::SinkTo(file->get(), *bytes), o,
      [&](std::string_view digest) -> base::Result<std::string> {
        return cms::SignDetached(
            digest, signer.cert, signer.chain, [&](std::string_view d) { return signer.key.Sign(d); }, nullptr, true,
            base::Time::FromUnix(1790000000));
      },
      [&](std::int64_t d, std::int64_t total) {
        if (d <= total / 2) {
          hashed = d;
          hashEnd = std::chrono::steady_clock::now();
        }
      });
  base::Error closed = (*file)->Close();
  if (!r.Err && !closed)
    closed = std::rename((*file)->path().c_str(), out.c_str()) == 0 ? base::Error() : base::New("rename failed");
  auto t1 = std::chrono::steady_clock::now();
  done.store(true);
  sampler.join();
  if (r.Err || closed) {
    std::fputs(("sign: " + (r.Err ? r.Err : closed).Message() + "\n").c_str(), stderr);
    std::remove((*file)->path().c_str());
    return 1;
  }
  double s = std::chrono::duration<double>(t1 - t0).count();
  std::printf("%s\n", base::Sprintf("input %d bytes (%s, mapped: %s)", static_cast<std::int64_t>(o.Data.size()), in,
                                    (*bytes)->mapped() ? "yes" : "no")
                          .c_str());
  std::printf("%s\n", base::Sprintf("SignTo (%s): %.3f s wall, %d bytes hashed, %d bytes written, %.1f MiB/s", mode, s,
                                    hashed, r.Written, static_cast<double>(r.Written) / s / 1048576.0)
                          .c_str());
  std::printf("%s\n", base::Sprintf("  of which mapping and hashing %.2f s, CMS and writing %.2f s",
                                    std::chrono::duration<double>(hashEnd - t0).count(),
                                    std::chrono::duration<double>(t1 - hashEnd).count())
                          .c_str());
  std::printf("%s\n", base::Sprintf("anonymous memory: %d KiB before, %d KiB peak (%.1f MiB over the start)", before,
                                    peak.load(), static_cast<double>(peak.load() - before) / 1024.0)
                          .c_str());
  // What a user sees: mapped pages of the input count here until they are let go.
  std::printf("%s\n", base::Sprintf("peak resident size: %.1f MiB (ru_maxrss; input %.1f MiB)",
                                    static_cast<double>(benchsupport::PeakRSSKiB()) / 1024.0,
                                    static_cast<double>(o.Data.size()) / 1048576.0)
                          .c_str());
  return 0;
}
