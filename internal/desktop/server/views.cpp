#include "internal/desktop/server/views.h"

#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/server/http_util.h"
#include "internal/desktop/server/upload.h"
#include "internal/sigappear/render.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

constexpr const char* kBuildDate = "30/09/2026";

}  // namespace

std::string shortDevice(std::string_view id) { return base::ToUpperASCII(id.substr(0, 8)); }

Json stateView(App& app) {
  const Config c = app.cfg().Get();
  Json j;
  j["version"] = kVersion;
  j["buildDate"] = kBuildDate;
  j["product"] = "Kestrova";
  j["hotline"] = apperr::Hotline();
  j["website"] = apperr::Website();
  j["notice"] = "";
  j["tenantName"] = "";
  j["online"] = app.online().load();
  j["user"] = (!c.Session.empty() && !c.SessionUser.is_null()) ? c.SessionUser : Json();
  j["todo"] = 0;
  j["update"] = nullptr;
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
  j["policyTsa"] = "";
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
      std::filesystem::remove(sys::FsPath(path), ec);
      return apperr::Err(apperr::Wrap("KX-223", err, name));
    }
    return Json{{"file", baseName(path)}};
  }
  (void)app;
  return apperr::Err(apperr::New("KX-999")->WithDetail("danh sách tệp chưa nhận tệp tải lên"));
}

}  // namespace desktop
