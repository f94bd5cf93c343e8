#include "internal/desktop/server/views.h"

#include <cmath>
#include <filesystem>

#include "internal/api/api.h"
#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/gallery.h"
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
  if (!(v > 0)) return 0;
  return std::min(std::max(v, lo), hi);
}

}  // namespace

std::string shortDevice(std::string_view id) { return base::ToUpperASCII(id.substr(0, 8)); }

Json stateView(App& app) {
  const Config c = app.cfg().Get();
  const auto policy = app.Policy();
  Json j;
  j["version"] = kVersion;
  j["buildDate"] = buildcfg::kBuildDate;
  j["product"] = "Kestrova";
  j["hotline"] = blank(policy->Hotline) ? std::string(buildcfg::kHotline) : policy->Hotline;
  j["website"] = blank(policy->Website) ? std::string(buildcfg::kWebsite) : policy->Website;
  j["notice"] = policy->Notice;
  j["tenantName"] = policy->TenantName;
  j["online"] = app.online().load();
  j["user"] = (!c.Session.empty() && !c.SessionUser.is_null()) ? c.SessionUser : Json();
  j["todo"] = app.todo();
  if (auto up = app.availableUpdate()) {
    j["update"] = Json{{"version", up->Version}, {"notes", up->Notes}, {"required", up->Required}};
  } else {
    j["update"] = nullptr;
  }
  j["welcomed"] = c.Welcomed;
  j["platform"] = app.plat().Name();
  j["background"] = c.Background;
  j["deviceId"] = shortDevice(c.DeviceID);
  return j;
}

Json settingsView(App& app) {
  const Config c = app.cfg().Get();
  Json j;
  j["outputDir"] = c.OutputDir;
  j["autoConvert"] = c.AutoConvert;
  j["compress"] = c.Compress;
  j["compressQuality"] = c.CompressQuality;
  j["useTsa"] = c.UseTSA;
  j["tsaUrl"] = c.TSAURL;
  j["policyTsa"] = app.Policy()->TSAURL;
  j["reason"] = c.Reason;
  j["location"] = c.Location;
  j["nameSuffix"] = c.NameSuffix;
  j["background"] = c.Background;
  j["autostart"] = app.plat().Autostart();
  j["expiryReminder"] = c.ExpiryReminder;
  j["shareCerts"] = c.ShareCerts.value_or(false);
  j["contactPhone"] = c.ContactPhone;
  j["defaultTemplate"] = c.DefaultTemplate;
  j["defaultBoxes"] = (c.DefaultBoxes.is_array() && !c.DefaultBoxes.empty()) ? c.DefaultBoxes : Json();
  j["autoSignPerDay"] = c.AutoSignPerDay;
  return j;
}

void settingsInput::bind(Binder& b) {
  b("autoConvert", AutoConvert);
  b("compress", Compress);
  b("compressQuality", CompressQuality);
  b("useTsa", UseTSA);
  b("tsaUrl", TSAURL);
  b("reason", Reason);
  b("location", Location);
  b("nameSuffix", NameSuffix);
  b("background", Background);
  b("autostart", Autostart);
  b("expiryReminder", ExpiryReminder);
  b("shareCerts", ShareCerts);
  b("contactPhone", ContactPhone);
  b("defaultTemplate", DefaultTemplate);
  b("autoSignPerDay", AutoSignPerDay);
  b("resetBoxes", ResetBoxes);
}

base::Error saveSettings(LocalServer& srv, const settingsInput& in) {
  App& app = srv.app();
  std::optional<std::string> tsa;
  if (in.TSAURL) {
    tsa = base::TrimSpace(*in.TSAURL);
    if (!tsa->empty() && tsa->rfind("http://", 0) != 0 && tsa->rfind("https://", 0) != 0) {
      return apperr::New("KX-305")->WithDetail("địa chỉ máy chủ dấu thời gian phải bắt đầu bằng http:// hoặc https://")->Err();
    }
  }
  if (in.Autostart) {
    if (base::Error err = app.plat().SetAutostart(*in.Autostart)) return apperr::Wrap("KX-999", err)->Err();
  }
  bool consentChanged = false;
  base::Error saved = app.UpdateConfig([&](Config& c) {
    if (in.AutoConvert) c.AutoConvert = *in.AutoConvert;
    if (in.Compress) c.Compress = *in.Compress;
    if (in.CompressQuality && *in.CompressQuality >= 10 && *in.CompressQuality <= 100) c.CompressQuality = *in.CompressQuality;
    if (in.UseTSA) c.UseTSA = *in.UseTSA;
    if (tsa) c.TSAURL = *tsa;
    if (in.Reason) c.Reason = base::TrimSpace(*in.Reason);
    if (in.Location) c.Location = base::TrimSpace(*in.Location);
    if (in.NameSuffix) c.NameSuffix = sanitizeSuffix(*in.NameSuffix);
    if (in.Background) c.Background = *in.Background;
    if (in.ExpiryReminder) c.ExpiryReminder = *in.ExpiryReminder;
    if (in.ShareCerts) {
      consentChanged = c.ShareCerts != in.ShareCerts;
      c.ShareCerts = *in.ShareCerts;
      c.Welcomed = true;
    }
    if (in.ContactPhone) c.ContactPhone = api::NormalizePhone(*in.ContactPhone);
    if (in.DefaultTemplate) {
      bool known = *in.DefaultTemplate == "invisible";
      for (const auto& t : c.Templates) known = known || t.ID == *in.DefaultTemplate;
      if (known) c.DefaultTemplate = *in.DefaultTemplate;
    }
    if (in.AutoSignPerDay && *in.AutoSignPerDay >= 1 && *in.AutoSignPerDay <= 1000) c.AutoSignPerDay = *in.AutoSignPerDay;
    if (in.ResetBoxes) c.DefaultBoxes = Json::array();
  });
  if (consentChanged) {
    srv.go([&app](const base::Context& ctx) { app.helloQuiet(ctx); });
  }
  if (saved) return apperr::Wrap("KX-213", saved, app.dataDir())->Err();
  return {};
}

base::Error savePIN(App& app, const std::string& thumb, const std::string& pinIn) {
  const std::string pin = base::TrimSpace(pinIn);
  if (pin.empty()) return apperr::New("KX-112")->Err();
  if (auto known = app.cert(thumb); !known.ok()) return known.error();
  if (base::Error err = app.plat().TestPIN(thumb, pin)) return err;
  auto sealed = app.plat().Protect(pin);
  if (!sealed.ok()) return apperr::Wrap("KX-114", sealed.error())->Err();
  return app.UpdateConfig([&](Config& c) { c.SavedPins[thumb] = base::Base64Encode(*sealed); });
}

Json templatesAnswer(App& app) {
  const Config c = app.cfg().Get();
  Json list = Json::array();
  for (const auto& t : c.Templates) list.push_back(sigappear::TemplateToJSON(t));
  return Json{{"templates", std::move(list)}, {"default", c.DefaultTemplate}};
}

base::Result<Json> saveTemplate(App& app, sigappear::Template t, bool setDefault) {
  t.Name = base::TrimSpace(t.Name);
  if (!t.ImageFile.empty()) {
    t.ImageFile = baseName(t.ImageFile);
    std::error_code ec;
    if (!galleryName(t.ImageFile) ||
        !fs::is_regular_file(sys::FsPath(joinPath(app.galleryDir(), t.ImageFile)), ec)) {
      return apperr::New("KX-402", std::string("không tìm thấy ảnh đã chọn, hãy chọn lại ảnh"))->Err();
    }
  }
  if (t.Color.empty()) t.Color = "#D0021B";
  if (base::Error err = t.Validate()) return apperr::New("KX-402", err.Message())->Err();
  if (t.ID.empty() || t.ID == "invisible") t.ID = "mau-" + newID(4);
  base::Error saved = app.UpdateConfig([&](Config& c) {
    bool replaced = false;
    for (auto& old : c.Templates) {
      if (old.ID == t.ID) {
        old = t;
        replaced = true;
      }
    }
    if (!replaced) c.Templates.push_back(t);
    if (setDefault) c.DefaultTemplate = t.ID;
  });
  if (saved) return saved;
  Json answer = templatesAnswer(app);
  answer["saved"] = t.ID;
  return answer;
}

base::Result<Json> deleteTemplate(App& app, const std::string& id) {
  auto lastOne = [] { return apperr::New("KX-402", std::string("cần giữ lại ít nhất một mẫu ký"))->Err(); };
  if (app.cfg().Get().Templates.size() < 2) return lastOne();
  bool wouldEmpty = false;
  (void)app.UpdateConfig([&](Config& c) {
    std::vector<sigappear::Template> kept;
    for (const auto& t : c.Templates) {
      if (t.ID != id) kept.push_back(t);
    }
    if (kept.empty()) {
      wouldEmpty = true;
      return;
    }
    c.Templates = std::move(kept);
    if (c.DefaultTemplate == id) c.DefaultTemplate = c.Templates.front().ID;
  });
  if (wouldEmpty) return lastOne();
  return templatesAnswer(app);
}

base::Result<Json> previewTemplate(App& app, const sigappear::Template& t, const std::string& thumb, double w, double h) {
  double width = clampSize(w, 10, 1200), height = clampSize(h, 8, 1200);
  if (width == 0) width = clampSize(t.Width, 10, 1200);
  if (height == 0) height = clampSize(t.Height, 8, 1200);
  if (width == 0 || height == 0) {
    width = 190;
    height = 60;
  }
  sigappear::Data data{"NGUYỄN VĂN A", "CÔNG TY TNHH MẪU", "0101234567", app.trustedNow()};
  if (!thumb.empty()) {
    if (auto c = app.cert(thumb); c.ok()) {
      data.SignerName = c->Info.DisplayName();
      data.Org = c->Info.Org;
      data.TaxCode = c->Info.TaxCode;
    }
  }
  appearanceCache images(app.galleryDir());
  auto img = images.stamp(t);
  if (!img.ok()) return img.error();
  auto picture = sigappear::Render(t, img->get(), data, width, height);
  if (!picture.ok()) return apperr::New("KX-402", picture.error().Message())->Err();
  auto png = image::EncodePNG(*picture);
  if (!png.ok()) return apperr::New("KX-402", png.error().Message())->Err();
  return Json{{"image", "data:image/png;base64," + base::Base64Encode(*png)}};
}

Json filesView(App& app) {
  const Config c = app.cfg().Get();
  const std::vector<Box> defaults = BoxesFromJSON(c.DefaultBoxes);
  Json rows = Json::array();
  std::int64_t total = 0;
  int checked = 0;
  for (const FileRow& r : app.files().snapshot()) {
    const bool invisible = r.Template == "invisible";
    Json v = FileRowToJSON(r);
    v["sizeText"] = humanSize(r.Size);
    v["boxText"] = boxSummary(r, defaults, invisible);
    v["templateName"] = invisible ? std::string("Ký ẩn") : c.resolveTemplate(r.Template).first.Name;
    v["outputName"] = r.Output.empty() ? std::string() : baseName(r.Output);
    rows.push_back(std::move(v));
    if (r.Checked) {
      total += r.Size;
      ++checked;
    }
  }
  return Json{{"rows", std::move(rows)}, {"totalSize", humanSize(total)}, {"checked", checked}};
}

Json addAnswer(App& app, const AddResult& r) {
  Json errors;
  for (const auto& e : r.errors) errors.push_back(e->ToJSON());
  return Json{{"added", r.added}, {"errors", errors.empty() ? Json() : errors}, {"view", filesView(app)}};
}

base::Result<Json> previewRow(const base::Context& ctx, App& app, LocalServer& srv, const std::string& id,
                              const std::string& which) {
  const auto row = app.files().get(id);
  if (!row) return apperr::New("KX-211", std::string())->Err();
  std::string path;
  if (which == "output" && !row->Output.empty()) {
    path = row->Output;
  } else if (row->Kind == "pdf") {
    path = row->Path;
  } else {
    auto pdf = app.ensurePDF(ctx, *row, app.cfg().Get());
    if (!pdf.ok()) return pdf.error();
    path = *pdf;
  }
  std::error_code ec;
  if (!fs::is_regular_file(sys::FsPath(path), ec)) {
    return mapFileErr(base::New(ec ? ec.message() : std::string("không phải tệp")), row->Name);
  }
  int pages = 0;
  if (auto bytes = readFileMapped(path); bytes.ok()) {
    auto n = pdf::CheckSignable((*bytes)->bytes());
    if (n.ok() && !(*bytes)->Fault()) pages = *n;
  }
  return Json{{"url", "/pdf/" + srv.registerPreview(path)}, {"pages", pages}, {"name", baseName(path)}};
}

base::Result<Json> verifyWithPreview(const base::Context& ctx, App& app, LocalServer& srv, const std::string& path) {
  auto report = app.VerifyFile(ctx, path);
  if (!report.ok()) return report.error();
  return Json{{"report", VerifyReportToJSON(*report)}, {"url", "/pdf/" + srv.registerPreview(path)}};
}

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
      std::error_code ec;
      fs::remove(sys::FsPath(path), ec);
      return apperr::Wrap("KX-223", err, name)->Err();
    }
    return Json{{"file", baseName(path)}};
  }
  return addAnswer(app, app.addFiles({path}, true));
}

}  // namespace desktop
