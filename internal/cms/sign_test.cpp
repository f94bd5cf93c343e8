/*
 * Checks the signature builder from three sides: the openssl command line as an independent judge,
 * the project's own Parse and Verify, and exact hex of the encoded fields. Most tests call
 * SignDetached with an RSA or an EC test signer; the timestamp tests also use Builder by hand to
 * make combinations SignDetached would not produce, such as a token over another signature. They
 * need the test PKI files and an openssl binary, and the timestamp test also starts a local
 * server.
 */
#include "internal/cms/sign.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/cms/oids.h"
#include "internal/cms/verify.h"
#include "tests/cms/pki.h"
#include "tests/cms/tsa.h"
#include "tests/support/tool.h"

namespace cms {
namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }
std::string hex(std::string_view s) { return base::HexEncodeUpper(s); }

// The name has to stay the first member: members are initialised in order, and the certificate and
// key are both loaded by it.
struct Signer {
  std::string name;
  CertPtr cert = cmstest::Cert(name);
  std::shared_ptr<cmstest::SoftKey> key = std::make_shared<cmstest::SoftKey>(name);
  SignFunc sign() const {
    // The lambda holds its own reference to the key, so the callback stays valid without the
    // Signer.
    auto k = key;
    return [k](std::string_view d) { return k->Sign(d); };
  }
};

// Loaded on first use and then shared, so tests must not change it; one that needs an altered
// certificate copies it.
const Signer& rsa() {
  static Signer s{"signer"};
  return s;
}
const Signer& ec() {
  static Signer s{"org"};
  return s;
}

// The same file that opensslVerify passes as -content, so signatures meant for openssl must be
// made over its digest.
std::string content() { return testsupport::ReadFile(cmstest::PKIPath("content.bin")); }

// openssl cms -verify -cades over our detached signature.
testsupport::ToolResult opensslVerify(const std::string& cmsDER) {
  std::string dir = testsupport::ScratchDir("cmsverify");
  testsupport::WriteFile(dir + "/sig.der", cmsDER);
  // -cades adds the check of the signing certificate attribute, -binary keeps openssl from
  // converting line endings, and -purpose any lifts the demand for an e-mail certificate.
  return RunTool("openssl cms -verify -cades -binary -inform DER -in " + ShellQuote(dir + "/sig.der") + " -content " +
                 ShellQuote(cmstest::PKIPath("content.bin")) + " -CAfile " + ShellQuote(cmstest::PKIPath("root.pem")) +
                 " -purpose any -out /dev/null");
}

std::string opensslPrint(const std::string& cmsDER) {
  std::string dir = testsupport::ScratchDir("cmsprint");
  testsupport::WriteFile(dir + "/sig.der", cmsDER);
  return RunTool("openssl cms -cmsout -print -inform DER -in " + ShellQuote(dir + "/sig.der")).output;
}

TEST(SignDetached, VerifiesWithOpensslCades) {
  for (const Signer* s : {&rsa(), &ec()}) {
    SCOPED_TRACE(s->name);
    // No timestamp client and no signing time, which is why three signed attributes and no
    // unsigned ones are expected below.
    auto cmsDER = SignDetached(sys::SHA256(content()), s->cert, {cmstest::Cert("root")}, s->sign(), nullptr, false, {});
    ASSERT_TRUE(cmsDER) << cmsDER.error().Message();
    auto r = opensslVerify(*cmsDER);
    EXPECT_NE(r.output.find("CAdES Verification successful"), std::string::npos) << r.output;

    // Exactly the three signed attributes, and no unsigned ones.
    std::string printed = opensslPrint(*cmsDER);
    // The second search starts at the first hit, because the certificates printed earlier have
    // signatureAlgorithm fields of their own. If the first label is missing, the assertion below
    // stops the test before substr would throw.
    std::size_t from = printed.find("signedAttrs:"), to = printed.find("signatureAlgorithm:", from);
    ASSERT_NE(from, std::string::npos) << printed;
    std::string attrs = printed.substr(from, to - from);
    int objects = 0;
    // The printout gives one "object:" per attribute, so counting them also catches an unexpected
    // fourth.
    for (std::size_t p = attrs.find("object:"); p != std::string::npos; p = attrs.find("object:", p + 1)) ++objects;
    EXPECT_EQ(objects, 3) << attrs;
    EXPECT_NE(attrs.find("contentType"), std::string::npos);
    EXPECT_NE(attrs.find("messageDigest"), std::string::npos);
    EXPECT_NE(attrs.find("1.2.840.113549.1.9.16.2.47"), std::string::npos) << attrs;
    // Depends on the exact line break and indentation of openssl's printout.
    EXPECT_NE(printed.find("unsignedAttrs:\n          <ABSENT>"), std::string::npos) << printed;

    // Our own verifier agrees; a changed content or signature byte fails.
    auto hashOf = [](std::string data) { return [data](sys::HashAlg h) { return sys::Hash(h, data); }; };
    // Verify gets a callback instead of the content and asks it for the digest under the algorithm
    // it needs.
    auto [ok, err] = Verify(*cmsDER, hashOf(content()));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(ok->DigestMatches);
    EXPECT_TRUE(ok->SignatureOK);
    EXPECT_EQ(ok->parsed.Signer->raw, s->cert->raw);
    std::string changed = content();
    // Only the content changes. The signature covers the attributes, which still hold the old
    // digest, so it stays valid while the digest comparison fails.
    changed[3] ^= 1;
    auto [bad, err2] = Verify(*cmsDER, hashOf(changed));
    EXPECT_FALSE(bad->DigestMatches);
    EXPECT_TRUE(bad->SignatureOK);
    std::string sigBroken = *cmsDER;
    std::size_t at = sigBroken.find(ok->parsed.Signature);
    ASSERT_NE(at, std::string::npos);
    // The flipped bit lies inside the signature value, so lengths and tags around it stay intact.
    // In an ECDSA signature the two headers take four bytes (30, length, 02, length), which puts
    // byte 10 within r.
    sigBroken[at + 10] ^= 0x40;
    auto [bad2, err3] = Verify(sigBroken, hashOf(content()));
    // A wrong signature is a result, not an error: the structure still parses and only the flag
    // turns false.
    ASSERT_FALSE(err3);
    EXPECT_TRUE(bad2->DigestMatches);
    EXPECT_FALSE(bad2->SignatureOK);
    r = opensslVerify(sigBroken);
    EXPECT_EQ(r.output.find("CAdES Verification successful"), std::string::npos);
  }
}

TEST(SignDetached, FixedByteForms) {
  const Signer& s = rsa();
  // A made-up digest is enough, since nothing here compares it with content, and its repeated 5A
  // is easy to find in the hex.
  std::string digest(32, '\x5A');
  auto a = SignDetached(digest, s.cert, {}, s.sign(), nullptr, false, {});
  auto b = SignDetached(digest, s.cert, {}, s.sign(), nullptr, false, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // RSA PKCS#1 v1.5 is deterministic, and so is everything around it

  std::string attrs = SignedAttrs(digest, *s.cert, std::nullopt, false, {});
  // content type (30 18), message digest (30 2F), SigningCertificateV2 (long length) in that order
  auto set = der::ReadElement(attrs);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->full.size(), attrs.size());
  // The lengths add up as follows: the content type is an 11-byte OID plus a 13-byte SET, 24 or
  // 0x18; the message digest is 11 plus a 36-byte SET, 47 or 0x2F.
  EXPECT_TRUE(startsWith(hex(set->content), "301806092A864886F70D010903310B06092A864886F70D010701302F")) << hex(attrs);
  std::string hexAttrs = hex(attrs);
  std::size_t ct = hexAttrs.find("3018060"), md = hexAttrs.find("302F06092A864886F70D010904312204205A5A"),
              scv2 = hexAttrs.find("06092A864886F70D010910022F");
  EXPECT_LT(ct, md);
  EXPECT_LT(md, scv2);
  // Re-tagged in the SignerInfo: only the first byte differs.
  EXPECT_NE(a->find(der::Retag(attrs, 0xA0)), std::string::npos);
  // digestAlgorithms and the signer's digestAlgorithm have no NULL; RSA's signatureAlgorithm does.
  std::string hexCMS = hex(*a);
  // The SET's 0D is 13 bytes: a SEQUENCE header of 2 and an OID of 11. A NULL would make the inner
  // length 0D and the outer 0F.
  EXPECT_NE(hexCMS.find("310D300B0609608648016503040201"), std::string::npos);
  EXPECT_NE(hexCMS.find("300D06092A864886F70D01010B0500"), std::string::npos);
  EXPECT_EQ(hexCMS.find("300D06096086480165030402010500"), std::string::npos);
  // Without a timestamp client the SignerInfo ends with the signature: no [1] field.
  auto parsed = Parse(*a);
  ASSERT_TRUE(parsed);
  // SignerInfo is the last element of the structure, so the whole output must end with the
  // signature value. The size comparison comes first to keep the subtraction from wrapping around.
  EXPECT_TRUE(a->size() >= parsed->Signature.size() &&
              a->compare(a->size() - parsed->Signature.size(), std::string::npos, parsed->Signature) == 0);

  auto e = SignDetached(digest, ec().cert, {}, ec().sign(), nullptr, false, {});
  ASSERT_TRUE(e);
  // This OID takes 10 bytes with its header, so the identifier is 30 0A; with a NULL it would be
  // 30 0C, which must not appear.
  EXPECT_NE(hex(*e).find("300A06082A8648CE3D040302"), std::string::npos);
  EXPECT_EQ(hex(*e).find("300C06082A8648CE3D0403020500"), std::string::npos);
}

TEST(SignDetached, CertificateListInGivenOrderWithoutDuplicates) {
  const Signer& s = rsa();
  CertPtr root = cmstest::Cert("root"), tsa = cmstest::Cert("tsa");
  // The list holds a null, the signer's own certificate and a repeated one. What remains is the
  // signer, then tsa, then root, in order of first appearance.
  auto cmsDER = SignDetached(std::string(32, '1'), s.cert, {tsa, nullptr, s.cert, root, tsa}, s.sign(), nullptr, false,
                             {});
  ASSERT_TRUE(cmsDER);
  auto p = Parse(*cmsDER);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Certificates.size(), 3u);
  EXPECT_EQ(p->Certificates[0]->raw, s.cert->raw);
  EXPECT_EQ(p->Certificates[1]->raw, tsa->raw);
  EXPECT_EQ(p->Certificates[2]->raw, root->raw);
  auto alone = SignDetached(std::string(32, '1'), s.cert, {}, s.sign(), nullptr, false, {});
  EXPECT_EQ(Parse(*alone)->Certificates.size(), 1u);
}

TEST(SignDetached, SigningTimeAttribute) {
  const Signer& s = rsa();
  // The expected hex is the DER time. The first case is 12:30:15 at an offset of 25200 seconds,
  // seven hours, so it is written as 05:30:15Z without its fraction. UTCTime covers 1950 to 2049,
  // so the years 2050 and 1949 need GeneralizedTime, tag 18.
  struct Case {
    base::Time t;
    const char* encoded;
  } cases[] = {
      {base::Time::FromCivil(2026, 3, 4, 12, 30, 15, 999, 25200), "170D3236303330343035333031355A"},
      {base::Time::FromCivil(2050, 1, 1, 0, 0, 0, 0, 0), "180F32303530303130313030303030305A"},
      {base::Time::FromCivil(1949, 12, 31, 23, 59, 59, 0, 0), "180F31393439313233313233353935395A"},
  };
  for (const auto& c : cases) {
    std::string attrs = SignedAttrs(std::string(32, '1'), *s.cert, std::nullopt, true, c.t);
    // Picks the SET header from the tag: a UTCTime is 2 + 13 = 15 bytes (0F), a GeneralizedTime 2
    // + 15 = 17 (11).
    std::string set = c.encoded[1] == '7' ? "310F" : "3111";
    EXPECT_NE(hex(attrs).find("06092A864886F70D010905" + set + c.encoded), std::string::npos) << hex(attrs);
    auto cmsDER = SignDetached(std::string(32, '1'), s.cert, {}, s.sign(), nullptr, true, c.t);
    ASSERT_TRUE(cmsDER);
    // The encoding has whole seconds only, so the nanoseconds are taken off the expected time.
    EXPECT_EQ(Parse(*cmsDER)->SigningTime, c.t.AddNanos(-c.t.Nanos()));
  }
}

TEST(SignDetached, Failures) {
  const Signer& s = rsa();
  std::string digest(32, '2');
  // A missing certificate and an empty callback share one message, given before anything is
  // encoded.
  EXPECT_EQ(SignDetached(digest, nullptr, {}, s.sign(), nullptr, false, {}).error().Message(),
            "thiếu chứng thư hoặc hàm ký");
  EXPECT_EQ(SignDetached(digest, s.cert, {}, nullptr, nullptr, false, {}).error().Message(),
            "thiếu chứng thư hoặc hàm ký");

  // The callback's error comes back as the very same error.
  base::Error pin = base::New("wrong PIN");
  auto r = SignDetached(digest, s.cert, {}, [&](std::string_view) -> base::Result<std::string> { return pin; }, nullptr,
                        false, {});
  EXPECT_EQ(r.error(), pin);

  // A key that does not belong to the certificate: the self-check fails and no timestamp is asked.
  auto transport = std::make_shared<cmstest::CurlToolTransport>();
  // The client has a URL and a transport that counts its calls, so the zero at the end shows that
  // the self-check stopped the run, not a missing setting.
  TSAClient tsa;
  tsa.URL = "http://127.0.0.1:9/";
  tsa.HTTP = TSAHttp{transport, {}, "", ""};
  // Runs both ways round: an EC key with the RSA certificate, then an RSA key with the EC
  // certificate.
  for (const Signer* wrong : {&ec(), &rsa()}) {
    const Signer& certOwner = wrong == &ec() ? rsa() : ec();
    auto bad = SignDetached(digest, certOwner.cert, {}, wrong->sign(), &tsa, false, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(startsWith(bad.error().Message(), "chữ ký tạo ra không khớp chứng thư: ")) << bad.error().Message();
  }
  auto garbage = SignDetached(digest, s.cert, {},
                              [](std::string_view) -> base::Result<std::string> { return std::string("xx"); }, &tsa,
                              false, {});
  EXPECT_TRUE(startsWith(garbage.error().Message(), "chữ ký tạo ra không khớp chứng thư: "));
  // Covers the three attempts above, the two swapped keys and the two-byte signature.
  EXPECT_EQ(transport->calls, 0);

  // A timestamp failure is told apart by identity; its text keeps the client's.
  TSAClient empty;
  // Here the key matches, so the self-check passes and the failure comes from the client, which
  // has no URL.
  auto noTSA = SignDetached(digest, s.cert, {}, s.sign(), &empty, false, {});
  EXPECT_EQ(noTSA.error().Message(), "không lấy được dấu thời gian: chưa cấu hình máy chủ dấu thời gian");
  EXPECT_TRUE(noTSA.error().Is(ErrTimestampFailed()));
  EXPECT_TRUE(noTSA.error().Unwrap());
}

TEST(SignDetached, LongIssuerNameUsesLongerLengths) {
  // A copy, so the shared signer keeps its real issuer.
  Certificate c = *rsa().cert;
  // 300 is above 255, so its DER length takes two bytes after 0x82 (82 01 2C), and so do the
  // lengths of the elements around it.
  std::string longName(300, 'N');
  c.issuer.raw = der::Wrap(
      der::kSequence,
      der::Wrap(der::kSet, der::Sequence({der::EncodeOID(oid::kCommonName), der::Wrap(der::kUTF8String, longName)})));
  std::string attrs = SignedAttrs(std::string(32, '3'), c, std::nullopt, true,
                                  base::Time::FromCivil(2026, 1, 1, 0, 0, 0, 0, 0));
  std::string scv2 = attribute(oid::kSigningCertificateV2, {signingCertificateV2(c)});
  EXPECT_EQ(static_cast<unsigned char>(scv2[1]), 0x82);
  // The attribute now starts 30 82, which sorts after the short forms 30 18, 30 1C and 30 2F.
  EXPECT_EQ(hex(attrs.substr(attrs.size() - scv2.size())), hex(scv2));  // the longest sorts last
}

// With a timestamp client the token from a real TSA lands as the unsigned attribute; openssl and
// our verifier accept it, and the caller learns who signed the token.
TEST(SignDetached, WithTimestampFromRealTSA) {
  cmstest::TSAServer server;
  TSAClient tsa;
  tsa.URL = server.URL("ok");
  tsa.HTTP = TSAHttp{std::make_shared<cmstest::CurlToolTransport>(), std::chrono::milliseconds(20000), "", ""};
  const Signer& s = ec();
  auto cmsDER = SignDetached(sys::SHA256(content()), s.cert, {cmstest::Cert("root")}, s.sign(), &tsa, false, {});
  ASSERT_TRUE(cmsDER) << cmsDER.error().Message();
  auto r = opensslVerify(*cmsDER);
  EXPECT_NE(r.output.find("CAdES Verification successful"), std::string::npos) << r.output;
  EXPECT_NE(opensslPrint(*cmsDER).find("id-smime-aa-timeStampToken"), std::string::npos);

  std::string c = content();
  // Captures c by reference and is used to the end of the test, so c must not change in between.
  auto hashOf = [&c](sys::HashAlg h) { return sys::Hash(h, c); };
  auto [res, err] = Verify(*cmsDER, hashOf);
  ASSERT_FALSE(err);
  EXPECT_TRUE(res->DigestMatches && res->SignatureOK);
  ASSERT_TRUE(res->Timestamp);
  EXPECT_FALSE(res->TimestampErr) << res->TimestampErr.Message();
  // The token's imprint is the hash of the signature value, as SignDetached requested it.
  EXPECT_EQ(res->Timestamp->HashedMessage, sys::SHA256(res->parsed.Signature));
  ASSERT_TRUE(res->TimestampSigner);
  EXPECT_EQ(res->TimestampSigner->raw, cmstest::CertDER("tsa"));
  EXPECT_TRUE(res->TimestampSignerTimeStamping);
  // The chain leaves out the signer itself, so only the root is in it.
  ASSERT_EQ(res->TimestampChain.size(), 1u);
  EXPECT_EQ(res->TimestampChain[0]->raw, cmstest::CertDER("root"));

  // The server's token is kept as material for the hand-built variants below.
  const std::string& token = *res->parsed.TimestampToken;
  Builder b;
  b.Cert = s.cert;
  // Other attributes (a signing time), so another signature: the test signer's nonce is derived
  // from the key and the digest.
  std::string attrs = SignedAttrs(sys::SHA256(c), *s.cert, std::nullopt, true, base::Time::FromUnix(1700000000, 0, 0));
  // Assemble does not check the signature, so it has to be made over exactly these attribute bytes
  // for SignatureOK to hold later.
  std::string sig = *s.key->Sign(sys::SHA256(attrs));

  // A valid token over another signature: set, with the mismatch reported.
  std::string other = *b.Assemble(attrs, sig, {attribute(oid::kTimeStampToken, {token})});
  auto [res2, err2] = Verify(other, hashOf);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(res2->SignatureOK);
  // The token is still returned although it belongs to another signature; only TimestampErr tells
  // the caller about the mismatch.
  EXPECT_TRUE(res2->Timestamp);
  EXPECT_EQ(res2->TimestampErr.Message(), "dấu thời gian không khớp chữ ký");

  // A token whose own signature is broken: reported, the signature's flags untouched.
  std::string brokenToken = token;
  // The token ends with its signer's signature value, so a bit flipped five bytes from the end
  // breaks that signature and leaves the structure readable.
  brokenToken[brokenToken.size() - 5] ^= 0x01;
  std::string broken = *b.Assemble(attrs, sig, {attribute(oid::kTimeStampToken, {brokenToken})});
  auto [res3, err3] = Verify(broken, hashOf);
  ASSERT_FALSE(err3);
  EXPECT_TRUE(res3->DigestMatches && res3->SignatureOK);
  EXPECT_FALSE(res3->Timestamp);
  EXPECT_EQ(res3->TimestampErr.Message(), "chữ ký của đơn vị cấp dấu thời gian không hợp lệ");
  EXPECT_TRUE(res3->TimestampSigner);

  // A malformed unsigned attribute before the token hides it.
  std::string hidden = *b.Assemble(attrs, sig,
                                   {std::string("\x30\x02\x05\x00", 4), attribute(oid::kTimeStampToken, {token})});
  auto p = Parse(hidden);
  ASSERT_TRUE(p) << p.error().Message();
  // Parsing as a whole succeeds; the token is simply absent from the result.
  EXPECT_FALSE(p->TimestampToken);

  // A token without its signer's certificate cannot be verified, and says that the certificate is
  // missing; the certificate carried by the signature's own CMS serves as well.
  tsa.URL = server.URL("nocert");
  // No chain is passed, so the TSA's certificate is neither in the token nor in the signature.
  auto noCert = SignDetached(sys::SHA256(c), s.cert, {}, s.sign(), &tsa, false, {});
  ASSERT_TRUE(noCert) << noCert.error().Message();
  auto [res4, err4] = Verify(*noCert, hashOf);
  ASSERT_FALSE(err4);
  EXPECT_EQ(res4->TimestampErr.Message(),
            "không tìm thấy chứng thư của đơn vị cấp dấu thời gian (trong token, chữ ký và dữ liệu xác thực của tệp)");
  EXPECT_FALSE(res4->TimestampSigner);
  EXPECT_FALSE(res4->Timestamp);
  EXPECT_TRUE(res4->DigestMatches && res4->SignatureOK);
  // Same server mode, but the TSA's certificate now travels in the signature's own list, where
  // Verify finds it.
  auto carried = SignDetached(sys::SHA256(c), s.cert, {cmstest::Cert("tsa")}, s.sign(), &tsa, false, {});
  ASSERT_TRUE(carried) << carried.error().Message();
  auto [res5, err5] = Verify(*carried, hashOf);
  ASSERT_FALSE(err5);
  EXPECT_FALSE(res5->TimestampErr) << res5->TimestampErr.Message();
  ASSERT_TRUE(res5->TimestampSigner);
  EXPECT_EQ(res5->TimestampSigner->raw, cmstest::CertDER("tsa"));
  EXPECT_TRUE(res5->Timestamp);
}

}  // namespace
}  // namespace cms

namespace cms {
namespace {

// A token that verifies but whose signer has no timeStamping usage: accepted as the verifier's
// rules say, and the caller is told so, with the chain the token carries.
TEST(SignDetached, TimestampSignerUsageIsReported) {
  const Signer& s = rsa();
  std::string c = content();
  std::string attrs = SignedAttrs(sys::SHA256(c), *s.cert, std::nullopt, false, {});
  std::string sig = *s.key->Sign(sys::SHA256(attrs));

  CertPtr plain = cmstest::Cert("plain");
  cmstest::SoftKey plainKey("plain");
  // The imprint is taken over this signature, so the token passes the match and the signer's usage
  // is the only thing out of the ordinary.
  std::string imprint = der::Sequence(
      {der::Sequence({der::EncodeOID(oid::kSHA256)}), der::EncodeOctetString(sys::SHA256(sig))});
  // The fields are version 1, a policy OID, the imprint, serial number 1 and the time, the
  // required part of a TSTInfo.
  std::string tst = der::Sequence({der::EncodeU64(1), der::EncodeOID(der::Oid("1.2.3.4.1")), imprint, der::EncodeU64(1),
                                   der::EncodeGeneralizedTime(base::Time::FromCivil(2026, 5, 6, 7, 8, 9, 0, 0))});
  Builder tb;
  tb.Cert = plain;
  tb.Chain = {cmstest::Cert("root")};
  // Setting the content embeds it, since a token carries its TSTInfo inside, unlike the detached
  // signatures above.
  tb.Content = tst;
  tb.ContentType = oid::kTSTInfo;
  // Content type and digest must both describe the embedded TSTInfo; the default id-data would
  // contradict the type given to the builder.
  std::string tattrs = SignedAttrs(sys::SHA256(tst), *plain, oid::kTSTInfo, false, {});
  std::string token = *tb.Assemble(tattrs, *plainKey.Sign(sys::SHA256(tattrs)), {});

  Builder b;
  b.Cert = s.cert;
  std::string cmsDER = *b.Assemble(attrs, sig, {attribute(oid::kTimeStampToken, {token})});
  auto [res, err] = Verify(cmsDER, [&c](sys::HashAlg h) { return sys::Hash(h, c); });
  ASSERT_FALSE(err);
  ASSERT_TRUE(res->Timestamp);
  EXPECT_FALSE(res->TimestampErr) << res->TimestampErr.Message();
  // The TSTInfo above has no tsa field, so this name does not come from there.
  EXPECT_EQ(res->Timestamp->TSAName, "Kestrova Plain");
  ASSERT_TRUE(res->TimestampSigner);
  EXPECT_EQ(res->TimestampSigner->raw, plain->raw);
  // The missing usage shows up only in this flag, while TimestampErr stays empty, so a caller that
  // cares has to look at both.
  EXPECT_FALSE(res->TimestampSignerTimeStamping);
  ASSERT_EQ(res->TimestampChain.size(), 1u);
  EXPECT_EQ(res->TimestampChain[0]->raw, cmstest::CertDER("root"));
}

}  // namespace
}  // namespace cms
