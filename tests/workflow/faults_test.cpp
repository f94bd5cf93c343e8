// The workflow under the faults of a real network and a real server: answers lost after the
// server acted, downloads that stall, names longer than a file system takes, the daily limit's
// pause, the request files left behind, and ids that are no path segment. The program reaches
// the double through the fault proxy where a fault is on the way.
#include <filesystem>

#include "internal/sys/file.h"

#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"
#include "tests/workflow/wf_fixture.h"

namespace wftest {
namespace {

namespace fs = std::filesystem;

std::string sha256Of(const std::string& path) {
  auto h = sys::SHA256File(path);
  return h.ok() ? h->hex : "";
}

// The notices of that kind whose title is title.
std::vector<std::string> titled(WF& w, const std::string& kind, const std::string& title) {
  std::vector<std::string> out;
  for (const std::string& n : w.notices(kind)) {
    if (n.rfind(title + " | ", 0) == 0) out.push_back(n);
  }
  return out;
}

// A request of u1's for u1 alone, by kind ("sign" or "approve"), of one file named file.
std::string ownRequest(WF& w, const std::string& title, const std::string& file, const char* kind) {
  Reply r = w.call(
      "wf.send",
      {{"title", title}, {"rows", {w.row(file)}}, {std::string(kind) == "sign" ? "signers" : "approvers", {"u1"}}});
  EXPECT_TRUE(r.ok) << r.error.dump();
  return r.data.value("id", "");
}

// The request completed at the server, as by its last step's user elsewhere (no pass of the
// program's is started by it).
void completeAtServer(WF& w, const std::string& id) {
  Json steps = w.request(id)["steps"];
  for (auto& st : steps) st["status"] = "done";
  (void)Server().Control("POST", "/_test/request",
                         {{"id", id},
                          {"patch",
                           {{"status", "completed"},
                            {"current", steps.size()},
                            {"steps", steps},
                            {"updatedAt", base::Time::FromUnix(std::time(nullptr) + 1).RFC3339()}}}});
}

// The server took the signed files, the answer never came: the signing is done all the same,
// from the inbox (reported done, copied) and automatically (counted, copied, told). A signing
// whose files never reached the server stays a failure.
TEST(WorkflowFaults, ALostAnswerAfterAnAcceptedUploadIsDone) {
  WF w("wf-lost");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  w.loginPassDone();
  w.viaProxy();
  const std::string mine = ownRequest(w, "Hợp đồng mất trả lời", "hop-dong.pdf", "sign");
  Proxy().AddFault({{"method", "POST"}, {"path", "/api/v1/requests/" + mine + "/signed"}, {"mode", "lose"}});
  ASSERT_TRUE(w.call("wf.sign", {{"id", mine}, {"cert", w.a}}).ok);
  desktop::Job job = w.finished();
  EXPECT_EQ(job.OK, 1) << (job.Error ? job.Error->Message() : "");
  EXPECT_FALSE(job.Error);
  ASSERT_EQ(job.Outputs.size(), 1u);
  EXPECT_EQ(sha256Of(job.Outputs[0]), w.request(mine)["files"][0]["current"]);
  EXPECT_EQ(w.request(mine)["status"], "completed");
  ASSERT_EQ(Proxy().Log().size(), 1u);
  EXPECT_EQ(Proxy().Log()[0]["outcome"], "lost");
  EXPECT_EQ(Proxy().Log()[0]["status"], 200) << "the server took it";

  const std::string agreed = ownRequest(w, "Biên bản tự ký", "bien-ban.pdf", "sign");
  w.savePIN(w.a, true);
  (void)Server().Control("POST", "/_test/agree", {{"id", agreed}});
  Proxy().AddFault({{"method", "POST"}, {"path", "/api/v1/requests/" + agreed + "/signed"}, {"mode", "lose"}});
  w.wf().pollInbox();
  EXPECT_EQ(w.request(agreed)["status"], "completed");
  EXPECT_EQ(w.app->cfg().Get().AutoSignLog.size(), 1u) << "counted against the daily limit";
  EXPECT_EQ(titled(w, "done", "Đã tự động ký"), std::vector<std::string>{"Đã tự động ký | Biên bản tự ký"});
  EXPECT_TRUE(w.notices("error").empty());
  EXPECT_EQ(sha256Of(w.out + "/bien-ban.pdf"), w.request(agreed)["files"][0]["current"]);

  const std::string refused = ownRequest(w, "Chưa tới máy chủ", "chua-toi.pdf", "sign");
  Proxy().AddFault({{"method", "POST"}, {"path", "/api/v1/requests/" + refused + "/signed"}, {"mode", "refuse"}});
  ASSERT_TRUE(w.call("wf.sign", {{"id", refused}, {"cert", w.a}}).ok);
  job = w.finished();
  ASSERT_TRUE(job.Error);
  EXPECT_EQ(job.Error->code, "KX-301");
  EXPECT_TRUE(job.Outputs.empty());
  EXPECT_EQ(w.request(refused)["status"], "pending");
  EXPECT_FALSE(fs::exists(sys::FsPath(w.out + "/chua-toi.pdf")));
}

// A download held open after its head holds neither the pass (its count, its badge) nor the
// receiving of another request; it ends at the idle limit and is tried again later.
TEST(WorkflowFaults, AStalledDownloadHoldsNeitherThePassNorTheOthers) {
  WF w("wf-stall");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  w.loginPassDone();
  w.viaProxy();
  // The stall, not the idle limit, is what the first part sees.
  w.app->client().setIdleLimit(std::chrono::minutes(2));
  const std::string held = ownRequest(w, "Bị treo", "treo.pdf", "approve");
  const std::string other = ownRequest(w, "Nhận được", "nhan.pdf", "approve");
  Proxy().AddFault({{"method", "GET"},
                    {"path", "/api/v1/requests/" + held + "/files/*"},
                    {"mode", "stall"},
                    {"ms", 120000},
                    {"times", 1}});
  completeAtServer(w, held);
  completeAtServer(w, other);
  Server().SetState({{"todo", 3}});
  w.wf().pollInbox();
  EXPECT_EQ(w.app->inbox().todo(), 3);
  EXPECT_EQ(w.plat->CallsOf("SetTrayBadge").back().args[0], "3");
  ASSERT_TRUE(testsupport::eventually([&] { return Proxy().Holding() == 1; }));
  ASSERT_TRUE(testsupport::eventually([&] { return w.app->cfg().Get().Received.count(other) == 1; }));
  EXPECT_EQ(Proxy().Holding(), 1) << "received while the other download is held";
  EXPECT_EQ(w.app->cfg().Get().Received.count(held), 0u);

  // The connection closes under the held download: it fails, and the user is told once.
  Proxy().Release();
  ASSERT_TRUE(w.wf().waitReceiving(std::chrono::seconds(60)));
  EXPECT_EQ(w.notices("error").size(), 1u);

  // wine's WinHTTP does not end a blocked read when the exchange is given up.
  if (!testsupport::RunningUnderWine()) {
    w.app->client().setIdleLimit(std::chrono::milliseconds(300));
    Proxy().AddFault({{"method", "GET"},
                      {"path", "/api/v1/requests/" + held + "/files/*"},
                      {"mode", "stall"},
                      {"ms", 120000},
                      {"times", 1}});
    w.wf().pollInbox();
    ASSERT_TRUE(w.wf().waitReceiving(std::chrono::seconds(60)));
    // The proxy tells once it has seen the connection go.
    Json log;
    ASSERT_TRUE(testsupport::eventually([&] { return (log = Proxy().Log()).size() == 2; })) << log.dump();
    EXPECT_EQ(log[1]["outcome"], "client-gone") << "the program gave up at its idle limit";
    EXPECT_EQ(w.app->cfg().Get().Received.count(held), 0u);
    EXPECT_EQ(w.notices("error").size(), 1u) << "told once";
  }

  w.wf().pollInbox();
  ASSERT_TRUE(w.wf().waitReceiving(std::chrono::seconds(60)));
  EXPECT_EQ(w.app->cfg().Get().Received.count(held), 1u);
  EXPECT_EQ(w.notices("done").size(), 2u);
}

// A name the server gives that no file system takes (300 bytes) is saved shortened, keeping
// its extension, unique in the folder; the user is told once.
TEST(WorkflowFaults, ALongServerNameIsSavedShortenedAndToldOnce) {
  // Where the cut falls: within 255 bytes with room for " (99999)" before ".pdf", never in half a
  // letter, never before a blank; on Windows also within a path of 259 UTF-16 units.
  struct Case {
    std::string dir, name, want;
  };
  std::string emoji;  // 4 bytes each: 70 of them are 280 bytes, more than a stem may keep
  for (int i = 0; i < 70; ++i) emoji += "😀";
  const std::string deep(200, 'd');
#ifdef _WIN32
  const std::string deepWant = std::string(46, 'a') + ".pdf";  // 259 - 201 - 12
#else
  const std::string deepWant = std::string(100, 'a') + ".pdf";
#endif
  const Case cases[] = {
      {"d", "hop-dong.pdf", "hop-dong.pdf"},
      {"d", std::string(243, 'a') + ".pdf", std::string(243, 'a') + ".pdf"},
      {"d", std::string(244, 'a') + ".pdf", std::string(243, 'a') + ".pdf"},
      {"d", std::string(242, 'a') + "ệ.pdf", std::string(242, 'a') + ".pdf"},
      {"d", emoji + ".docx", emoji.substr(0, 4 * 60) + ".docx"},
      {"d", std::string(242, 'a') + " bbbb.pdf", std::string(242, 'a') + ".pdf"},
      {deep, std::string(100, 'a') + ".pdf", deepWant},
  };
  for (const Case& c : cases) {
    bool cut = false;
    auto name = desktop::nameInFolder(c.dir, c.name, &cut);
    ASSERT_TRUE(name.ok()) << name.error().Message();
    EXPECT_EQ(*name, c.want) << c.name;
    EXPECT_EQ(cut, c.want != c.name) << c.name;
  }
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "ệ";  // 3 bytes each
  longName += ".pdf";
  ASSERT_EQ(longName.size(), 304u);
  auto none = desktop::nameInFolder(std::string(5000, 'd'), longName);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(apperr::As(none.error())->code, "KX-213");

  // wine cuts a renamed file's Unix path at about 255 bytes (a name of 243 bytes in a folder
  // passes it), and a later look-up of a longer name then finds the cut one.
  if (testsupport::RunningUnderWine()) return;
  WF w("wf-long-name");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  w.loginPassDone();
  Reply r = w.call("wf.send",
                   {{"title", "Tên dài"}, {"rows", {w.row("a.pdf"), w.row("b.pdf")}}, {"approvers", {"u1"}}});
  ASSERT_TRUE(r.ok) << r.error.dump();
  const std::string id = r.data["id"];
  Json files = w.request(id)["files"];
  for (auto& f : files) f["name"] = longName;
  (void)Server().Control("POST", "/_test/request", {{"id", id}, {"patch", {{"files", files}}}});
  ASSERT_TRUE(w.call("wf.approve", {{"id", id}}).ok);
  for (int i = 0; i < 3; ++i) {
    w.wf().pollInbox();
    ASSERT_TRUE(w.wf().waitReceiving(std::chrono::seconds(60)));
  }
  ASSERT_EQ(w.app->cfg().Get().Received.count(id), 1u) << w.notices("error").size();
  const std::string dir = w.app->cfg().Get().Received[id].Dir;
  std::string stem;
  for (int i = 0; i < 81; ++i) stem += "ệ";  // 243 bytes
  auto got = w.filesUnder(dir);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{stem + " (2).pdf", stem + ".pdf"}));
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(sha256Of(sys::JoinPath(dir, k == 0 ? stem + ".pdf" : stem + " (2).pdf")),
              w.request(id)["files"][k]["current"]);
  }
  const auto done = w.notices("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("Tên tệp quá dài đã được rút ngắn."), std::string::npos) << done[0];
  EXPECT_TRUE(w.notices("error").empty());

  Reply saved = w.call("wf.save", {{"id", id}});
  ASSERT_TRUE(saved.ok) << saved.error.dump();
  EXPECT_EQ(sys::PathUTF8(sys::FsPath(saved.data["saved"][1].get<std::string>()).filename()), stem + " (2).pdf");
}

// The daily limit's pause is told when it begins, not at every pass while it lasts.
TEST(WorkflowFaults, ThePauseIsToldOncePerPause) {
  WF w("wf-pause");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  w.loginPassDone();
  const std::string first = ownRequest(w, "Một", "mot.pdf", "sign"), second = ownRequest(w, "Hai", "hai.pdf", "sign");
  w.savePIN(w.a, true);
  (void)saveConfig(w.app->cfg(), w.app->log(), [&](desktop::Config& c) {
    c.AutoSignPerDay = 1;
    c.AutoSignLog = {base::Time::FromUnix(std::time(nullptr) - 3600)};
  });
  (void)Server().Control("POST", "/_test/agree", {{"id", first}});
  (void)Server().Control("POST", "/_test/agree", {{"id", second}});
  for (int i = 0; i < 3; ++i) w.wf().pollInbox();
  EXPECT_EQ(w.notices("warn").size(), 1u);
  EXPECT_TRUE(titled(w, "done", "Đã tự động ký").empty());

  // A higher limit ends the pause: one more is signed, and the next pause is told again.
  (void)saveConfig(w.app->cfg(), w.app->log(), [](desktop::Config& c) { c.AutoSignPerDay = 2; });
  for (int i = 0; i < 3; ++i) w.wf().pollInbox();
  EXPECT_EQ(titled(w, "done", "Đã tự động ký").size(), 1u);
  EXPECT_EQ(w.notices("warn"),
            std::vector<std::string>(
                {"Tự động ký tạm dừng | Đã tự ký 1 tài liệu trong 24 giờ (giới hạn). Mở Kestrova để ký tiếp.",
                 "Tự động ký tạm dừng | Đã tự ký 2 tài liệu trong 24 giờ (giới hạn). Mở Kestrova để ký tiếp."}));
}

// The request files fetched for a preview, a signing and a receiving go once the request is done
// with; what an earlier run left goes at the next start.
TEST(WorkflowFaults, FetchedFilesGoOnceTheRequestsAreDone) {
  WF w("wf-tmp");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  w.loginPassDone();
  const std::string cache = sys::JoinPath(w.app->tmpDir(), "wf");
  const std::string signing = ownRequest(w, "Ký", "ky.pdf", "sign");
  const std::string fid = w.request(signing)["files"][0]["id"];
  ASSERT_TRUE(w.call("wf.preview", {{"id", signing}, {"file", fid}}).ok);
  EXPECT_EQ(w.filesUnder(cache).size(), 1u);
  ASSERT_TRUE(w.call("wf.sign", {{"id", signing}, {"cert", w.a}}).ok);
  ASSERT_EQ(w.finished().OK, 1);
  const std::string received = ownRequest(w, "Nhận", "nhan.pdf", "approve");
  ASSERT_TRUE(w.call("wf.approve", {{"id", received}}).ok);
  w.wf().pollInbox();
  ASSERT_TRUE(w.wf().waitReceiving(std::chrono::seconds(60)));
  ASSERT_TRUE(testsupport::eventually([&] { return w.app->cfg().Get().Received.size() == 2; }));
  ASSERT_TRUE(w.wf().waitReceiving(std::chrono::seconds(60)));
  EXPECT_EQ(w.filesUnder(cache), std::vector<std::string>{});

  // An earlier run's files, and a download it was killed in.
  fs::create_directories(sys::FsPath(cache + "/r77"));
  fs::create_directories(sys::FsPath(cache + "/r78"));
  ASSERT_FALSE(sys::WriteFileAtomic(sys::JoinPath(cache, "r77/r77-f1-0123456789abcdef.pdf"), "%PDF-", 0600));
  ASSERT_FALSE(sys::WriteFileAtomic(sys::JoinPath(cache, "r78/r78-f1-0123456789abcdef.pdf.tai-ve"), "%PD", 0600));
  w.program.reset();
  auto again = desktop::App::New(w.plat);
  ASSERT_TRUE(again.ok());
  {
    desktop::Workflow restarted(**again);
    EXPECT_EQ(w.filesUnder(cache), std::vector<std::string>{});
  }
}

// An id that the server cannot have made never reaches it: not as a dot segment, not with a
// separator, not empty. A file id in the server's own answer is held to the same grammar.
TEST(WorkflowFaults, AnIdThatIsNoPathSegmentIsRefusedBeforeAnyCall) {
  WF w("wf-ids");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  w.loginPassDone();
  const std::string id = ownRequest(w, "Mã", "ma.pdf", "sign");
  (void)Server().Log(true);
  const std::vector<std::string> bads = {
      "..", ".", "", ".hidden", "a/b", "a\\b", "%2e%2e", "r1?box=sent", "r 1", "r1#x", std::string(129, 'r')};
  for (const std::string& bad : bads) {
    for (const char* name : {"wf.get", "wf.preview", "wf.approve", "wf.reject", "wf.cancel", "wf.sign", "wf.save"}) {
      const Reply r = w.call(name, {{"id", bad}, {"file", "f"}, {"cert", w.a}});
      EXPECT_EQ(r.code(), "KX-999") << name << " " << bad << ": " << r.error.dump();
    }
  }
  EXPECT_EQ(Server().Log(), Json::array()) << "nothing was sent";
  EXPECT_FALSE(w.app->runner().jobs().snapshot()) << "no job was begun";

  const std::string fid = w.request(id)["files"][0]["id"];
  (void)Server().Control("POST", "/_test/request", {{"id", id}, {"renameFiles", {{fid, ".."}}}});
  const Reply r = w.call("wf.preview", {{"id", id}, {"file", ".."}});
  EXPECT_EQ(r.code(), "KX-999") << r.error.dump();
  for (const auto& e : Server().Log()) EXPECT_EQ(e["target"], "/api/v1/requests/" + id) << "only the request";
  // Ids with a point inside are ids still.
  EXPECT_EQ(w.call("wf.get", {{"id", "r1.v2"}}).code(), "KX-302");
}

}  // namespace
}  // namespace wftest
