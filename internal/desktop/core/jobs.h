// The job manager (one long-running signing job at a time, polled by the pages) and the signer
// set of a job (each certificate's key opened once, after its checks, with the saved PIN).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cms/timestamp.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/platform.h"

namespace desktop {

class App;

// The current (or last) job as the pages poll it.
struct Job {
  std::string ID;         // "id": 12 lower-case hexadecimal digits
  std::string Kind;       // "kind": "batch", "big" or "request"
  bool Running = false;   // "running"
  std::int64_t Total = 0, Done = 0, OK = 0, Failed = 0;  // "total", "done", "ok", "failed"
  std::string Current;    // "current": the item in work
  std::string Step;       // "step"
  double Progress = 0;    // "progress": 0..1
  std::vector<std::string> Warnings;  // "warnings": each text once; null when none
  apperr::Ptr Error;                  // "error": omitted when absent
  std::vector<std::string> Outputs;   // "outputs": null when none
  base::Time Started, Finished;       // "started", "finished" (zero while running)
};
Json JobToJSON(const Job& j);

// What begin gives the runner: the job's id and its context (a child of the application's).
struct JobStart {
  std::string id;
  base::Context ctx;
};

// What the job runner (App::runJob) is told of a job besides its body.
struct jobRun {
  // The rows the job signs: a failed job sets back those it has not signed.
  std::vector<std::string> rows;
  // Automatic signing: keys open only with their saved PIN, never with a prompt, and the job's
  // own failures are only returned (the inbox tells the user with a notice).
  bool automatic = false;
};

class jobManager {
 public:
  explicit jobManager(App* app) : app_(app) {}

  // Makes a running job current. While one runs: "KX-120" "đang có lượt ký khác chạy, hãy chờ
  // xong", and nothing changes.
  base::Result<JobStart> begin(const std::string& kind, std::int64_t total);
  // Runs fn on the current job under the manager's lock (nothing without one). fn must not block
  // or call the manager.
  void update(const std::function<void(Job&)>& fn);
  // Adds a warning to the current job unless the same text is there already.
  void warn(const std::string& text);
  // Ends the current job: not running, finished now, current item and step cleared, its context
  // cancelled; it becomes the last job.
  void finish();
  // Cancels the current job's context; the runner ends the job when it notices.
  void cancelAll();
  bool running() const;
  // A copy of the current job, else of the last one, else none.
  std::optional<Job> snapshot() const;

 private:
  App* app_;
  mutable std::mutex mu_;
  std::optional<Job> cur_, last_;
  std::function<void()> cancel_;  // the current job's
};

// One opened key of a job.
struct openSigner {
  CertEntry entry;
  std::shared_ptr<KeySigner> key;
  std::vector<cms::CertPtr> chain;  // the issuers, embedded in each CMS
  std::optional<cms::TSAClient> tsa;
  std::string thumb;
  bool usedSavedPIN = false;

  void close();
};

class signerSet {
 public:
  // silent: never show a PIN prompt (automatic signing).
  signerSet(App* app, bool silent) : app_(app) { opts_.Silent = silent; }
  ~signerSet() { closeAll(); }
  signerSet(const signerSet&) = delete;
  signerSet& operator=(const signerSet&) = delete;

  // The certificate's key, opened on first use after its checks: "KX-101" unknown, "KX-102"..
  // "KX-104" unusable now, "KX-105" revoked; an unchecked revocation and an untrusted chain only
  // warn the current job of `jobs` (none when null). A wrong or locking saved PIN is forgotten.
  base::Result<std::shared_ptr<openSigner>> get(const base::Context& ctx, const std::string& thumbprint,
                                                jobManager* jobs);
  // Closes every opened key.
  void closeAll();

 private:
  App* app_;
  SignerOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<openSigner>> open_;
};

// The error chain holds "KX-112" or "KX-113".
bool isPINError(const base::Error& err);
// The error stops a whole batch (certificate, PIN, clock and output-folder problems).
bool fatalForJob(const base::Error& err);

}  // namespace desktop
