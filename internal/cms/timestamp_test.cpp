/*
 * Exercises the timestamp client, the token reader and VerifyTimestampToken against a test TSA
 * server, with openssl as a second judge of tokens and requests. The Timestamps fixture runs one
 * server for the whole suite, and the mode string given to client() selects the server's behaviour
 * through the URL. Invalid tokens are made by editing or cutting a good one, or by signing a
 * hand-built TSTInfo. Error texts are compared literally, so rewording one in the client or the
 * verifier means changing it here too.
 */
#include "internal/cms/timestamp.h"

#include <gtest/gtest.h>

#include "internal/cms/oids.h"
#include "internal/cms/sign.h"
#include "internal/cms/verify.h"
#include "tests/cms/pki.h"
#include "tests/cms/tsa.h"
#include "tests/support/tool.h"

namespace cms {
namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

// compare clamps the range to the end of s, so a string shorter than the prefix is simply unequal:
// "ab" against "abc" gives false and nothing throws.
bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

class Timestamps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new cmstest::TSAServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  TSAClient client(const std::string& mode) {
    TSAClient c;
    c.URL = server_->URL(mode);
    // Setting HTTP keeps these tests off the platform transport and the environment's proxy rules;
    // PlatformTransport covers that path by leaving it unset.
    c.HTTP = TSAHttp{transport_, std::chrono::milliseconds(20000), "", ""};
    return c;
  }

  static cmstest::TSAServer* server_;
  // GoogleTest builds a new fixture object for each test, so the transport and its call count are
  // not shared between tests, unlike the static server.
  std::shared_ptr<cmstest::CurlToolTransport> transport_ = std::make_shared<cmstest::CurlToolTransport>();
  // Raw hash bytes, not hex: timestampRequest puts them into the imprint as they are, and the
  // openssl command line needs HexEncode.
  std::string digest_ = sys::SHA256("a signature value");
};

cmstest::TSAServer* Timestamps::server_ = nullptr;

// A granted token covers the digest, carries the nonce and the TSA's certificate, and verifies with
// openssl ts -verify.
TEST_F(Timestamps, TokenFromRealTSAVerifiesWithOpenssl) {
  auto token = client("ok").Timestamp(digest_);
  ASSERT_TRUE(token) << token.error().Message();
  auto info = ParseTimestampToken(*token);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->HashOID, oid::kSHA256);
  EXPECT_EQ(info->HashedMessage, digest_);
  EXPECT_EQ(info->Policy.Dotted(), "1.2.3.4.1");
  // Only presence is tested, because the random nonce never leaves Timestamp, which has already
  // compared its value.
  EXPECT_TRUE(info->Nonce.has_value());
  EXPECT_EQ(info->TSAName, "Kestrova Test TSA");
  EXPECT_FALSE(info->GenTime.IsZero());
  EXPECT_LT(info->GenTime.Civil().year, 2100);
  EXPECT_FALSE(info->Serial.empty());

  std::string dir = testsupport::ScratchDir("tsverify");
  testsupport::WriteFile(dir + "/token.der", *token);
  // -token_in tells openssl that the file holds a bare token and not a whole server reply,
  // matching what Timestamp returns.
  auto r = RunTool("openssl ts -verify -token_in -in " + ShellQuote(dir + "/token.der") + " -digest " +
                   base::HexEncode(digest_) + " -CAfile " + ShellQuote(cmstest::PKIPath("root.pem")) + " -untrusted " +
                   ShellQuote(cmstest::PKIPath("tsa.pem")));
  EXPECT_NE(r.output.find("Verification: OK"), std::string::npos) << r.output;
}

// A token judged on its own, as for a document timestamp: over the content it stands for, over
// other content, without its signer's certificate (found elsewhere, or nowhere), and unreadable.
TEST_F(Timestamps, TokenJudgedOnItsOwn) {
  const std::string content = "the signed ranges";
  auto token = client("ok").Timestamp(sys::SHA256(content));
  ASSERT_TRUE(token) << token.error().Message();
  auto nocert = client("nocert").Timestamp(sys::SHA256(content));
  ASSERT_TRUE(nocert) << nocert.error().Message();
  // The token with its TSTInfo's genTime (its first GeneralizedTime) moved back ten years after
  // the authority signed it.
  std::string backdated = *token;
  {
    auto p = Parse(*token);
    ASSERT_TRUE(p && p->EContent) << "the token carries its TSTInfo";
    // TSTInfo: version, policy, messageImprint, serialNumber, genTime, ...
    auto seq = der::ReadElement(*p->EContent);
    ASSERT_TRUE(seq);
    der::Reader fields(seq->content);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fields.Next());
    auto genTime = fields.Next();
    ASSERT_TRUE(genTime && genTime->tag == 0x18);
    // EContent is a copy held by the parsed result, so its address says nothing about backdated.
    // Its bytes are searched for in the token and the element's distance within the copy is added:
    // content found at 60 with genTime 70 bytes into it gives 130.
    const std::size_t gen = backdated.find(*p->EContent) +
                            static_cast<std::size_t>(genTime->full.data() - p->EContent->data());
    // Tag and length take one byte each, so the year's digits sit at gen+2 to gen+5. For 2026 the
    // byte at gen+4 is '2', and lowering it gives 2016.
    char& decade = backdated[gen + 4];  // "YYYYMMDDHHMMSSZ": the year's third digit
    // Lowering a '0' would produce '/', which is no digit, and the time would fail to parse
    // instead of moving back.
    ASSERT_GE(decade, '1');
    --decade;
    const std::string dir = testsupport::ScratchDir("tsbackdated");
    testsupport::WriteFile(dir + "/good.der", *token);
    testsupport::WriteFile(dir + "/backdated.der", backdated);
    // No -untrusted file is passed, so openssl has to take the authority's certificate from the
    // token itself.
    auto witness = [&](const std::string& file) {
      return RunTool("openssl ts -verify -token_in -in " + ShellQuote(dir + "/" + file) + " -digest " +
                     base::HexEncode(sys::SHA256(content)) + " -CAfile " + ShellQuote(cmstest::PKIPath("root.pem")) +
                     " 2>&1");
    };
    EXPECT_NE(witness("good.der").output.find("Verification: OK"), std::string::npos);
    EXPECT_EQ(witness("backdated.der").output.find("Verification: OK"), std::string::npos);
    // ParseTimestampToken checks no signature, so the edited token still reads and shows the moved
    // year; refusing it is left to VerifyTimestampToken below.
    auto moved = ParseTimestampToken(backdated);
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(moved->GenTime.Civil().year + 10, ParseTimestampToken(*token)->GenTime.Civil().year);
  }
  const std::vector<CertPtr> tsa = {cmstest::Cert("root"), cmstest::Cert("tsa")};
  struct Case {
    std::string name, token, content;
    std::vector<CertPtr> elsewhere;
    // Expected Info, SignatureOK, ImprintMatches and Unchecked, filled by position in the rows
    // below. The imprint is false for the edited token because checkToken returns before hashing
    // the content. Unchecked is false for the token lacking a certificate over other content
    // because a mismatch clears it.
    bool info, signatureOK, imprint, unchecked;
    std::string err;  // the start of Err's text, "" for none
  } cases[] = {
      {"the content it stands for", *token, content, {}, true, true, true, false, ""},
      {"other content",
       *token,
       "other bytes",
       {},
       true,
       true,
       false,
       false,
       "dấu thời gian không khớp dữ liệu được đóng dấu"},
      {"without its signer's certificate, found elsewhere", *nocert, content, tsa, true, true, true, false, ""},
      {"without its signer's certificate, found nowhere",
       *nocert,
       content,
       {cmstest::Cert("root")},
       true,
       false,
       true,
       true,
       "không tìm thấy chứng thư của đơn vị cấp dấu thời gian"},
      {"without its signer's certificate, over other content",
       *nocert,
       "other bytes",
       {},
       true,
       false,
       false,
       false,
       "dấu thời gian không khớp dữ liệu được đóng dấu"},
      {"its TSTInfo edited after signing",
       backdated,
       content,
       {},
       true,
       false,
       false,
       false,
       "chữ ký của đơn vị cấp dấu thời gian không hợp lệ"},
      {"unreadable",
       token->substr(0, token->size() / 2),
       content,
       {},
       false,
       false,
       false,
       false,
       "token dấu thời gian hỏng: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records each algorithm the verifier asks the callback for, which shows both whether the
    // content was hashed and how often.
    std::vector<sys::HashAlg> asked;
    TokenCheck t = VerifyTimestampToken(
        c.token,
        [&](sys::HashAlg h) {
          asked.push_back(h);
          return sys::Hash(h, c.content);
        },
        c.elsewhere);
    EXPECT_EQ(t.Info.has_value(), c.info);
    EXPECT_EQ(t.SignatureOK, c.signatureOK);
    EXPECT_EQ(t.ImprintMatches, c.imprint);
    EXPECT_EQ(static_cast<bool>(t.Unchecked), c.unchecked);
    // Cutting the message to the expected length makes this a prefix test. With an empty
    // expectation it passes for any message, so the next check decides whether there may be an
    // error at all.
    EXPECT_EQ(t.Err.Message().substr(0, c.err.size()), c.err);
    EXPECT_EQ(static_cast<bool>(t.Err), !c.err.empty());
    // The content is hashed once, with the imprint's algorithm, and only for a token whose
    // signature holds or cannot be checked.
    const bool hashed = c.info && c.name != "unreadable" && (c.signatureOK || c.token == *nocert);
    EXPECT_EQ(asked, hashed ? std::vector<sys::HashAlg>{sys::HashAlg::SHA256} : std::vector<sys::HashAlg>{});
    // This flag comes from the signer's certificate and is set before the signature is checked, so
    // the edited token has it too, while a token whose signer is not found does not.
    EXPECT_EQ(t.SignerTimeStamping, c.signatureOK || c.token == backdated);
    if (c.signatureOK) {
      // Where the token lacks the certificate, checkToken fills the name from the one found
      // elsewhere.
      EXPECT_EQ(t.Info->TSAName, "Kestrova Test TSA");
    }
  }
}

TEST_F(Timestamps, AcceptedVariants) {
  for (const char* mode : {"mods", "nononce"}) {
    SCOPED_TRACE(mode);
    auto token = client(mode).Timestamp(digest_);
    ASSERT_TRUE(token) << token.error().Message();
    auto info = ParseTimestampToken(*token);
    ASSERT_TRUE(info);
    // Timestamp compares the nonce only when the token carries one, so the mode without it
    // succeeds and merely leaves the field unset.
    EXPECT_EQ(info->Nonce.has_value(), std::string(mode) != "nononce");
  }
  // Without the TSA's certificate the name is empty and the call still succeeds.
  auto token = client("nocert").Timestamp(digest_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(ParseTimestampToken(*token)->TSAName, "");
}

TEST_F(Timestamps, BasicAuthentication) {
  TSAClient c = client("auth");
  // With Username empty no credentials are put in the request, and a status other than 200 is
  // reported by number before the body is looked at.
  EXPECT_EQ(c.Timestamp(digest_).error().Message(), "máy chủ dấu thời gian trả mã 401");
  c.Username = "tsa";
  c.Password = "s3cr3t";
  auto token = c.Timestamp(digest_);
  EXPECT_TRUE(token) << token.error().Message();
}

// Timestamp checks the HTTP status, the reply's DER, its status, the token's presence, the imprint
// and then the nonce. Each mode has to pass the earlier checks for its own text to appear.
TEST_F(Timestamps, RefusedReplies) {
  struct Case {
    const char* mode;
    const char* error;  // whole text, or prefix when it ends with ": "
  } cases[] = {
      {"sha1only", "máy chủ dấu thời gian từ chối (trạng thái 2)"},
      {"imprint", "dấu thời gian không khớp dữ liệu gửi đi"},
      {"nonce", "dấu thời gian sai nonce"},
      {"notoken", "phản hồi không có dấu thời gian"},
      {"big", "phản hồi dấu thời gian không hợp lệ: "},
      {"error500", "máy chủ dấu thời gian trả mã 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto token = client(c.mode).Timestamp(digest_);
    ASSERT_FALSE(token);
    std::string want = c.error;
    // The length is tested first because size() - 2 is unsigned and would wrap round for a shorter
    // text. The texts ending in ": " are followed by the parser's own message, which is not pinned
    // here.
    if (want.size() > 2 && want.substr(want.size() - 2) == ": ")
      EXPECT_TRUE(startsWith(token.error().Message(), want)) << token.error().Message();
    else EXPECT_EQ(token.error().Message(), want);
  }
}

TEST_F(Timestamps, NotConfiguredSendsNothing) {
  TSAClient c;
  // A working transport is supplied so that its call count can prove the empty URL was refused
  // before any request.
  c.HTTP = TSAHttp{transport_, {}, "", ""};
  EXPECT_EQ(c.Timestamp(digest_).error().Message(), "chưa cấu hình máy chủ dấu thời gian");
  EXPECT_EQ(transport_->calls, 0);
}

// The transport's failure is wrapped and stays reachable.
TEST_F(Timestamps, TransportFailureKeepsCause) {
  struct Failing : sys::HttpTransport {
    base::Result<sys::HttpResponse> Do(const base::Context&, const sys::HttpRequest&) override {
      return base::Wrap(sys::ErrHttpConnectionRefused(), "POST x: connection refused");
    }
  };
  TSAClient c;
  // Failing never looks at the request, so the address only has to be non-empty to get past the
  // configuration check.
  c.URL = "http://127.0.0.1:1/";
  c.HTTP = TSAHttp{std::make_shared<Failing>(), {}, "", ""};
  auto r = c.Timestamp(digest_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().Message(), "không kết nối được máy chủ dấu thời gian: ")) << r.error().Message();
  // The cause lies under two layers, the Wrap in Failing and the client's own prefix, and Is must
  // see through both.
  EXPECT_TRUE(r.error().Is(sys::ErrHttpConnectionRefused()));
}

// The client's own transport (the platform's, with the proxy rules of the environment; loopback
// is never proxied) against the same server.
TEST_F(Timestamps, PlatformTransport) {
  // HTTP stays unset, so Timestamp uses its shared transport, the proxy from the environment and
  // the 20 second default.
  TSAClient c;
  c.URL = server_->URL("ok");
  auto token = c.Timestamp(digest_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(ParseTimestampToken(*token)->HashedMessage, digest_);

  c.URL = server_->URL("auth");
  c.Username = "tsa";
  c.Password = "s3cr3t";
  auto authed = c.Timestamp(digest_);
  EXPECT_TRUE(authed) << authed.error().Message();

  c.URL = server_->URL("big");
  // The message must come from parseReply, which requires this transport to return a cut body at
  // the limit and not an error of its own.
  EXPECT_TRUE(startsWith(c.Timestamp(digest_).error().Message(), "phản hồi dấu thời gian không hợp lệ: "));
  c.URL = server_->URL("error500");
  EXPECT_EQ(c.Timestamp(digest_).error().Message(), "máy chủ dấu thời gian trả mã 500");

  // Nothing listens on port 1: a transport failure, wrapped with its cause.
  c.URL = "http://127.0.0.1:1/";
  auto refused = c.Timestamp(digest_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(startsWith(refused.error().Message(), "không kết nối được máy chủ dấu thời gian: "))
      << refused.error().Message();
  EXPECT_TRUE(refused.error().Unwrap());

  // A malformed address is the caller's error, unchanged.
  c.URL = "not a url";
  auto bad = c.Timestamp(digest_);
  ASSERT_FALSE(bad);
  // ProxyFromEnvironment may reject the address first, and its error is returned as it is; if Do
  // rejects it, the bad-URL test skips the connection prefix. The check holds on both paths.
  EXPECT_TRUE(bad.error().Is(sys::ErrHttpBadURL())) << bad.error().Message();
}

TEST(TimestampRequest, FixedForm) {
  std::string d(32, '\x11');
  // A nonce of 0x0102 must take two content bytes, which shows that the integer is written at its
  // shortest and not padded to eight.
  std::string req = timestampRequest(d, 0x0102);
  std::string want = std::string(
                         "\x30\x3B\x02\x01\x01\x30\x2F\x30\x0B\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x04\x20",
                         22) +
                     d + std::string("\x02\x02\x01\x02\x01\x01\xFF", 7);
  EXPECT_EQ(base::HexEncode(req), base::HexEncode(want));
  // openssl reads it as a SHA-256 request with a nonce and certReq.
  std::string dir = testsupport::ScratchDir("tsq");
  // The largest nonce Timestamp can send once it has cleared the top bit; openssl must read it as
  // a positive number.
  testsupport::WriteFile(dir + "/q.tsq", timestampRequest(d, 0x7FFFFFFFFFFFFFFFULL));
  auto r = RunTool("openssl ts -query -in " + ShellQuote(dir + "/q.tsq") + " -text");
  EXPECT_NE(r.output.find("Hash Algorithm: sha256"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Nonce: 0x7FFFFFFFFFFFFFFF"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Certificate required: yes"), std::string::npos) << r.output;
}

// A token whose TSTInfo uses a UTCTime generation time, or has no TSTInfo, is refused.
TEST(TimestampToken, MalformedTokens) {
  auto tsa = cmstest::Cert("tsa");
  cmstest::SoftKey key("tsa");
  // Wraps the given TSTInfo in a CMS signed with the test authority's key, so the TSTInfo is the
  // only part that varies. With nullopt the content is left out and the message digest is that of
  // an empty string.
  auto token = [&](std::optional<std::string> tstInfo) {
    Builder b;
    b.Cert = tsa;
    b.Content = tstInfo;
    b.ContentType = oid::kTSTInfo;
    std::string attrs = SignedAttrs(sys::SHA256(tstInfo.value_or("")), *tsa, oid::kTSTInfo, false, {});
    return *b.Assemble(attrs, *key.Sign(sys::SHA256(attrs)), {});
  };
  std::string imprint = der::Sequence(
      {der::Sequence({der::EncodeOID(oid::kSHA256)}), der::EncodeOctetString(std::string(32, 'x'))});
  base::Time t = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0);
  std::string good = der::Sequence({der::EncodeU64(1), der::EncodeOID(der::Oid("1.2.3")), imprint, der::EncodeU64(7),
                                    der::EncodeGeneralizedTime(t), der::EncodeU64(99)});
  // Differs from the good one in how the time is encoded; it also has no nonce, which is optional
  // and so cannot be the reason for the refusal.
  std::string utc = der::Sequence(
      {der::EncodeU64(1), der::EncodeOID(der::Oid("1.2.3")), imprint, der::EncodeU64(7), der::EncodeTime(t)});
  auto ok = ParseTimestampToken(token(good));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->GenTime, t);
  // Integers come back as content bytes without tag or length: 99 is the byte 0x63 and the serial
  // 7 is 0x07.
  EXPECT_EQ(*ok->Nonce, std::string("\x63"));
  EXPECT_EQ(ok->Serial, std::string("\x07"));
  EXPECT_EQ(ok->TSAName, "Kestrova Test TSA");
  auto bad = ParseTimestampToken(token(utc));
  ASSERT_FALSE(bad);
  // The refusal comes from parseTSTInfo, which expects the GeneralizedTime tag, so the prefix is
  // the one for a bad TSTInfo and not for a bad token.
  EXPECT_TRUE(startsWith(bad.error().Message(), "TSTInfo hỏng: ")) << bad.error().Message();
  // Here the CMS itself parses and only its content is absent, whereas "junk" already fails in
  // Parse; the two texts keep these cases apart.
  EXPECT_EQ(ParseTimestampToken(token(std::nullopt)).error().Message(), "token dấu thời gian thiếu TSTInfo");
  EXPECT_TRUE(startsWith(ParseTimestampToken("junk").error().Message(), "token dấu thời gian hỏng: "));
}

}  // namespace
}  // namespace cms
