// Trusted time against real peers: the double's clock call, and chronyd serving SNTP on loopback
// with its own configuration and port (-x: it never touches the system clock), also under
// faketime; chronyd runs as a child in the foreground and the test stops it.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/sntp.h"
#include "internal/desktop/core/trusted_time.h"
#include "tests/serverconn/conn.h"
#include "tests/support/witness.h"

namespace {

using conntest::Conn;
using conntest::Server;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

// chronyd lives in /usr/sbin, which a test's PATH may lack.
const char* const kPath = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

class Chronyd {
 public:
  // fake: a faketime offset such as "+2h" for chronyd's own clock, or "".
  Chronyd(const std::string& dir, const std::string& fake) : dir_(dir) {
    port_ = base::TrimSpace(RunTool("python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                    "s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'")
                                .output);
    WriteFile(dir + "/chrony.conf", "port " + port_ + "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n" +
                                        "cmdport 0\npidfile " + dir + "/chronyd.pid\n");
    const std::string run = fake.empty() ? "" : testsupport::FakeTime(fake);
    pid_ = base::TrimSpace(RunTool(std::string(kPath) + run + "nohup chronyd -x -d -u root -f " +
                                   ShellQuote(dir + "/chrony.conf") + " </dev/null >" +
                                   ShellQuote(dir + "/chronyd.log") + " 2>&1 & echo $!")
                               .output);
  }
  ~Chronyd() { RunTool("kill " + ShellQuote(pid_) + " 2>/dev/null"); }
  std::string server() const { return "127.0.0.1:" + port_; }
  std::string log() const { return ReadFile(dir_ + "/chronyd.log"); }
  // Asks until it answers: a refused request fails at once, and a busy machine may take many
  // seconds to start chronyd, so the attempts are spaced over two minutes.
  base::Result<std::int64_t> firstOffset(base::Clock& clock) {
    base::Result<std::int64_t> r = base::New("not asked");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (true) {
      r = desktop::sntpOffset(base::Context(), server(), clock);
      if (r.ok() || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return r;
  }

 private:
  std::string dir_, port_, pid_;
};

desktop::AppSeams sntpOnly(const std::string& server) {
  desktop::AppSeams s;
  s.timeServers = std::vector<std::string>{server};
  return s;
}

TEST(TrustedTime, ChronydOnLoopbackAgreesWithThisClock) {
  KX_REQUIRE_TOOLS("python3", "chronyd");
  Conn c("time-chronyd");
  Chronyd chrony(c.root, "");
  auto first = chrony.firstOffset(*base::SystemClock());
  ASSERT_TRUE(first.ok()) << first.error().Message() << "\n" << chrony.log();

  // Through the application: the server's clock call fails, so the SNTP server is asked.
  conntest::Conn app("time-chronyd-app", nullptr, sntpOnly(chrony.server()));
  (void)saveConfig(app.app->cfg(), app.app->log(), [](desktop::Config& cfg) { cfg.ServerURL = "https://127.0.0.1:1"; });
  auto m = app.app->trustedClock().measure(base::Context());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->source, chrony.server());
  EXPECT_LT(std::llabs(m->offset), 50 * base::kMillisecond) << m->offset;
  auto check = app.app->trustedClock().check(base::Context());
  ASSERT_TRUE(check.ok()) << check.error().Message();
  EXPECT_EQ(*check, "");
  EXPECT_EQ(app.app->cfg().Get().Clock.Source, chrony.server());
}

TEST(TrustedTime, ATimeServerTwoHoursAheadStopsSigning) {
  KX_REQUIRE_TOOLS("python3", "faketime", "chronyd");
  Conn c("time-faketime");
  // Two hours, five and a half minutes (in seconds: faketime reads one unit only), so that a few
  // milliseconds of measurement cannot bring it under the limit.
  Chronyd chrony(c.root, "+7530");
  ASSERT_TRUE(chrony.firstOffset(*base::SystemClock()).ok()) << chrony.log();
  conntest::Conn app("time-faketime-app", nullptr, sntpOnly(chrony.server()));
  (void)saveConfig(app.app->cfg(), app.app->log(), [](desktop::Config& cfg) { cfg.ServerURL = "https://127.0.0.1:1"; });
  auto check = app.app->trustedClock().check(base::Context());
  ASSERT_FALSE(check.ok()) << app.app->cfg().Get().Clock.Offset;
  auto e = apperr::As(check.error());
  ASSERT_TRUE(e) << check.error().Message();
  EXPECT_EQ(e->code, "KX-131");
  EXPECT_EQ(e->message, "Đồng hồ máy tính đang lệch chậm 2 giờ 5 phút so với giờ chuẩn (cho phép tối đa 2 giờ).");
}

TEST(TrustedTime, TheServersClockComesFirst) {
  Conn c("time-server", nullptr, sntpOnly("127.0.0.1:1"));
  Server().SetState({{"timeOffsetMs", -(3 * 3600 * 1000 + 90 * 1000)}});
  auto offset = c.srv().serverOffset(base::Context());
  ASSERT_TRUE(offset.ok()) << offset.error().Message();
  EXPECT_LT(std::llabs(*offset + 181 * base::kMinute + 30 * base::kSecond), 2 * base::kSecond) << *offset;
  EXPECT_TRUE(c.app->online());
  auto check = c.app->trustedClock().check(base::Context());
  ASSERT_FALSE(check.ok());
  auto e = apperr::As(check.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "KX-131");
  EXPECT_EQ(e->message, "Đồng hồ máy tính đang lệch nhanh 3 giờ 1 phút so với giờ chuẩn (cho phép tối đa 2 giờ).");
  EXPECT_EQ(c.app->cfg().Get().Clock.Source, "máy chủ Kestrova");

  // Answers that are no reading.
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {200, R"({"now":"hôm nay"})", "phản hồi giờ không hợp lệ"},
      {200, R"({})", "phản hồi giờ không hợp lệ"},
      {503, "", "máy chủ trả mã 503"},
  };
  for (const auto& k : cases) {
    Server().AddFault({{"path", "/api/v1/time"}, {"status", k.status}, {"body", k.body}, {"times", 1}});
    auto r = c.srv().serverOffset(base::Context());
    ASSERT_FALSE(r.ok()) << k.body;
    EXPECT_EQ(r.error().Message(), k.want);
  }
}

}  // namespace
