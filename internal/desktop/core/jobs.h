// The job manager (one long-running signing job at a time, polled by the pages), the signer set
// of a job (each certificate's key opened once, after its checks, with the saved PIN) and the
// job runner that ties them to a job's task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/base/time.h"
#include "internal/cms/timestamp.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/trusted_time.h"

namespace desktop {

class JobRunner;

// The current (or last) job as the pages poll it.
struct Job {
  std::string ID;    // 12 lower-case hexadecimal digits
  std::string Kind;  // "batch", "big" or "request"
  bool Running = false;
  std::int64_t Total = 0, Done = 0, OK = 0, Failed = 0;
  std::string Current;  // the item in work
  std::string Step;
  double Progress = 0;                // 0..1
  std::vector<std::string> Warnings;  // each text once
  apperr::Ptr Error;
  std::vector<std::string> Outputs;
  base::Time Started, Finished;  // Finished is zero while running
};
Json JobToJSON(const Job& j);

// What begin gives the runner: the job's id and its context (a child of the application's).
struct JobStart {
  std::string id;
  base::Context ctx;
};

// What the job runner (JobRunner::run) is told of a job besides its body.
struct JobRun {
  // The rows the job signs: a failed job sets back those it has not signed.
  std::vector<std::string> rows;
  // Automatic signing: keys open only with their saved PIN, never with a prompt, and the job's
  // own failures are only returned (the inbox tells the user with a notice).
  bool automatic = false;
  // The job's settings, taken once when it was asked for; the runner takes them when none.
  std::shared_ptr<const Config> settings;
};

class JobManager {
 public:
  // parent: the application's context, of which every job's is a child.
  JobManager(base::Context parent, std::shared_ptr<base::Clock> clock)
      : parent_(std::move(parent)), clock_(std::move(clock)) {}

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
  // The application's context has ended: the program quits, and a job that stops now stops for
  // the quit, not for its user.
  bool quitting() const { return parent_.Done(); }
  // A copy of the current job, else of the last one, else none.
  std::optional<Job> snapshot() const;

 private:
  const base::Context parent_;
  const std::shared_ptr<base::Clock> clock_;
  mutable base::Mutex mu_;
  std::optional<Job> cur_ GUARDED_BY(mu_), last_ GUARDED_BY(mu_);
  std::function<void()> cancel_ GUARDED_BY(mu_);  // the current job's
};

// One opened key of a job.
struct OpenSigner {
  CertEntry entry;
  std::shared_ptr<KeySigner> key;
  std::vector<cms::CertPtr> chain;  // the issuers, embedded in each CMS
  std::optional<cms::TSAClient> tsa;
  std::string thumb;
  bool usedSavedPIN = false;

  void close();
};

class SignerSet {
 public:
  // silent: never show a PIN prompt (automatic signing). settings: the job's (its timestamp
  // server among them); the current ones when null.
  SignerSet(JobRunner& runner, bool silent, std::shared_ptr<const Config> settings = nullptr);
  ~SignerSet() { closeAll(); }
  SignerSet(const SignerSet&) = delete;
  SignerSet& operator=(const SignerSet&) = delete;

  // The certificate's key, opened on first use after its checks: "KX-101" unknown, "KX-102"..
  // "KX-104" unusable now, "KX-105" revoked; an unchecked revocation and an untrusted chain only
  // warn the current job of `jobs` (none when null). A wrong or locking saved PIN is forgotten.
  base::Result<std::shared_ptr<OpenSigner>> get(const base::Context& ctx, const std::string& thumbprint,
                                                JobManager* jobs);
  // Closes every opened key.
  void closeAll();
  // The settings of the job, one copy for all of its work.
  const Config& settings() const { return *settings_; }

 private:
  JobRunner& runner_;
  std::shared_ptr<const Config> settings_;
  SignerOptions opts_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<OpenSigner>> open_ GUARDED_BY(mu_);
};

// Runs the signing jobs: the current job's record, one task at a time, and each job's signer set
// and clock check.
class JobRunner {
 public:
  // tsaURL: the timestamp server that the given settings sign with, "" for none.
  JobRunner(Platform& plat, ConfigStore& cfg, AppLog& log, CertCache& certs, TrustedClock& time, FileList& files,
            const std::atomic<bool>& online, base::Context ctx, std::shared_ptr<base::Clock> clock,
            std::function<std::string(const Config&)> tsaURL)
      : plat_(plat),
        cfg_(cfg),
        log_(log),
        certs_(certs),
        time_(time),
        files_(files),
        online_(online),
        jobs_(std::move(ctx), std::move(clock)),
        tsaURL_(std::move(tsaURL)) {}
  ~JobRunner() { wait(); }
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  JobManager& jobs() { return jobs_; }
  // Cancels the current job (JobManager::cancelAll).
  void cancelAll() { jobs_.cancelAll(); }
  // Runs a begun job on the calling task: a signer set of its own, the clock check, then body,
  // under a guard that turns an unexpected failure into "KX-999"; on every path the keys are
  // closed and the job finished. Returns the error that failed the job: the clock check's or
  // body's (a cancelled job's as "KX-111"), or the guard's; it becomes the job's error too (rows
  // set back), except the own failures of an automatic signing.
  base::Error run(const JobStart& js, const JobRun& run, const std::function<base::Error(SignerSet&)>& body);
  // Runs a job's task on a thread of its own; wait (and the destructor) waits for the last one.
  void startTask(std::function<void()> task);
  void wait();
  // The job's error (logged unless logIt is false); the rows not signed by it wait again ("Chưa ký").
  void failJob(const base::Error& err, const std::vector<std::string>& rows, bool logIt = true);
  // The certificate's saved PIN, unsealed; "" when none or on any failure.
  std::string savedPIN(const std::string& thumbprint);
  void forgetPIN(const std::string& thumbprint);

 private:
  friend class SignerSet;

  Platform& plat_;
  ConfigStore& cfg_;
  AppLog& log_;
  CertCache& certs_;
  TrustedClock& time_;
  FileList& files_;
  const std::atomic<bool>& online_;
  JobManager jobs_;
  const std::function<std::string(const Config&)> tsaURL_;
  base::TaskGroup tasks_;
};

// The error chain holds "KX-112" or "KX-113".
bool isPINError(const base::Error& err);
// The error stops a whole batch (certificate, PIN, clock and output-folder problems).
bool fatalForJob(const base::Error& err);

}  // namespace desktop
