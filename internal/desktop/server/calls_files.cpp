// "templates.*", "files.*", the signing jobs "sign.*" and "big.*", "verify.*" and "update.*".
#include <set>

#include "internal/apperr/apperr.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/batch.h"
#include "internal/desktop/core/boxes.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/gallery.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/server/calls.h"
#include "internal/desktop/server/rpc.h"
#include "internal/desktop/server/views.h"
#include "internal/sigappear/template.h"

namespace desktop {

namespace {

// Serves both removing a background and deleting an image; the second reads File alone.
struct ImageFileParams {
  std::string File;
  int Strength = 0;
  template <class V>
  friend void Fields(V& v, ImageFileParams& p) {
    v("file", p.File);
    v("strength", p.Strength);
  }
};

struct PathsParams {
  std::vector<std::string> Paths;
  template <class V>
  friend void Fields(V& v, PathsParams& p) {
    v("paths", p.Paths);
  }
};

struct IdsParams {
  std::vector<std::string> IDs;
  template <class V>
  friend void Fields(V& v, IdsParams& p) {
    v("ids", p.IDs);
  }
};

// A template record as the pages send it; decoded by the template's own reader.
base::Result<sigappear::Template> templateParam(const Json& j) {
  // A body without a template leaves the Json null, which stands for a default template and not
  // for an error.
  if (j.is_null()) return sigappear::Template();
  auto t = sigappear::TemplateFromJSON(j);
  // A record that cannot be decoded is reported as a bad parameter, like a field of the wrong
  // type.
  if (!t.ok()) return paramError(t.error());
  return t;
}

// Template stays raw Json here so that templateParam decodes it, for saving and for the preview
// alike.
struct SaveTemplateParams {
  Json Template;
  bool SetDefault = false;
  template <class V>
  friend void Fields(V& v, SaveTemplateParams& p) {
    v("template", p.Template);
    v("setDefault", p.SetDefault);
  }
};

// W and H of 0 ask for no particular size: a template without its own is then drawn at 190 x 60
// points.
struct PreviewTemplateParams {
  Json Template;
  std::string Cert;
  double W = 0, H = 0;
  template <class V>
  friend void Fields(V& v, PreviewTemplateParams& p) {
    v("template", p.Template);
    v("cert", p.Cert);
    v("w", p.W);
    v("h", p.H);
  }
};

// The optionals tell "not sent" from "sent as false": {"checked":false} unticks the rows, while a
// body without the key leaves their ticks alone.
struct UpdateParams {
  std::vector<std::string> IDs;
  std::optional<bool> Checked, AllPages;
  std::optional<std::string> Template;
  template <class V>
  friend void Fields(V& v, UpdateParams& p) {
    v("ids", p.IDs);
    v("checked", p.Checked);
    v("template", p.Template);
    v("allPages", p.AllPages);
  }
};

struct BoxesParams {
  std::vector<std::string> IDs;
  Json Boxes;
  bool SaveDefault = false;
  template <class V>
  friend void Fields(V& v, BoxesParams& p) {
    v("ids", p.IDs);
    v("boxes", p.Boxes);
    v("saveDefault", p.SaveDefault);
  }
};

// Maps the keys straight into the core's request, so sign.start can hand Req over without copying
// field by field.
struct BatchParams {
  BatchRequest Req;
  template <class V>
  friend void Fields(V& v, BatchParams& p) {
    v("rows", p.Req.Rows);
    v("cert", p.Req.Cert);
    v("certs", p.Req.Certs);
  }
};

// The large file is named by its path and not by a row id, so it need not be in the file list.
struct BigSignParams {
  std::string Path, Cert, Template;
  Json Boxes;
  bool AllPages = false;
  template <class V>
  friend void Fields(V& v, BigSignParams& p) {
    v("path", p.Path);
    v("cert", p.Cert);
    v("template", p.Template);
    v("boxes", p.Boxes);
    v("allPages", p.AllPages);
  }
};

// Shared by big.pick and big.info, so a picked path and a given one get the same answer and the
// same errors.
base::Result<Json> bigInfoAnswer(App& app, const std::string& path) {
  KX_TAKE(info, app.batches().bigInfo(path));
  return BigInfoToJSON(info);
}

base::Result<Json> jobAnswer(base::Result<Job> job) {
  if (!job.ok()) return job.error();
  return JobToJSON(*job);
}

struct PreviewParams {
  std::string ID, Which;
  template <class V>
  friend void Fields(V& v, PreviewParams& p) {
    v("id", p.ID);
    v("which", p.Which);
  }
};

// A picker's answer: the paths chosen (empty when cancelled), or needPrompt when the platform has
// no dialogs (an empty optional with no error).
template <class T>
base::Result<std::optional<T>> picked(base::Result<T> r) {
  // A cancelled dialog is still a success: the optional is filled and the value inside it is
  // empty. Callers therefore test the optional first and the value second.
  if (r.ok()) return std::optional<T>(std::move(r).value());
  // Just this error becomes a prompt in the page; other failures of the picker pass through
  // unchanged.
  if (r.error().Is(ErrPickerUnavailable())) return std::optional<T>();
  return r.error();
}

const std::vector<FileFilter> kPDFOnly = {{"PDF", {"*.pdf"}}};

// The one PDF a single-file picker chose: none when cancelled.
base::Result<std::optional<std::string>> pickOnePDF(const base::Context& ctx, App& app, const std::string& title) {
  // The macro returns a real picker error from here, so below r is either a list or the no-dialog
  // case.
  KX_TAKE(r, picked(app.plat().PickFiles(ctx, title, kPDFOnly, false)));
  if (!r) return std::optional<std::string>();
  // The check comes first because front() on an empty vector is undefined. A cancelled pick gives
  // "", a pick of /a.pdf gives "/a.pdf".
  return std::optional<std::string>(r->empty() ? std::string() : r->front());
}

}  // namespace

// As in the other groups, the handlers hold app and srv by reference. Their return type shapes the
// answer: an Error alone gives {"ok":true} or a refusal, a Result<Json> adds data, and a
// CallResult may succeed without any.
void registerFileCalls(LocalServer& srv) {
  App& app = srv.app();

  // ---- templates ----
  srv.add("templates.list", method<Empty>([&app](const base::Context&, Empty&) -> base::Result<Json> {
            return api::ToJSON(templatesOf(app.cfg().Get()));
          }));
  srv.add("templates.save",
          method<SaveTemplateParams>([&app](const base::Context&, SaveTemplateParams& p) -> base::Result<Json> {
            // Decoded before anything is saved: a bad record leaves the settings as they were.
            KX_TAKE(t, templateParam(p.Template));
            KX_TAKE(saved, saveTemplate(app.cfg(), app.log(), app.gallery().dir(), std::move(t), p.SetDefault));
            return api::ToJSON(saved);
          }));
  srv.add("templates.delete", method<IdParams>([&app](const base::Context&, IdParams& p) -> base::Result<Json> {
            // Answers the templates that remain, with the default among them, so the page need not
            // ask for the list again. Deleting the last one is refused.
            KX_TAKE(left, deleteTemplate(app.cfg(), app.log(), p.ID));
            return api::ToJSON(left);
          }));
  srv.add("templates.preview",
          method<PreviewTemplateParams>([&app](const base::Context&, PreviewTemplateParams& p) -> base::Result<Json> {
            KX_TAKE(t, templateParam(p.Template));
            // The thumbprint is trimmed and upper-cased to the form the settings keep, so " ab "
            // is looked up as "AB".
            return previewTemplate(app, t, base::ToUpperASCII(base::TrimSpace(p.Cert)), p.W, p.H);
          }));
  srv.add("templates.importImage", method<PathParams>([&app](const base::Context&, PathParams& p) {
            return app.gallery().importTemplateImage(p.Path);
          }));
  srv.add("templates.gallery",
          method<Empty>([&app](const base::Context&, Empty&) -> base::Result<Json> { return app.gallery().list(); }));
  srv.add("templates.useBuiltin",
          method<IdParams>([&app](const base::Context&, IdParams& p) { return app.gallery().useBuiltin(p.ID); }));
  srv.add("templates.removeBg", method<ImageFileParams>([&app](const base::Context&, ImageFileParams& p) {
            return app.gallery().removeImageBackground(p.File, p.Strength);
          }));
  srv.add("templates.deleteImage", method<ImageFileParams>([&app](const base::Context&, ImageFileParams& p) {
            return app.gallery().deleteImage(p.File);
          }));
  // Needs a CallResult because a cancelled pick answers {"ok":true} with no data at all, which a
  // Result<Json> cannot express: its null Json would be sent as "data":null.
  srv.add("templates.pickImage", method<Empty>([&app](const base::Context& ctx, Empty&) -> CallResult {
            KX_TAKE(r, picked(app.plat().PickImage(ctx, "Chọn ảnh chữ ký / con dấu")));
            // Order matters: r is dereferenced below, and it is empty when the platform has no
            // dialogs.
            if (!r) return std::optional<Json>(needPrompt());
            if (r->empty()) return std::optional<Json>();
            return toCall(app.gallery().importTemplateImage(*r));
          }));

  // ---- the file list ----
  srv.add("files.list",
          method<Empty>([&app](const base::Context&, Empty&) -> base::Result<Json> { return filesView(app); }));
  srv.add("files.pick", method<Empty>([&app](const base::Context& ctx, Empty&) -> base::Result<Json> {
            // Static, so the filters are built on the first call and shared by later ones; C++
            // makes that first construction thread-safe.
            static const std::vector<FileFilter> filters = {{"Tài liệu (PDF, Word, Excel, ảnh)",
                                                             {"*.pdf", "*.doc", "*.docx", "*.xls", "*.xlsx", "*.jpg",
                                                              "*.jpeg", "*.png", "*.bmp", "*.tif", "*.tiff", "*.gif"}},
                                                            {"PDF", {"*.pdf"}},
                                                            {"Tất cả", {"*.*"}}};
            KX_TAKE(r, picked(app.plat().PickFiles(ctx, "Chọn file cần ký", filters, true)));
            if (!r) return needPrompt();
            // A cancelled pick is not special here: an empty list adds nothing and the answer is
            // added 0 with the current view.
            return addAnswer(app, app.files().add(*r, false));
          }));
  srv.add("files.add", method<PathsParams>([&app](const base::Context&, PathsParams& p) -> base::Result<Json> {
            return addAnswer(app, app.files().add(p.Paths, false));
          }));
  srv.add("files.update", method<UpdateParams>([&app](const base::Context&, UpdateParams& p) -> base::Result<Json> {
            // Rows are changed one by one, and an id that is not in the list is passed over
            // without an error.
            for (const auto& id : p.IDs) {
              app.files().list().update(id, [&](FileRow& r) {
                if (p.Checked) r.Checked = *p.Checked;
                // The id is stored as sent, without looking it up; a row naming an unknown
                // template is shown with the one it falls back to.
                if (p.Template) r.Template = *p.Template;
                if (p.AllPages) r.AllPages = *p.AllPages;
              });
            }
            return filesView(app);
          }));
  srv.add("files.remove", method<IdsParams>([&app](const base::Context&, IdsParams& p) -> base::Result<Json> {
            // Tested before the ids are looked at: while a job runs, no row can be taken from the
            // list, not even one the job does not use.
            if (app.runner().jobs().running())
              return apperr::Err(apperr::New("KX-120")->WithDetail("đang ký, hãy chờ xong rồi xóa file"));
            app.files().list().remove(std::set<std::string>(p.IDs.begin(), p.IDs.end()));
            return filesView(app);
          }));
  srv.add("files.setBoxes", method<BoxesParams>([&app](const base::Context&, BoxesParams& p) -> base::Result<Json> {
            // Cleaned once and used for both the default and the rows, so they cannot differ. At
            // most 50 boxes are kept and values are clamped: page -3 becomes 0, width 5 becomes
            // 10, height 2000 becomes 1200.
            const std::vector<Box> boxes = sanitizeBoxes(BoxesFromJSON(p.Boxes));
            // The default first: when it cannot be kept, nothing changes.
            if (p.SaveDefault)
              KX_TRY_ERR(saveConfig(app.cfg(), app.log(), [&](Config& c) { c.DefaultBoxes = BoxesToJSON(boxes); }));
            for (const auto& id : p.IDs) app.files().list().update(id, [&](FileRow& r) { r.Boxes = boxes; });
            return filesView(app);
          }));
  srv.add("files.preview", method<PreviewParams>([&app, &srv](const base::Context& ctx, PreviewParams& p) {
            return previewRow(ctx, app, srv, p.ID, p.Which);
          }));
  srv.add("files.reveal", method<IdParams>([&app](const base::Context&, IdParams& p) -> base::Error {
            const auto row = app.files().list().get(p.ID);
            // An unknown row and a row not signed yet get the same answer, since neither has a
            // signed file to show.
            if (!row || row->Output.empty())
              return apperr::Err(apperr::New("KX-211", std::string("(chưa có file đã ký)")));
            return app.plat().RevealPath(row->Output);
          }));
  srv.add("files.openExternal", method<IdParams>([&app](const base::Context&, IdParams& p) -> base::Error {
            const auto row = app.files().list().get(p.ID);
            if (!row) return apperr::Err(apperr::New("KX-211", std::string()));
            // The signed file is preferred once there is one; before that the source opens, so
            // this call works on unsigned rows where files.reveal refuses.
            return app.plat().OpenPath(row->Output.empty() ? row->Path : row->Output);
          }));

  // ---- jobs ----
  srv.add("sign.start", method<BatchParams>([&app](const base::Context&, BatchParams& p) {
            return jobAnswer(app.batches().start(p.Req));
          }));
  srv.add("sign.status", method<Empty>([&app](const base::Context&, Empty&) -> base::Result<Json> {
            const auto job = app.runner().jobs().snapshot();
            // No job since the start answers "data":null. A finished job is still returned, with
            // running false, which is how the page learns its result.
            return job ? JobToJSON(*job) : Json();
          }));
  // Answers ok also when nothing is running, so the page may send it at any moment.
  srv.add("sign.cancel", method<Empty>([&app](const base::Context&, Empty&) { app.runner().cancelAll(); }));
  srv.add("big.pick", method<Empty>([&app](const base::Context& ctx, Empty&) -> CallResult {
            KX_TAKE(r, pickOnePDF(ctx, app, "Chọn file PDF dung lượng lớn"));
            // The same three outcomes as templates.pickImage: ask for a path, cancelled, or the
            // chosen file's facts.
            if (!r) return std::optional<Json>(needPrompt());
            if (r->empty()) return std::optional<Json>();
            return toCall(bigInfoAnswer(app, *r));
          }));
  srv.add("big.info",
          method<PathParams>([&app](const base::Context&, PathParams& p) { return bigInfoAnswer(app, p.Path); }));
  srv.add("big.sign", method<BigSignParams>([&app](const base::Context&, BigSignParams& p) {
            // BigRequest is filled by position, so this order must follow the order of its
            // members; path, cert and template are all strings and a swap would still compile.
            return jobAnswer(
                app.batches().startBig(BigRequest{p.Path, p.Cert, p.Template, BoxesFromJSON(p.Boxes), p.AllPages}));
          }));

  // ---- verification and updates ----
  srv.add("verify.pick", method<Empty>([&app, &srv](const base::Context& ctx, Empty&) -> CallResult {
            KX_TAKE(r, pickOnePDF(ctx, app, "Chọn file PDF cần kiểm tra chữ ký"));
            if (!r) return std::optional<Json>(needPrompt());
            if (r->empty()) return std::optional<Json>();
            return toCall(verifyWithPreview(ctx, app, srv, *r));
          }));
  srv.add("verify.file", method<PathParams>([&app, &srv](const base::Context& ctx, PathParams& p) {
            return verifyWithPreview(ctx, app, srv, p.Path);
          }));
  srv.add("verify.row", method<IdParams>([&app, &srv](const base::Context& ctx, IdParams& p) -> base::Result<Json> {
            const auto row = app.files().list().get(p.ID);
            if (!row) return apperr::Err(apperr::New("KX-211", std::string()));
            // The signed output comes first, even when the source is itself a PDF, because that is
            // where the new signature is.
            if (!row->Output.empty()) return verifyWithPreview(ctx, app, srv, row->Output);
            // Without an output, only a PDF source can already hold signatures; a Word row falls
            // through to KX-215.
            if (row->Kind == "pdf") return verifyWithPreview(ctx, app, srv, row->Path);
            return apperr::Err(
                apperr::New("KX-215", row->Name)->WithFix("File này chưa phải PDF nên chưa có chữ ký để kiểm tra."));
          }));
  srv.add("update.check", method<Empty>([&app](const base::Context& ctx, Empty&) -> base::Result<Json> {
            return app.updates().check(ctx);
          }));
  srv.add("update.apply", method<Empty>([&app](const base::Context& ctx, Empty&) { return app.updates().apply(ctx); }));
}

}  // namespace desktop
