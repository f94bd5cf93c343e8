// The workflow's calls through HTTP against the double, and the faults mended on the way.
#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "internal/desktop/core/paths.h"
#include "internal/sys/file.h"

#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"
#include "tests/workflow/wf_fixture.h"

namespace wftest {
namespace {

namespace fs = std::filesystem;

// A logged-in u1 with one request (one file) that u1 signs after u2 approved it.
struct WithRequest : WF {
  std::string id, fid;
  explicit WithRequest(const std::string& name, Json users = Json()) : WF(name, std::move(users)) {
    EXPECT_TRUE(login(kPhone1, "mat-khau").ok);
    Reply r = call("wf.send",
                   {{"title", "Báo giá"}, {"rows", {row("bao-gia.pdf")}}, {"approvers", {"u2"}}, {"signers", {"u1"}}});
    EXPECT_TRUE(r.ok) << r.error.dump();
    id = r.data.value("id", "");
    fid = r.data["files"][0].value("id", "");
  }
  // Moves the request past u2's approval.
  void approved() {
    (void)Server().Control("POST", "/_test/request", {{"id", id}, {"patch", {{"current", 1}}}});
    Json steps = request(id)["steps"];
    steps[0]["status"] = "done";
    steps[1]["status"] = "pending";
    (void)Server().Control("POST", "/_test/request", {{"id", id}, {"patch", {{"steps", steps}}}});
  }
};

TEST(WorkflowCalls, TableOfCases) {
  WithRequest w("wf-calls");
  struct Case {
    const char* label;
    const char* call;
    Json params;
    const char* code;  // "" for success
  };
  const Case cases[] = {
      {"the to-do box by default", "wf.list", Json::object(), ""},
      {"a box with a blank and an ampersand is escaped", "wf.list", {{"box", "a b&c"}}, "KX-302"},
      {"a request", "wf.get", {{"id", w.id}}, ""},
      {"an unknown request", "wf.get", {{"id", "r999"}}, "KX-302"},
      {"a preview of a file the request has", "wf.preview", {{"id", w.id}, {"file", w.fid}}, ""},
      {"a preview of a file it has not", "wf.preview", {{"id", w.id}, {"file", "khac"}}, "KX-211"},
      {"approving out of turn is a conflict", "wf.approve", {{"id", w.id}}, "KX-312"},
      {"a password too short", "wf.changePassword", {{"old", "mat-khau"}, {"new", "1234567"}}, "KX-303"},
      {"a wrong old password", "wf.changePassword", {{"old", "sai"}, {"new", "mat-khau-moi"}}, "KX-302"},
      {"no title", "wf.send", {{"title", "  "}, {"rows", {"x"}}, {"signers", {"u2"}}}, "KX-312"},
      {"nobody chosen", "wf.send", {{"title", "T"}, {"rows", {"x"}}}, "KX-312"},
      {"rows gone", "wf.send", {{"title", "T"}, {"rows", {"x"}}, {"signers", {"u2"}}}, "KX-211"},
      {"never received", "wf.openReceived", {{"id", w.id}}, "KX-211"},
      {"boxes of the wrong kind", "wf.sign", {{"id", w.id}, {"boxes", "x"}}, "KX-999"},
      {"the organisation's page", "wf.openOrgAdmin", Json::object(), ""},
  };
  for (const Case& c : cases) {
    Reply r = w.call(c.call, c.params);
    EXPECT_EQ(r.ok, std::string(c.code).empty()) << c.label << ": " << r.error.dump();
    EXPECT_EQ(r.code(), c.code) << c.label;
  }
  EXPECT_NE(w.logged("GET", "/api/v1/requests?box=a+b%26c"), 0);
  EXPECT_EQ(w.plat->CallsOf("OpenURL").back().args[0], Server().URL() + "/quan-ly/");
  EXPECT_EQ(w.call("wf.changePassword", {{"new", "1234567"}}).error["fix"][0], "Mật khẩu mới cần ít nhất 8 ký tự.");

  // The list answer, the preview and the save answer.
  Reply list = w.call("wf.list", {{"box", "sent"}});
  ASSERT_EQ(list.data["items"].size(), 1u);
  EXPECT_EQ(list.data["items"][0]["statusText"], "Chờ Trần Thị Bình phê duyệt");
  EXPECT_EQ(list.data["todo"], 0);
  Reply pv = w.call("wf.preview", {{"id", w.id}, {"file", w.fid}});
  EXPECT_EQ(pv.data["name"], "bao-gia.pdf");
  EXPECT_EQ(pv.data["url"].get<std::string>().rfind("/pdf/", 0), 0u);
  Reply saved = w.call("wf.save", {{"id", w.id}});
  Reply again = w.call("wf.save", {{"id", w.id}});
  EXPECT_EQ(fs::path(saved.data["saved"][0].get<std::string>()).filename(), "bao-gia.pdf");
  EXPECT_EQ(fs::path(again.data["saved"][0].get<std::string>()).filename(), "bao-gia (2).pdf");

  // Cancelling another's request is forbidden; the creator may.
  (void)w.call("wf.logout");
  ASSERT_TRUE(w.login(kPhone2, "mat-khau-2").ok);
  EXPECT_EQ(w.call("wf.cancel", {{"id", w.id}}).code(), "KX-313");
  Reply ok = w.call("wf.approve", {{"id", w.id}, {"comment", "Đồng ý"}});
  ASSERT_TRUE(ok.ok) << ok.error.dump();
  EXPECT_EQ(ok.data["statusText"], "Chờ Nguyễn Văn An ký");
  Json body;
  for (const auto& e : Server().Log()) {
    if (e["target"] == "/api/v1/requests/" + w.id + "/approve" && e["status"] == 200)
      body = Json::parse(e["body"].get<std::string>());
  }
  EXPECT_EQ(body["hashes"][w.fid], w.request(w.id)["files"][0]["current"]);
  EXPECT_EQ(w.call("wf.reject", {{"id", w.id}}).code(), "KX-312");

  // Logged out: the calls that need the account say so; logout and the page still work.
  Reply out = w.call("wf.logout");
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.data["user"].is_null());
  (void)Server().Log(true);
  for (const char* name : {"wf.list", "wf.get", "wf.colleagues", "wf.preview", "wf.save", "wf.sign", "wf.approve",
                           "wf.cancel", "wf.changePassword", "wf.send"}) {
    EXPECT_EQ(w.call(name, {{"id", w.id}}).code(), "KX-304") << name;
  }
  EXPECT_TRUE(w.call("wf.logout").ok);
  EXPECT_TRUE(w.call("wf.openOrgAdmin").ok);
  EXPECT_EQ(WF::sessionCalls(Server().Log()), std::vector<Json>{}) << "nothing reaches the server without a session";
  EXPECT_EQ(w.login(kPhone1, "sai").code(), "KX-303");
}

TEST(WorkflowCalls, ChangedDocumentAndForbiddenSending) {
  Json users = Json::array({{{"password", "mat-khau"},
                             {"canSend", false},
                             {"user",
                              {{"id", "u1"},
                               {"name", "An"},
                               {"phone", kPhone1},
                               {"role", "member"},
                               {"tenantId", "t1"},
                               {"tenantName", "T"}}}}});
  WF w("wf-forbidden", users);
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  EXPECT_EQ(w.call("wf.send", {{"title", "T"}, {"rows", {w.row("a.pdf")}}, {"signers", {"u1"}}}).code(), "KX-313");

  // A step agreed to another version than the current one: nothing is signed or sent.
  WithRequest r("wf-changed");
  r.approved();
  (void)Server().Control("POST", "/_test/agree", {{"id", r.id}, {"hashes", {{r.fid, std::string(64, '0')}}}});
  ASSERT_TRUE(r.call("wf.sign", {{"id", r.id}, {"cert", r.a}}).ok);
  desktop::Job j = r.finished();
  ASSERT_TRUE(j.Error);
  EXPECT_EQ(j.Error->code, "KX-311");
  EXPECT_EQ(r.logged("POST", "/api/v1/requests/" + r.id + "/signed"), 0);
}

// A file name from the server that climbs out of the folder lands inside it.
TEST(WorkflowMends, ServerFileNamesStayInsideTheOutputFolder) {
  WithRequest w("wf-names");
  Json files = w.request(w.id)["files"];
  files[0]["name"] = "..\\..\\x.pdf";
  (void)Server().Control("POST", "/_test/request", {{"id", w.id}, {"patch", {{"files", files}}}});
  Reply saved = w.call("wf.save", {{"id", w.id}});
  ASSERT_TRUE(saved.ok) << saved.error.dump();
  EXPECT_TRUE(desktop::samePath(saved.data["saved"][0], w.out + "/x.pdf")) << saved.data["saved"][0];
  EXPECT_TRUE(fs::exists(w.out + "/x.pdf"));
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{{"../../x.pdf", "x.pdf"},
                                                                                 {"CON.pdf", "_CON.pdf"},
                                                                                 {"a:b*?.pdf. ", "ab.pdf"},
                                                                                 {"...", "Tai lieu.pdf"},
                                                                                 {"\x01\x02", "Tai lieu.pdf"},
                                                                                 {"lpt1.txt.pdf", "_lpt1.txt.pdf"}}) {
    EXPECT_EQ(desktop::cleanServerName(in), want) << in;
  }
}

// A step's box that names a certificate the account may not use refuses the request; so does,
// in automatic signing, a file without an agreed hash.
TEST(WorkflowMends, EveryCertificateAndEveryFileIsChecked) {
  Json users = Json::array({{{"password", "mat-khau"},
                             {"user",
                              {{"id", "u1"},
                               {"name", "An"},
                               {"phone", kPhone1},
                               {"role", "member"},
                               {"tenantId", "t1"},
                               {"tenantName", "T"}}}}});
  WF w("wf-certs", users);
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  const Json box = {{"page", 1}, {"x", 0.1}, {"y", 0.1}, {"w", 120}, {"h", 50}, {"cert", w.serialB}};
  const std::string rowA = w.row("a.pdf"), rowB = w.row("b.pdf");
  Reply r = w.call("wf.send",
                   {{"title", "Hai chữ ký"}, {"rows", {rowA, rowB}}, {"signers", {"u1"}}, {"boxes", {{rowA, {box}}}}});
  ASSERT_TRUE(r.ok) << r.error.dump();
  const std::string id = r.data["id"];
  // The account allows only the chosen certificate's serial.
  Json u = users;
  u[0]["user"]["certSerials"] = {w.serialA};
  Server().SetState({{"users", u}});
  w.wf().refreshSessionUser(base::Context());
  ASSERT_TRUE(w.call("wf.sign", {{"id", id}, {"cert", w.a}}).ok);
  desktop::Job j = w.finished();
  ASSERT_TRUE(j.Error);
  EXPECT_EQ(j.Error->code, "KX-142") << j.Error->Message();
  EXPECT_NE(j.Error->message.find(w.serialB), std::string::npos) << j.Error->message;

  // Automatic: agreed to the first file only. The login's own pass has ended first (passes run one
  // at a time): no pass but this test's may sign the agreed step.
  w.wf().pollInbox();
  w.savePIN(w.a, true);
  const std::string first = r.data["files"][0]["id"];
  (void)Server().Control("POST", "/_test/agree", {{"id", id}, {"hashes", {{first, r.data["files"][0]["current"]}}}});
  base::Error err = w.wf().runAutoSign(*w.wf().getRequest(base::Context(), id), w.a);
  ASSERT_TRUE(apperr::As(err));
  EXPECT_EQ(apperr::As(err)->code, "KX-311");
  EXPECT_EQ(w.logged("POST", "/api/v1/requests/" + id + "/signed"), 0);
}

// A signer that throws during automatic signing fails it: an error notice, nothing counted.
TEST(WorkflowMends, AThrowingSignerFailsTheAutomaticSigning) {
  WF w("wf-auto-throw");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  // The login's own pass has ended (it receives last): the agreed step below is this test's.
  ASSERT_TRUE(testsupport::eventually([&] { return !w.app->cfg().Get().ReceiveSince.IsZero(); }));
  Reply r = w.call("wf.send", {{"title", "Tự ký"}, {"rows", {w.row("a.pdf")}}, {"signers", {"u1"}}});
  ASSERT_TRUE(r.ok) << r.error.dump();
  const std::string id = r.data["id"];
  w.savePIN(w.a, true);
  w.plat->AddKey(w.a, {"", [](std::string_view) -> base::Result<std::string> {
                         throw std::runtime_error("trình điều khiển hỏng");
                       }});
  (void)Server().Control("POST", "/_test/agree", {{"id", id}});
  w.wf().pollInbox();
  EXPECT_TRUE(w.notices("done").empty());
  EXPECT_EQ(w.notices("error"),
            std::vector<std::string>{"Tự động ký không thành công | Tự ký: Có lỗi không xác định."});
  EXPECT_TRUE(w.app->cfg().Get().AutoSignLog.empty());
  EXPECT_EQ(w.logged("POST", "/api/v1/requests/" + id + "/signed"), 0);
  EXPECT_EQ(w.request(id)["status"], "pending");
  const auto job = w.app->runner().jobs().snapshot();
  ASSERT_TRUE(job && job->Error);
  EXPECT_EQ(job->Error->code, "KX-999");
  EXPECT_FALSE(job->Running);
  EXPECT_TRUE(w.app->inbox().failedAt(id));  // tried again only after the back-off
}

// Two file ids that clean to the same name (their first 40 bytes) still upload their own bytes.
TEST(WorkflowMends, CollidingFileIdsUploadDistinctBytes) {
  WF w("wf-ids");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  const std::string rowA = w.row("a.pdf");
  (void)sys::WriteFileAtomic(w.root + "/in/a.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(2)), 0644);
  const std::string rowB = w.row("b.pdf");
  Reply r = w.call("wf.send", {{"title", "Trùng"}, {"rows", {rowA, rowB}}, {"signers", {"u1"}}});
  ASSERT_TRUE(r.ok);
  const std::string id = r.data["id"];
  const std::string common(40, 'f');
  (void)Server().Control(
      "POST", "/_test/request",
      {{"id", id},
       {"renameFiles", {{r.data["files"][0]["id"], common + "-1"}, {r.data["files"][1]["id"], common + "-2"}}}});
  ASSERT_TRUE(w.call("wf.sign", {{"id", id}, {"cert", w.a}}).ok);
  desktop::Job j = w.finished();
  ASSERT_EQ(j.OK, 1) << (j.Error ? j.Error->Message() : "");
  Json parts;
  for (const auto& e : Server().Log()) {
    if (e["target"] == "/api/v1/requests/" + id + "/signed") parts = e["parts"];
  }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_NE(parts[1]["sha256"], parts[2]["sha256"]);
  EXPECT_EQ(w.request(id)["status"], "completed");  // each version begins with its own previous one
}

// A 401 ends only the session that made the call; a new login since keeps its own.
TEST(WorkflowMends, ALate401KeepsTheNewSession) {
  WF w("wf-401");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  const std::string old = w.app->cfg().Get().Session;
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  (void)w.wf().clearSession(old);
  EXPECT_TRUE(w.wf().loggedIn());

  w.app->inbox().setTodo(3);
  (void)Server().Control("POST", "/_test/revoke", {{"userId", "u1"}});
  EXPECT_EQ(w.call("wf.list").code(), "KX-304");
  EXPECT_FALSE(w.wf().loggedIn());
  EXPECT_EQ(w.app->inbox().todo(), 0);
  EXPECT_EQ(w.plat->CallsOf("SetTrayBadge").back().args[0], "0");
  (void)Server().Log(true);
  EXPECT_EQ(w.call("wf.list").code(), "KX-304");
  EXPECT_EQ(WF::sessionCalls(Server().Log()), std::vector<Json>{});
}

// Holds the first exchange whose address ends with suffix after its token was read, as a slow
// connection would, until the exchange's context ends or the limit passes.
struct Holding : sys::HttpTransport {
  Holding(std::string suffix, std::int64_t limitNanos) : suffix(std::move(suffix)), limitNanos(limitNanos) {}
  const std::string suffix;
  const std::int64_t limitNanos;
  std::shared_ptr<sys::HttpTransport> real = sys::NewHttpTransport();
  std::atomic<int> held{0};
  std::atomic<bool> holding{false};
  base::Result<sys::HttpResponse> Do(const base::Context& ctx, const sys::HttpRequest& req) override {
    if (req.url.size() >= suffix.size() &&
        req.url.compare(req.url.size() - suffix.size(), suffix.size(), suffix) == 0 && held++ == 0) {
      holding = true;
      ctx.WaitFor(limitNanos);
      holding = false;
      if (ctx.Done()) return ctx.Err();
    }
    return real->Do(ctx, req);
  }
};

// An inbox pass that took the session before the logout sends nothing with it afterwards: the
// logout ends the exchanges still carrying it.
TEST(WorkflowMends, NothingGoesOutWithASessionThatEnded) {
  // The pass's first exchange: who the user is.
  auto transport = std::make_shared<Holding>("/api/v1/me", 5'000'000'000);
  WF w("wf-ended", Json(), nullptr, transport);
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  ASSERT_TRUE(testsupport::eventually([&] { return transport->holding.load(); }));
  ASSERT_TRUE(w.call("wf.logout").ok);
  (void)Server().Log(true);
  ASSERT_TRUE(testsupport::eventually([&] { return !transport->holding.load(); }));
  // Another pass waits for the held one to end (one pass at a time), so all it sent is logged.
  w.wf().pollInbox();
  EXPECT_EQ(WF::sessionCalls(Server().Log()), std::vector<Json>{});
}

// A page's call still waiting for the server when the user logs out is told that the session
// ended, not that the program failed, and the server is not shown offline for it.
TEST(WorkflowMends, ACallCutShortByTheSessionsEndSaysSo) {
  auto transport = std::make_shared<Holding>("/api/v1/requests?box=giu", 120'000'000'000);
  WF w("wf-cut-short", Json(), nullptr, transport);
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  auto listed = std::async(std::launch::async, [&] { return w.call("wf.list", {{"box", "giu"}}); });
  ASSERT_TRUE(testsupport::eventually([&] { return transport->holding.load(); }));
  ASSERT_TRUE(w.call("wf.logout").ok);
  const Reply r = listed.get();
  EXPECT_EQ(r.code(), "KX-304") << r.error.dump();
  EXPECT_FALSE(w.wf().loggedIn());
  EXPECT_TRUE(w.app->online()) << "the server answered the logout; the cut call does not make it offline";
}

// A completed request that cannot be had leaves no folder; one that cannot be copied leaves one
// folder however often it is tried, and is received into it once it can be.
// With the data folder's disk full, a login that the next start would not have is refused with
// KX-214 and leaves no session; a logout ends the session for this run and says it is not saved.
TEST(WorkflowMends, AFullDiskIsToldAtLoginAndLogout) {
  WF w("wf-disk-full");
  const auto full = [](const std::string& path, const std::string&) {
    return base::Error(
        std::make_shared<sys::FileError>("write", path, 28, sys::FileErrorKind::DiskFull, "No space left on device"));
  };
  w.app->cfg().SetWriter(full);
  Reply r = w.login(kPhone1, "mat-khau");
  EXPECT_EQ(r.code(), "KX-214") << r.error.dump();
  EXPECT_FALSE(w.wf().loggedIn());
  EXPECT_TRUE(w.app->cfg().Get().Session.empty());
  w.app->cfg().SetWriter(nullptr);
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  w.app->cfg().SetWriter(full);
  r = w.call("wf.logout");
  EXPECT_EQ(r.code(), "KX-214") << r.error.dump();
  EXPECT_FALSE(w.wf().loggedIn());
}

TEST(WorkflowMends, RepeatedReceiveFailuresLeaveNoFolderAndTellOnce) {
  WF w("wf-recv");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  ASSERT_TRUE(testsupport::eventually([&] { return !w.app->cfg().Get().ReceiveSince.IsZero(); }));
  Reply r = w.call("wf.send", {{"title", "Nhận: về/lại"}, {"rows", {w.row("x.pdf")}}, {"approvers", {"u1"}}});
  ASSERT_TRUE(r.ok);
  const std::string id = r.data["id"];
  Server().AddFault({{"path", "/api/v1/requests/" + id + "/files/*"}, {"status", 500}});
  ASSERT_TRUE(w.call("wf.approve", {{"id", id}}).ok);
  std::error_code ec;
  const std::string inbox = w.out + "/Nhận về";
  auto pass = [&] {
    w.wf().pollInbox();
    ASSERT_TRUE(w.wf().waitReceiving(std::chrono::seconds(60)));
  };
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_FALSE(fs::exists(sys::FsPath(inbox))) << "nothing fetched, no folder";

  // The fetch works now, the copy does not (the disk is full there).
  std::atomic<bool> full{true};
  sys::SetWriteHookForTests([&](const std::string& path, std::int64_t, std::size_t) -> base::Error {
    if (full && path.find("Nhận về") != std::string::npos) return base::New("no space left on device");
    return {};
  });
  (void)Server().Control("POST", "/_test/faults", {{"clear", true}});
  for (int i = 0; i < 3; ++i) pass();
  int n = 0;
  for (const auto& e : fs::directory_iterator(sys::FsPath(inbox), ec)) n += e.is_directory() ? 1 : 0;
  EXPECT_EQ(n, 0) << "a folder left empty goes";
  EXPECT_EQ(w.app->cfg().Get().Received.count(id), 0u);
  // Six failed passes, two causes: the user is told once.
  const auto told = w.notices("error");
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[0].rfind("Không nhận được file ký xong | “Nhận: về/lại”: ", 0), 0u) << told[0];
  full = false;
  pass();
  sys::SetWriteHookForTests(nullptr);
  const std::string date = base::Time::FromUnix(std::time(nullptr)).Local().Format("02-01-2006");
  const std::string dir = sys::JoinPath(inbox, "Nhận về lại - " + date);
  EXPECT_TRUE(desktop::samePath(w.app->cfg().Get().Received[id].Dir, dir)) << w.app->cfg().Get().Received[id].Dir;
  EXPECT_TRUE(fs::exists(sys::FsPath(dir + "/x.pdf")));
  n = 0;
  for (const auto& e : fs::directory_iterator(sys::FsPath(inbox), ec)) n += e.is_directory() ? 1 : 0;
  EXPECT_EQ(n, 1);
  for (const auto& e : fs::directory_iterator(sys::FsPath(dir), ec))
    EXPECT_EQ(sys::PathUTF8(e.path().filename()), "x.pdf") << "no temporary left";
}

}  // namespace
}  // namespace wftest
