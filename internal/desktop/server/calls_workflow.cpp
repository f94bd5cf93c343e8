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

// Fields pairs each wire key with the member it fills, and the param structs below work the same
// way. Members can be renamed freely, but changing a quoted key breaks the pages that send it.
struct LoginParams {
  std::string Phone, Password;
  template <class V>
  friend void Fields(V& v, LoginParams& p) {
    v("phone", p.Phone);
    v("password", p.Password);
  }
};

struct PasswordParams {
  std::string Old, New;
  template <class V>
  friend void Fields(V& v, PasswordParams& p) {
    v("old", p.Old);
    v("new", p.New);
  }
};

struct BoxParams {
  std::string Box;
  template <class V>
  friend void Fields(V& v, BoxParams& p) {
    v("box", p.Box);
  }
};

struct RequestFileParams {
  std::string ID, File;
  template <class V>
  friend void Fields(V& v, RequestFileParams& p) {
    v("id", p.ID);
    v("file", p.File);
  }
};

// Shared by wf.approve, wf.reject and wf.cancel, which differ only in the action name their
// handlers hold.
struct ActionParams {
  std::string ID, Comment;
  template <class V>
  friend void Fields(V& v, ActionParams& p) {
    v("id", p.ID);
    v("comment", p.Comment);
  }
};

// Row id (or file id) to a list of wire boxes; null or absent gives none.
base::Result<std::map<std::string, std::vector<api::Box>>> boxesOf(const Json& j) {
  std::map<std::string, std::vector<api::Box>> out;
  if (j.is_null()) return out;
  // A value of the wrong shape becomes a parameter error, so the handlers that use this return
  // before they reach the workflow.
  if (base::Error err = api::FromJSON(j, out)) return paramError(err);
  return out;
}

struct SendParams {
  std::string Title, Note, Deadline;
  std::vector<std::string> Rows, Approvers, Signers;
  // Kept as raw JSON because Fields only stores it; the handler decodes it with boxesOf, where
  // null is still allowed.
  Json Boxes;
  template <class V>
  friend void Fields(V& v, SendParams& p) {
    v("title", p.Title);
    v("note", p.Note);
    v("deadline", p.Deadline);
    v("rows", p.Rows);
    v("approvers", p.Approvers);
    v("signers", p.Signers);
    v("boxes", p.Boxes);
  }
};

struct SignParams {
  std::string ID, Cert;
  Json Boxes;
  template <class V>
  friend void Fields(V& v, SignParams& p) {
    v("id", p.ID);
    v("cert", p.Cert);
    v("boxes", p.Boxes);
  }
};

}  // namespace

// The handlers run after this function has returned. Capturing by reference works because srv, app
// and wf are themselves references to longer-lived objects; an ordinary local captured the same
// way would dangle.
void registerWorkflowCalls(LocalServer& srv) {
  App& app = srv.app();
  Workflow& wf = srv.workflow();

  srv.add("wf.login", method<LoginParams>([&](const base::Context& ctx, LoginParams& p) -> base::Result<Json> {
            if (base::Error err = wf.login(ctx, p.Phone, p.Password)) return err;
            // Built after the login succeeded, so the page gets the new state in the same answer.
            return stateView(app);
          }));

  srv.add("wf.openOrgAdmin", method<Empty>([&](const base::Context&, Empty&) -> base::Error {
            // Plain concatenation: the base must not end in a slash, or the address gets two in a
            // row.
            return app.plat().OpenURL(app.client().base() + "/quan-ly/");
          }));

  srv.add("wf.logout", method<Empty>([&](const base::Context& ctx, Empty&) -> base::Result<Json> {
            KX_TRY_ERR(wf.logout(ctx));
            return stateView(app);
          }));

  srv.add("wf.changePassword", method<PasswordParams>([&](const base::Context& ctx, PasswordParams& p) -> base::Error {
            return wf.changePassword(ctx, p.Old, p.New);
          }));

  srv.add("wf.colleagues", method<Empty>([&](const base::Context& ctx, Empty&) -> base::Result<Json> {
            KX_TAKE(list, wf.colleagues(ctx));
            return api::ToJSON(list);
          }));

  srv.add("wf.list", method<BoxParams>([&](const base::Context& ctx, BoxParams& p) -> base::Result<Json> {
            KX_TAKE(list, wf.listRequests(ctx, p.Box));
            Json items = Json::array();
            for (const api::Request& r : list.Items) items.push_back(requestView(r, wf.receivedDir(r.ID)));
            return Json{{"items", std::move(items)}, {"todo", list.Todo}};
          }));

  srv.add("wf.get", method<IdParams>([&](const base::Context& ctx, IdParams& p) -> base::Result<Json> {
            if (base::Error err = wf.requireLogin()) return err;
            KX_TAKE(r, wf.getRequest(ctx, p.ID));
            return requestView(r, wf.receivedDir(r.ID));
          }));

  srv.add("wf.openReceived", method<IdParams>([&](const base::Context&, IdParams& p) -> base::Error {
            const std::string dir = wf.receivedDir(p.ID);
            std::error_code ec;
            // The empty path is tested first, so is_directory never sees it. With ec, a file
            // system failure gives false instead of throwing, so a missing folder, a plain file
            // and a failed lookup all end in the same KX-211.
            if (dir.empty() || !fs::is_directory(sys::FsPath(dir), ec)) {
              return apperr::Err(apperr::New("KX-211", "thư mục nhận về"));
            }
            return app.plat().OpenPath(dir);
          }));

  srv.add("wf.send", method<SendParams>([&](const base::Context& ctx, SendParams& p) -> base::Result<Json> {
            KX_TAKE(boxes, boxesOf(p.Boxes));
            // The order must match SendInput: the first three are all strings and the next three
            // all string lists, so a swapped pair would still compile.
            SendInput in{p.Title, p.Note, p.Deadline, p.Rows, p.Approvers, p.Signers, std::move(boxes)};
            KX_TAKE(r, wf.sendRequest(ctx, in));
            return requestView(r);
          }));

  srv.add("wf.preview",
          method<RequestFileParams>([&](const base::Context& ctx, RequestFileParams& p) -> base::Result<Json> {
            if (base::Error err = wf.requireLogin()) return err;
            KX_TAKE(r, wf.getRequest(ctx, p.ID));
            // The file is looked up only among this request's own files. With files a and b and
            // p.File b, a is skipped and b fetched; an id from another request falls through to
            // KX-211.
            for (const api::File& f : r.Files) {
              if (f.ID != p.File) continue;
              KX_TAKE(local, wf.fetchRequestFile(ctx, r.ID, f));
              // The page gets a /pdf/ address made from what registerPreview returns, not the
              // local path.
              return Json{{"url", "/pdf/" + srv.registerPreview(local)}, {"name", f.Name}, {"pages", f.Pages}};
            }
            return apperr::Err(apperr::New("KX-211", p.File));
          }));

  // One handler per action: "approve" is registered as wf.approve and passes "approve" to act.
  // Each closure owns a string copy of its action, so it doesn't depend on the loop variable.
  for (const char* action : {"approve", "reject", "cancel"}) {
    srv.add(std::string("wf.") + action,
            method<ActionParams>(
                [&wf, action = std::string(action)](const base::Context& ctx, ActionParams& p) -> base::Result<Json> {
                  KX_TAKE(r, wf.act(ctx, p.ID, action, p.Comment));
                  return requestView(r);
                }));
  }

  srv.add("wf.sign", method<SignParams>([&](const base::Context&, SignParams& p) -> base::Result<Json> {
            KX_TAKE(boxes, boxesOf(p.Boxes));
            // Answers with the started job rather than the request, unlike the actions above. The
            // call's context is not passed on to the job.
            KX_TAKE(job, wf.startRequestSign(p.ID, p.Cert, boxes));
            return JobToJSON(job);
          }));

  srv.add("wf.save", method<IdParams>([&](const base::Context& ctx, IdParams& p) -> base::Result<Json> {
            KX_TAKE(saved, wf.saveFiles(ctx, p.ID));
            return Json{{"saved", saved}};
          }));
}

}  // namespace desktop
