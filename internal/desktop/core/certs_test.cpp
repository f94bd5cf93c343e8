/*
 * Checks which certificates the cache accepts, how it orders, finds and shows them, and when it
 * sends expiry reminders. Tests of the cache put made-up certificates in the fake platform of a
 * PlatformFixture and run a real CertCache over it, wired up by Parts, so a change to
 * fx.plat->certs shows only after a reload. Time comes from the fixture's clock or from fixed
 * dates, and the reminder test moves that clock step by step, so its checks must stay in their
 * order.
 */
#include "internal/desktop/core/certs.h"

#include <gtest/gtest.h>

#include "internal/apperr/apperr.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/oids.h"
#include "tests/cms/pki.h"
#include "tests/support/coded.h"
#include "tests/support/fake_platform.h"
#include "tests/support/platform_fixture.h"

namespace desktop {
namespace {

using testsupport::CodeOf;
using testsupport::PlatformFixture;

// In seconds, to fit AddSeconds.
constexpr std::int64_t kDay = 86400;
constexpr const char* kHotline = "1900 5555";

// The cache over its few parts: the configuration, the log and the notices.
struct Parts {
  // The cache refers to the objects of the three members above it. Members are destroyed in
  // reverse order, so keeping cache last makes it go first.
  std::shared_ptr<ConfigStore> store;
  std::unique_ptr<AppLog> logs;
  std::unique_ptr<NoticeBoard> board;
  std::unique_ptr<CertCache> cache;

  // The cache keeps a reference to *fx.plat, so the fixture must be declared before the Parts and
  // outlive them.
  explicit Parts(PlatformFixture& fx) {
    auto made = ConfigStore::Load(fx.plat->dataDir, fx.plat->MachineID(), fx.clock);
    EXPECT_TRUE(made.ok());
    store = *made;
    logs = std::make_unique<AppLog>(fx.plat->dataDir, fx.clock);
    board = std::make_unique<NoticeBoard>(*fx.plat, fx.clock);
    cache = std::make_unique<CertCache>(*fx.plat, *store, *logs, *board, fx.clock);
  }
  CertCache& certs() { return *cache; }
  ConfigStore& cfg() { return *store; }
  AppLog& log() { return *logs; }
  NoticeBoard& notices() { return *board; }
};

// tweak edits the X.509 fields that decide the signing usage. The tests change Info, Provider and
// HasKey on the returned entry instead.
CertEntry entry(const std::string& name, base::Time notAfter,
                const std::function<void(cms::Certificate&)>& tweak = {}) {
  return testsupport::MadeUpCert(name, notAfter, tweak);
}

// The provider is added after a slash when there is one, so two entries with the same name can be
// told apart, as in "B/first".
std::vector<std::string> names(const std::vector<CertEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Info.SubjectCN + (e.Provider.empty() ? "" : "/" + e.Provider));
  return out;
}

TEST(CertCache, SigningCertificatesOnlyInDisplayOrder) {
  PlatformFixture fx("certs-order");
  const base::Time now = fx.clock->Now();
  using C = cms::Certificate;
  // bits is the whole mask, not a bit number, hence the shifts at the calls.
  auto ku = [](std::uint16_t bits) { return [bits](C& c) { c.keyUsage = bits; }; };
  // u is copied into the inner lambda, which runs after the outer one has returned and its
  // parameter is gone.
  auto eku = [](std::vector<cms::der::Oid> u) { return [u](C& c) { c.extKeyUsage = u; }; };
  const cms::der::Oid ocsp("1.3.6.1.5.5.7.3.9"), unknown("1.2.3.4.5");
  // Made by the same call as b below, so the two differ in the provider alone and stand for one
  // certificate offered twice.
  CertEntry dup = entry("B", now.AddSeconds(730 * kDay));
  dup.Provider = "second";
  CertEntry b = entry("B", now.AddSeconds(730 * kDay));
  b.Provider = "first";
  CertEntry noKey = entry("no key", now.AddSeconds(100 * kDay));
  noKey.HasKey = false;
  // Thirteen entries in mixed order. Five must go: the second B, the self-issued root, the key
  // encipherment one, the server one, and the one whose usages are both barred.
  fx.plat->certs = {
      entry("A expired", now.AddSeconds(-365 * kDay)),
      b,
      entry("C next month", now.AddSeconds(30 * kDay)),
      dup,
      entry("root", now.AddSeconds(900 * kDay), [](C& c) { c.issuer.raw = c.subject.raw; }),
      entry("key encipherment", now.AddSeconds(800 * kDay), ku(1 << cms::kKeyEncipherment)),
      entry("non-repudiation", now.AddSeconds(200 * kDay), ku(1 << cms::kNonRepudiation)),
      entry("server", now.AddSeconds(700 * kDay), eku({cms::oid::kEKUServerAuth})),
      entry("client and server", now.AddSeconds(600 * kDay), eku({cms::oid::kEKUClientAuth, cms::oid::kEKUServerAuth})),
      entry("time stamping and OCSP", now.AddSeconds(500 * kDay), eku({cms::oid::kEKUTimeStamping, ocsp})),
      entry("unknown usage", now.AddSeconds(400 * kDay), eku({unknown})),
      entry("expired earlier", now.AddSeconds(-400 * kDay)),
      noKey,
  };
  Parts cache(fx);
  auto list = cache.certs().load(false);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The days to the end run 730, 600, 400, 200, 100, 30, then -365 and -400, so the later end
  // comes first among the expired too. One usage that is not barred is enough, which keeps "client
  // and server", and a missing private key does not exclude a certificate here.
  EXPECT_EQ(names(*list), (std::vector<std::string>{"B/first", "client and server", "unknown usage", "non-repudiation",
                                                    "no key", "C next month", "A expired", "expired earlier"}));

  // A filled cache is kept until a forced load; a failing platform keeps it too.
  fx.plat->ClearCalls();
  // The platform now has two certificates while the cache still answers with eight, without asking
  // it.
  fx.plat->certs.resize(2);
  EXPECT_EQ(cache.certs().load(false)->size(), 8u);
  EXPECT_TRUE(fx.plat->CallsOf("ListCerts").empty());
  // With nothing on the platform a forced load ends in KX-101, and the eight entries must survive
  // it.
  fx.plat->certs.clear();
  auto failed = cache.certs().load(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(CodeOf(failed.error()), "KX-101");
  EXPECT_EQ(cache.certs().load(false)->size(), 8u);
}

TEST(CertCache, LookupsByThumbprintAndSerial) {
  PlatformFixture fx("certs-lookup");
  const base::Time later = fx.clock->Now().AddSeconds(300 * kDay);
  CertEntry a = entry("An", later);
  a.Info.Serial = "7A1B2C3D";
  fx.plat->certs = {a};
  Parts cache(fx);

  // Lower case and blanks around the thumbprint must not matter.
  auto found = cache.certs().get("  " + base::ToLowerASCII(a.Info.Thumbprint) + " ");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->Info.SubjectCN, "An");
  EXPECT_EQ(CodeOf(cache.certs().get("").error()), "KX-101");
  // Normalised, the text becomes 7A1B2C3D, the serial set above.
  ASSERT_TRUE(cache.certs().bySerial(" 7a 1b 2c 3d "));
  EXPECT_EQ(cache.certs().bySerial(" 7a 1b 2c 3d ")->Info.SubjectCN, "An");
  // Normalised to an empty serial, which must match nothing.
  EXPECT_FALSE(cache.certs().bySerial("  "));

  // A certificate plugged in after the first load is found through one reload.
  CertEntry b = entry("Bình", later);
  b.Info.Serial = "0F";
  fx.plat->certs.push_back(b);
  fx.plat->ClearCalls();
  EXPECT_EQ(cache.certs().get(b.Info.Thumbprint)->Info.SubjectCN, "Bình");
  EXPECT_EQ(fx.plat->CallsOf("ListCerts").size(), 1u);
  fx.plat->ClearCalls();
  EXPECT_EQ(CodeOf(cache.certs().get(std::string(40, 'A')).error()), "KX-101");
  EXPECT_FALSE(cache.certs().bySerial("FF"));
  // One reload for the unknown thumbprint and one for the unknown serial.
  EXPECT_EQ(fx.plat->CallsOf("ListCerts").size(), 2u);
  // The reload's own error is what a lookup reports.
  fx.plat->certs.clear();
  EXPECT_EQ(CodeOf(cache.certs().get(std::string(40, 'B')).error()), "KX-101");
}

TEST(CertCache, UsableAtATime) {
  // UTC+7 in seconds.
  const std::int32_t vn = 7 * 3600;
  // 16:59:59 UTC is 23:59:59 on 31/03 at UTC+7. The expired case asks one second later, at local
  // midnight of 01/04, and must still name the 31st.
  CertEntry e = entry("Nguyễn Văn An", base::Time::FromCivil(2027, 3, 31, 16, 59, 59, 0, 0));
  // 02:30 UTC is 09:30 at UTC+7, half an hour after the time the last case asks about.
  e.Info.NotBefore = base::Time::FromCivil(2025, 4, 1, 2, 30, 0, 0, 0);
  // An empty code means no error. The case without a key lies past the end of validity as well,
  // which fixes the order of the checks: the key comes before the dates.
  struct Case {
    const char* name;
    bool hasKey;
    base::Time at;
    std::string code, message;
  } cases[] = {
      {"valid", true, base::Time::FromCivil(2026, 1, 1, 0, 0, 0, 0, vn), "", ""},
      {"no key, even expired", false, base::Time::FromCivil(2030, 1, 1, 0, 0, 0, 0, vn), "KX-102",
       "Chứng thư “Nguyễn Văn An” không có khóa ký trên máy này, thường do chưa cắm đúng USB Token."},
      {"expired: the end date in local time", true, base::Time::FromCivil(2027, 4, 1, 0, 0, 0, 0, vn), "KX-103",
       "Chứng thư số “Nguyễn Văn An” đã hết hạn từ ngày 31/03/2027."},
      {"not yet valid: the start with hours", true, base::Time::FromCivil(2025, 4, 1, 9, 0, 0, 0, vn), "KX-104",
       "Chứng thư số “Nguyễn Văn An” chưa đến ngày hiệu lực (01/04/2025 09:30)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.HasKey = c.hasKey;
    base::Error err = checkCertUsable(e, c.at);
    EXPECT_EQ(CodeOf(err), c.code);
    // The valid case has no error to take a message from.
    if (err) {
      EXPECT_EQ(apperr::As(err)->message, c.message);
    }
  }
}

TEST(CertView, KeysTextsAndLabel) {
  PlatformFixture fx("certs-view");
  // A certificate of the test PKI run through the real parser, so the fields checked below come
  // from Parse and not from made-up values.
  cms::CertPtr cert = cmstest::Cert("signer");
  CertEntry e{cert, certinfo::Parse(*cert), "SoftHSM", true};
  Parts cache(fx);
  // saveConfig returns an error, which is false on success. PINs and automatic signing are keyed
  // by thumbprint, remote signing by serial. The serial is stored in lower case and second in its
  // list, so a match has to ignore case and look past the first item.
  ASSERT_FALSE(saveConfig(cache.cfg(), cache.log(), [&](Config& c) {
    c.SavedPins[e.Info.Thumbprint] = "c2VhbGVk";
    c.AutoSign[e.Info.Thumbprint] = true;
    c.SessionUser = Json::parse(R"({"id":"u1","remoteSignSerials":["abc", ")" + base::ToLowerASCII(e.Info.Serial) +
                                R"("]})");
  }));
  const Config cfg = cache.cfg().Get();
  Json j = CertViewToJSON(cache.certs().view(e, cfg));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"thumb",    "serial",     "name",     "org",           "title",
                                            "taxCode",  "personalId", "kind",     "issuer",        "notBefore",
                                            "notAfter", "daysLeft",   "status",   "statusText",    "provider",
                                            "keyAlg",   "pinSaved",   "autoSign", "remoteAllowed", "label"}));
  const base::Time now = fx.clock->Now();
  // Formatted in the offset of the fixture's clock, as the view does, so the expected day holds in
  // whatever offset that clock has.
  const std::string end = e.Info.NotAfter.In(now.Offset()).Format("02/01/2006");
  EXPECT_EQ(j["thumb"], e.Info.Thumbprint);
  EXPECT_EQ(j["name"], "Nguyễn Văn An");
  EXPECT_EQ(j["taxCode"], "0101234567");
  EXPECT_EQ(j["personalId"], e.Info.MaskedID());
  EXPECT_EQ(j["issuer"], "Kestrova Test Root");
  EXPECT_EQ(j["notAfter"], end);
  EXPECT_EQ(j["provider"], "SoftHSM");
  EXPECT_EQ(j["keyAlg"], "RSA 2048");
  EXPECT_EQ(j["pinSaved"], true);
  EXPECT_EQ(j["autoSign"], true);
  EXPECT_EQ(j["remoteAllowed"], true);
  EXPECT_EQ(j["label"], "Nguyễn Văn An - MST: 0101234567 (hạn đến " + end + ")");
  EXPECT_FALSE(remoteSignAllowed(cache.cfg().Get(), "DEF"));
  EXPECT_TRUE(remoteSignAllowed(cache.cfg().Get(), "ABC"));

  // Status texts and the label's variants.
  struct Case {
    const char* name;
    std::string cn, org, tax;
    std::int64_t daysFromNow;
    std::string status, statusText, label;
  } cases[] = {
      {"name holds the tax code: the organisation instead", "Công ty A MST 0312345678", "Công ty A", "0312345678", 400,
       "valid", "Còn hiệu lực", "Công ty A MST 0312345678 - Công ty A"},
      {"organisation only: no repetition", "", "Công ty B", "", 10, "expiring", "Còn 10 ngày", "Công ty B"},
      {"expired", "Trần Bình", "", "", -3, "expired", "Đã hết hạn", "Trần Bình"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra hour keeps the end off an exact day boundary: 10 days and 1 hour must read as 10
    // days left.
    CertEntry x = entry("x", now.AddSeconds(c.daysFromNow * kDay + 3600));
    x.Info.SubjectCN = c.cn;
    x.Info.Org = c.org;
    x.Info.TaxCode = c.tax;
    // An empty configuration, hence the three flags expected to be false below.
    CertView v = cache.certs().view(x, Config{});
    const std::string date = x.Info.NotAfter.In(now.Offset()).Format("02/01/2006");
    EXPECT_EQ(v.Status, c.status);
    EXPECT_EQ(v.StatusText, c.statusText);
    EXPECT_EQ(v.Label, c.label + " (hạn đến " + date + ")" + (c.status == "expired" ? " - ĐÃ HẾT HẠN" : ""));
    EXPECT_FALSE(v.PinSaved || v.AutoSign || v.RemoteAllowed);
  }
}

TEST(ExpiryReminders, AtTheBoundariesUnderTheFakeClock) {
  PlatformFixture fx("certs-expiry");
  const base::Time now = fx.clock->Now();
  // With the extra hour at(30) is 30 days and 1 hour ahead and counts as 30, inside the limit.
  // at(-31) ended 30 days and 23 hours ago and must be left out, so a part of a day is rounded
  // down: it counts as -31.
  auto at = [&](std::int64_t days) { return now.AddSeconds(days * kDay + 3600); };
  fx.plat->certs = {entry("Mười ngày", at(10)),       entry("Ba mươi ngày", at(30)), entry("Ba mốt ngày", at(31)),
                    entry("Hết hạn hôm qua", at(-1)), entry("Quá ba mươi", at(-30)), entry("Quá ba mốt", at(-31))};
  Parts cache(fx);
  ASSERT_TRUE(cache.certs().load(true).ok());
  cache.certs().checkExpiry(kHotline);
  auto notices = cache.notices().since(0);
  std::vector<std::string> texts;
  for (const auto& n : notices) {
    EXPECT_EQ(n.Kind, "warn");
    EXPECT_EQ(n.Title, "Chứng thư số sắp hết hạn");
    texts.push_back(n.Text);
  }
  const std::string hotline = kHotline;
  auto date = [&](std::int64_t d) { return at(d).In(now.Offset()).Format("02/01/2006"); };
  // The notices follow the display order: 30 days, 10 days, then the two expired ones. The entries
  // at 31 and -31 days give none.
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          "Chứng thư số của Ba mươi ngày còn 30 ngày sẽ hết hạn (" + date(30) + "). Gọi " + hotline + " để gia hạn.",
          "Chứng thư số của Mười ngày còn 10 ngày sẽ hết hạn (" + date(10) + "). Gọi " + hotline + " để gia hạn.",
          "Chứng thư số của Hết hạn hôm qua đã hết hạn. Gọi " + hotline + " để gia hạn.",
          "Chứng thư số của Quá ba mươi đã hết hạn. Gọi " + hotline + " để gia hạn.",
      }));
  EXPECT_EQ(fx.plat->CallsOf("Notify").size(), 4u);
  // The time of the last reminder is kept in the configuration per certificate, with nothing for
  // the two outside the limit.
  EXPECT_EQ(cache.cfg().Get().ExpiryNotice.size(), 4u);

  // One hour later nothing; 20 hours after the reminder the next one.
  auto remindersOf = [&](const std::string& name) {
    int n = 0;
    for (const auto& notice : cache.notices().since(0))
      n += notice.Text.find(" của " + name + " ") != std::string::npos;
    return n;
  };
  // The 31-day certificate now has exactly 31 days left and is still outside.
  fx.clock->Advance(base::kHour);
  cache.certs().checkExpiry(kHotline);
  EXPECT_EQ(cache.notices().since(0).size(), 4u);
  // One step short of 20 hours after the first reminders. The 31-day certificate has dropped to 30
  // days by now and gets its first one in this check.
  fx.clock->Advance(19 * base::kHour - 1);
  cache.certs().checkExpiry(kHotline);
  EXPECT_EQ(remindersOf("Mười ngày"), 1);
  // Exactly 20 hours: the limit itself is enough for a repeat.
  fx.clock->Advance(1);
  cache.certs().checkExpiry(kHotline);
  EXPECT_EQ(remindersOf("Mười ngày"), 2);
  EXPECT_EQ(remindersOf("Ba mốt ngày"), 1) << "within 30 days now";
  const std::size_t total = cache.notices().since(0).size();

  // Switched off: none.
  ASSERT_FALSE(saveConfig(cache.cfg(), cache.log(), [](Config& c) { c.ExpiryReminder = false; }));
  // Well past the 20 hours, so the switch alone holds the reminders back.
  fx.clock->Advance(25 * base::kHour);
  cache.certs().checkExpiry(kHotline);
  EXPECT_EQ(cache.notices().since(0).size(), total);
}

}  // namespace
}  // namespace desktop
