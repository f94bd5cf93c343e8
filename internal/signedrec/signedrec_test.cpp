// Records signed by the openssl command line (`openssl dgst -sha256 -sign`, the form the server
// uses) are verified here; every way a record can be wrong gives its own text.
#include "internal/signedrec/signedrec.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/buildcfg/buildcfg.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace signedrec {
namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

// The files of one scratch folder, with the public halves already read into memory.
// signWithOpenSSL signs with a.key, so pub is the key that matches, otherPub is an ECDSA key that
// must not match, and rsaPub is a well-formed key of the wrong kind.
struct Keys {
  std::string dir;
  std::string pub, otherPub, rsaPub;
};

// The static local runs the lambda on the first call, so the tests of one process share one set of
// keys and pay for generating them once. The object is not deleted, so references to it hold until
// the process ends. EXPECT is used inside because gtest's ASSERT macros need a function that
// returns void.
const Keys& keys() {
  static Keys* k = [] {
    auto* k = new Keys;
    k->dir = testsupport::ScratchDir("signedrec");
    const std::string d = ShellQuote(k->dir);
    // The commands are joined with &&, so the first one that fails ends the chain and its exit
    // code reaches the check below. The cd comes first because the file names after it are
    // relative.
    auto r = RunTool("cd " + d +
                     " && openssl ecparam -name prime256v1 -genkey -noout -out a.key"
                     " && openssl ec -in a.key -pubout -out a.pub"
                     " && openssl ecparam -name prime256v1 -genkey -noout -out b.key"
                     " && openssl ec -in b.key -pubout -out b.pub"
                     " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out r.key"
                     " && openssl pkey -in r.key -pubout -out r.pub");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    k->pub = ReadFile(k->dir + "/a.pub");
    k->otherPub = ReadFile(k->dir + "/b.pub");
    k->rsaPub = ReadFile(k->dir + "/r.pub");
    return k;
  }();
  return *k;
}

// {"payload", "sig"} of the bytes, signed by openssl with key a.
Json signWithOpenSSL(const std::string& payload) {
  // keys() has to run before the command below, as it is what creates a.key.
  const std::string d = keys().dir;
  // Each call overwrites the same payload and sig files, so the signature is read back before
  // returning.
  WriteFile(d + "/payload", payload);
  auto r = RunTool("openssl dgst -sha256 -sign " + ShellQuote(d + "/a.key") + " -out " + ShellQuote(d + "/sig") + " " +
                   ShellQuote(d + "/payload"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The signature covers the raw payload bytes, not their base64 text.
  return {{"payload", base::Base64Encode(payload)}, {"sig", base::Base64Encode(ReadFile(d + "/sig"))}};
}

TEST(Signedrec, OpensARecordSignedByOpenSSLAndRefusesEveryDamage) {
  KX_REQUIRE_TOOLS("openssl");
  auto key = ParsePublic(keys().pub);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto other = ParsePublic(keys().otherPub);
  ASSERT_TRUE(other.ok());
  const std::string payload =
      R"({"tenantName":"Công ty A","hotline":"1900 1234","clockSkewMax":600,"validUntil":"2030-01-01T00:00:00Z","x":1})";
  const Json rec = signWithOpenSSL(payload);

  Policy p;
  // An error tests true when it is set, so ASSERT_FALSE here means that Open succeeded, even with
  // the extra field "x" in the payload.
  ASSERT_FALSE(Open(rec, *key, p));
  EXPECT_EQ(p.TenantName, "Công ty A");
  EXPECT_EQ(p.Hotline, "1900 1234");
  EXPECT_EQ(p.ClockSkewMaxSec, 600);

  Json changed = rec;
  std::string altered = payload;
  // find gives the offset of the 6, and one further is the first 0, so 600 becomes 610. The text
  // keeps its length and stays valid JSON, which leaves the signature as the only thing that can
  // give the change away.
  altered[payload.find("600") + 1] = '1';  // 610
  changed["payload"] = base::Base64Encode(altered);
  Json badPayload = rec;
  badPayload["payload"] = "không phải base64";
  Json badSig = rec;
  badSig["sig"] = "%%%";
  struct Case {
    const char* label;
    Json record;
    const cms::PublicKey* key;
    const char* want;
  } cases[] = {
      {"no record", Json(), &*key, "thiếu dữ liệu"},
      {"changed payload", changed, &*key, "chữ ký của máy chủ không hợp lệ"},
      {"bad base64 payload", badPayload, &*key, "dữ liệu chính sách hỏng"},
      {"payload not a text", Json{{"payload", 5}, {"sig", rec["sig"]}}, &*key, "dữ liệu chính sách hỏng"},
      {"bad base64 signature", badSig, &*key, "chữ ký chính sách hỏng"},
      {"another key", rec, &*other, "chữ ký của máy chủ không hợp lệ"},
  };
  // A row without an error ends the test, since there would be no message to compare; a wrong
  // message only marks its row, and the rest still run.
  for (const auto& c : cases) {
    Policy out;
    base::Error err = Open(c.record, *c.key, out);
    ASSERT_TRUE(err) << c.label;
    EXPECT_EQ(err.Message(), c.want) << c.label;
  }
  // A signed payload that is not JSON fails in the decoder.
  Policy out;
  EXPECT_TRUE(Open(signWithOpenSSL("not json"), *key, out));
}

TEST(Signedrec, ParsePublic) {
  KX_REQUIRE_TOOLS("openssl");
  // Pins the length of the built-in key text, so a lost or added character shows here whatever the
  // parser makes of it.
  EXPECT_EQ(std::string(buildcfg::kPolicyPublicKey).size(), 178u);
  EXPECT_TRUE(ParsePublic(buildcfg::kPolicyPublicKey).ok());
  EXPECT_NE(TrustKey::BuiltIn()->Get(), nullptr);
  // Two calls must give the same pointer: the built-in key is one shared object.
  EXPECT_EQ(TrustKey::BuiltIn(), TrustKey::BuiltIn());
  EXPECT_EQ(ParsePublic("no block here").error().Message(), "khóa công khai không đúng định dạng PEM");
  EXPECT_EQ(ParsePublic(keys().rsaPub).error().Message(), "khóa công khai không phải ECDSA");
  // The frame is right and AAAA is valid base64, but it decodes to three zero bytes, which are no
  // key.
  EXPECT_FALSE(ParsePublic("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n").ok());
  // Constructing from bad text does not fail; the failure shows as a null key from Get.
  EXPECT_EQ(TrustKey("garbage").Get(), nullptr);
}

TEST(Signedrec, EffectiveSettings) {
  // A fixed time at UTC+7, so the results do not depend on the clock of the machine.
  const base::Time now = base::Time::FromCivil(2026, 12, 15, 9, 0, 0, 0, 7 * 3600);
  Policy none = effective(nullptr, now);
  EXPECT_EQ(none.ClockSkewMaxSec, 7200);
  EXPECT_EQ(none.Hotline, buildcfg::kHotline);
  EXPECT_EQ(none.Website, buildcfg::kWebsite);
  // Without a record the settings run for a hundred years from now: 2026 becomes 2126.
  EXPECT_EQ(none.ValidUntil, base::Time::FromCivil(2126, 12, 15, 9, 0, 0, 0, 7 * 3600));

  Policy rec;
  rec.TenantName = "Công ty A";
  rec.TSAURL = "http://tsa.example/";
  rec.Hotline = "1900 1234";
  rec.Website = "a.example";
  rec.Notice = "Bảo trì tối nay";
  // Zero counts as not set, so the default of 7200 seconds must come back, while 900 further down
  // is kept.
  rec.ClockSkewMaxSec = 0;
  Policy in = effective(&rec, now);  // never stale without validUntil
  EXPECT_EQ(in.ClockSkewMaxSec, 7200);
  EXPECT_EQ(in.Notice, "Bảo trì tối nay");
  rec.ClockSkewMaxSec = 900;
  rec.ValidUntil = now.AddSeconds(1);
  EXPECT_EQ(effective(&rec, now).Notice, "Bảo trì tối nay");

  // One second past validUntil drops only the notice. The contact details, the time stamp address,
  // the clock skew and the tenant name stay, and ValidUntil moves to a time after now.
  rec.ValidUntil = now.AddSeconds(-1);
  Policy stale = effective(&rec, now);
  EXPECT_EQ(stale.Notice, "");
  EXPECT_EQ(stale.Hotline, "1900 1234");
  EXPECT_EQ(stale.Website, "a.example");
  EXPECT_EQ(stale.TSAURL, "http://tsa.example/");
  EXPECT_EQ(stale.ClockSkewMaxSec, 900);
  EXPECT_EQ(stale.TenantName, "Công ty A");
  EXPECT_GT(stale.ValidUntil, now);
  // A value of blanks is treated like an empty one, and both fall back to the built-in contact
  // details.
  rec.Hotline = "   ";
  rec.Website = "";
  stale = effective(&rec, now);
  EXPECT_EQ(stale.Hotline, buildcfg::kHotline);
  EXPECT_EQ(stale.Website, buildcfg::kWebsite);
}

}  // namespace
}  // namespace signedrec
