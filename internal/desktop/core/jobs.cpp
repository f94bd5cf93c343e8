#include "internal/desktop/core/jobs.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "internal/api/json.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace desktop {
namespace {

constexpr auto kTimestampLimit = std::chrono::seconds(20);

// Runs fn; an exception out of it is a failure of the program itself: "KX-999".
// A mapped file cut short under a job does not come here: its pages read as zeros and the read's
// Fault() makes the signing refuse them.
base::Error guarded(const std::function<void()>& fn) {
  auto internal = [](const std::string& what) {
    return apperr::Err(apperr::Wrap("KX-999", base::Errorf("lỗi nội bộ khi ký: %v", what)));
  };
  try {
    fn();
  } catch (const std::exception& e) {
    return internal(e.what());
  } catch (...) {
    return internal("ngoại lệ không rõ");
  }
  return base::Error();
}

}  // namespace

template <class V>
void Fields(V& v, Job& j) {
  v("id", j.ID);
  v("kind", j.Kind);
  v("running", j.Running);
  v("total", j.Total);
  v("done", j.Done);
  v("ok", j.OK);
  v("failed", j.Failed);
  v("current", j.Current);
  v("step", j.Step);
  v("progress", j.Progress);
  v("warnings", api::json::NullWhenEmpty<std::string>{j.Warnings});
  v.omit("error", j.Error);
  v("outputs", api::json::NullWhenEmpty<std::string>{j.Outputs});
  v("started", j.Started);
  v("finished", j.Finished);
}

Json JobToJSON(const Job& j) { return api::ToJSON(j); }

// ---- job manager ----

base::Result<JobStart> JobManager::begin(const std::string& kind, std::int64_t total) {
  base::MutexLock lock(mu_);
  if (cur_) return apperr::Err(apperr::New("KX-120")->WithDetail("đang có lượt ký khác chạy, hãy chờ xong"));
  auto [ctx, cancel] = parent_.WithCancel();
  Job j;
  j.ID = newID(6);
  j.Kind = kind;
  j.Running = true;
  j.Total = total;
  j.Started = clock_->Now();
  cur_ = std::move(j);
  cancel_ = std::move(cancel);
  return JobStart{cur_->ID, ctx};
}

void JobManager::update(const std::function<void(Job&)>& fn) {
  base::MutexLock lock(mu_);
  if (cur_) fn(*cur_);
}

void JobManager::warn(const std::string& text) {
  update([&](Job& j) {
    if (std::find(j.Warnings.begin(), j.Warnings.end(), text) == j.Warnings.end()) j.Warnings.push_back(text);
  });
}

void JobManager::finish() {
  base::MutexLock lock(mu_);
  if (!cur_) return;
  cur_->Running = false;
  cur_->Finished = clock_->Now();
  cur_->Current.clear();
  cur_->Step.clear();
  if (cancel_) cancel_();
  cancel_ = nullptr;
  last_ = std::move(cur_);
  cur_.reset();
}

void JobManager::cancelAll() {
  base::MutexLock lock(mu_);
  if (cancel_) cancel_();
}

bool JobManager::running() const {
  base::MutexLock lock(mu_);
  return cur_ && cur_->Running;
}

std::optional<Job> JobManager::snapshot() const {
  base::MutexLock lock(mu_);
  if (cur_) return cur_;
  return last_;
}

// ---- the job runner ----

base::Error JobRunner::run(const JobStart& js, const JobRun& run, const std::function<base::Error(SignerSet&)>& body) {
  base::Error failed;
  {
    SignerSet signers(*this, run.automatic, run.settings);
    base::Error err;
    const base::Error internal = guarded([&] {
      jobs_.update([](Job& j) { j.Step = "Kiểm tra giờ máy tính"; });
      auto clock = time_.check(js.ctx);
      if (!clock.ok()) {
        err = clock.error();
        return;
      }
      if (!clock->empty() && !run.automatic) jobs_.warn(*clock);
      err = body(signers);
    });
    if (internal) {
      failed = internal;
      failJob(failed, run.rows);
    } else if (err) {
      failed = js.ctx.Done() ? apperr::Err(apperr::New("KX-111")) : err;
      const bool quit = js.ctx.Done() && jobs_.quitting();
      if (quit) log_.Logf("Dừng lượt ký vì Kestrova thoát");
      if (!run.automatic) failJob(failed, run.rows, !quit);
    }
    signers.closeAll();
  }
  jobs_.finish();
  return failed;
}

void JobRunner::failJob(const base::Error& err, const std::vector<std::string>& rows, bool logIt) {
  apperr::Ptr e = apperr::Ensure(err);
  if (logIt) log_.logErr("lượt ký", e->Err());
  jobs_.update([&](Job& j) { j.Error = e; });
  // Rows this job signed keep their result; the others wait again.
  for (const std::string& id : rows) {
    files_.update(id, [](FileRow& r) {
      if (r.State != kStateDone) {
        r.State = kStateWaiting;
        r.StateText = "Chưa ký";
      }
    });
  }
}

void JobRunner::startTask(std::function<void()> task) {
  // The previous job's task, which has finished its job already and may still be leaving, is
  // joined once it has left.
  tasks_.Start(std::move(task));
}

void JobRunner::wait() {
  // A cancelled job ends at its next file or signature.
  tasks_.JoinAll();
}

// ---- saved PINs ----

std::string JobRunner::savedPIN(const std::string& thumbprint) {
  const Config c = cfg_.Get();
  auto it = c.SavedPins.find(thumbprint);
  if (it == c.SavedPins.end() || it->second.empty()) return "";
  auto sealed = base::Base64Decode(it->second);
  if (!sealed.ok()) return "";
  auto pin = plat_.Unprotect(*sealed);
  return pin.ok() ? std::move(*pin) : std::string();
}

void JobRunner::forgetPIN(const std::string& thumbprint) {
  // A PIN the token refused must not be tried again in this run, saved or not.
  (void)holdConfig(cfg_, log_, [&](Config& c) { c.SavedPins.erase(thumbprint); });
}

// ---- signer set ----

SignerSet::SignerSet(JobRunner& runner, bool silent, std::shared_ptr<const Config> settings)
    : runner_(runner), settings_(settings ? std::move(settings) : std::make_shared<const Config>(runner.cfg_.Get())) {
  opts_.Silent = silent;
}

void OpenSigner::close() {
  if (key) key->Close();
}

base::Result<std::shared_ptr<OpenSigner>> SignerSet::get(const base::Context& ctx, const std::string& thumbprint,
                                                         JobManager* jobs) {
  const std::string wanted = base::ToUpperASCII(base::TrimSpace(thumbprint));
  {
    base::MutexLock lock(mu_);
    auto it = open_.find(wanted);
    if (it != open_.end()) return it->second;
  }
  // The checks and the opening run without the lock: chain checks may fetch revocation data and
  // a token may ask for its PIN.
  KX_TAKE(entry, runner_.certs_.get(wanted));
  const std::string thumb = entry.Info.Thumbprint;
  KX_TRY_ERR(checkCertUsable(entry, runner_.time_.now()));
  const ChainResult chain = runner_.plat_.CheckChain(ctx, *entry.Cert, runner_.online_.load());
  const std::string name = entry.Info.DisplayName();
  if (chain.Revoked) return apperr::Err(apperr::New("KX-105", name)->WithDetail(chain.Detail));
  if (jobs && !chain.RevocationChecked) {
    jobs->warn(base::Sprintf(
        "Chưa kiểm tra được tình trạng thu hồi của chứng thư “%s” (máy đang ngoại tuyến hoặc máy chủ nhà cung cấp "
        "không phản hồi); Kestrova dùng danh sách thu hồi đã tải trước đó.",
        name));
  }
  if (jobs && !chain.Trusted) {
    jobs->warn(apperr::New("KX-107", name)->message +
               " Chữ ký vẫn được tạo nhưng phần mềm đọc PDF có thể báo chưa xác định.");
  }
  // A cancelled job asks for no PIN.
  if (ctx.Done()) return ctx.Err();

  std::string pin = runner_.savedPIN(thumb);
  const bool usedSavedPIN = !pin.empty();
  auto key = runner_.plat_.OpenSigner(thumb, SignerOptions{pin, opts_.Silent, ctx});
  base::Wipe(pin);
  if (!key.ok()) {
    // A wrong or locking PIN is never presented again.
    if (usedSavedPIN && isPINError(key.error())) runner_.forgetPIN(thumb);
    return key.error();
  }
  auto s = std::make_shared<OpenSigner>();
  s->entry = std::move(entry);
  s->key = std::move(*key);
  s->chain = chain.Chain;
  s->thumb = thumb;
  s->usedSavedPIN = usedSavedPIN;
  const std::string tsa = runner_.tsaURL_(*settings_);
  if (!tsa.empty()) {
    cms::TSAClient client;
    client.URL = tsa;
    client.Timeout = kTimestampLimit;
    s->tsa = std::move(client);
  }
  base::MutexLock lock(mu_);
  auto [it, inserted] = open_.emplace(thumb, s);
  if (!inserted) s->close();  // opened meanwhile by another task: keep the first
  return it->second;
}

void SignerSet::closeAll() {
  base::MutexLock lock(mu_);
  for (auto& [thumb, s] : open_) s->close();
  open_.clear();
}

bool isPINError(const base::Error& err) { return apperr::HasCode(err, {"KX-112", "KX-113"}); }

bool fatalForJob(const base::Error& err) {
  return apperr::HasCode(err, {"KX-101", "KX-102", "KX-103", "KX-104", "KX-105", "KX-111", "KX-112", "KX-113", "KX-114",
                               "KX-131", "KX-132", "KX-213", "KX-214"});
}

}  // namespace desktop
