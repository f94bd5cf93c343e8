// Signed organisation settings and the hello against the double, whose records are signed with
// its own key (given to the application through its seam); records made by the openssl command
// line stand beside them.
#include <gtest/gtest.h>

#include "internal/apperr/apperr.h"
#include "internal/buildcfg/buildcfg.h"
#include "internal/desktop/core/certs.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/notices.h"
#include "internal/desktop/core/policy.h"
#include "internal/desktop/core/trusted_time.h"
#include "tests/serverconn/conn.h"
#include "tests/support/witness.h"

namespace {

using conntest::Conn;
using conntest::Json;
using conntest::Server;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

// The application checks records with the double's public key instead of the built-in one. The
// list of time servers is set but empty, which leaves the hello as the source of the time, as the
// first test sees in cfg.Clock.Source.
desktop::AppSeams seams() {
  desktop::AppSeams s;
  s.policyKeyPEM = Server().RecordPublicKeyPEM();
  s.timeServers = std::vector<std::string>{};
  return s;
}

// The allowed skew of 600 seconds differs from the built-in 7200, so the tests can tell from that
// one number whether this record or the built-in settings are in force.
Json policyPayload() {
  return {{"tenantName", "Công ty Thử nghiệm"},      {"tsaUrl", "http://tsa.example/"}, {"hotline", "1900 1234"},
          {"website", "https://thu-nghiem.example"}, {"notice", "Bảo trì tối nay"},     {"clockSkewMax", 600},
          {"validUntil", "2099-01-01T00:00:00Z"}};
}

// A record of the payload's bytes signed by `openssl dgst -sha256 -sign` with the double's key.
Json opensslRecord(const std::string& payload) {
  const std::string d = Server().dir();
  WriteFile(d + "/payload", payload);
  auto r = RunTool("openssl dgst -sha256 -sign " + ShellQuote(Server().RecordKeyPath()) + " -out " +
                   ShellQuote(d + "/payload.sig") + " " + ShellQuote(d + "/payload"));
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return {{"payload", base::Base64Encode(payload)}, {"sig", base::Base64Encode(ReadFile(d + "/payload.sig"))}};
}

// Goes from the built-in values through one hello to the record in force, then looks at what was
// stored, what was sent, and what a second application makes of the stored record.
TEST(Hello, PutsAVerifiedRecordInForceAndKeepsItVerbatim) {
  Conn c("hello-verified", nullptr, seams());
  EXPECT_EQ(c.app->policy().current()->ClockSkewMaxSec, 7200);
  EXPECT_EQ(c.app->trustedClock().maxSkew(), 7200 * base::kSecond);
  EXPECT_EQ(c.app->policy().current()->Hotline, buildcfg::kHotline);
  Server().SetState({{"policy", policyPayload()}, {"update", {{"version", "1.2.0"}}}});
  ASSERT_FALSE(c.app->policy().hello(base::Context()));
  auto p = c.app->policy().current();
  EXPECT_EQ(p->TenantName, "Công ty Thử nghiệm");
  EXPECT_EQ(p->ClockSkewMaxSec, 600);
  // The settings give the clock check its allowed skew.
  EXPECT_EQ(c.app->trustedClock().maxSkew(), 600 * base::kSecond);
  EXPECT_EQ(p->Notice, "Bảo trì tối nay");
  EXPECT_EQ(apperr::Hotline(), "1900 1234");
  EXPECT_EQ(apperr::Website(), "thu-nghiem.example");
  const desktop::Config cfg = c.app->cfg().Get();
  const Json sent = Server().Log().back();
  ASSERT_FALSE(cfg.Policy.is_null());
  EXPECT_FALSE(cfg.Update.is_null());
  EXPECT_EQ(cfg.Clock.Source, "máy chủ Kestrova");
  EXPECT_FALSE(cfg.Clock.MeasuredAt.IsZero());

  // The request: no consent given, so neither telephone nor certificates.
  const Json body = Json::parse(sent["body"].get<std::string>());
  EXPECT_EQ(body["deviceId"], c.DeviceID());
  EXPECT_EQ(body["machine"], "MAY-THU");
  EXPECT_EQ(body["os"], "Test OS 1.0");
  EXPECT_EQ(body["appVersion"], "1.1.0");
  EXPECT_EQ(body["consent"], false);
  EXPECT_FALSE(body.contains("contactPhone"));
  EXPECT_FALSE(body.contains("certs"));
  bool hasAuth = true;
  (void)wftest::LoggedHeader(sent, "Authorization", &hasAuth);
  EXPECT_FALSE(hasAuth);

  // A new application over the same configuration starts with the kept record.
  c.app.reset();
  // The hotline is held for the whole process and outlives the application. Putting the built-in
  // one back first shows that the new application sets it again from the kept record.
  apperr::SetHotline(buildcfg::kHotline);
  auto again = desktop::App::New(c.plat, nullptr, seams());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->policy().current()->TenantName, "Công ty Thử nghiệm");
  EXPECT_EQ(apperr::Hotline(), "1900 1234");
  // Restored for the tests that run after this one in the same process; the other tests that put a
  // record in force end the same way.
  apperr::SetHotline(buildcfg::kHotline);
  apperr::SetWebsite(buildcfg::kWebsite);
}

TEST(Hello, ARecordChangedInTheConfigurationIsRefusedOnTheNextRead) {
  Conn c("hello-tampered", nullptr, seams());
  Server().SetState({{"policy", policyPayload()}});
  ASSERT_FALSE(c.app->policy().hello(base::Context()));
  ASSERT_EQ(c.app->policy().current()->ClockSkewMaxSec, 600);
  // Someone who can write config.json raises the allowed skew.
  std::string text = ReadFile(c.app->cfg().Path());
  Json cfg = Json::parse(text);
  // The payload is changed and encoded again while the signature beside it stays as it was, so the
  // two no longer belong together.
  Json payload = Json::parse(*base::Base64Decode(cfg["policy"]["payload"].get<std::string>()));
  payload["clockSkewMax"] = 999999;
  cfg["policy"]["payload"] = base::Base64Encode(payload.dump());
  WriteFile(c.app->cfg().Path(), cfg.dump(2));
  c.app.reset();
  auto again = desktop::App::New(c.plat, nullptr, seams());
  ASSERT_TRUE(again.ok());
  // Neither 999999 nor the earlier 600: a stored record that fails its check is dropped as a
  // whole, and the built-in 7200 and an empty tenant name apply.
  EXPECT_EQ((*again)->policy().current()->ClockSkewMaxSec, 7200);
  EXPECT_EQ((*again)->policy().current()->TenantName, "");
}

TEST(Hello, RecordsThatDoNotVerifyChangeNothing) {
  KX_REQUIRE_TOOLS("openssl");
  Conn c("hello-refused", nullptr, seams());
  Server().SetState({{"policy", policyPayload()}, {"update", {{"version", "1.2.0"}}}});
  ASSERT_FALSE(c.app->policy().hello(base::Context()));
  // The good record as stored, against which the configuration is compared after each refused one.
  const Json kept = c.app->cfg().Get().Policy;

  const std::string good = policyPayload().dump();
  Json changed = opensslRecord(good);
  std::string altered = good;
  // Turns 600 into 610. The payload stays valid JSON with a plausible value, so the signature is
  // the one thing that can give it away.
  altered[altered.find("600") + 1] = '1';
  changed["payload"] = base::Base64Encode(altered);
  Json notBase64 = opensslRecord(good);
  notBase64["payload"] = "@@@";
  Json otherDevice = policyPayload();
  // This record is signed correctly but names another device, so a good signature alone is not
  // enough to put it in force.
  otherDevice["device"] = "0123456789abcdef0123456789abcdef";
  Json expired = policyPayload();
  expired["validUntil"] = "2020-01-01T00:00:00Z";
  expired["tenantName"] = "Cũ";
  struct Case {
    const char* label;
    Json record;
  } cases[] = {
      {"changed payload", changed},
      {"payload not base64", notBase64},
      {"another device", opensslRecord(otherDevice.dump())},
  };
  for (const auto& k : cases) {
    // policyRecord hands out a finished record as it stands, where policy lets the double sign the
    // payload itself. The hello still succeeds with a refused record: the record is passed over,
    // while the rest of the answer, here the missing offer, takes effect.
    Server().SetState({{"policyRecord", k.record}, {"update", nullptr}});
    ASSERT_FALSE(c.app->policy().hello(base::Context())) << k.label;
    EXPECT_EQ(c.app->cfg().Get().Policy, kept) << k.label;
    EXPECT_EQ(c.app->policy().current()->ClockSkewMaxSec, 600) << k.label;
    // An answer without an offer removes the stored one.
    EXPECT_TRUE(c.app->cfg().Get().Update.is_null()) << k.label;
  }

  // Signed by another key: the application that knows only the built-in key refuses it.
  Server().SetState({{"policyRecord", nullptr}, {"policy", policyPayload()}});
  // Making a Conn resets the double that the whole test shares, which is why the policy is set
  // once more after it.
  Conn builtin("hello-builtin-key", nullptr, desktop::AppSeams{});
  Server().SetState({{"policy", policyPayload()}});
  ASSERT_FALSE(builtin.app->policy().hello(base::Context()));
  EXPECT_TRUE(builtin.app->cfg().Get().Policy.is_null());
  EXPECT_EQ(builtin.app->policy().current()->ClockSkewMaxSec, 7200);

  // A verified but expired record: the built-in settings with what may be kept of it.
  Server().SetState({{"policyRecord", opensslRecord(expired.dump())}});
  ASSERT_FALSE(c.app->policy().hello(base::Context()));
  auto p = c.app->policy().current();
  EXPECT_EQ(p->TenantName, "Cũ");
  // Past its end the record loses its notice, while the tenant name, the hotline and the allowed
  // skew of 600 still come from it.
  EXPECT_EQ(p->Notice, "");
  EXPECT_EQ(p->ClockSkewMaxSec, 600);
  EXPECT_EQ(p->Hotline, "1900 1234");
  apperr::SetHotline(buildcfg::kHotline);
  apperr::SetWebsite(buildcfg::kWebsite);
}

// The certificates come from the application's own cache, as the program is built.
TEST(Hello, ConsentSendsTheTelephoneAndTheCertificates) {
  Conn c("hello-consent", nullptr, seams());
  desktop::CertEntry entry = testsupport::MadeUpCert("Nguyễn Văn An", base::Time::FromUnix(4102444800));
  entry.Info.Serial = "0A1B";
  entry.Info.PersonalID = "001234567890";
  entry.Info.PersonalIDType = "CCCD";
  c.plat->certs = {entry};
  (void)saveConfig(c.app->cfg(), c.app->log(), [](desktop::Config& cfg) {
    // This one setting is the consent: with it the hello carries both the telephone and the
    // certificates, and without it, as in the first test, neither.
    cfg.ShareCerts = true;
    cfg.ContactPhone = "0912345678";
  });
  ASSERT_FALSE(c.app->policy().hello(base::Context()));
  const Json body = Json::parse(Server().Log().back()["body"].get<std::string>());
  EXPECT_EQ(body["consent"], true);
  EXPECT_EQ(body["contactPhone"], "0912345678");
  ASSERT_EQ(body["certs"].size(), 1u);
  EXPECT_EQ(body["certs"][0]["serial"], "0A1B");
  // The personal number 001234567890 must not leave the machine with its leading digits readable.
  EXPECT_EQ(body["certs"][0]["personalId"].get<std::string>().find("001234"), std::string::npos);
}

TEST(Hello, AFailedQuietHelloIsLoggedAndJudgesTheKeptRecordAgain) {
  // The clock of the application moves past the record's end between two hellos.
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromCivil(2026, 12, 15, 9, 0, 0, 0, 7 * 3600));
  Conn c("hello-quiet", clock, seams());
  Json soon = policyPayload();
  soon["validUntil"] = "2026-12-16T00:00:00Z";
  Server().SetState({{"policy", soon}});
  ASSERT_FALSE(c.app->policy().hello(base::Context()));
  EXPECT_EQ(c.app->policy().current()->Notice, "Bảo trì tối nay");
  // The clock starts at 09:00 in UTC+7, which is 02:00 UTC on 15 December, 22 hours before the
  // record ends. A day later it stands two hours past the end.
  clock->Advance(24 * base::kHour);
  Server().AddFault({{"path", "/api/v1/hello"}, {"status", 503}, {"body", ""}});
  // helloQuiet hands no error back, so the failure is looked for in the log. The notice disappears
  // although the server sent nothing new, which shows that the kept record was judged again by the
  // moved clock.
  c.app->policy().helloQuiet(c.app->ctx());
  EXPECT_EQ(c.app->policy().current()->Notice, "");
  EXPECT_EQ(c.app->policy().current()->TenantName, "Công ty Thử nghiệm");
  // The log file is named by the application's clock, so after the advance it is the one for
  // 20261216.
  const std::string log = ReadFile(c.plat->dataDir + "/logs/kestrova-" + clock->Now().Format("20060102") + ".log");
  EXPECT_NE(log.find("LỖI kết nối máy chủ: [KX-302]"), std::string::npos) << log;
  apperr::SetHotline(buildcfg::kHotline);
  apperr::SetWebsite(buildcfg::kWebsite);
}

// With timestamping off the address is empty even if the user has entered one. With it on, the
// user's own address comes before the one in the organisation's record, which serves when the
// user's is empty.
TEST(Hello, TimestampServerChoice) {
  Conn c("hello-tsa", nullptr, seams());
  Server().SetState({{"policy", policyPayload()}});
  ASSERT_FALSE(c.app->policy().hello(base::Context()));
  struct Case {
    bool useTSA;
    const char* own;
    const char* want;
  } cases[] = {
      {false, "http://mine.example/", ""},
      {false, "", ""},
      {true, "", "http://tsa.example/"},
      {true, "http://mine.example/", "http://mine.example/"},
  };
  for (const auto& k : cases) {
    (void)saveConfig(c.app->cfg(), c.app->log(), [&](desktop::Config& cfg) {
      cfg.UseTSA = k.useTSA;
      cfg.TSAURL = k.own;
    });
    EXPECT_EQ(c.app->policy().tsaURL(c.app->cfg().Get()), k.want) << k.useTSA << " " << k.own;
  }
  apperr::SetHotline(buildcfg::kHotline);
  apperr::SetWebsite(buildcfg::kWebsite);
}

}  // namespace
