// Runs the large-file job as the large-file screen does: the file's facts (bigInfo), then the job
// (startBig) over the fake platform with a software key, its record polled every millisecond as
// the pages poll it. Prints wall time, how many times the file's bytes went through a digest and
// through a file write, the peak anonymous memory (RssAnon sampled while it runs: mapped file
// pages count in RSS but not here), the longest time the job's progress or step stood still and
// the time spent in each step. "overlap" (the application's way) copies the unchanged bytes into
// the output while the signing hashes them; "plain" copies them only when the signing hands them
// over.
//   bench_big_job <folder> [size in MiB] [overlap|plain]
//   (default 1945 MiB, overlap; keeps <folder>/in.pdf, writes <folder>/out)
// "cancel" and "stop" run the same job and, once its progress reaches 10 %, cancel it as the
// pages' button does, or stop the application as a quit does; they print how long the job took
// to end after that, its error and what was left in the output folder (nothing is expected).
// "limit" asks for the facts of a sparse PDF of 2 GiB less one byte (<folder>/limit.pdf: the
// reading limit) and signs it, which must be refused before any key with KX-219, then signs a
// sparse file 1 MiB under the limit, which fits (<folder>/fits.pdf, its output in <folder>/out
// for pdfsig to read).
//   bench_big_job <folder> [size in MiB] cancel|stop
//   bench_big_job <folder> 0 limit
// With KX_BENCH_TRACE set, the steps and every 5 % of progress go to stderr with their times;
// with KX_BENCH_NO_PACING set, the output is not handed to the disk as it is written (only the
// final flush writes it), to measure what the pacing gains.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/large_pdf.h"
#include "bench/support.h"
#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/certinfo/certinfo.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/batch.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/support/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using benchsupport::AnonKiB;
using benchsupport::Fail;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The job's record until it ends.
desktop::Job waitForEnd(desktop::App& app) {
  for (;;) {
    auto snap = app.runner().jobs().snapshot();
    if (!snap) Fail("no job record");
    if (!snap->Running) return *snap;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string codeOf(const desktop::Job& j) { return j.Error ? j.Error->code : std::string("none"); }

// The job stopped at 10 %: by its cancel, or by the application's stop.
int stopRun(desktop::App& app, const std::string& in, const std::string& thumb, const std::string& outDir,
            const std::string& mode) {
  const std::int64_t hashed0 = sys::BytesHashed(), written0 = sys::BytesWrittenToFiles();
  auto job = app.batches().startBig(desktop::BigRequest{in, thumb, "", {}, false});
  if (!job) Fail("start: " + job.error().Message());
  std::optional<desktop::Job> snap;
  for (;;) {
    snap = app.runner().jobs().snapshot();
    if (!snap || !snap->Running) Fail("the job ended before 10 %");
    if (snap->Progress >= 0.10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double at = snap->Progress;
  const std::string step = snap->Step;
  const std::int64_t hashedAsked = sys::BytesHashed() - hashed0, writtenAsked = sys::BytesWrittenToFiles() - written0;
  const auto asked = Clock::now();
  double ended = 0;
  desktop::Job last;
  if (mode == "cancel") app.runner().cancelAll();
  else app.Stop();  // waits for nothing, as at a quit
  last = waitForEnd(app);
  ended = secs(Clock::now() - asked);
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(outDir, ec)) {
    left.push_back(e.path().filename().string() + " (" + std::to_string(e.file_size(ec)) + " bytes)");
  }
  std::string names;
  for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
  std::printf("%s\n", base::Sprintf("%s at %.1f %% (\"%s\"): the job ended %.3f s later with %s", mode, at * 100, step,
                                    ended, codeOf(last))
                          .c_str());
  std::printf("%s\n", base::Sprintf("hashed %d bytes before the %s and %d after; written %d before and %d after",
                                    hashedAsked, mode, sys::BytesHashed() - hashed0 - hashedAsked, writtenAsked,
                                    sys::BytesWrittenToFiles() - written0 - writtenAsked)
                          .c_str());
  std::printf("left in the output folder: %s\n", left.empty() ? "nothing" : names.c_str());
  return left.empty() ? 0 : 1;
}

// The reading limit: the largest file accepted on the large-file screen and refused once a
// signature would take it past the limit, and a file that fits.
int limitRuns(desktop::App& app, const std::string& dir, const std::string& thumb) {
  const std::string atLimit = dir + "/limit.pdf", fits = dir + "/fits.pdf";
  if (!benchsupport::WriteLargePDF(atLimit, sys::kMaxWholeFile, 1, true)) Fail("cannot write limit.pdf");
  if (!benchsupport::WriteLargePDF(fits, sys::kMaxWholeFile - (1 << 20), 1, true)) Fail("cannot write fits.pdf");
  auto t0 = Clock::now();
  auto info = app.batches().bigInfo(atLimit);
  std::printf(
      "%s\n",
      info ? base::Sprintf("facts of %d bytes: accepted in %.3f s", sys::kMaxWholeFile, secs(Clock::now() - t0)).c_str()
           : ("facts refused: " + info.error().Message()).c_str());
  int bad = info ? 0 : 1;
  t0 = Clock::now();
  auto job = app.batches().startBig(desktop::BigRequest{atLimit, thumb, "", {}, false});
  if (!job) Fail("start: " + job.error().Message());
  desktop::Job last = waitForEnd(app);
  std::printf("%s\n", base::Sprintf("signing it: %s in %.3f s (%s)", codeOf(last), secs(Clock::now() - t0),
                                    last.Error ? last.Error->message : std::string("signed"))
                          .c_str());
  if (codeOf(last) != "KX-219") bad = 1;
  t0 = Clock::now();
  job = app.batches().startBig(desktop::BigRequest{fits, thumb, "", {}, false});
  if (!job) Fail("start: " + job.error().Message());
  last = waitForEnd(app);
  if (last.Error || last.Outputs.size() != 1) {
    std::printf("1 MiB under the limit: %s\n", last.Error ? last.Error->Message().c_str() : "no output");
    bad = 1;
  } else {
    std::printf("%s\n", base::Sprintf("1 MiB under the limit: signed in %.2f s, %d bytes: %s", secs(Clock::now() - t0),
                                      static_cast<std::int64_t>(fs::file_size(last.Outputs[0])), last.Outputs[0])
                            .c_str());
  }
  fs::remove(atLimit);
  fs::remove(fits);
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::int64_t mib = argc > 2 ? std::stoll(argv[2]) : 1945;  // 1.9 GiB
  const std::string mode = argc > 3 ? argv[3] : "overlap";
  if (mode != "overlap" && mode != "plain" && mode != "cancel" && mode != "stop" && mode != "limit") {
    Fail("mode: overlap, plain, cancel, stop or limit");
  }
  sys::SetCopyAheadForBenchmarks(mode != "plain");
  if (std::getenv("KX_BENCH_NO_PACING")) {
    sys::SetFlushHookForTests([](const std::string&, sys::FlushStep, std::int64_t, std::int64_t, bool) {}, 0);
  }
  const std::string in = dir + "/in.pdf", outDir = dir + "/out";
  // KX_BENCH_TRACE=1: the job's steps and every 5 % of progress on stderr, with their times.
  const bool trace = std::getenv("KX_BENCH_TRACE") != nullptr;
  std::error_code ec;
  const auto have = fs::file_size(in, ec);
  if (mode != "limit" && (ec || static_cast<std::int64_t>(have) < (mib << 20) ||
                          static_cast<std::int64_t>(have) > (mib << 20) + (1 << 20))) {
    if (!benchsupport::WriteLargePDF(dir + "/plain.pdf", mib << 20)) Fail("cannot write the input");
    benchsupport::SignInto(dir + "/plain.pdf", in, "Earlier");
    fs::remove(dir + "/plain.pdf");
  }
  fs::remove_all(outDir, ec);

  const pdftest::CMSSigner& signer = pdftest::OurSigner();
  const std::string thumb = certinfo::Thumbprint(*signer.cert);
  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  plat->machineID = "bench";
  plat->certs = {desktop::CertEntry{signer.cert, certinfo::Parse(*signer.cert), "Token", true}};
  plat->chains[thumb] = desktop::ChainResult{signer.chain, true, false, true, ""};
  plat->AddKey(thumb, {"", [&](std::string_view d) { return signer.key.Sign(d); }});
  // The certificate's own time, measured just now: the clock check asks no time server.
  auto clock = std::make_shared<base::FakeClock>(signer.cert->notBefore.AddSeconds(30 * 86400));
  desktop::AppSeams seams;
  seams.timeServers = std::vector<std::string>{};
  auto made = desktop::App::New(plat, clock, seams);
  if (!made) Fail("app: " + made.error().Message());
  desktop::App& app = **made;
  (void)saveConfig(app.cfg(), app.log(), [&](desktop::Config& c) {
    c.OutputDir = outDir;
    c.Clock.MeasuredAt = clock->Now();
    c.Clock.Offset = 0;
    c.Clock.Source = "bench";
  });

  if (mode == "limit") return limitRuns(app, dir, thumb);
  if (mode == "cancel" || mode == "stop") return stopRun(app, in, thumb, outDir, mode);

  std::atomic<bool> done{false};
  std::atomic<long> peak{AnonKiB()};
  const long before = peak.load();
  std::thread sampler([&] {
    while (!done.load()) {
      long a = AnonKiB();
      if (a > peak.load()) peak.store(a);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const std::int64_t hashed0 = sys::BytesHashed(), written0 = sys::BytesWrittenToFiles();
  const auto t0 = Clock::now();
  auto info = app.batches().bigInfo(in);
  if (!info) Fail("info: " + info.error().Message());
  const auto tInfo = Clock::now();
  auto job = app.batches().startBig(desktop::BigRequest{in, thumb, "", {}, false});
  if (!job) Fail("start: " + job.error().Message());
  // The job record as the pages see it: the longest stretch in which neither progress nor step
  // moved.
  double lastProgress = -1, longest = 0;
  std::string lastStep = "\x01", longestAt;
  auto lastChange = Clock::now(), stepStart = tInfo;
  // Seconds spent in each step, in the order the steps came.
  std::vector<std::pair<std::string, double>> steps;
  std::optional<desktop::Job> snap;
  for (;;) {
    snap = app.runner().jobs().snapshot();
    const auto now = Clock::now();
    const std::string step = snap && snap->Running ? snap->Step : std::string("end");
    if (step != lastStep) {
      if (lastStep != "\x01") steps.emplace_back(lastStep, secs(now - stepStart));
      stepStart = now;
    }
    if (!snap || !snap->Running || snap->Progress != lastProgress || snap->Step != lastStep) {
      if (secs(now - lastChange) > longest) {
        longest = secs(now - lastChange);
        longestAt = lastStep + " " + base::Sprintf("%.3f", lastProgress);
      }
      lastChange = now;
      if (trace && snap &&
          (snap->Step != lastStep || static_cast<int>(snap->Progress * 20) != static_cast<int>(lastProgress * 20))) {
        std::fprintf(stderr, "%s\n",
                     base::Sprintf("%.3f s  %s %.3f", secs(now - t0), snap->Step, snap->Progress).c_str());
      }
      if (snap) {
        lastProgress = snap->Progress;
        lastStep = snap->Step;
      }
    }
    if (!snap || !snap->Running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto t1 = Clock::now();
  done.store(true);
  sampler.join();
  if (!snap || snap->Error || snap->Outputs.size() != 1) {
    Fail("job: " + (snap && snap->Error ? snap->Error->Message() : std::string("no output")));
  }
  const std::string out = snap->Outputs[0];
  const double size = static_cast<double>(fs::file_size(in));
  std::printf("%s\n", base::Sprintf("input %d bytes (%s), %d earlier signature(s); output %s", info->Size, in,
                                    info->SigCount, out)
                          .c_str());
  std::printf("%s\n",
              base::Sprintf("big job (%s): %.2f s wall (facts %.2f s, job %.2f s), %.2f full hashes, %.2f copies", mode,
                            secs(t1 - t0), secs(tInfo - t0), secs(t1 - tInfo),
                            static_cast<double>(sys::BytesHashed() - hashed0) / size,
                            static_cast<double>(sys::BytesWrittenToFiles() - written0) / size)
                  .c_str());
  std::printf("%s\n", base::Sprintf("anonymous memory: %d KiB before, %d KiB peak (%.1f MiB over the start)", before,
                                    peak.load(), static_cast<double>(peak.load() - before) / 1024.0)
                          .c_str());
  std::printf("%s\n",
              base::Sprintf("longest gap between progress reports: %.3f s (after \"%s\")", longest, longestAt).c_str());
  std::string times;
  for (const auto& [name, t] : steps) times += base::Sprintf("%s\"%s\" %.2f s", times.empty() ? "" : ", ", name, t);
  std::printf("steps: %s\n", times.c_str());
  return 0;
}
