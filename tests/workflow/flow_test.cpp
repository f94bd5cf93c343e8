// The whole workflow through the pages' calls against the double over HTTPS: sending, signing
// in turn, automatic signing within the daily limit, and receiving the completed document once.
#include <algorithm>
#include <filesystem>

#include "internal/sys/file.h"

#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"
#include "tests/workflow/wf_fixture.h"

namespace wftest {
namespace {

namespace fs = std::filesystem;
using testsupport::RunTool;
using testsupport::ShellQuote;

int folders(const std::string& dir) {
  int k = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sys::FsPath(dir), ec)) k += e.is_directory() ? 1 : 0;
  return k;
}

TEST(WorkflowFlow, TwoSignersAutomaticSigningAndReceiving) {
  KX_REQUIRE_TOOLS("qpdf", "pdfsig", "cmp");
  WF w("wf-flow");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  // The login's own pass starts receiving from now.
  ASSERT_TRUE(testsupport::eventually([&] { return !w.app->cfg().Get().ReceiveSince.IsZero(); }));

  Reply colleagues = w.call("wf.colleagues");
  ASSERT_TRUE(colleagues.ok);
  EXPECT_EQ(colleagues.data.size(), 2u);
  const std::string rowA = w.row("hợp đồng.pdf"), rowB = w.row("phụ lục.pdf");
  Reply sent = w.call(
      "wf.send",
      {{"title", "Hợp đồng 12/2026"}, {"rows", {rowA}}, {"signers", {"u1", "u2"}}, {"deadline", "2026-10-01"}});
  ASSERT_TRUE(sent.ok) << sent.error.dump();
  const std::string r1 = sent.data["id"];
  EXPECT_EQ(sent.data["statusText"], "Chờ Nguyễn Văn An ký");
  EXPECT_EQ(sent.data["files"][0]["name"], "hợp đồng.pdf");
  Reply sent2 = w.call("wf.send", {{"title", "Phụ lục"}, {"rows", {rowB}}, {"signers", {"u2"}}});
  ASSERT_TRUE(sent2.ok) << sent2.error.dump();
  const std::string r2 = sent2.data["id"];

  // The first signer signs from the inbox.
  Reply todo = w.call("wf.list", {{"box", "todo"}});
  ASSERT_TRUE(todo.ok);
  ASSERT_EQ(todo.data["items"].size(), 1u);
  EXPECT_EQ(todo.data["todo"], 1);
  Reply job = w.call("wf.sign", {{"id", r1}, {"cert", w.a}});
  ASSERT_TRUE(job.ok) << job.error.dump();
  EXPECT_EQ(job.data["kind"], "request");
  const desktop::Job done = w.finished();
  ASSERT_EQ(done.OK, 1) << (done.Error ? done.Error->Message() : "");
  ASSERT_EQ(done.Outputs.size(), 1u);
  EXPECT_EQ(sys::PathUTF8(sys::FsPath(done.Outputs[0]).filename()), "hợp đồng.pdf");

  const std::string fid = sent.data["files"][0]["id"];
  const Json versions = Server().Control("GET", "/_test/versions?file=" + fid);
  ASSERT_EQ(versions.size(), 2u);
  const std::string v1 = versions[0], v2 = versions[1];
  EXPECT_EQ(RunTool("qpdf --check " + ShellQuote(v2)).exitCode, 0);
  auto sig = RunTool("pdfsig -nocert " + ShellQuote(v2));
  EXPECT_NE(sig.output.find("Signature is Valid"), std::string::npos) << sig.output;
  EXPECT_EQ(
      RunTool("cmp -n " + std::to_string(fs::file_size(v1)) + " " + ShellQuote(v1) + " " + ShellQuote(v2)).exitCode, 0);

  // The second signer sees it, and has both agreed on his phone: one within the limit of one a day.
  (void)w.call("wf.logout");
  ASSERT_TRUE(w.login(kPhone2, "mat-khau-2").ok);
  // The login's own pass has counted (the tray's badge shows it; it found nothing it may sign);
  // passes run one at a time, so this one waits for it to end.
  ASSERT_TRUE(testsupport::eventually([&] {
    const auto badges = w.plat->CallsOf("SetTrayBadge");
    return !badges.empty() && badges.back().args == std::vector<std::string>{"2"};
  }));
  w.wf().pollInbox();
  Reply todo2 = w.call("wf.list", {{"box", "todo"}});
  ASSERT_EQ(todo2.data["items"].size(), 2u);
  EXPECT_EQ(todo2.data["items"][0]["id"], r1);
  w.savePIN(w.b, true);
  (void)saveConfig(w.app->cfg(), w.app->log(), [](desktop::Config& c) { c.AutoSignPerDay = 1; });
  (void)Server().Control("POST", "/_test/agree", {{"id", r1}});
  (void)Server().Control("POST", "/_test/agree", {{"id", r2}});
  w.wf().pollInbox();
  EXPECT_EQ(w.request(r1)["status"], "completed");
  EXPECT_EQ(w.request(r1)["steps"][1]["auto"], true);
  EXPECT_EQ(w.request(r2)["status"], "pending");
  EXPECT_EQ(w.notices("done"), std::vector<std::string>{"Đã tự động ký | Hợp đồng 12/2026"});
  EXPECT_EQ(w.notices("warn"),
            std::vector<std::string>{
                "Tự động ký tạm dừng | Đã tự ký 1 tài liệu trong 24 giờ (giới hạn). Mở Kestrova để ký tiếp."});
  EXPECT_EQ(w.app->cfg().Get().AutoSignLog.size(), 1u);

  // The sender receives the completed document once.
  (void)w.call("wf.logout");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  ASSERT_TRUE(testsupport::eventually([&] { return w.app->cfg().Get().Received.count(r1) == 1; }));
  w.wf().pollInbox();
  w.wf().pollInbox();
  const std::string inbox = w.out + "/Nhận về";
  EXPECT_EQ(folders(inbox), 1);
  const std::string dir = w.app->cfg().Get().Received[r1].Dir;
  EXPECT_TRUE(fs::exists(sys::FsPath(dir + "/hợp đồng.pdf")));
  EXPECT_EQ(sys::PathUTF8(sys::FsPath(dir).filename()).rfind("Hợp đồng 12 2026 - ", 0), 0u) << dir;
  std::string hostDir = dir;  // for the host's tools, also from the Windows build
  std::replace(hostDir.begin(), hostDir.end(), '\\', '/');
  auto two = RunTool("pdfsig -nocert " + ShellQuote(hostDir + "/hợp đồng.pdf"));
  EXPECT_NE(two.output.find("Signature #2"), std::string::npos) << two.output;
  Reply got = w.call("wf.get", {{"id", r1}});
  EXPECT_EQ(got.data["receivedDir"], dir);
  EXPECT_TRUE(w.call("wf.openReceived", {{"id", r1}}).ok);
}

// Overlapping passes: the completed request is received once, the agreed step signed once.
TEST(WorkflowFlow, OverlappingPassesReceiveAndSignOnce) {
  WF w("wf-overlap");
  ASSERT_TRUE(w.login(kPhone1, "mat-khau").ok);
  ASSERT_TRUE(testsupport::eventually([&] { return !w.app->cfg().Get().ReceiveSince.IsZero(); }));
  const std::string row = w.row("a.pdf");
  Reply mine = w.call("wf.send", {{"title", "Tự ký"}, {"rows", {row}}, {"signers", {"u1"}}});
  Reply done = w.call("wf.send", {{"title", "Đã xong"}, {"rows", {row}}, {"approvers", {"u1"}}});
  ASSERT_TRUE(mine.ok && done.ok);
  ASSERT_TRUE(w.call("wf.approve", {{"id", done.data["id"]}}).ok);
  w.savePIN(w.a, true);
  (void)Server().Control("POST", "/_test/agree", {{"id", mine.data["id"]}});
  std::thread t1([&] { w.wf().pollInbox(); }), t2([&] { w.wf().pollInbox(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(testsupport::eventually([&] { return w.app->cfg().Get().Received.size() == 2; }));
  EXPECT_EQ(folders(w.out + "/Nhận về"), 2);  // both completed requests, one folder each
  EXPECT_EQ(w.logged("POST", "/api/v1/requests/" + mine.data["id"].get<std::string>() + "/signed"), 1);
}

}  // namespace
}  // namespace wftest
