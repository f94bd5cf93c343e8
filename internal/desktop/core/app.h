// App: the one application object. The shell builds it over the platform, starts its background
// loop, hands it files and screen requests and stops it at the end; the local server, the
// workflow and the job runners act through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/desktop/core/batch.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/gallery.h"
#include "internal/desktop/core/inbox_state.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/desktop/core/temps.h"
#include "internal/desktop/core/trusted_time.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/signedrec/signedrec.h"

namespace pdf {
struct SignatureInfo;
class FileChanges;
}

namespace desktop {

extern const char* const kVersion;  // "1.1.0"

// The periodic steps of the background loop. Each runs on the loop's task, one after another;
// an unset step does nothing. hello is given a context limited to 20 seconds.
struct LoopSteps {
  std::function<void()> refreshCerts;
  std::function<void(const base::Context&)> hello;
  std::function<void()> checkExpiry;
  std::function<void()> pollInbox;
};

// The workflow's side of the application (internal/desktop/workflow), made by that component on
// its first use and ended before the rest of the application, so its tasks never outlive it.
class WorkflowPart {
 public:
  virtual ~WorkflowPart() = default;
  // One inbox pass: the background loop's step when the program sets none of its own.
  virtual void pollInbox() = 0;
};

// The built-in parts that tests replace; the program leaves them empty.
struct AppSeams {
  // PEM certificates trusted for the workflow server besides the system's and the built-in roots.
  std::string serverRootsPEM;
  // The HTTP transport of the server client; the platform's when null.
  std::shared_ptr<sys::HttpTransport> transport;
  // PEM of the key that verifies the server's signed records; the built-in key when empty.
  std::string policyKeyPEM;
  // The public time servers ("host:port"); the built-in list when unset.
  std::optional<std::vector<std::string>> timeServers;
};


class App {
 public:
  // Loads the configuration (the only failure: "không tạo được thư mục dữ liệu %s: %v"), makes
  // the folders "tmp", "templates" and "logs", removes stale temporary entries, sets the default
  // output folder on a first start and logs the start line. clock: the system clock when null.
  static base::Result<std::unique_ptr<App>> New(std::shared_ptr<Platform> platform,
                                                std::shared_ptr<base::Clock> clock = nullptr, AppSeams seams = {});
  // Stops the application and waits for the background loop's task.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the background loop on its own task (once) and returns at once.
  void Start();
  // Cancels the application context: the loop ends at its next wait, and every job context
  // derived from it ends. Waits for nothing.
  void Stop();

  // Adds the paths to the file list as local files (addFiles) and asks for the signing screen;
  // each path refused is told in an "error" notice. An empty list does nothing.
  void OpenFiles(const std::vector<std::string>& paths);
  // Asks the pages for a screen (an empty name is ignored); the latest request wins.
  void OpenScreen(const std::string& screen);
  // The pending screen, cleared as it is taken.
  std::string takeGoto();
  // Keep running in the tray when the window is closed.
  bool Background() const;

  // The log (log.h); the application's own lines go there too.
  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    log_->Logf(format, args...);
  }
  void logErr(std::string_view context, const base::Error& err) { log_->logErr(context, err); }
  void pruneLogs() { log_->prune(); }
  appLog& log() { return *log_; }

  // The notices (notices.h).
  void notify(const std::string& kind, const std::string& title, const std::string& text, bool balloon = true) {
    notices_->notify(kind, title, text, balloon);
  }
  std::vector<Notice> noticesSince(std::int64_t cursor) const { return notices_->since(cursor); }
  noticeBoard& notices() { return *notices_; }

  // Removes entries of the tmp folder last modified more than 24 hours ago, with their contents,
  // and the temporaries of atomic writes that killed runs left in the data folder.
  void cleanTmp();
  // The temporaries made outside the data folder, and those ended runs left (temps.cpp); the
  // background loop removes the latter when it starts, a signing before it writes in a folder.
  tempRecord& temps() { return *temps_; }

  // Changes the configuration and saves it, all or nothing; a failed save is logged and returned
  // coded ("KX-214" for a full disk, else "KX-213").
  base::Error UpdateConfig(const std::function<void(Config&)>& fn);
  // The same, but the change holds for this run even when it cannot be saved (log.h).
  base::Error HoldConfig(const std::function<void(Config&)>& fn);

  // Trusted time (trusted_time.h).
  base::Time trustedNow() { return time_->now(); }
  using Measurement = trustedClock::Measurement;
  base::Result<Measurement> measureClock(const base::Context& ctx) { return time_->measure(ctx); }
  void recordClock(std::int64_t offset, const std::string& source) { time_->record(offset, source); }
  std::int64_t maxClockSkew() const { return time_->maxSkew(); }
  base::Result<std::string> checkClock(const base::Context& ctx) { return time_->check(ctx); }
  // The timestamp server for signing, or "" for none (policy.h).
  std::string tsaURL() { return policy_->tsaURL(cfg_->Get()); }

  // ---- certificate cache (certs.h) ----
  base::Result<std::vector<CertEntry>> loadCerts(bool force) { return certs_->load(force); }
  base::Result<CertEntry> cert(std::string_view thumbprint) { return certs_->get(thumbprint); }
  std::optional<CertEntry> certBySerial(std::string_view serial) { return certs_->bySerial(serial); }
  CertView certView(const CertEntry& entry, const Config& cfg) { return certs_->view(entry, cfg); }
  bool remoteSignAllowed(std::string_view serial) { return desktop::remoteSignAllowed(cfg_->Get(), serial); }
  void refreshCertsQuiet() { certs_->refreshQuiet(); }
  // The expiry reminders with the organisation's hotline.
  void checkExpiry();
  certCache& certs() { return *certs_; }

  // ---- jobs (jobs.h, batch.h) ----
  jobManager& jobs() { return runner_->jobs(); }
  jobRunner& runner() { return *runner_; }
  base::Error runJob(const JobStart& js, const jobRun& run, const std::function<base::Error(signerSet&)>& body) {
    return runner_->run(js, run, body);
  }
  void startJobTask(std::function<void()> task) { runner_->startTask(std::move(task)); }
  signerSource keysOf(signerSet& signers) { return desktop::keysOf(signers, runner_->jobs()); }
  std::string savedPIN(const std::string& thumbprint) { return runner_->savedPIN(thumbprint); }
  void forgetPIN(const std::string& thumbprint) { runner_->forgetPIN(thumbprint); }
  // Verification (verify_report.cpp). The report of every signature of one file; a coded error
  // when the file cannot be read or is not a PDF.
  base::Result<VerifyReport> VerifyFile(const base::Context& ctx, const std::string& path) {
    return verifyFile(ctx, *plat_, [this] { return trustedNow(); }, online_.load(), path);
  }

  // Signature image gallery (gallery.cpp).
  Json gallery() { return gallery_->list(); }
  base::Result<Json> useBuiltin(const std::string& id) { return gallery_->useBuiltin(id); }
  base::Result<Json> removeImageBackground(const std::string& file, int strength) {
    return gallery_->removeImageBackground(file, strength);
  }
  base::Result<Json> deleteImage(const std::string& file) { return gallery_->deleteImage(file); }
  base::Result<Json> importTemplateImage(const std::string& path) { return gallery_->importTemplateImage(path); }
  std::string galleryDir() const { return gallery_->dir(); }

  // Parts supplied by later components; set before Start.
  void SetLoopSteps(LoopSteps steps);

  // ---- signing: the file list and conversion (files.h) ----
  fileList& files() { return files_->list(); }
  AddResult addFiles(const std::vector<std::string>& paths, bool uploaded) { return files_->add(paths, uploaded); }
  base::Result<std::string> ensurePDF(const base::Context& ctx, const FileRow& row, const Config& cfg) {
    return files_->ensurePDF(ctx, row, cfg);
  }
  // Signs src for the groups into outPath (sign_file.cpp) with the job's settings (the current
  // ones when null) and returns the path the signed file got: outPath, or the next free numbered
  // name when a file took outPath meanwhile. Errors are coded, except the context's own end (the
  // caller's "KX-111").
  base::Result<std::string> signPDFFile(const base::Context& ctx, const std::string& src, const std::string& outPath,
                                        const std::string& rowName, const std::vector<sigGroup>& groups,
                                        const signProgress& progress, const signerSource& signers,
                                        const Config* settings = nullptr) {
    return signer_->sign(ctx, src, outPath, rowName, groups, progress, signers, settings);
  }

  // ---- signing: batches and large files (batch.h) ----
  base::Result<Job> StartBatch(const BatchRequest& req) { return batches_->start(req); }
  base::Result<BigInfo> bigInfo(const std::string& path) { return batches_->bigInfo(path); }
  base::Result<Job> startBig(const BigRequest& req) { return batches_->startBig(req); }
  void setPreviews(std::function<std::string(const std::string& path)> registerPreview) {
    batches_->setPreviews(std::move(registerPreview));
  }

  Platform& plat() { return *plat_; }
  configStore& cfg() { return *cfg_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& tmpDir() const { return tmpDir_; }
  const base::Context& ctx() const { return ctx_; }
  base::Clock& clock() { return *clock_; }
  // The same clock, for the time limits of contexts.
  const std::shared_ptr<base::Clock>& sharedClock() const { return clock_; }
  std::atomic<bool>& online() { return online_; }

  // ---- server connection ----
  // The client of the workflow server.
  serverClient& srv() { return *srv_; }

  // Organisation settings, hello and program updates (policy.h).
  std::shared_ptr<const signedrec::Policy> Policy() const { return policy_->current(); }
  void applyPolicy(const signedrec::Policy* record) { policy_->apply(record); }
  void loadCachedPolicy() { policy_->loadCached(); }
  base::Error hello(const base::Context& ctx) { return policy_->hello(ctx); }
  void helloQuiet(const base::Context& ctx) { policy_->helloQuiet(ctx); }
  const signedrec::TrustKey& policyKey() const { return policy_->key(); }
  std::optional<signedrec::UpdateInfo> availableUpdate() const { return updates_->available(); }
  Json checkUpdate(const base::Context& ctx) { return updates_->check(ctx); }
  base::Error applyUpdate(const base::Context& ctx) { return updates_->apply(ctx); }

  // For tests of the loop's timing: how many waits the loop has begun, and the monotonic time it
  // waits for now (-1 when it is not waiting).
  struct LoopState {
    std::uint64_t waits = 0;
    std::int64_t until = -1;
    bool ended = false;
  };
  LoopState loopState() const;

  // ---- workflow (internal/desktop/workflow) ----
  // The inbox as the pages see it (inbox_state.h).
  inboxState& inbox() { return inbox_; }
  std::int32_t todo() const { return inbox_.todo(); }
  // The workflow's part, made by make on the first call.
  WorkflowPart& workflowPart(const std::function<std::unique_ptr<WorkflowPart>()>& make);

 private:
  App() = default;
  void backgroundLoop();
  // Waits until the monotonic time `until`; false when the application context ended.
  bool waitUntil(std::int64_t until);

  std::shared_ptr<Platform> plat_;
  std::shared_ptr<configStore> cfg_;
  std::string dataDir_, tmpDir_;
  std::atomic<bool> online_{false};
  std::shared_ptr<base::Clock> clock_;
  // Before everything that makes temporaries, so that it outlives them.
  std::unique_ptr<tempRecord> temps_;

  std::unique_ptr<appLog> log_;
  std::unique_ptr<templateGallery> gallery_;
  std::unique_ptr<noticeBoard> notices_;

  std::mutex gotoMu_;
  std::string gotoScreen_;

  base::Context ctx_;
  std::function<void()> cancel_;

  // ---- server connection ----
  std::unique_ptr<serverClient> srv_;
  std::unique_ptr<trustedClock> time_;
  std::unique_ptr<orgPolicy> policy_;
  std::unique_ptr<programUpdates> updates_;

  LoopSteps steps_;

  // ---- signing ----
  std::unique_ptr<signingFiles> files_;
  std::thread loop_;
  std::atomic<bool> started_{false};

  std::unique_ptr<certCache> certs_;

  // The batches before the runner: the runner's last task may still be in a batch.
  std::unique_ptr<batchJobs> batches_;
  std::unique_ptr<jobRunner> runner_;
  std::unique_ptr<fileSigner> signer_;
  mutable std::mutex loopMu_;
  LoopState loopState_;
  inboxState inbox_;

  // ---- workflow ----
  // Last of the members: destroyed first, while everything its tasks use still stands.
  std::mutex workflowMu_;
  std::unique_ptr<WorkflowPart> workflow_;
};

}  // namespace desktop
