// "app.*": the state, the window, links, quitting and the log.
#include <chrono>
#include <thread>

#include "internal/api/api.h"
#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/server/calls.h"
#include "internal/desktop/server/rpc.h"
#include "internal/desktop/server/views.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

struct showParams {
  std::vector<std::string> Paths;
  std::string Screen;
  template <class V>
  friend void Fields(V& v, showParams& p) {
    v("paths", p.Paths);
    v("screen", p.Screen);
  }
};

struct resizeParams {
  int W = 0, H = 0;
  template <class V>
  friend void Fields(V& v, resizeParams& p) {
    v("w", p.W);
    v("h", p.H);
  }
};

struct urlParams {
  std::string URL;
  template <class V>
  friend void Fields(V& v, urlParams& p) {
    v("url", p.URL);
  }
};

struct pollParams {
  std::int64_t Since = 0;
  template <class V>
  friend void Fields(V& v, pollParams& p) {
    v("since", p.Since);
  }
};

struct welcomeParams {
  bool ShareCerts = false;
  std::string Phone;
  template <class V>
  friend void Fields(V& v, welcomeParams& p) {
    v("shareCerts", p.ShareCerts);
    v("phone", p.Phone);
  }
};

struct logParams {
  std::string Where, Message;
  template <class V>
  friend void Fields(V& v, logParams& p) {
    v("where", p.Where);
    v("message", p.Message);
  }
};

}  // namespace

void registerAppCalls(LocalServer& srv) {
  App& app = srv.app();
  srv.add("app.state",
          method<empty>([&app](const base::Context&, empty&) -> base::Result<Json> { return stateView(app); }));

  srv.add("app.poll", method<pollParams>([&app](const base::Context&, pollParams& p) -> base::Result<Json> {
            Json j;
            const auto job = app.runner().jobs().snapshot();
            j["job"] = job ? JobToJSON(*job) : Json();
            Json notices;
            for (const Notice& n : app.notices().since(p.Since)) notices.push_back(NoticeToJSON(n));
            j["notices"] = std::move(notices);
            j["todo"] = app.inbox().todo();
            j["online"] = app.online().load();
            j["goto"] = app.takeGoto();
            return j;
          }));

  srv.add("app.show", method<showParams>([&app, &srv](const base::Context&, showParams& p) -> base::Error {
            // A program that is ending would take the files into a life that does not go on: the
            // start that hands them over is told so, waits for this one to go and opens them itself.
            if (app.ctx().Done()) return apperr::Err(apperr::New("KX-404"));
            if (!p.Paths.empty()) {
              // Answered before the files are analysed: a slow file must not make a second start give
              // up and hand the same file over again.
              srv.go([&app, paths = std::move(p.Paths)](const base::Context&) { app.OpenFiles(paths); });
            } else if (!p.Screen.empty()) {
              app.OpenScreen(p.Screen);
            }
            app.plat().ShowWindow();
            return base::Error();
          }));

  srv.add("app.resize", method<resizeParams>([&app](const base::Context&, resizeParams& p) {
            if (p.W >= 400 && p.W <= 4000 && p.H >= 300 && p.H <= 3000) app.plat().ResizeWindow(p.W, p.H);
          }));

  srv.add("app.openUrl", method<urlParams>([&app](const base::Context&, urlParams& p) -> base::Error {
            const std::string url = base::TrimSpace(p.URL);
            if (url.rfind("https:", 0) != 0 && url.rfind("http://", 0) != 0 && url.rfind("tel:", 0) != 0) {
              return apperr::Err(apperr::New("KX-999"));
            }
            return app.plat().OpenURL(url);
          }));

  srv.add("app.quit", method<empty>([&app, &srv](const base::Context&, empty&) {
            // The answer reaches the page before the window goes.
            srv.go([&app](const base::Context&) {
              std::this_thread::sleep_for(std::chrono::milliseconds(150));
              app.plat().Quit();
            });
          }));

  srv.add("app.hide", method<empty>([&app](const base::Context&, empty&) {
            if (auto* hider = Probe<WindowHider>(&app.plat())) hider->HideWindow();
          }));

  srv.add("app.welcome",
          method<welcomeParams>([&app, &srv](const base::Context&, welcomeParams& p) -> base::Result<Json> {
            KX_TRY_ERR(saveConfig(app.cfg(), app.log(), [&](Config& c) {
              c.Welcomed = true;
              c.ShareCerts = p.ShareCerts;
              c.ContactPhone = api::NormalizePhone(p.Phone);
            }));
            srv.go([&app](const base::Context& ctx) { app.policy().helloQuiet(ctx); });
            return stateView(app);
          }));

  srv.add("app.openLogs", method<empty>([&app](const base::Context&, empty&) {
            return app.plat().OpenPath(sys::JoinPath(app.dataDir(), "logs"));
          }));

  srv.add("app.logError", method<logParams>([&app](const base::Context&, logParams& p) {
            app.log().Logf("GIAO DIỆN %s: %s", p.Where, p.Message);
          }));
}

}  // namespace desktop
