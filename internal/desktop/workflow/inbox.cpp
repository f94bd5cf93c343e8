// The inbox pass: the account refreshed, the to-do count and its badge and notice, automatic
// signing of agreed steps within the daily limit, and the receiving of completed requests.
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/desktop/workflow/workflow.h"
#include "internal/sys/file.h"

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1000000000LL;
constexpr std::int64_t kPassLimit = 30 * kSecond;
constexpr std::int64_t kBackOff = 30 * 60 * kSecond;
constexpr std::int64_t kDay = 24 * 3600 * kSecond;

}  // namespace

void Workflow::pollInbox() {
  if (!loggedIn()) return;
  // One pass at a time: an overlapping one would find the same completed request missing from
  // "received", or the same agreed step still open.
  base::MutexLock pass(passMu_);
  if (!loggedIn()) return;
  auto [ctx, cancel] = app_.ctx().WithTimeout(kPassLimit, app_.sharedClock());
  refreshSessionUser(ctx);
  api::CountResponse count;
  if (wfCall(ctx, "GET", "/api/v1/requests/count", nullptr, ServerClient::decoderOf(&count))) {
    cancel();
    return;
  }
  const std::int32_t previous = app_.inbox().passCounted(count.Todo);
  app_.plat().SetTrayBadge(count.Todo);
  if (previous < count.Todo) {
    app_.notices().notify("info", "Kestrova - tài liệu chờ bạn",
                          base::Sprintf("Bạn có %d tài liệu cần phê duyệt hoặc ký. Mở Kestrova để xử lý.",
                                        static_cast<std::int64_t>(count.Todo)));
  }
  if (count.Todo > 0) autoSignPending(ctx);
  receiveCompleted(ctx);
  cancel();
}

void Workflow::autoSignPending(const base::Context& ctx) {
  if (app_.runner().jobs().running()) return;
  const Config cfg = app_.cfg().Get();
  api::User user;
  if (cfg.SessionUser.is_null() || api::FromJSON(cfg.SessionUser, user)) return;

  std::vector<std::string> candidates;
  auto add = [&](const std::string& thumb) {
    if (thumb.empty()) return;
    for (const std::string& c : candidates) {
      if (base::EqualFoldASCII(c, thumb)) return;
    }
    candidates.push_back(thumb);
  };
  for (const auto& [thumb, on] : cfg.AutoSign) {
    auto pin = cfg.SavedPins.find(thumb);
    if (on && pin != cfg.SavedPins.end() && !pin->second.empty()) add(thumb);
  }
  if (!user.RemoteSignSerials.empty()) {
    if (auto certs = app_.certs().load(false); certs.ok()) {
      for (const CertEntry& e : *certs) {
        const std::string thumb = base::ToUpperASCII(e.Info.Thumbprint);
        bool listed = false;
        for (const std::string& s : user.RemoteSignSerials) listed = listed || base::EqualFoldASCII(s, e.Info.Serial);
        auto pin = cfg.SavedPins.find(thumb);
        if (listed && pin != cfg.SavedPins.end() && !pin->second.empty()) add(thumb);
      }
    }
  }
  if (candidates.empty()) return;

  api::RequestList list;
  if (wfCall(ctx, "GET", "/api/v1/requests?box=todo", nullptr, ServerClient::decoderOf(&list))) return;
  for (const api::Request& req : list.Items) {
    if (req.Status != "pending" || req.Current < 0 || req.Current >= static_cast<std::int32_t>(req.Steps.size())) {
      continue;
    }
    const api::Step& step = req.Steps[static_cast<std::size_t>(req.Current)];
    if (step.Kind != "sign" || step.Status != "agreed" || step.UserID != user.ID) continue;
    const base::Time now = app_.clock().Now();
    if (auto f = app_.inbox().failedAt(req.ID); f && NanosBetween(now, *f) < kBackOff) continue;
    std::int64_t used = 0;
    for (const base::Time& t : app_.cfg().Get().AutoSignLog) {
      if (NanosBetween(now, t) < kDay) ++used;
    }
    if (used >= cfg.AutoSignPerDay) {
      // Told once a pause: the passes that find it still on say nothing more.
      if (!pauseTold_.exchange(true)) {
        app_.notices().notify(
            "warn", "Tự động ký tạm dừng",
            base::Sprintf("Đã tự ký %d tài liệu trong 24 giờ (giới hạn). Mở Kestrova để ký tiếp.", used));
      }
      return;
    }
    pauseTold_ = false;
    const std::string thumb = pickAutoCert(candidates, user);
    if (thumb.empty()) return;
    if (base::Error err = runAutoSign(req, thumb)) {
      if (app_.runner().jobs().quitting()) return;  // the runner has said so; nothing failed
      app_.inbox().setFailed(req.ID, app_.clock().Now());
      app_.notices().notify("error", "Tự động ký không thành công", req.Title + ": " + apperr::Ensure(err)->message);
      app_.log().logErr("tự ký " + req.ID, err);
      if (isPINError(err)) return;
      continue;
    }
    (void)holdConfig(app_.cfg(), app_.log(), [&](Config& c) {
      const base::Time at = app_.clock().Now();
      std::erase_if(c.AutoSignLog, [&](const base::Time& t) { return NanosBetween(at, t) >= kDay; });
      c.AutoSignLog.push_back(at);
    });
    app_.notices().notify("done", "Đã tự động ký", req.Title);
  }
}

std::string Workflow::pickAutoCert(const std::vector<std::string>& candidates, const api::User& user) {
  for (const std::string& thumb : candidates) {
    auto c = app_.certs().get(thumb);
    if (!c.ok()) continue;
    if (user.CertSerials.empty()) return thumb;
    for (const std::string& s : user.CertSerials) {
      if (base::EqualFoldASCII(s, c->Info.Serial)) return thumb;
    }
  }
  return "";
}

base::Error Workflow::runAutoSign(const api::Request& req, const std::string& thumb) {
  KX_TAKE(started, app_.runner().jobs().begin("request", 1));
  return app_.runner().run(started, {{}, true, nullptr}, [&](SignerSet& signers) -> base::Error {
    KX_TRY_ERR(signRequest(started.ctx, req.ID, base::ToUpperASCII(thumb), true, signers, {}).error());
    app_.runner().jobs().update([](Job& j) {
      j.Done = 1;
      j.OK = 1;
    });
    return base::Error();
  });
}

// ---- received documents ----

void Workflow::receiveCompleted(const base::Context& ctx) {
  const Config cfg = app_.cfg().Get();
  api::User user;
  if (cfg.SessionUser.is_null() || api::FromJSON(cfg.SessionUser, user)) return;
  if (cfg.ReceiveSince.IsZero()) {
    (void)holdConfig(app_.cfg(), app_.log(), [&](Config& c) {
      if (c.ReceiveSince.IsZero()) c.ReceiveSince = app_.clock().Now();
    });
    return;
  }
  api::RequestList list;
  if (wfCall(ctx, "GET", "/api/v1/requests?box=sent", nullptr, ServerClient::decoderOf(&list))) return;
  for (const api::Request& req : list.Items) {
    if (req.Status != "completed" || req.CreatorID != user.ID || !(req.UpdatedAt > cfg.ReceiveSince)) continue;
    if (cfg.Received.count(req.ID)) continue;
    {
      base::MutexLock lock(recvMu_);
      if (!receiving_.insert(req.ID).second) continue;  // on its way already
    }
    receivers_.Start([this, req] {
      receiveOne(req);
      base::MutexLock lock(recvMu_);
      receiving_.erase(req.ID);
    });
  }
}

bool Workflow::waitReceiving(std::chrono::milliseconds limit) { return receivers_.WaitIdle(limit); }

void Workflow::receiveOne(const api::Request& req) {
  // Received by a task that ended after this pass read the configuration.
  if (app_.cfg().Get().Received.count(req.ID)) return;
  // A context of its own: the pass's time limit is for the pass's own calls; a stalled download
  // ends at the client's idle limit, the program's end or the session's.
  auto [ctx, cancel] = app_.ctx().WithCancel();
  auto saved = saveReceived(ctx, req);
  cancel();
  if (!saved.ok()) {
    if (app_.ctx().Done()) return;  // the program quits: the next start tries again
    const apperr::Ptr coded = apperr::Ensure(saved.error());
    bool tell = false, log = false;
    {
      base::MutexLock lock(recvMu_);
      auto it = recvFailed_.find(req.ID);
      tell = it == recvFailed_.end();
      log = tell || it->second != saved.error().Message();
      recvFailed_[req.ID] = saved.error().Message();
    }
    if (log) app_.log().logErr("nhận file về " + req.ID, saved.error());
    // An ended session is told by the pages' login; the next login receives it.
    if (tell && coded->code != "KX-304") {
      app_.notices().notify("error", "Không nhận được file ký xong",
                            "“" + req.Title + "”: " + coded->message + (coded->fix.empty() ? "" : " " + coded->fix[0]));
    }
    return;
  }
  dropCache(req.ID);
  (void)holdConfig(app_.cfg(), app_.log(), [&](Config& c) {
    c.Received[req.ID] = ReceivedEntry{saved->dir, app_.clock().Now()};
    pruneReceived(c.Received);
  });
  {
    base::MutexLock lock(recvMu_);
    recvDirs_.erase(req.ID);
    recvFailed_.erase(req.ID);
  }
  app_.log().Logf("Nhận file về: %s (%d file) → %s", req.ID, static_cast<std::int64_t>(saved->files), saved->dir);
  app_.notices().notify("done", "Đã nhận file ký xong",
                        base::Sprintf("“%s”: %d file đã ký được lưu vào %s", req.Title,
                                      static_cast<std::int64_t>(saved->files), saved->dir) +
                            (saved->shortened > 0 ? " Tên tệp quá dài đã được rút ngắn." : ""));
}

base::Result<Workflow::Saved> Workflow::saveReceived(const base::Context& ctx, const api::Request& req) {
  // Everything is fetched and checked first: a request that cannot be had makes no folder.
  for (const api::File& f : req.Files) {
    KX_TRY_ERR(fetchRequestFile(ctx, req.ID, f).error());
  }
  const Config cfg = app_.cfg().Get();
  // Never a folder relative to wherever the program runs.
  if (base::TrimSpace(cfg.OutputDir).empty()) return apperr::Err(apperr::New("KX-213", "(chưa chọn)"));
  std::string dir;
  {
    base::MutexLock lock(recvMu_);
    if (auto it = recvDirs_.find(req.ID); it != recvDirs_.end()) dir = it->second;
  }
  if (dir.empty()) {
    std::string name = cleanFolderName(req.Title);
    if (name.empty()) name = "Tai lieu";
    const std::string date = req.UpdatedAt.Local().Format("02-01-2006");
    const std::string root = sys::JoinPath(cfg.OutputDir, "Nhận về");
    dir = sys::JoinPath(root, name + " - " + date);
    std::error_code ec;
    for (int n = 2; fs::exists(sys::FsPath(dir), ec); ++n) {
      dir = sys::JoinPath(root, base::Sprintf("%s - %s (%d)", name, date, static_cast<std::int64_t>(n)));
    }
  }
  std::error_code ec;
  fs::create_directories(sys::FsPath(dir), ec);
  if (!fs::is_directory(sys::FsPath(dir), ec)) {
    return mapFileErr(base::New(ec ? ec.message() : "không phải thư mục"), dir);
  }
  {
    // A later attempt after a failure below fills this same folder.
    base::MutexLock lock(recvMu_);
    recvDirs_[req.ID] = dir;
  }
  // A retry into the same folder replaces what an earlier attempt left: the names stay those
  // of the request's files.
  std::vector<std::string> saved;
  for (const api::File& f : req.Files) {
    auto name = nameInFolder(dir, f.Name);
    if (!name.ok()) continue;  // copyInto tells
    const std::size_t dot = name->rfind('.');
    const std::string dst = sys::JoinPath(dir, (dot == std::string::npos ? *name : name->substr(0, dot)) + ".pdf");
    sys::RemoveQuietly(dst);
  }
  int shortened = 0;
  if (base::Error err = copyInto(ctx, req, dir, saved, &shortened)) {
    // A folder left empty is no trace of anything: the next attempt makes it again.
    std::error_code rec;
    if (fs::is_empty(sys::FsPath(dir), rec) && !rec && fs::remove(sys::FsPath(dir), rec)) {
      base::MutexLock lock(recvMu_);
      recvDirs_.erase(req.ID);
    }
    return err;
  }
  return Saved{dir, static_cast<int>(saved.size()), shortened};
}

}  // namespace desktop
