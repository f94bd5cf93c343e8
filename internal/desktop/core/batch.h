// The local signing jobs: a batch of the file list's checked rows, and one large PDF signed
// outside the list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/sign_file.h"

namespace desktop {

// What the signing screen asks of a batch.
struct BatchRequest {
  std::vector<std::string> Rows;   // "rows": row ids in the order of signing
  std::string Cert;                // "cert": one thumbprint
  std::vector<std::string> Certs;  // "certs", omitted when empty: several sign each file

  // Certs when not empty, else Cert; trimmed, upper-cased, blanks and repeats dropped.
  std::vector<std::string> certList() const;
};

// What the large-file screen shows of a file before it is signed.
struct BigInfo {
  std::string Path;
  std::string Name;
  std::int64_t Size = 0;
  std::string SizeText;
  int Pages = 0;
  int SigCount = 0;
  std::string URL;  // "/pdf/" and the preview id, "" without a preview table
};
Json BigInfoToJSON(const BigInfo& b);

// What "big.sign" asks.
struct BigRequest {
  std::string Path;
  std::string Cert;
  std::string Template;  // "" for the default template
  std::vector<Box> Boxes;
  bool AllPages = false;
};

// The keys of a job's signer set as a signing takes them, warning the current job of jobs.
SignerSource keysOf(SignerSet& signers, JobManager& jobs);

// The batches of the file list and the large-file jobs, each run by the job runner with one copy
// of the settings, taken when it was asked for.
class BatchJobs {
 public:
  // files: the rows and their conversion to PDF; signer: signs each file with the job's settings.
  BatchJobs(JobRunner& runner, SigningFiles& files, FileSigner& signer, Platform& plat, ConfigStore& cfg, AppLog& log)
      : runner_(runner), files_(files), signer_(signer), plat_(plat), cfg_(cfg), log_(log) {}

  // Begins a batch of the rows (checked on the signing screen) and starts its task; a snapshot of
  // the job. Refused before anything changes: no rows "KX-211", no certificate "KX-101", an
  // unusable output folder, another job running.
  base::Result<Job> start(const BatchRequest& req);
  // What the large-file screen shows of a PDF, without hashing it.
  base::Result<BigInfo> bigInfo(const std::string& path);
  // Begins the signing of one large PDF outside the file list and starts its task.
  base::Result<Job> startBig(const BigRequest& req);
  // The local server's preview table, which gives a file the id of its "/pdf/" address; set
  // before the server serves. Without it, or when it gives an empty id, the large-file facts
  // carry no address.
  void setPreviews(std::function<std::string(const std::string& path)> registerPreview) {
    previews_ = std::move(registerPreview);
  }

 private:
  base::Error runBatch(SignerSet& signers, const JobStart& js, const std::vector<std::string>& rows,
                       const std::vector<std::string>& certs);
  base::Result<std::string> signRow(const base::Context& ctx, const FileRow& row, const std::vector<std::string>& certs,
                                    const Config& cfg, SignerSet& signers);
  base::Error runBig(SignerSet& signers, const JobStart& js, const FileRow& row, const std::string& cert);
  // The window is known to be hidden (without the capability it counts as shown).
  bool windowHidden();
  SignProgress jobProgress();

  JobRunner& runner_;
  SigningFiles& files_;
  FileSigner& signer_;
  Platform& plat_;
  ConfigStore& cfg_;
  AppLog& log_;
  std::function<std::string(const std::string&)> previews_;
};

}  // namespace desktop
