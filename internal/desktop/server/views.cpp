/*
 * Builds the JSON answers the window shows: the application's state, its settings, the file list
 * with its totals, previews of stamps and PDFs, a verification report and the result of an upload.
 * Each function reads what it needs from the App it is given and keeps nothing between calls.
 * Plain records become JSON through the Fields templates, while the smaller answers are written
 * out in place. Uploads arrive from handleUpload in afterUpload, which, for a file to sign, goes
 * through addAnswer to filesView, so the caller gets the refreshed list in the same answer.
 */
#include "internal/desktop/server/views.h"

#include <cmath>
#include <filesystem>

#include "internal/api/api.h"
#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/gallery.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/core/settings.h"
#include "internal/desktop/core/trusted_time.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/desktop/server/server.h"
#include "internal/desktop/server/upload.h"
#include "internal/image/image.h"
#include "internal/pdf/sign.h"
#include "internal/sigappear/render.h"
#include "internal/sigappear/template.h"
#include "internal/sys/file.h"

namespace desktop {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The same bounds as a signature box's, so that no size makes the renderer's arithmetic
// overflow or divide by nothing; NaN counts as unset.
double clampSize(double v, double lo, double hi) {
  // The negated test also catches NaN, which compares false with everything. With bounds 10 and
  // 1200, -3 gives 0 (unset), 4 gives 10 and 5000 gives 1200.
  if (!(v > 0)) return 0;
  return std::min(std::max(v, lo), hi);
}

}  // namespace

// An id shorter than eight characters is used whole, and an empty one stays empty.
std::string shortDevice(std::string_view id) { return base::ToUpperASCII(id.substr(0, 8)); }

namespace {

struct updateView {
  std::string Version;
  std::string Notes;
  bool Required = false;
};

template <class V>
void Fields(V& v, updateView& r) {
  v("version", r.Version);
  v("notes", r.Notes);
  v("required", r.Required);
}

struct stateRecord {
  std::string Version, BuildDate, Product, Hotline, Website, Notice, TenantName;
  bool Online = false;
  Json User;  // null unless logged in
  std::int32_t Todo = 0;
  std::optional<updateView> Update;  // null when none
  bool Welcomed = false;
  std::string Platform;
  bool Background = false;
  std::string DeviceID;  // the short form
};

template <class V>
void Fields(V& v, stateRecord& r) {
  v("version", r.Version);
  v("buildDate", r.BuildDate);
  v("product", r.Product);
  v("hotline", r.Hotline);
  v("website", r.Website);
  v("notice", r.Notice);
  v("tenantName", r.TenantName);
  v("online", r.Online);
  v("user", r.User);
  v("todo", r.Todo);
  v("update", r.Update);
  v("welcomed", r.Welcomed);
  v("platform", r.Platform);
  v("background", r.Background);
  v("deviceId", r.DeviceID);
}

// The texts a row of the signing screen shows beside its own record.
struct rowTexts {
  std::string SizeText, BoxText, TemplateName, OutputName;
};

// These keys are merged into the row's own JSON by filesView, so a key equal to one of the row's
// would replace that value.
template <class V>
void Fields(V& v, rowTexts& r) {
  v("sizeText", r.SizeText);
  v("boxText", r.BoxText);
  v("templateName", r.TemplateName);
  v("outputName", r.OutputName);
}

}  // namespace

Json stateView(App& app) {
  // One copy of the configuration serves the whole answer, so Session and SessionUser belong to
  // the same reading.
  const Config c = app.cfg().Get();
  const auto policy = app.policy().current();
  stateRecord r;
  r.Version = kVersion;
  r.BuildDate = buildcfg::kBuildDate;
  r.Product = "Kestrova";
  // The policy's text wins only if something is left after trimming; a hotline of blanks alone
  // falls back to the built-in one.
  r.Hotline = blank(policy->Hotline) ? std::string(buildcfg::kHotline) : policy->Hotline;
  r.Website = blank(policy->Website) ? std::string(buildcfg::kWebsite) : policy->Website;
  r.Notice = policy->Notice;
  r.TenantName = policy->TenantName;
  r.Online = app.online().load();
  // The session decides, not the user record: a SessionUser without a Session still leaves "user"
  // null.
  if (!c.Session.empty()) r.User = c.SessionUser;
  r.Todo = app.inbox().todo();
  if (auto up = app.updates().available()) r.Update = updateView{up->Version, up->Notes, up->Required};
  r.Welcomed = c.Welcomed;
  r.Platform = app.plat().Name();
  r.Background = c.Background;
  r.DeviceID = shortDevice(c.DeviceID);
  return api::ToJSON(r);
}

Json settingsView(App& app) {
  return api::ToJSON(settingsViewOf(app.cfg().Get(), app.policy().current()->TSAURL, app.plat().Autostart()));
}

base::Result<Json> previewTemplate(App& app, const sigappear::Template& t, const std::string& thumb, double w,
                                   double h) {
  // Without a whole box of the page's, the template's own: the stamp a box without a size starts
  // from.
  double width = clampSize(w, 10, 1200), height = clampSize(h, 8, 1200);
  // One missing side replaces both, so the proportions come from a single source: 300 by 0 takes
  // the template's own box, while 5 by 50 counts as given and becomes 10 by 50.
  if (width == 0 || height == 0) {
    const sigappear::Size own = sigappear::OwnBox(t);
    width = clampSize(own.w, 10, 1200);
    height = clampSize(own.h, 8, 1200);
  }
  sigappear::Data data{"NGUYỄN VĂN A", "CÔNG TY TNHH MẪU", "0101234567", app.time().now()};
  // A certificate that can't be found is no error here; the preview keeps the sample signer above.
  if (!thumb.empty()) {
    if (auto c = app.certs().get(thumb); c.ok()) {
      data.SignerName = c->Info.DisplayName();
      data.Org = c->Info.Org;
      data.TaxCode = c->Info.TaxCode;
    }
  }
  // Declared before the image taken from it and local to this call, so it outlives the rendering
  // that uses that image.
  AppearanceCache images(app.gallery().dir());
  KX_TAKE(img, images.stamp(t));
  const auto refused = [](const base::Error& err) { return apperr::Err(apperr::New("KX-402", err.Message())); };
  KX_TAKE_OR(picture, sigappear::Render(t, img.get(), data, width, height), refused);
  KX_TAKE_OR(png, image::EncodePNG(picture), refused);
  return Json{{"image", "data:image/png;base64," + base::Base64Encode(png)}};
}

// Rows follow the order of the list's snapshot. The size and count cover only the checked rows:
// with 2 MB checked and 3 MB unchecked, the total is that of the 2 MB file.
Json filesView(App& app) {
  const Config c = app.cfg().Get();
  const std::vector<Box> defaults = BoxesFromJSON(c.DefaultBoxes);
  // Made an array at once, so that an empty list answers [] and not null.
  Json rows = Json::array();
  std::int64_t total = 0;
  int checked = 0;
  for (const FileRow& r : app.files().list().snapshot()) {
    // An invisible signature has a fixed label and skips the template lookup.
    const bool invisible = r.Template == "invisible";
    Json v = FileRowToJSON(r);
    v.update(api::ToJSON(rowTexts{base::HumanSize(r.Size), boxSummary(r, defaults, invisible),
                                  invisible ? std::string("Ký ẩn") : c.resolveTemplate(r.Template).first.Name,
                                  r.Output.empty() ? std::string() : baseName(r.Output)}));
    rows.push_back(std::move(v));
    if (r.Checked) {
      total += r.Size;
      ++checked;
    }
  }
  return Json{{"rows", std::move(rows)}, {"totalSize", base::HumanSize(total)}, {"checked", checked}};
}

// Call it after the add has finished, since the view is taken from the list as it stands now.
// "errors" is null, not an empty array, when nothing failed.
Json addAnswer(App& app, const AddResult& r) {
  Json errors;
  for (const auto& e : r.errors) errors.push_back(e->ToJSON());
  return Json{{"added", r.added}, {"errors", errors.empty() ? Json() : errors}, {"view", filesView(app)}};
}

// Picks the file to show: the output if asked for and present, else the row's own PDF, else a PDF
// made by ensurePDF. Asking for "output" on a row not yet signed therefore shows the source.
base::Result<Json> previewRow(const base::Context& ctx, App& app, LocalServer& srv, const std::string& id,
                              const std::string& which) {
  const auto row = app.files().list().get(id);
  if (!row) return apperr::Err(apperr::New("KX-211", std::string()));
  std::string path;
  if (which == "output" && !row->Output.empty()) {
    path = row->Output;
  } else if (row->Kind == "pdf") {
    path = row->Path;
  } else {
    KX_TAKE(pdf, app.files().ensurePDF(ctx, *row, app.cfg().Get()));
    path = pdf;
  }
  std::error_code ec;
  if (!fs::is_regular_file(sys::FsPath(path), ec)) {
    // A directory, for instance, sets no error code and so gets the fixed text.
    return mapFileErr(base::New(ec ? ec.message() : std::string("không phải tệp")), row->Name);
  }
  // Stays 0 when the file can't be read or CheckSignable refuses it; the preview is still offered.
  int pages = 0;
  if (auto bytes = readFileMapped(path); bytes.ok()) {
    auto n = pdf::CheckSignable((*bytes)->bytes());
    // The fault is asked about after CheckSignable has gone through the mapped bytes, because a
    // count drawn from a failed read must be dropped.
    if (n.ok() && !(*bytes)->Fault()) pages = *n;
  }
  return Json{{"url", "/pdf/" + srv.registerPreview(path)}, {"pages", pages}, {"name", baseName(path)}};
}

base::Result<Json> verifyWithPreview(const base::Context& ctx, App& app, LocalServer& srv, const std::string& path) {
  // A failed verification returns here, before a preview is registered for the file.
  KX_TAKE(report, app.verifier().verify(ctx, path));
  return Json{{"report", VerifyReportToJSON(report)}, {"url", "/pdf/" + srv.registerPreview(path)}};
}

// Runs once the file is whole under its final name. A purpose not named here is treated as a file
// to sign.
base::Result<Json> afterUpload(App& app, const std::string& purpose, const std::string& path, const std::string& name) {
  if (purpose == "verify" || purpose == "big") return Json{{"path", path}};
  if (purpose == "template") {
    auto bytes = sys::ReadFileToString(path);
    base::Error err = bytes.ok() ? base::Error() : bytes.error();
    if (!err) {
      auto img = sigappear::DecodeImage(*bytes);
      if (!img.ok()) err = img.error();
    }
    if (err) {
      // The upload already lies in the templates directory, so one that can't be read or decoded
      // as an image has to be removed, or it would stay there. The error carries the sender's file
      // name, as the stored one is generated.
      sys::RemoveQuietly(path);
      return apperr::Err(apperr::Wrap("KX-223", err, name));
    }
    return Json{{"file", baseName(path)}};
  }
  return addAnswer(app, app.files().add({path}, true));
}

}  // namespace desktop
