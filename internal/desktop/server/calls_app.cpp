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

// Each parameter struct lists its JSON keys in a Fields friend, which argument-dependent lookup
// finds. A body without these two keys leaves both members empty, so app.show with {} just raises
// the window.
struct ShowParams {
  std::vector<std::string> Paths;
  std::string Screen;
  template <class V>
  friend void Fields(V& v, ShowParams& p) {
    v("paths", p.Paths);
    v("screen", p.Screen);
  }
};

// The members are ints, so 400.5 is refused as a bad parameter before the handler runs. A side
// left at 0 falls below the lower bounds and resizes nothing.
struct ResizeParams {
  int W = 0, H = 0;
  template <class V>
  friend void Fields(V& v, ResizeParams& p) {
    v("w", p.W);
    v("h", p.H);
  }
};

struct UrlParams {
  std::string URL;
  template <class V>
  friend void Fields(V& v, UrlParams& p) {
    v("url", p.URL);
  }
};

// The id of the newest notice the page already has; 0 asks from the beginning.
struct PollParams {
  std::int64_t Since = 0;
  template <class V>
  friend void Fields(V& v, PollParams& p) {
    v("since", p.Since);
  }
};

struct WelcomeParams {
  bool ShareCerts = false;
  std::string Phone;
  template <class V>
  friend void Fields(V& v, WelcomeParams& p) {
    v("shareCerts", p.ShareCerts);
    v("phone", p.Phone);
  }
};

struct LogParams {
  std::string Where, Message;
  template <class V>
  friend void Fields(V& v, LogParams& p) {
    v("where", p.Where);
    v("message", p.Message);
  }
};

}  // namespace

// The handlers keep app and srv by reference and run long after this function returns, so both
// objects must outlive the table.
void registerAppCalls(LocalServer& srv) {
  App& app = srv.app();
  srv.add("app.state",
          method<Empty>([&app](const base::Context&, Empty&) -> base::Result<Json> { return stateView(app); }));

  srv.add("app.poll", method<PollParams>([&app](const base::Context&, PollParams& p) -> base::Result<Json> {
            Json j;
            const auto job = app.runner().jobs().snapshot();
            // With no job record the key is still sent, as null.
            j["job"] = job ? JobToJSON(*job) : Json();
            // Stays null rather than an empty array when nothing is newer than Since, so the page
            // has to accept both.
            Json notices;
            for (const Notice& n : app.notices().since(p.Since)) notices.push_back(NoticeToJSON(n));
            j["notices"] = std::move(notices);
            j["todo"] = app.inbox().todo();
            j["online"] = app.online().load();
            // Taking the requested screen also clears it: the poll that reads "verify" is the last
            // to see it, and the next gets an empty string.
            j["goto"] = app.takeGoto();
            return j;
          }));

  srv.add("app.show", method<ShowParams>([&app, &srv](const base::Context&, ShowParams& p) -> base::Error {
            // A program that is ending would take the files into a life that does not go on: the
            // start that hands them over is told so, waits for this one to go and opens them itself.
            if (app.ctx().Done()) return apperr::Err(apperr::New("KX-404"));
            // Paths win over Screen: with both given, the screen is ignored.
            if (!p.Paths.empty()) {
              // Answered before the files are analysed: a slow file must not make a second start give
              // up and hand the same file over again.
              srv.go([&app, paths = std::move(p.Paths)](const base::Context&) { app.OpenFiles(paths); });
            } else if (!p.Screen.empty()) {
              app.OpenScreen(p.Screen);
            }
            // Reached with paths, with a screen and with neither, and without waiting for the
            // files to be opened.
            app.plat().ShowWindow();
            return base::Error();
          }));

  srv.add("app.resize", method<ResizeParams>([&app](const base::Context&, ResizeParams& p) {
            // The bounds are inclusive: 400 x 300 and 4000 x 3000 resize, 399 x 300 does not. A
            // size outside them is ignored and the call still answers ok.
            if (p.W >= 400 && p.W <= 4000 && p.H >= 300 && p.H <= 3000) app.plat().ResizeWindow(p.W, p.H);
          }));

  srv.add("app.openUrl", method<UrlParams>([&app](const base::Context&, UrlParams& p) -> base::Error {
            const std::string url = base::TrimSpace(p.URL);
            if (url.rfind("https:", 0) != 0 && url.rfind("http://", 0) != 0 && url.rfind("tel:", 0) != 0) {
              return apperr::Err(apperr::New("KX-999"));
            }
            return app.plat().OpenURL(url);
          }));

  srv.add("app.quit", method<Empty>([&app, &srv](const base::Context&, Empty&) {
            // The answer reaches the page before the window goes.
            srv.go([&app](const base::Context&) {
              // The sleep runs on the task given to srv.go, so it does not hold up the handler.
              std::this_thread::sleep_for(std::chrono::milliseconds(150));
              app.plat().Quit();
            });
          }));

  srv.add("app.hide", method<Empty>([&app](const base::Context&, Empty&) {
            // Hiding is an optional ability of the platform: without it Probe gives null and the
            // call succeeds having done nothing.
            if (auto* hider = Probe<WindowHider>(&app.plat())) hider->HideWindow();
          }));

  srv.add("app.welcome",
          method<WelcomeParams>([&app, &srv](const base::Context&, WelcomeParams& p) -> base::Result<Json> {
            // A failed save returns here, before the hello is started, so nothing is announced
            // that was not kept.
            KX_TRY_ERR(saveConfig(app.cfg(), app.log(), [&](Config& c) {
              c.Welcomed = true;
              c.ShareCerts = p.ShareCerts;
              c.ContactPhone = api::NormalizePhone(p.Phone);
            }));
            srv.go([&app](const base::Context& ctx) { app.policy().helloQuiet(ctx); });
            return stateView(app);
          }));

  srv.add("app.openLogs", method<Empty>([&app](const base::Context&, Empty&) {
            return app.plat().OpenPath(sys::JoinPath(app.dataDir(), "logs"));
          }));

  srv.add("app.logError", method<LogParams>([&app](const base::Context&, LogParams& p) {
            // The page's text goes in as arguments and not as the format, so a percent sign in it
            // is not read as a directive.
            app.log().Logf("GIAO DIỆN %s: %s", p.Where, p.Message);
          }));
}

}  // namespace desktop
