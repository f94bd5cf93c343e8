// The clock check, the measurement record and the corrected time under a fake clock, with a
// network that is off (a transport that never connects, no time servers); and the SNTP reply
// read as outside input.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/apperr/apperr.h"
#include "internal/desktop/core/client.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/core/sntp.h"
#include "internal/desktop/core/trusted_time.h"
#include "tests/support/fake_platform.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

constexpr std::int64_t kMin = base::kMinute;
constexpr std::int64_t kHour = base::kHour;

// The network is off: every exchange fails at once, and is counted.
class OffTransport : public sys::HttpTransport {
 public:
  std::atomic<int> calls{0};
  base::Result<sys::HttpResponse> Do(const base::Context&, const sys::HttpRequest& req) override {
    ++calls;
    return base::Wrap(sys::ErrHttpConnectionRefused(), req.method + " " + req.url + ": connection refused");
  }
};

// The clock over its few parts: the configuration, the log and the server client.
struct Fixture {
  std::shared_ptr<testsupport::FakePlatform> plat = std::make_shared<testsupport::FakePlatform>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(
      base::Time::FromCivil(2026, 12, 15, 9, 8, 7, 0, 7 * 3600));
  std::shared_ptr<OffTransport> net = std::make_shared<OffTransport>();
  std::shared_ptr<ConfigStore> cfg;
  std::unique_ptr<AppLog> log;
  std::atomic<bool> online{false};
  std::unique_ptr<ServerClient> client;
  std::unique_ptr<TrustedClock> time;

  explicit Fixture(const std::string& name) {
    plat->dataDir = testsupport::ScratchDir(name) + "/data";
    plat->machineID = "machine-1";
    auto store = ConfigStore::Load(plat->dataDir, plat->machineID, clock);
    EXPECT_TRUE(store.ok());
    cfg = *store;
    log = std::make_unique<AppLog>(plat->dataDir, clock);
    client = std::make_unique<ServerClient>(*cfg, *plat, online, clock, net, "");
    time = std::make_unique<TrustedClock>(*client, *cfg, *log, clock, std::vector<std::string>{});
  }
  base::Time now() const { return clock->Now(); }
  void store(std::int64_t offset, std::int64_t age, base::Time lastLocal = base::Time()) {
    (void)saveConfig(*cfg, *log, [&](Config& c) {
      c.Clock.Offset = offset;
      c.Clock.MeasuredAt = now().AddNanos(-age);
      c.Clock.Source = "máy chủ Kestrova";
      c.Clock.LastLocal = lastLocal;
    });
  }
  void limit(std::int64_t secs) { time->setMaxSkew(secs); }
};

std::string codeOf(const base::Result<std::string>& r) {
  if (r.ok()) return "ok";
  auto a = apperr::As(r.error());
  return a ? a->code : r.error().Message();
}

TEST(CheckClock, Table) {
  const std::string offline = "Không kiểm tra được giờ chuẩn (máy đang ngoại tuyến); Kestrova dùng giờ của máy tính.";
  struct Case {
    const char* label;
    std::int64_t offset, age, limitSecs, lastLocalFromNow;  // lastLocalFromNow 0: unset
    const char* code;
    const char* text;  // the warning, or the message of the coded error
    int network;       // exchanges tried
  } cases[] = {
      {"3 h slow, 10 min old", 3 * kHour, 10 * kMin, 0, 0, "KX-131",
       "Đồng hồ máy tính đang lệch chậm 3 giờ so với giờ chuẩn (cho phép tối đa 2 giờ).", 0},
      {"limit exactly met", 7200 * base::kSecond, kMin, 0, 0, "ok", "", 0},
      {"one nanosecond over", 7200 * base::kSecond + 1, kMin, 0, 0, "KX-131", "", 0},
      {"ahead by the limit", -7200 * base::kSecond, kMin, 0, 0, "ok", "", 0},
      {"90 min fast, limit 1 h", -90 * kMin, kMin, 3600, 0, "KX-131",
       "Đồng hồ máy tính đang lệch nhanh 1 giờ 30 phút so với giờ chuẩn (cho phép tối đa 1 giờ).", 0},
      {"reused just under 15 min", 0, 15 * kMin - 1, 0, 0, "ok", "", 0},
      {"15 min old: measured again", 0, 15 * kMin, 0, 0, "ok", offline.c_str(), 1},
      {"measured in the future: measured again", 0, -kMin, 0, 0, "ok", offline.c_str(), 1},
      {"offline, mark 20 min ahead", 0, 30 * kMin, 0, 20 * kMin, "KX-132",
       "Giờ máy tính đang lùi về trước lần kiểm tra gần nhất (09:28 15/12/2026).", 1},
      {"offline, mark 10 min ahead", 0, 30 * kMin, 0, 10 * kMin, "ok", offline.c_str(), 1},
  };
  for (const auto& c : cases) {
    Fixture fx("clock-table");
    if (c.limitSecs) fx.limit(c.limitSecs);
    fx.store(c.offset, c.age, c.lastLocalFromNow ? fx.now().AddNanos(c.lastLocalFromNow) : base::Time());
    auto r = fx.time->check(base::Context());
    EXPECT_EQ(codeOf(r), c.code) << c.label;
    if (r.ok()) {
      EXPECT_EQ(*r, c.text) << c.label;
    } else if (*c.text) {
      EXPECT_EQ(apperr::As(r.error())->message, c.text) << c.label;
    }
    EXPECT_EQ(fx.net->calls, c.network) << c.label;
  }
}

TEST(CheckClock, OnlyAPassingReadingRaisesTheMarkAgainstAClockMovedBack) {
  Fixture fx("clock-mark");
  // The computer's clock runs a day ahead; the server's reading says so and fails the check.
  const base::Time real = fx.now();
  fx.clock->Set(real.AddNanos(24 * kHour));
  fx.time->record(-24 * kHour, "máy chủ Kestrova");
  EXPECT_EQ(codeOf(fx.time->check(base::Context())), "KX-131");
  EXPECT_TRUE(fx.cfg->Get().Clock.LastLocal.IsZero());
  // Offline with the wrong clock: a warning, and still no mark.
  fx.clock->Advance(16 * kMin);
  EXPECT_EQ(codeOf(fx.time->check(base::Context())), "ok");
  EXPECT_TRUE(fx.cfg->Get().Clock.LastLocal.IsZero());
  // The clock is put right: offline checks go on with a warning, not "KX-132".
  fx.clock->Set(real.AddNanos(20 * kMin));
  EXPECT_EQ(codeOf(fx.time->check(base::Context())), "ok");

  // A passing reading sets the mark; a clock moved back past it then stops signing offline.
  fx.time->record(5 * base::kSecond, "máy chủ Kestrova");
  EXPECT_EQ(fx.cfg->Get().Clock.LastLocal, fx.now());
  fx.clock->Set(fx.now().AddNanos(-(16 * kMin)));
  EXPECT_EQ(codeOf(fx.time->check(base::Context())), "KX-132");
}

TEST(TrustedNow, UsesOnlyARecentPastMeasurement) {
  Fixture fx("trusted-now");
  EXPECT_EQ(fx.time->now(), fx.now());
  fx.store(90 * base::kSecond, 23 * kHour);
  EXPECT_EQ(fx.time->now(), fx.now().AddSeconds(90));
  fx.store(90 * base::kSecond, 25 * kHour);
  EXPECT_EQ(fx.time->now(), fx.now());
  fx.store(90 * base::kSecond, -kMin);
  EXPECT_EQ(fx.time->now(), fx.now());
}

// A reply of a server to our request: mode 4, stratum 2, transmit time as given.
std::string reply(std::string_view originate, std::uint32_t secs, std::uint32_t frac, int leap = 0, int stratum = 2,
                  int mode = 4) {
  std::string p(48, '\0');
  p[0] = static_cast<char>(leap << 6 | 4 << 3 | mode);
  p[1] = static_cast<char>(stratum);
  p.replace(24, 8, originate);
  for (int i = 0; i < 4; ++i) {
    p[40 + i] = static_cast<char>(secs >> (24 - 8 * i));
    p[44 + i] = static_cast<char>(frac >> (24 - 8 * i));
  }
  return p;
}

TEST(SNTP, ReadsTheReplyAsOutsideInput) {
  const std::string ours("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const std::string req = sntpRequest(ours);
  ASSERT_EQ(req.size(), 48u);
  EXPECT_EQ(req[0], 0x23);
  EXPECT_EQ(req.substr(40), ours);

  struct Case {
    const char* label;
    std::string reply;
    const char* want;  // RFC 3339, or the error
  } cases[] = {
      {"2026", reply(ours, 3974753287u, 0x80000000u), "2025-12-15T02:08:07.5Z"},
      {"last second of era 0", reply(ours, 0xFFFFFFFFu, 0), "2036-02-07T06:28:15Z"},
      {"era 1", reply(ours, 1, 0), "2036-02-07T06:28:17Z"},
      {"era 1, 2040", reply(ours, 123010304u, 0), "2040-01-01T00:00:00Z"},
      {"not our request", reply("ABCDEFGH", 3974753287u, 0), "phản hồi SNTP không hợp lệ"},
      {"mode 3", reply(ours, 3974753287u, 0, 0, 2, 3), "phản hồi SNTP không hợp lệ"},
      {"short", reply(ours, 3974753287u, 0).substr(0, 47), "phản hồi SNTP không hợp lệ"},
      {"stratum 0", reply(ours, 3974753287u, 0, 0, 0), "máy chủ giờ chưa đồng bộ"},
      {"leap 3", reply(ours, 3974753287u, 0, 3), "máy chủ giờ chưa đồng bộ"},
      {"zero transmit", reply(ours, 0, 0), "máy chủ giờ chưa đồng bộ"},
  };
  for (const auto& c : cases) {
    auto t = sntpServerTime(c.reply, ours);
    EXPECT_EQ(t.ok() ? t->RFC3339() : t.error().Message(), c.want) << c.label;
  }
}

}  // namespace
}  // namespace desktop
