// The program as the mains build it: its own background loop's steps against the workflow
// server's double, the order of its shutdown, and its end while a loop step still runs.
#include "cmd/kestrova/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/base/encoding.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/platform.h"
#include "internal/desktop/workflow/workflow.h"
#include "tests/support/local_clients.h"
#include "tests/support/platform_fixture.h"
#include "tests/wfserver/double.h"

namespace shell {
namespace {

using testsupport::eventually;
using wftest::Server;

// The session a login leaves: the token sealed by the platform, and the account.
void logIn(desktop::App& app, const std::string& token) {
  auto sealed = app.plat().Protect(token);
  ASSERT_TRUE(sealed.ok());
  ASSERT_FALSE(saveConfig(app.cfg(), app.log(), [&](desktop::Config& c) {
    c.Session = base::Base64Encode(*sealed);
    c.SessionUser = {{"id", "u1"}, {"name", "Nguyễn Văn An"}, {"phone", "0912345678"}, {"tenantId", "t1"}};
  }));
}

std::vector<std::string> noticesOf(desktop::App& app, const std::string& title) {
  std::vector<std::string> out;
  for (const auto& n : app.notices().since(0)) {
    if (n.Title == title) out.push_back(n.Kind + " | " + n.Text);
  }
  return out;
}

// The steps the program runs, not a test's own: the first round reads the certificates and tells
// the one about to expire, and the inbox pass that follows counts the to-do requests at the
// server, sets the tray's badge and tells of them.
TEST(Program, ItsLoopRemindsOfExpiriesAndPollsTheInbox) {
  testsupport::PlatformFixture fx("program-loop");
  Server().Reset();
  Server().SetState({{"todo", 2}});
  fx.plat->certs = {testsupport::MadeUpCert("Sắp hết hạn", fx.clock->Now().AddSeconds(5 * 86400 + 3600))};
  ProgramOptions po;
  po.clock = fx.clock;
  po.seams.serverRootsPEM = Server().CAPEM();
  po.seams.timeServers = std::vector<std::string>{};
  auto made = Program::New(fx.plat, std::move(po));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Program& p = **made;
  ASSERT_FALSE(saveConfig(p.app().cfg(), p.app().log(), [](desktop::Config& c) { c.ServerURL = Server().URL(); }));
  logIn(p.app(), Server().Login());
  (void)Server().Log(true);

  p.Start({});
  ASSERT_TRUE(fx.clock->WaitForSleepers(1));
  EXPECT_TRUE(fx.plat->CallsOf("ListCerts").empty()) << "nothing before the first round";
  fx.clock->Advance(1500 * base::kMillisecond);
  ASSERT_TRUE(eventually([&] { return !fx.plat->CallsOf("SetTrayBadge").empty(); })) << fx.log();
  EXPECT_EQ(fx.plat->CallsOf("SetTrayBadge")[0].args, std::vector<std::string>{"2"});
  EXPECT_EQ(fx.plat->CallsOf("ListCerts").size(), 1u);
  EXPECT_EQ(noticesOf(p.app(), "Chứng thư số sắp hết hạn"),
            std::vector<std::string>{
                "warn | Chứng thư số của Sắp hết hạn còn 5 ngày sẽ hết hạn (20/12/2026). Gọi 1900 0000 để gia hạn."});
  EXPECT_EQ(noticesOf(p.app(), "Kestrova - tài liệu chờ bạn"),
            std::vector<std::string>{"info | Bạn có 2 tài liệu cần phê duyệt hoặc ký. Mở Kestrova để xử lý."});
  int counted = 0;
  for (const auto& e : Server().Log()) counted += e.value("target", "") == "/api/v1/requests/count" ? 1 : 0;
  EXPECT_EQ(counted, 1);
}

// Shutdown stops the application first, then runs what the caller puts between (the Windows
// program removes its tray icon there) while the server still answers, then closes the server
// and logs what it answered; once.
TEST(Program, ShutdownStopsThenClosesTheServerOnce) {
  testsupport::PlatformFixture fx("program-shutdown");
  ProgramOptions po;
  po.clock = fx.clock;
  auto made = Program::New(fx.plat, std::move(po));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Program& p = **made;
  const std::string addr = p.server().Addr(), token = p.server().Token();
  int ran = 0;
  bool stoppedFirst = false;
  unsigned answered = 0;
  EXPECT_TRUE(p.Shutdown([&] {
    ++ran;
    stoppedFirst = p.app().ctx().Done();
    testsupport::KeepAliveClient c(addr, token);
    answered = c.send(boost::beast::http::verb::post, "/api/app.state", "{}").result_int();
  }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(stoppedFirst);
  EXPECT_EQ(answered, 200u) << "the server still serves";
  EXPECT_THROW(testsupport::KeepAliveClient(addr, token).send(boost::beast::http::verb::post, "/api/app.state", "{}"),
               std::exception)
      << "the server is closed";
  EXPECT_TRUE(p.Shutdown([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  const std::string log = fx.log();
  const std::size_t stopping = log.find(" Dừng Kestrova\n"), closed = log.find(" Đã đóng máy chủ nội bộ\n");
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_GT(closed, stopping) << log;
  EXPECT_NE(closed, std::string::npos) << log;
  EXPECT_EQ(log.find(" Dừng Kestrova\n", stopping + 1), std::string::npos) << log;
}

// A workflow server that holds the account's calls until their context ends; the hello and the
// clock are refused at once, so that the loop reaches the inbox.
struct HoldingServer : sys::HttpTransport {
  std::atomic<int> holding{0};
  base::Result<sys::HttpResponse> Do(const base::Context& ctx, const sys::HttpRequest& req) override {
    if (req.url.find("/api/v1/me") == std::string::npos) return base::New("refused");
    ++holding;
    ctx.WaitFor(600 * base::kSecond);
    --holding;
    return base::New("ended");
  }
};

// The program ends while its loop's inbox pass, in the workflow's code, waits on the server: the
// quit ends the wait, and the program waits for the pass before the workflow goes.
TEST(Program, EndsWhileTheLoopsInboxPassWaitsOnTheServer) {
  testsupport::PlatformFixture fx("program-end-in-pass");
  auto server = std::make_shared<HoldingServer>();
  ProgramOptions po;
  po.clock = fx.clock;
  po.seams.transport = server;
  po.seams.timeServers = std::vector<std::string>{};
  auto made = Program::New(fx.plat, std::move(po));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::unique_ptr<Program> p = std::move(*made);
  logIn(p->app(), "phien-thu");
  p->Start({});
  ASSERT_TRUE(fx.clock->WaitForSleepers(1));
  fx.clock->Advance(1500 * base::kMillisecond);
  ASSERT_TRUE(eventually([&] { return server->holding.load() == 1; }));
  const auto step = p->stepWatch();
  EXPECT_STREQ(step->load(), "xem hộp thư ký");
  p.reset();
  EXPECT_EQ(server->holding.load(), 0);
  EXPECT_EQ(step->load(), nullptr) << "the pass has ended";
}

}  // namespace
}  // namespace shell
