// "certs.*" that only touch the settings, "settings.*" and "folder.*".
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/core/settings.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/desktop/server/calls.h"
#include "internal/desktop/server/rpc.h"
#include "internal/desktop/server/views.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

// Shared by selecting and viewing a certificate and by forgetting its PIN. The handlers upper-case
// the value, so "ab12" and "AB12" name the same certificate.
struct ThumbParams {
  std::string Thumb;
  template <class V>
  friend void Fields(V& v, ThumbParams& p) {
    v("thumb", p.Thumb);
  }
};

struct ListParams {
  bool Refresh = false;
  template <class V>
  friend void Fields(V& v, ListParams& p) {
    v("refresh", p.Refresh);
  }
};

struct PinParams {
  std::string Thumb, Pin;
  template <class V>
  friend void Fields(V& v, PinParams& p) {
    v("thumb", p.Thumb);
    v("pin", p.Pin);
  }
};

struct AutoSignParams {
  std::string Thumb;
  bool On = false;
  template <class V>
  friend void Fields(V& v, AutoSignParams& p) {
    v("thumb", p.Thumb);
    v("on", p.On);
  }
};

struct InitialParams {
  std::string Initial;
  template <class V>
  friend void Fields(V& v, InitialParams& p) {
    v("initial", p.Initial);
  }
};

}  // namespace

// The maps SavedPins and AutoSign are keyed by the upper-case thumbprint. Handlers here convert
// before they look up or store; a key kept in another case would not be found again.
void registerSettingsCalls(LocalServer& srv) {
  App& app = srv.app();

  srv.add("certs.list", method<ListParams>([&app](const base::Context&, ListParams& p) -> base::Result<Json> {
            KX_TAKE(certs, app.certs().load(p.Refresh));
            // One copy of the settings serves the whole loop, so the views and the selection agree
            // even if a save happens meanwhile.
            const Config c = app.cfg().Get();
            Json list = Json::array();
            std::string selected, firstValid;
            for (const CertEntry& e : certs) {
              const CertView v = app.certs().view(e, c);
              // The remembered certificate stays selected even when it has expired, because it was
              // the user's choice.
              if (v.Thumb == c.Cert) selected = v.Thumb;
              // Remembers the first certificate in list order that has not expired, for use when
              // the remembered one is gone.
              if (firstValid.empty() && v.Status != "expired") firstValid = v.Thumb;
              list.push_back(CertViewToJSON(v));
            }
            if (selected.empty()) {
              // Falls back in steps: the first unexpired certificate, else the first of the list,
              // else the remembered thumbprint although nothing matches it. With an expired and a
              // valid certificate and "ABSENT" remembered, the valid one is selected.
              if (!firstValid.empty()) selected = firstValid;
              else if (!list.empty()) selected = list.front()["thumb"].get<std::string>();
              else selected = c.Cert;
            }
            // list is moved from here, so its front must have been read before this point.
            return Json{{"certs", std::move(list)}, {"selected", selected}};
          }));

  srv.add("certs.select", method<ThumbParams>([&app](const base::Context&, ThumbParams& p) {
            const std::string thumb = base::ToUpperASCII(p.Thumb);
            // Stored without checking that the certificate is present; certs.list copes with one
            // that is missing.
            return saveConfig(app.cfg(), app.log(), [&](Config& c) { c.Cert = thumb; });
          }));

  srv.add("certs.view", method<ThumbParams>([&app](const base::Context& ctx, ThumbParams& p) {
            return app.plat().ViewCert(ctx, base::ToUpperASCII(p.Thumb));
          }));

  srv.add("certs.savePin", method<PinParams>([&app](const base::Context&, PinParams& p) {
            return savePIN(app.plat(), app.cfg(), app.log(), app.certs(), base::ToUpperASCII(p.Thumb), p.Pin);
          }));

  srv.add("certs.forgetPin", method<ThumbParams>([&app](const base::Context&, ThumbParams& p) {
            const std::string thumb = base::ToUpperASCII(p.Thumb);
            // Erasing a thumbprint that has no PIN changes nothing and is no error.
            return saveConfig(app.cfg(), app.log(), [&](Config& c) { c.SavedPins.erase(thumb); });
          }));

  srv.add("certs.autoSign", method<AutoSignParams>([&app](const base::Context&, AutoSignParams& p) -> base::Error {
            const std::string thumb = base::ToUpperASCII(p.Thumb);
            // The PIN is required for switching on alone; switching off goes through without one.
            if (p.On) {
              const Config c = app.cfg().Get();
              auto it = c.SavedPins.find(thumb);
              // An entry that exists but is empty counts as no saved PIN.
              if (it == c.SavedPins.end() || it->second.empty()) {
                return apperr::Err(
                    apperr::New("KX-114")->WithFix("Tự động ký cần lưu mã PIN trước: tích Lưu mã PIN cho chữ ký này."));
              }
            }
            // Off removes the entry instead of storing false, so the map holds just the
            // certificates switched on.
            return saveConfig(app.cfg(), app.log(), [&](Config& c) {
              if (p.On) c.AutoSign[thumb] = true;
              else c.AutoSign.erase(thumb);
            });
          }));

  srv.add("settings.get",
          method<Empty>([&app](const base::Context&, Empty&) -> base::Result<Json> { return settingsView(app); }));

  srv.add("settings.save",
          method<SettingsChange>([&app, &srv](const base::Context&, SettingsChange& p) -> base::Result<Json> {
            // Set by saveSettings when this change newly gives consent.
            bool consentChanged = false;
            base::Error err = saveSettings(app.plat(), app.cfg(), app.log(), p, consentChanged);
            // Consenting anew to share the certificates says so to the server at once, on a task of ours.
            if (consentChanged) srv.go([&app](const base::Context& ctx) { app.policy().helloQuiet(ctx); });
            // Checked after the hello is started, so a consent reported as changed is announced
            // even when saveSettings also returns an error.
            if (err) return err;
            return settingsView(app);
          }));

  srv.add("folder.pick",
          method<InitialParams>([&app](const base::Context& ctx, InitialParams& p) -> base::Result<Json> {
            // An empty start folder means the output folder now in use.
            const std::string initial = p.Initial.empty() ? app.cfg().Get().OutputDir : p.Initial;
            auto picked = app.plat().PickFolder(ctx, "Chọn nơi lưu trữ file khi ký thành công", initial);
            if (!picked.ok()) {
              // A platform without dialogs makes the page ask for the path itself. A cancelled
              // dialog is no error and answers an empty path.
              if (picked.error().Is(ErrPickerUnavailable())) return needPrompt();
              return picked.error();
            }
            return Json{{"path", *picked}};
          }));

  srv.add("folder.setOutput", method<PathParams>([&app](const base::Context&, PathParams& p) -> base::Result<Json> {
            const std::string dir = base::TrimSpace(p.Path);
            // Trimming first makes a path of blanks count as not chosen.
            if (dir.empty()) return apperr::Err(apperr::New("KX-213", std::string("(chưa chọn)")));
            // A relative folder would follow the program's working folder, wherever that is.
            if (!sys::FsPath(dir).has_root_directory()) {
              return apperr::Err(apperr::New("KX-213", dir)->WithDetail("cần đường dẫn đầy đủ của thư mục"));
            }
            // The folder is made ready before it is saved, so a path that cannot be used never
            // replaces the working one.
            if (base::Error err = ensureOutputDir(dir)) return err;
            KX_TRY_ERR(saveConfig(app.cfg(), app.log(), [&](Config& c) { c.OutputDir = dir; }));
            return settingsView(app);
          }));

  srv.add("folder.openOutput", method<Empty>([&app](const base::Context&, Empty&) {
            const std::string dir = app.cfg().Get().OutputDir;
            std::error_code ec;
            const auto p = sys::FsPath(dir);
            // Returns true only when it created something, so the mode is set on a new folder and
            // an existing one keeps its own. A failure stays in ec, and the answer is then
            // whatever OpenPath reports.
            if (std::filesystem::create_directories(p, ec)) {
              std::filesystem::permissions(p, std::filesystem::perms(0755), ec);
            }
            return app.plat().OpenPath(dir);
          }));
}

}  // namespace desktop
