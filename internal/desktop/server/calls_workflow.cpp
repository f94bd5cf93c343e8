// The workflow's calls: session, lists, request actions, sending, signing and saving.
#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/base/result.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/server/calls.h"
#include "internal/desktop/server/rpc.h"
#include "internal/desktop/server/views.h"
#include "internal/desktop/workflow/workflow.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

namespace fs = std::filesystem;

struct loginParams {
  std::string Phone, Password;
  template <class V>
  friend void Fields(V& v, loginParams& p) {
    v("phone", p.Phone);
    v("password", p.Password);
  }
};

struct passwordParams {
  std::string Old, New;
  template <class V>
  friend void Fields(V& v, passwordParams& p) {
    v("old", p.Old);
    v("new", p.New);
  }
};

struct boxParams {
  std::string Box;
  template <class V>
  friend void Fields(V& v, boxParams& p) {
    v("box", p.Box);
  }
};

struct fileParams {
  std::string ID, File;
  template <class V>
  friend void Fields(V& v, fileParams& p) {
    v("id", p.ID);
    v("file", p.File);
  }
};

struct actionParams {
  std::string ID, Comment;
  template <class V>
  friend void Fields(V& v, actionParams& p) {
    v("id", p.ID);
    v("comment", p.Comment);
  }
};

// Row id (or file id) to a list of wire boxes; null or absent gives none.
base::Result<std::map<std::string, std::vector<api::Box>>> boxesOf(const Json& j) {
  std::map<std::string, std::vector<api::Box>> out;
  if (j.is_null()) return out;
  if (base::Error err = api::FromJSON(j, out)) return paramError(err);
  return out;
}

struct sendParams {
  std::string Title, Note, Deadline;
  std::vector<std::string> Rows, Approvers, Signers;
  Json Boxes;
  template <class V>
  friend void Fields(V& v, sendParams& p) {
    v("title", p.Title);
    v("note", p.Note);
    v("deadline", p.Deadline);
    v("rows", p.Rows);
    v("approvers", p.Approvers);
    v("signers", p.Signers);
    v("boxes", p.Boxes);
  }
};

struct signParams {
  std::string ID, Cert;
  Json Boxes;
  template <class V>
  friend void Fields(V& v, signParams& p) {
    v("id", p.ID);
    v("cert", p.Cert);
    v("boxes", p.Boxes);
  }
};

}  // namespace

void registerWorkflow(LocalServer& srv) {
  App& app = srv.app();
  Workflow& wf = srv.workflow();

  srv.add("wf.login", method<loginParams>([&](const base::Context& ctx, loginParams& p) -> base::Result<Json> {
            if (base::Error err = wf.login(ctx, p.Phone, p.Password)) return err;
            return stateView(app);
          }));

  srv.add("wf.openOrgAdmin", method<empty>([&](const base::Context&, empty&) -> base::Error {
            return app.plat().OpenURL(app.client().base() + "/quan-ly/");
          }));

  srv.add("wf.logout", method<empty>([&](const base::Context& ctx, empty&) -> base::Result<Json> {
            KX_TRY_ERR(wf.logout(ctx));
            return stateView(app);
          }));

  srv.add("wf.changePassword", method<passwordParams>([&](const base::Context& ctx, passwordParams& p) -> base::Error {
            return wf.changePassword(ctx, p.Old, p.New);
          }));

  srv.add("wf.colleagues", method<empty>([&](const base::Context& ctx, empty&) -> base::Result<Json> {
            KX_TAKE(list, wf.colleagues(ctx));
            return api::ToJSON(list);
          }));

  srv.add("wf.list", method<boxParams>([&](const base::Context& ctx, boxParams& p) -> base::Result<Json> {
            KX_TAKE(list, wf.listRequests(ctx, p.Box));
            Json items = Json::array();
            for (const api::Request& r : list.Items) items.push_back(requestView(r, wf.receivedDir(r.ID)));
            return Json{{"items", std::move(items)}, {"todo", list.Todo}};
          }));

  srv.add("wf.get", method<idParams>([&](const base::Context& ctx, idParams& p) -> base::Result<Json> {
            if (base::Error err = wf.requireLogin()) return err;
            KX_TAKE(r, wf.getRequest(ctx, p.ID));
            return requestView(r, wf.receivedDir(r.ID));
          }));

  srv.add("wf.openReceived", method<idParams>([&](const base::Context&, idParams& p) -> base::Error {
            const std::string dir = wf.receivedDir(p.ID);
            std::error_code ec;
            if (dir.empty() || !fs::is_directory(sys::FsPath(dir), ec)) {
              return apperr::Err(apperr::New("KX-211", "thư mục nhận về"));
            }
            return app.plat().OpenPath(dir);
          }));

  srv.add("wf.send", method<sendParams>([&](const base::Context& ctx, sendParams& p) -> base::Result<Json> {
            KX_TAKE(boxes, boxesOf(p.Boxes));
            sendInput in{p.Title, p.Note, p.Deadline, p.Rows, p.Approvers, p.Signers, std::move(boxes)};
            KX_TAKE(r, wf.sendRequest(ctx, in));
            return requestView(r);
          }));

  srv.add("wf.preview", method<fileParams>([&](const base::Context& ctx, fileParams& p) -> base::Result<Json> {
            if (base::Error err = wf.requireLogin()) return err;
            KX_TAKE(r, wf.getRequest(ctx, p.ID));
            for (const api::File& f : r.Files) {
              if (f.ID != p.File) continue;
              KX_TAKE(local, wf.fetchRequestFile(ctx, r.ID, f));
              return Json{{"url", "/pdf/" + srv.registerPreview(local)}, {"name", f.Name}, {"pages", f.Pages}};
            }
            return apperr::Err(apperr::New("KX-211", p.File));
          }));

  for (const char* action : {"approve", "reject", "cancel"}) {
    srv.add(std::string("wf.") + action,
            method<actionParams>(
                [&wf, action = std::string(action)](const base::Context& ctx, actionParams& p) -> base::Result<Json> {
                  KX_TAKE(r, wf.act(ctx, p.ID, action, p.Comment));
                  return requestView(r);
                }));
  }

  srv.add("wf.sign", method<signParams>([&](const base::Context&, signParams& p) -> base::Result<Json> {
            KX_TAKE(boxes, boxesOf(p.Boxes));
            KX_TAKE(job, wf.startRequestSign(p.ID, p.Cert, boxes));
            return JobToJSON(job);
          }));

  srv.add("wf.save", method<idParams>([&](const base::Context& ctx, idParams& p) -> base::Result<Json> {
            KX_TAKE(saved, wf.saveFiles(ctx, p.ID));
            return Json{{"saved", saved}};
          }));
}

}  // namespace desktop
