// Batch and large-file jobs: the job's task, its stop rules, the rows' states, progress and the
// closing notice.
#include "internal/desktop/core/batch.h"

#include "internal/api/json.h"
#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"

namespace desktop {

// Cert counts only when Certs is empty. The result can still be empty, which start refuses with
// KX-101.
std::vector<std::string> BatchRequest::certList() const {
  return normalizeCerts(Certs.empty() ? std::vector<std::string>{Cert} : Certs);
}

template <class V>
void Fields(V& v, BigInfo& b) {
  v("path", b.Path);
  v("name", b.Name);
  v("size", b.Size);
  v("sizeText", b.SizeText);
  v("pages", b.Pages);
  v("sigCount", b.SigCount);
  v("url", b.URL);
}

Json BigInfoToJSON(const BigInfo& b) { return api::ToJSON(b); }

namespace {

void setState(FileRow& r, const char* state, std::string text) {
  r.State = state;
  r.StateText = std::move(text);
}

// The signatures of a finished output (0 when it cannot be read): only counted, never hashed.
int countSignatures(const std::string& path) {
  auto bytes = readFileMapped(path);
  if (!bytes.ok()) return 0;
  auto list = pdf::Signatures((*bytes)->bytes(), false);
  // Fault is asked after the scan because mapped bytes are read only as the scan touches them; a
  // count taken from a faulted mapping is dropped.
  if (!list.ok() || (*bytes)->Fault()) return 0;
  return static_cast<int>(list->size());
}

}  // namespace

// The returned source holds references to both arguments, so it must not outlive the run that owns
// the signers.
SignerSource keysOf(SignerSet& signers, JobManager& jobs) {
  return
      [&signers, &jobs](const base::Context& ctx, const std::string& thumb) { return signers.get(ctx, thumb, &jobs); };
}

// A platform that does not offer WindowVisibility counts as visible, so no closing notice is sent
// there.
bool BatchJobs::windowHidden() {
  auto* v = Probe<WindowVisibility>(&plat_);
  return v && !v->WindowVisible();
}

// The fraction is that of the file being signed, not of the whole batch: runBatch sets it back to
// 0 before each row.
SignProgress BatchJobs::jobProgress() {
  return [this](double fraction, const std::string& step) {
    runner_.jobs().update([&](Job& j) {
      j.Progress = fraction;
      j.Step = step;
    });
  };
}

// ---- batches ----

base::Result<Job> BatchJobs::start(const BatchRequest& req) {
  if (req.Rows.empty()) {
    return apperr::Err(
        apperr::New("KX-211", "(chưa chọn file nào)")->WithFix("Tích chọn ô Chọn file cần ký ở các dòng cần ký."));
  }
  const std::vector<std::string> certs = req.certList();
  if (certs.empty()) return apperr::Err(apperr::New("KX-101"));
  // The job's one copy of the settings: a change while it runs waits for the next job.
  Config cfg = cfg_.Get();
  // What can refuse the request comes before or in begin. After it there is no early return, so a
  // job that has begun gets its task.
  KX_TRY_ERR(ensureOutputDir(cfg.OutputDir));
  KX_TAKE(started, runner_.jobs().begin("batch", static_cast<std::int64_t>(req.Rows.size())));
  (void)saveConfig(cfg_, log_, [&](Config& c) { c.Cert = certs.front(); });
  // cfg was copied before the save above, so the chosen certificate has to be set in it too.
  cfg.Cert = certs.front();
  auto settings = std::make_shared<const Config>(std::move(cfg));
  // Clears what an earlier run left on the rows, so an old error or output is not taken for this
  // job's.
  for (const std::string& id : req.Rows) {
    files_.list().update(id, [](FileRow& r) {
      setState(r, kStateWaiting, "Chờ ký");
      r.Error = nullptr;
      r.Warning.clear();
      r.Output.clear();
    });
  }
  // Taken before the task starts, so the caller gets the job as it began, without the task's
  // updates.
  std::optional<Job> snap = runner_.jobs().snapshot();
  // The task goes on after start has returned, so it holds its own copies of the rows and
  // certificates and a share of the settings.
  runner_.startTask([this, js = started, rows = req.Rows, certs, settings] {
    (void)runner_.run(js, {rows, false, settings},
                      [&](SignerSet& signers) { return runBatch(signers, js, rows, certs); });
  });
  return *snap;
}

// Each row's failure stays on its row (one that stops the batch becomes the job's error too), so the
// batch's own result is always success.
base::Error BatchJobs::runBatch(SignerSet& signers, const JobStart& js, const std::vector<std::string>& rows,
                                const std::vector<std::string>& certs) {
  const Config& cfg = signers.settings();
  bool stopped = false;
  int signedRows = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& id = rows[i];
    auto row = files_.list().get(id);
    // A row gone from the list since the start is passed over and counts as neither signed nor
    // failed.
    if (!row) continue;
    // The loop goes on after a stop so that each remaining row loses its waiting text. If the
    // context ends while row 2 of 3 is being signed and that fails, row 2 gets the error and row 3
    // is marked as not signed.
    if (stopped || js.ctx.Done()) {
      files_.list().update(id, [](FileRow& r) { setState(r, kStateWaiting, "Chưa ký (đã dừng)"); });
      continue;
    }
    runner_.jobs().update([&](Job& j) {
      j.Current = row->Name;
      j.Progress = 0;
    });
    auto out = signRow(js.ctx, *row, certs, cfg, signers);
    runner_.jobs().update([&](Job& j) {
      // Done is the position in the request, not a count of results. If row 2 is gone from the
      // list, Done is 3 after row 3 while OK and Failed add up to 2.
      j.Done = static_cast<std::int64_t>(i + 1);
      if (out.ok()) {
        ++j.OK;
        j.Outputs.push_back(*out);
      } else {
        ++j.Failed;
      }
    });
    if (!out.ok()) {
      // A cancellation has its own code, KX-111; other errors are turned into an application error
      // so that the row can show its message.
      apperr::Ptr e = out.error().Is(base::Canceled()) ? apperr::New("KX-111") : apperr::Ensure(out.error());
      // Stopped by the program's quit (a PIN prompt closed with it, say): not the user's cancel.
      if (runner_.jobs().quitting() && (out.error().Is(base::Canceled()) || js.ctx.Done())) {
        log_.Logf("Dừng ký %s vì Kestrova thoát", row->Name);
      } else {
        log_.logErr("ký " + row->Name, e->Err());
      }
      files_.list().update(id, [&](FileRow& r) {
        setState(r, kStateError, "Lỗi: " + e->message);
        r.Error = e;
      });
      // Only a failure that fatalForJob picks out ends the batch; after others the next row is
      // tried.
      if (fatalForJob(e->Err())) {
        runner_.jobs().update([&](Job& j) { j.Error = e; });
        stopped = true;
      }
      continue;
    }
    ++signedRows;
    const int sigs = countSignatures(*out);
    files_.list().update(id, [&](FileRow& r) {
      setState(r, kStateDone, "Đã ký");
      r.Output = *out;
      // Zero may mean that the output could not be read, so the row then keeps its earlier count
      // and condition.
      if (sigs > 0) {
        r.SigCount = sigs;
        r.Condition = base::Sprintf("Bản đã ký có %d chữ ký", sigs);
      }
    });
    log_.Logf("Đã ký %s -> %s", row->Name, *out);
  }
  // The total includes rows that failed, were skipped or were never reached: 3 signed out of 5
  // requested gives "3/5".
  if (signedRows > 0 && windowHidden()) {
    plat_.Notify("Ký số hoàn tất", base::Sprintf("Đã ký %d/%d file.", signedRows, rows.size()));
  }
  return base::Error();
}

// Checks the file, converts it when it is not a PDF, places the signatures and signs, returning
// the output's path. It sets only the passing states on the row; runBatch sets the final one from
// the result.
base::Result<std::string> BatchJobs::signRow(const base::Context& ctx, const FileRow& row,
                                             const std::vector<std::string>& certs, const Config& cfg,
                                             SignerSet& signers) {
  if (auto st = sys::Stat(row.Path); !st.ok()) return mapFileErr(st.error(), row.Name);
  // A problem noted earlier may have been cured since, so the file is analysed again, on a copy;
  // only a problem that is still there refuses the row.
  if (row.Kind == "pdf" && row.Problem) {
    FileRow again = row;
    analyzeRow(again);
    if (again.Problem) return again.Problem->Err();
  }
  std::string pdfPath = row.Path;
  if (row.Kind != "pdf") {
    files_.list().update(row.ID, [](FileRow& r) { setState(r, kStateConverting, "Đang chuyển sang PDF"); });
    KX_TAKE(made, files_.ensurePDF(ctx, row, cfg));
    // Only the input changes to the converted PDF; the output's name and the messages still come
    // from the user's own file.
    pdfPath = made;
  }
  KX_TAKE(groups, groupsForCerts(row.Boxes, row.Template, row.AllPages, certs, cfg));
  files_.list().update(row.ID, [](FileRow& r) { setState(r, kStateSigning, "Đang ký..."); });
  const std::string out = outputPath(cfg.OutputDir, row, cfg.NameSuffix);
  return signer_.sign(ctx, pdfPath, out, row.Name, groups, jobProgress(), keysOf(signers, runner_.jobs()), &cfg);
}

// ---- large files ----

base::Result<BigInfo> BatchJobs::bigInfo(const std::string& path) {
  BigInfo info;
  info.Path = path;
  info.Name = baseName(path);
  if (auto st = sys::Stat(path); !st.ok()) return mapFileErr(st.error(), info.Name);
  if (kindOf(path) != "pdf") {
    return apperr::Err(apperr::New("KX-215", info.Name)->WithFix("Chức năng này chỉ ký file PDF."));
  }
  KX_TAKE(facts, readPDFFacts(path, info.Name));
  info.Size = facts.size;
  info.SizeText = base::HumanSize(info.Size);
  info.Pages = facts.pages;
  info.SigCount = facts.sigs;
  // The preview is optional: without a previews_ function, or when it gives an empty id, URL stays
  // empty and the rest is still returned.
  if (previews_) {
    const std::string id = previews_(path);
    if (!id.empty()) info.URL = "/pdf/" + id;
  }
  return info;
}

// Unlike start, this leaves the saved certificate as it is and uses the requested one for this job
// alone.
base::Result<Job> BatchJobs::startBig(const BigRequest& req) {
  const std::string name = baseName(req.Path);
  if (auto st = sys::Stat(req.Path); !st.ok()) return mapFileErr(st.error(), name);
  const std::string cert = base::ToUpperASCII(base::TrimSpace(req.Cert));
  if (cert.empty()) return apperr::Err(apperr::New("KX-101"));
  auto settings = std::make_shared<const Config>(cfg_.Get());
  const Config& cfg = *settings;
  KX_TRY_ERR(ensureOutputDir(cfg.OutputDir));
  KX_TAKE(started, runner_.jobs().begin("big", 1));
  // The file's row lives only inside its job; it never enters the file list.
  FileRow row;
  row.ID = newID(8);
  row.Path = req.Path;
  row.Name = name;
  row.Kind = "pdf";
  row.Template = req.Template.empty() ? cfg.DefaultTemplate : req.Template;
  row.AllPages = req.AllPages;
  row.Boxes = sanitizeBoxes(req.Boxes);
  // Set before the snapshot, so the job returned to the caller already names its file.
  runner_.jobs().update([&](Job& j) { j.Current = name; });
  std::optional<Job> snap = runner_.jobs().snapshot();
  runner_.startTask([this, js = started, row, cert, settings] {
    (void)runner_.run(js, {{}, false, settings}, [&](SignerSet& signers) { return runBig(signers, js, row, cert); });
  });
  return *snap;
}

// With a single file there is no row to keep an error on, so a failure is returned as the job's
// own result, where runBatch returns success.
base::Error BatchJobs::runBig(SignerSet& signers, const JobStart& js, const FileRow& row, const std::string& cert) {
  const Config& cfg = signers.settings();
  KX_TAKE(groups, groupsForCerts(row.Boxes, row.Template, row.AllPages, {cert}, cfg));
  auto out = signer_.sign(js.ctx, row.Path, outputPath(cfg.OutputDir, row, cfg.NameSuffix), row.Name, groups,
                          jobProgress(), keysOf(signers, runner_.jobs()), &cfg);
  if (!out.ok()) {
    runner_.jobs().update([](Job& j) {
      j.Done = 1;
      j.Failed = 1;
    });
    return out.error();
  }
  runner_.jobs().update([&](Job& j) {
    j.Done = 1;
    j.OK = 1;
    j.Outputs.push_back(*out);
  });
  log_.Logf("Đã ký file lớn %s -> %s", row.Name, *out);
  if (windowHidden()) plat_.Notify("Ký số hoàn tất", "Đã ký " + row.Name);
  return base::Error();
}

}  // namespace desktop
