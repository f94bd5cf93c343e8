#include "internal/desktop/core/app.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/desktop/core/background.h"
#include "internal/desktop/core/batch.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/gallery.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/desktop/core/temps.h"
#include "internal/desktop/core/trusted_time.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/sys/file.h"

namespace desktop {
namespace fs = std::filesystem;

const char* const kVersion = buildcfg::kVersion;

namespace {

// The regular files of the folder named as an atomic write's temporary.
void removeWriteLeftovers(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(sys::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statErr;
    if (!sys::IsAtomicWriteTemp(sys::PathUTF8(it->path().filename()))) continue;
    if (it->symlink_status(statErr).type() == fs::file_type::regular) left.push_back(it->path());
  }
  for (const auto& p : left) fs::remove(p, ec);
}

}  // namespace

base::Result<std::unique_ptr<App>> App::New(std::shared_ptr<Platform> platform, std::shared_ptr<base::Clock> clock,
                                            AppSeams seams) {
  if (!clock) clock = base::SystemClock();
  const std::string dataDir = platform->DataDir();
  auto store = ConfigStore::Load(dataDir, platform->MachineID(), clock);
  if (!store.ok()) return base::Errorf("không tạo được thư mục dữ liệu %s: %v", dataDir, store.error());

  std::unique_ptr<App> app(new App());
  App& a = *app;
  a.plat_ = std::move(platform);
  a.clock_ = std::move(clock);
  a.cfg_ = *store;
  a.dataDir_ = dataDir;
  a.tmpDir_ = sys::JoinPath(dataDir, "tmp");
  for (const char* sub : {"tmp", "templates", "logs", "runs"}) sys::MakeDirs(sys::JoinPath(dataDir, sub));
  std::tie(a.ctx_, a.cancel_) = base::Context::Background().WithCancel();

  // The order of making, each over what is made before it (and ended after it):
  // - the log first: every later part reports to it;
  // - the record of temporaries before everything that makes temporaries, so that it outlives
  //   them; the stale entries of the tmp folder go as soon as it tells whether this run is alone;
  // - the notices, the gallery and the file list need only the platform and the configuration;
  // - the certificate cache tells expiries as notices;
  // - the server client, then the trusted clock that measures against it, then the
  //   organisation's settings, which record the server's clock and give the clock its skew,
  //   then the updates they offer;
  // - the job runner over the certificates, the clock and the file list, asking the settings for
  //   the timestamp server; the file signer runs within its jobs, the batches over both;
  // - the background loop last: its steps use everything above, and it ends first.
  a.log_ = std::make_unique<AppLog>(sys::JoinPath(dataDir, "logs"), a.clock_);
  a.temps_ = std::make_unique<TempRecord>(sys::JoinPath(dataDir, "runs"));
  a.cleanTmp();
  a.notices_ = std::make_unique<NoticeBoard>(*a.plat_, a.clock_);
  a.gallery_ = std::make_unique<TemplateGallery>(*a.cfg_, dataDir);
  a.files_ = std::make_unique<SigningFiles>(*a.plat_, *a.cfg_, a.clock_, a.tmpDir_);
  a.certs_ = std::make_unique<CertCache>(*a.plat_, *a.cfg_, *a.log_, *a.notices_, a.clock_);
  a.client_ = std::make_unique<ServerClient>(*a.cfg_, *a.plat_, a.online_, a.clock_, std::move(seams.transport),
                                             std::string(buildcfg::ServerRootsPEM()) + seams.serverRootsPEM);
  a.time_ = std::make_unique<TrustedClock>(*a.client_, *a.cfg_, *a.log_, a.clock_,
                                           seams.timeServers ? std::move(*seams.timeServers) : buildcfg::TimeServers());
  a.policy_ = std::make_unique<OrgPolicy>(seams.policyKeyPEM.empty()
                                              ? signedrec::TrustKey::BuiltIn()
                                              : std::make_shared<const signedrec::TrustKey>(seams.policyKeyPEM),
                                          *a.plat_, *a.cfg_, *a.client_, *a.certs_, *a.time_, *a.log_, a.clock_);
  a.policy_->loadCached();
  a.updates_ = std::make_unique<ProgramUpdates>(*a.policy_, a.plat_, *a.cfg_, *a.client_, *a.log_, a.clock_, a.tmpDir_);
  a.runner_ = std::make_unique<JobRunner>(*a.plat_, *a.cfg_, *a.log_, *a.certs_, *a.time_, a.files_->list(), a.online_,
                                          a.ctx_, a.clock_,
                                          [p = a.policy_.get()](const Config& c) { return p->tsaURL(c); });
  a.signer_ = std::make_unique<FileSigner>(*a.temps_, *a.time_, *a.runner_, *a.cfg_,
                                           sys::JoinPath(dataDir, "templates"));
  a.batches_ = std::make_unique<BatchJobs>(*a.runner_, *a.files_, *a.signer_, *a.plat_, *a.cfg_, *a.log_);
  a.verifier_ = std::make_unique<FileVerifier>(*a.plat_, *a.time_, a.online_);
  // Its steps are the program's (the inbox is the workflow's): it sets them.
  a.background_ = std::make_unique<BackgroundLoop>(a.ctx_, a.clock_, *a.temps_, *a.log_);

  if (a.cfg_->Get().OutputDir.empty()) {
    const std::string out = sys::JoinPath(a.plat_->DocumentsDir(), "Kestrova - File da ky");
    // A configuration that cannot be saved now keeps the default in memory; holdConfig has
    // logged why, and the default is worked out again at the next start.
    (void)holdConfig(*a.cfg_, *a.log_, [&](Config& c) { c.OutputDir = out; });
  }
  a.log_->Logf("Khởi động Kestrova %s trên %s (%s)", kVersion, a.plat_->MachineName(), a.plat_->OSVersion());
  return app;
}

void App::Start() { background_->start(); }

App::~App() {
  Stop();
  wait();
}

void App::Stop() {
  if (cancel_) cancel_();
  if (runner_) runner_->cancelAll();
}

void App::wait() {
  if (background_) background_->join();
  // A cancelled job ends at its next file or signature; its task must not outlive the object.
  if (runner_) runner_->wait();
}

void App::OpenFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Nobody is there to be answered, as the pages are when they add a file: what was refused
  // (missing, unreadable, not a document) becomes a notice.
  for (const apperr::Ptr& e : files_->add(paths, false).errors) {
    notices_->notify("error", "Không thêm được tệp", e->fix.empty() ? e->message : e->message + " " + e->fix.front());
  }
  OpenScreen("sign");
}

void App::OpenScreen(const std::string& screen) {
  if (screen.empty()) return;
  base::MutexLock lock(gotoMu_);
  gotoScreen_ = screen;
}

std::string App::takeGoto() {
  base::MutexLock lock(gotoMu_);
  std::string s = std::move(gotoScreen_);
  gotoScreen_.clear();
  return s;
}

// ---- temporary files ----

void App::cleanTmp() {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(sys::FsPath(tmpDir_), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statErr;
    const auto t = fs::last_write_time(it->path(), statErr);
    if (statErr) continue;
    if (t < cutoff) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    std::error_code rmErr;
    fs::remove_all(p, rmErr);
  }
  // A run killed while it saved its configuration, a run record or a gallery image left the
  // temporary copy (the sealed PINs too, for the configuration). Only while no other run could
  // be writing one, and only files named exactly as those temporaries are.
  if (!temps_ || !temps_->alone()) return;
  for (const char* sub : {"", "runs", "templates"})
    removeWriteLeftovers(*sub ? sys::JoinPath(dataDir_, sub) : dataDir_);
  // An upload or a folder check cut short by a kill left a part file or a probe.
  removeUploadLeftovers(tmpDir_);
  removeLeftoverProbes(cfg_->Get().OutputDir);
}

}  // namespace desktop
