// Signing the current user's step of a request: checked, downloaded and verified, signed in a
// work folder, uploaded as one message, copied into the output folder.
#include "internal/apperr/apperr.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/batch.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/paths.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/desktop/core/temps.h"
#include "internal/desktop/workflow/workflow.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

// The step the request waits for: only while it is pending and "current" indexes a step.
const api::Step* currentStep(const api::Request& r) {
  if (r.Status != "pending" || r.Current < 0 || r.Current >= static_cast<std::int32_t>(r.Steps.size())) return nullptr;
  return &r.Steps[static_cast<std::size_t>(r.Current)];
}

bool serialListed(const std::vector<std::string>& serials, std::string_view serial) {
  for (const std::string& s : serials) {
    if (normSerial(s) == normSerial(serial)) return true;
  }
  return false;
}

// The account may sign with the certificate: no list of serials, or the serial in it.
bool accountAccepts(const api::User& user, const CertEntry& cert) {
  return user.CertSerials.empty() || serialListed(user.CertSerials, cert.Info.Serial);
}

// A certificate that automatic signing may use: its PIN saved, and switched to automatic signing
// or listed for remote signing by the account.
bool autoSigner(const Config& cfg, const api::User& user, const CertEntry& cert) {
  const std::string thumb = base::ToUpperASCII(cert.Info.Thumbprint);
  auto pin = cfg.SavedPins.find(thumb);
  if (pin == cfg.SavedPins.end() || pin->second.empty()) return false;
  auto on = cfg.AutoSign.find(thumb);
  return (on != cfg.AutoSign.end() && on->second) || serialListed(user.RemoteSignSerials, cert.Info.Serial);
}

// Whether the request's current versions are the files of parts: the server took them.
bool holdsOurs(const api::Request& req, const std::vector<uploadPart>& parts) {
  for (const uploadPart& p : parts) {
    const api::File* file = nullptr;
    for (const api::File& f : req.Files) {
      if (f.ID == p.Field) file = &f;
    }
    auto h = sys::SHA256File(p.Path);
    if (!file || !h.ok() || !base::EqualFoldASCII(h->hex, file->Current)) return false;
  }
  return !parts.empty();
}

// Removes the work folder on every way out.
struct removeDir {
  std::string path;
  ~removeDir() { sys::RemoveTreeQuietly(path); }
};

}  // namespace

base::Result<std::vector<Box>> Workflow::boxesForStepResolved(const api::Step& step, const std::string& fileID,
                                                              const CertEntry& cert, const std::string& tmpl, int i) {
  std::vector<Box> out;
  const std::string chosen = base::ToUpperASCII(cert.Info.Thumbprint);
  if (auto it = step.Boxes.find(fileID); it != step.Boxes.end()) {
    for (const api::Box& w : it->second) {
      std::string thumb = chosen;
      if (!base::TrimSpace(w.Cert).empty()) {
        auto other = app_.certs().bySerial(w.Cert);
        if (!other) {
          return apperr::Err(
              apperr::New("KX-101")->WithDetail("Chưa cắm USB Token/thẻ chứa chữ ký số người gửi yêu cầu (serial " +
                                                normSerial(w.Cert) + "). Hãy cắm đúng thiết bị rồi ký lại."));
        }
        thumb = base::ToUpperASCII(other->Info.Thumbprint);
      }
      out.push_back(boxFromWire(w, tmpl, thumb));
    }
  }
  if (out.empty()) {
    out.push_back(Box{0, 0.58 - 0.33 * (i % 2), 0.83 - 0.1 * (i / 2), 190, 60, false, tmpl, chosen});
  }
  return out;
}

base::Result<api::Request> Workflow::signRequest(const base::Context& ctx, const std::string& id,
                                                 const std::string& thumb, bool autoSign, SignerSet& signers,
                                                 const std::map<std::string, std::vector<api::Box>>& boxes) {
  KX_TAKE(req, getRequest(ctx, id));
  const api::Step* step = currentStep(req);
  const auto user = currentUser();
  if (!step || step->Kind != "sign" || !user || step->UserID != user->ID) {
    return apperr::Err(apperr::New("KX-312", req.StatusText()));
  }
  if (autoSign) {
    if (step->Status != "agreed" || step->Hashes.empty()) {
      return apperr::Err(apperr::New("KX-312", "chưa đồng ý ký trên điện thoại"));
    }
    // Signed unseen only what the signer agreed to: every file needs its agreed hash.
    for (const api::File& f : req.Files) {
      auto h = step->Hashes.find(f.ID);
      if (h == step->Hashes.end() || base::TrimSpace(h->second).empty()) {
        return apperr::Err(apperr::New("KX-311")->WithDetail("tệp " + f.Name + " chưa có mã băm đã đồng ý"));
      }
    }
  }
  KX_TAKE(cert, app_.certs().get(thumb));
  // The job's one copy of the settings, shared with its keys.
  const Config& cfg = signers.settings();
  // Every certificate that signs, the chosen one and those a step's boxes name, passes the
  // account's rules (and, when nobody watches, those of automatic signing).
  auto allowed = [&](const CertEntry& c) -> base::Error {
    if (!accountAccepts(*user, c) || (autoSign && !autoSigner(cfg, *user, c))) {
      return apperr::Err(apperr::New("KX-142", c.Info.DisplayName(), c.Info.Serial));
    }
    return {};
  };
  if (base::Error err = allowed(cert)) return err;
  int i = 0;
  for (std::int32_t k = 0; k < req.Current; ++k) {
    if (req.Steps[static_cast<std::size_t>(k)].Kind == "sign") ++i;
  }

  const std::string reqDir = sys::JoinPath(sys::JoinPath(app_.tmpDir(), "wf"), sanitizeSuffix(id));
  removeDir work{sys::JoinPath(reqDir, "ky-" + newID(4))};
  sys::MakeDirs(work.path);

  std::vector<uploadPart> parts;
  const std::size_t n = req.Files.size();
  for (std::size_t k = 0; k < n; ++k) {
    const api::File& f = req.Files[k];
    if (step->Status == "agreed") {
      auto h = step->Hashes.find(f.ID);
      if (h != step->Hashes.end() && !h->second.empty() && !base::EqualFoldASCII(h->second, f.Current)) {
        return apperr::Err(apperr::New("KX-311"));
      }
    }
    app_.runner().jobs().update([&](Job& j) {
      j.Current = f.Name;
      j.Step = "Đang tải tài liệu";
      j.Progress = 0;
    });
    KX_TAKE(local, fetchRequestFile(ctx, id, f));

    FileRow row;
    row.ID = f.ID;
    row.Name = cleanServerName(f.Name);
    row.Kind = "pdf";
    row.Template = cfg.DefaultTemplate;
    if (auto given = boxes.find(f.ID); given != boxes.end() && !given->second.empty()) {
      for (const api::Box& w : given->second) {
        row.Boxes.push_back(boxFromWire(w, row.Template, base::ToUpperASCII(cert.Info.Thumbprint)));
      }
    } else {
      KX_TAKE(resolved, boxesForStepResolved(*step, f.ID, cert, row.Template, i));
      row.Boxes = std::move(resolved);
    }
    KX_TAKE(groups,
            groupsForCerts(row.Boxes, row.Template, false, {base::ToUpperASCII(cert.Info.Thumbprint)}, cfg, true));
    for (const sigGroup& g : groups) {
      if (base::EqualFoldASCII(g.thumb, cert.Info.Thumbprint)) continue;
      KX_TAKE(other, app_.certs().get(g.thumb));
      if (base::Error err = allowed(other)) return err;
    }
    // Named by index: two file ids that clean alike never share a work file.
    const std::string out = sys::JoinPath(work.path, std::to_string(k) + ".pdf");
    auto progress = [&, k](double fraction, const std::string& text) {
      app_.runner().jobs().update([&](Job& j) {
        j.Progress = (static_cast<double>(k) + fraction) / static_cast<double>(n);
        j.Step = text;
      });
    };
    KX_TAKE(signedPath, app_.signer().sign(ctx, local, out, row.Name, groups, progress,
                                           keysOf(signers, app_.runner().jobs()), &cfg));
    parts.push_back({f.ID, f.Name, signedPath});
  }

  app_.runner().jobs().update([](Job& j) { j.Step = "Đang gửi tài liệu đã ký lên máy chủ"; });
  api::SignedMeta meta;
  meta.StepID = step->ID;
  meta.CertSerial = cert.Info.Serial;
  meta.SignerCN = cert.Info.DisplayName();
  meta.Auto = autoSign;
  api::Request answer;
  KX_TAKE(uploadTo, requestPath(id, {"signed"}));
  if (base::Error err = app_.client().upload(ctx, uploadTo, api::ToJSON(meta), parts,
                                             ServerClient::decoderOf(&answer))) {
    // The server may have taken the files and only its answer got lost (a connection cut after
    // it, a gateway's time limit): its record tells, as our files are its current versions only
    // if it took them.
    if (ctx.Done()) return err;
    auto now = getRequest(ctx, id);
    if (!now.ok() || !holdsOurs(*now, parts)) return err;
    app_.log().Logf("Máy chủ đã nhận bản ký của yêu cầu %s dù không nhận được trả lời: %s", id, err.Message());
    answer = std::move(*now);
  }

  // The request is signed now: a copy that cannot be made is only a warning.
  if (!ensureOutputDir(cfg.OutputDir)) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      FileRow row;
      bool cut = false;
      auto name = nameInFolder(cfg.OutputDir, req.Files[k].Name, &cut);
      if (!name.ok()) {
        app_.runner().jobs().warn("Không lưu được bản sao " + cleanServerName(req.Files[k].Name) +
                                  " vào thư mục lưu: " + apperr::Ensure(name.error())->message);
        continue;
      }
      row.Name = *name;
      row.Uploaded = true;
      if (cut) {
        app_.runner().jobs().warn("Tên tệp " + cleanServerName(req.Files[k].Name) +
                                  " quá dài nên bản sao được lưu với tên rút gọn.");
      }
      const std::string dst = outputPath(cfg.OutputDir, row, cfg.NameSuffix);
      if (base::Error err = copyFile(parts[k].Path, dst, app_.temps())) {
        app_.runner().jobs().warn("Không lưu được bản sao " + row.Name +
                                  " vào thư mục lưu: " + apperr::Ensure(mapFileErr(err, row.Name))->message);
        continue;
      }
      app_.runner().jobs().update([&](Job& j) { j.Outputs.push_back(dst); });
    }
  }
  app_.log().Logf("Đã ký yêu cầu %s (%s)%s", req.Title, req.ID, autoSign ? " - tự động" : "");
  // The fetched versions are superseded by ours.
  dropCache(id);
  return answer;
}

base::Result<Job> Workflow::startRequestSign(const std::string& id, const std::string& cert,
                                             const std::map<std::string, std::vector<api::Box>>& boxes) {
  if (base::Error err = requireLogin()) return err;
  KX_TRY_ERR(checkID(id));
  KX_TAKE(started, app_.runner().jobs().begin("request", 1));
  auto snap = app_.runner().jobs().snapshot();
  app_.runner().startTask([this, js = started, id, thumb = base::ToUpperASCII(base::TrimSpace(cert)), boxes] {
    base::Error err = app_.runner().run(js, {}, [&](SignerSet& signers) -> base::Error {
      auto res = signRequest(js.ctx, id, thumb, false, signers, boxes);
      if (!res.ok()) {
        // A cancelled job's end is the runner's to tell.
        if (!js.ctx.Done()) app_.log().logErr("ký yêu cầu", res.error());
        app_.runner().jobs().update([](Job& j) {
          j.Done = 1;
          j.Failed = 1;
        });
        return res.error();
      }
      app_.runner().jobs().update([](Job& j) {
        j.Done = 1;
        j.OK = 1;
      });
      return base::Error();
    });
    if (!err) startPoll();
  });
  return *snap;
}

}  // namespace desktop
