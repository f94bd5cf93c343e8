#include "internal/desktop/core/app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/sys/file.h"

namespace desktop {
namespace fs = std::filesystem;

const char* const kVersion = buildcfg::kVersion;

namespace {

constexpr std::int64_t kFirstRoundDelay = 1500 * base::kMillisecond;
constexpr std::int64_t kHelloLimit = 20 * base::kSecond;
constexpr std::int64_t kInboxPeriod = 45 * base::kSecond;
constexpr std::int64_t kExpiryPeriod = base::kHour;
constexpr std::int64_t kHelloPeriod = 6 * base::kHour;

void makeDir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(sys::FsPath(dir), ec)) return;
  if (fs::create_directories(sys::FsPath(dir), ec)) fs::permissions(sys::FsPath(dir), fs::perms::owner_all, ec);
}

void runStep(const std::function<void()>& f) {
  if (f) f();
}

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
  auto store = configStore::Load(dataDir, platform->MachineID(), clock);
  if (!store.ok()) return base::Errorf("không tạo được thư mục dữ liệu %s: %v", dataDir, store.error());

  std::unique_ptr<App> app(new App());
  app->plat_ = std::move(platform);
  app->cfg_ = *store;
  app->clock_ = std::move(clock);
  app->dataDir_ = dataDir;
  app->tmpDir_ = sys::JoinPath(dataDir, "tmp");
  for (const char* sub : {"tmp", "templates", "logs", "runs"}) makeDir(sys::JoinPath(dataDir, sub));
  app->log_ = std::make_unique<appLog>(sys::JoinPath(dataDir, "logs"), app->clock_);
  app->gallery_ = std::make_unique<templateGallery>(*app->cfg_, dataDir);
  app->notices_ = std::make_unique<noticeBoard>(*app->plat_, app->clock_);
  app->files_ = std::make_unique<signingFiles>(*app->plat_, *app->cfg_, app->clock_, app->tmpDir_);
  app->certs_ = std::make_unique<certCache>(*app->plat_, *app->cfg_, *app->log_, *app->notices_, app->clock_);
  app->temps_ = std::make_unique<tempRecord>(sys::JoinPath(dataDir, "runs"));
  app->cleanTmp();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  app->ctx_ = ctx;
  app->cancel_ = cancel;
  app->steps_.refreshCerts = [a = app.get()] { a->refreshCertsQuiet(); };
  app->steps_.checkExpiry = [a = app.get()] { a->checkExpiry(); };
  app->srv_ = std::make_unique<serverClient>(*app->cfg_, *app->plat_, app->online_, app->clock_, std::move(seams.transport),
                                             std::string(buildcfg::ServerRootsPEM()) + seams.serverRootsPEM);
  app->time_ = std::make_unique<trustedClock>(*app->srv_, *app->cfg_, *app->log_, app->clock_,
                                             seams.timeServers ? std::move(*seams.timeServers) : buildcfg::TimeServers(),
                                             [a = app.get()] { return a->Policy()->ClockSkewMaxSec; });
  app->policy_ = std::make_unique<orgPolicy>(seams.policyKeyPEM.empty()
                                                 ? signedrec::TrustKey::BuiltIn()
                                                 : std::make_shared<const signedrec::TrustKey>(seams.policyKeyPEM),
                                             *app->plat_, *app->cfg_, *app->srv_, *app->certs_, *app->time_,
                                             *app->log_, app->clock_);
  app->updates_ = std::make_unique<programUpdates>(*app->policy_, app->plat_, *app->cfg_, *app->srv_, *app->log_,
                                                   app->clock_, app->tmpDir_);
  app->runner_ = std::make_unique<jobRunner>(*app->plat_, *app->cfg_, *app->log_, *app->certs_, *app->time_, app->files_->list(),
                                            app->online_, app->ctx_, app->clock_,
                                            [p = app->policy_.get()](const Config& c) { return p->tsaURL(c); });
  app->signer_ = std::make_unique<fileSigner>(*app->temps_, *app->time_, *app->runner_, *app->cfg_,
                                              sys::JoinPath(dataDir, "templates"));
  app->batches_ = std::make_unique<batchJobs>(
      *app->runner_, app->files_->list(), *app->plat_, *app->cfg_, *app->log_,
      [f = app->files_.get()](const base::Context& ctx, const FileRow& row, const Config& c) {
        return f->ensurePDF(ctx, row, c);
      },
      [a = app.get()](const base::Context& ctx, const std::string& src, const std::string& out, const std::string& name,
                      const std::vector<sigGroup>& groups, const signProgress& progress, const signerSource& signers,
                      const Config& c) { return a->signer_->sign(ctx, src, out, name, groups, progress, signers, &c); });
  app->loadCachedPolicy();
  if (app->cfg_->Get().OutputDir.empty()) {
    const std::string out = sys::JoinPath(app->plat_->DocumentsDir(), "Kestrova - File da ky");
    // A configuration that cannot be saved now keeps the default in memory; HoldConfig has
    // logged why, and the default is worked out again at the next start.
    (void)app->HoldConfig([&](Config& c) { c.OutputDir = out; });
  }
  app->Logf("Khởi động Kestrova %s trên %s (%s)", kVersion, app->plat_->MachineName(), app->plat_->OSVersion());
  return app;
}

App::~App() {
  Stop();
  if (loop_.joinable()) loop_.join();
  // A cancelled job ends at its next file or signature; its task must not outlive the object.
  if (runner_) runner_->wait();
}

void App::Start() {
  if (started_.exchange(true)) return;
  loop_ = std::thread([this] { backgroundLoop(); });
}

void App::Stop() {
  if (cancel_) cancel_();
  if (runner_) runner_->jobs().cancelAll();
}

void App::OpenFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Nobody is there to be answered, as the pages are when they add a file: what was refused
  // (missing, unreadable, not a document) becomes a notice.
  for (const apperr::Ptr& e : addFiles(paths, false).errors) {
    notify("error", "Không thêm được tệp", e->fix.empty() ? e->message : e->message + " " + e->fix.front());
  }
  OpenScreen("sign");
}

void App::OpenScreen(const std::string& screen) {
  if (screen.empty()) return;
  std::lock_guard lock(gotoMu_);
  gotoScreen_ = screen;
}

std::string App::takeGoto() {
  std::lock_guard lock(gotoMu_);
  std::string s = std::move(gotoScreen_);
  gotoScreen_.clear();
  return s;
}

bool App::Background() const { return cfg_->Get().Background; }

base::Error App::UpdateConfig(const std::function<void(Config&)>& fn) { return saveConfig(*cfg_, *log_, fn); }

base::Error App::HoldConfig(const std::function<void(Config&)>& fn) { return holdConfig(*cfg_, *log_, fn); }

void App::checkExpiry() { certs_->checkExpiry(Policy()->Hotline); }

void App::SetLoopSteps(LoopSteps steps) { steps_ = std::move(steps); }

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
  for (const char* sub : {"", "runs", "templates"}) removeWriteLeftovers(*sub ? sys::JoinPath(dataDir_, sub) : dataDir_);
}

// ---- background loop ----

App::LoopState App::loopState() const {
  std::lock_guard lock(loopMu_);
  return loopState_;
}

bool App::waitUntil(std::int64_t until) {
  {
    std::lock_guard lock(loopMu_);
    ++loopState_.waits;
    loopState_.until = until;
  }
  const bool woke = clock_->Sleep(ctx_, until - clock_->MonotonicNanos());
  std::lock_guard lock(loopMu_);
  loopState_.until = -1;
  return woke;
}

void App::backgroundLoop() {
  struct Ended {
    App* app;
    ~Ended() {
      std::lock_guard lock(app->loopMu_);
      app->loopState_.ended = true;
    }
  } ended{this};

  if (const int n = temps_->removeStale()) Logf("Đã xóa %d tệp tạm của lần chạy trước", n);
  pruneLogs();
  if (!waitUntil(clock_->MonotonicNanos() + kFirstRoundDelay)) return;

  auto hello = [this] {
    if (!steps_.hello) return;
    auto [ctx, cancel] = ctx_.WithTimeout(kHelloLimit, clock_);
    steps_.hello(ctx);
    cancel();
  };
  runStep(steps_.refreshCerts);
  hello();
  runStep(steps_.checkExpiry);
  if (ctx_.Done()) return;

  // Three tickers. A tick that comes while a step runs waits (one at most) and is served
  // afterwards; further ticks in between are dropped. Ticks keep the grid of their start.
  struct Ticker {
    std::int64_t period, next;
    bool pending = false;
    std::function<void()> step;
  };
  auto inboxPass = [this] {
    if (steps_.pollInbox) return runStep(steps_.pollInbox);
    WorkflowPart* wf = nullptr;
    {
      std::lock_guard lock(workflowMu_);
      wf = workflow_.get();
    }
    if (wf) runStep([wf] { wf->pollInbox(); });
  };
  const std::int64_t t0 = clock_->MonotonicNanos();
  Ticker tickers[] = {
      {kInboxPeriod, t0 + kInboxPeriod, false, [&] { inboxPass(); }},
      {kExpiryPeriod, t0 + kExpiryPeriod, false, [this] { runStep(steps_.checkExpiry); }},
      {kHelloPeriod, t0 + kHelloPeriod, false, hello},
  };
  auto collect = [&] {
    const std::int64_t now = clock_->MonotonicNanos();
    for (auto& t : tickers) {
      if (now >= t.next) {
        t.pending = true;
        t.next += ((now - t.next) / t.period + 1) * t.period;
      }
    }
  };
  inboxPass();

  while (!ctx_.Done()) {
    collect();
    Ticker* due = nullptr;
    for (auto& t : tickers) {
      if (t.pending) {
        due = &t;
        break;
      }
    }
    if (due) {
      due->pending = false;
      due->step();
      continue;
    }
    std::int64_t wake = tickers[0].next;
    for (auto& t : tickers) wake = std::min(wake, t.next);
    if (!waitUntil(wake)) return;
  }
}

WorkflowPart& App::workflowPart(const std::function<std::unique_ptr<WorkflowPart>()>& make) {
  std::lock_guard lock(workflowMu_);
  if (!workflow_) workflow_ = make();
  return *workflow_;
}

}  // namespace desktop
