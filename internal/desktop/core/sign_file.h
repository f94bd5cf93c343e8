// Signing one file: every signature of every group as its own incremental update, each pass
// written to a new temporary file beside the output, the newest signature verified again, and
// only then the last pass moved onto a free output name. The source is never written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/temps.h"
#include "internal/desktop/core/trusted_time.h"

namespace desktop {

// Where a signing gets the opened key of a certificate: the job's signer set (SignerSet::get),
// or the keys of a test. Its errors are coded.
using SignerSource =
    std::function<base::Result<std::shared_ptr<OpenSigner>>(const base::Context& ctx, const std::string& thumb)>;

// Progress of a signing: a fraction 0..1 and the step's text.
using SignProgress = std::function<void(double fraction, const std::string& step)>;

// The output name in outDir for the row: its name with ".pdf", with the suffix when it is signed
// into its own folder, numbered " (2)", " (3)" ... past names that exist or are the source.
std::string outputPath(const std::string& outDir, const FileRow& row, const std::string& suffix);
// The folder exists (made when missing) and takes a new file: "KX-213" or "KX-214".
base::Error ensureOutputDir(const std::string& dir);
// The name of the probe file where a file system has no unnamed files ('*': 16 hexadecimal digits).
inline constexpr std::string_view kProbePattern = ".kestrova-test-*";

// The file holds `expected` signatures and its newest one covers the whole file and verifies.
// progress receives the bytes hashed of the bytes to hash. Once ctx ends the hash stops between
// two pieces with the context's error.
base::Error verifyNewSignatures(const base::Context& ctx, const std::string& path, int expected,
                                const std::function<void(std::int64_t, std::int64_t)>& progress = nullptr);

// Signs files with what a signing needs of the application: the record of its temporaries, the
// trusted time, the job runner (which forgets a saved PIN that failed) and the settings.
class FileSigner {
 public:
  // templatesDir: the folder of the stamps' pictures.
  FileSigner(TempRecord& temps, TrustedClock& time, JobRunner& runner, ConfigStore& cfg, std::string templatesDir)
      : temps_(temps), time_(time), runner_(runner), cfg_(cfg), templatesDir_(std::move(templatesDir)) {}

  // Signs src for the groups into outPath with the job's settings (the current ones when null)
  // and returns the path the signed file got: outPath, or the next free numbered name when a file
  // took outPath meanwhile. Errors are coded, except the context's own end (the caller's
  // "KX-111").
  base::Result<std::string> sign(const base::Context& ctx, const std::string& src, const std::string& outPath,
                                 const std::string& rowName, const std::vector<SigGroup>& groups,
                                 const SignProgress& progress, const SignerSource& signers,
                                 const Config* settings = nullptr);

 private:
  TempRecord& temps_;
  TrustedClock& time_;
  JobRunner& runner_;
  ConfigStore& cfg_;
  const std::string templatesDir_;
};

}  // namespace desktop
