#include "internal/cms/verify.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/cms/oids.h"
#include "internal/cms/pubkey.h"
#include "internal/cms/sign.h"
#include "tests/cms/pki.h"
#include "tests/support/tool.h"

namespace cms {
namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string content() { return testsupport::ReadFile(cmstest::PKIPath("content.bin")); }

ContentHash hashOf(std::string data) {
  return [data](sys::HashAlg h) { return sys::Hash(h, data); };
}

// A CMS made by openssl cms -sign over content.bin with the given signer(s) and options.
std::string opensslSign(const std::string& args) {
  std::string dir = testsupport::ScratchDir("cmssign");
  std::string out = (dir[0] == '/' ? "" : "\"$OLDPWD\"/") + ShellQuote(dir + "/out.der");
  std::string cmd = "cd " + ShellQuote(cmstest::PKIDir()) +
                    " && openssl cms -sign -binary -in content.bin -outform DER -out " + out + " " + args;
  auto r = RunTool(cmd);
  if (r.exitCode != 0) ADD_FAILURE() << cmd << "\n" << r.output;
  return testsupport::ReadFile(dir + "/out.der");
}

TEST(Verify, OpensslMadeSignatures) {
  struct Case {
    const char* args;
    const char* signer;
    bool signedAttrs;
  } cases[] = {
      {"-signer signer.pem -inkey signer.key", "signer", true},  // rsaEncryption with SHA-256
      {"-signer signer.pem -inkey signer.key -md sha384 -nosmimecap", "signer", true},
      {"-signer signer.pem -inkey signer.key -md sha512", "signer", true},
      {"-signer signer.pem -inkey signer.key -md sha1", "signer", true},
      {"-signer person.pem -inkey person.key -keyid", "person", true},  // sid by subject key identifier
      {"-signer person.pem -inkey person.key -noattr", "person", false},
      {"-signer signer.pem -inkey signer.key -noattr -md sha384", "signer", false},
      {"-signer org.pem -inkey org.key", "org", true},
      {"-signer org.pem -inkey org.key -noattr", "org", false},
      {"-signer multi.pem -inkey multi.key -md sha384", "multi", true},
      {"-signer p521.pem -inkey p521.key -md sha512", "p521", true},  // ecdsa-with-SHA512
      {"-signer signer.pem -inkey signer.key -nodetach", "signer", true},
      {"-signer signer.pem -inkey signer.key -certfile root.pem", "signer", true},
  };
  std::string c = content();
  std::string changed = c;
  changed[0] ^= 0x20;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    std::string der = opensslSign(tc.args);
    auto [res, err] = Verify(der, hashOf(c));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(res->DigestMatches);
    EXPECT_TRUE(res->SignatureOK);
    ASSERT_TRUE(res->parsed.Signer);
    EXPECT_EQ(res->parsed.Signer->raw, cmstest::CertDER(tc.signer));
    EXPECT_EQ(res->parsed.SignedAttrsRaw.has_value(), tc.signedAttrs);
    if (tc.signedAttrs) {
      EXPECT_EQ(*res->parsed.ContentType, oid::kData);
      EXPECT_FALSE(res->parsed.SigningTime.IsZero());  // openssl adds signingTime
    }
    EXPECT_EQ(res->parsed.EContent.has_value(), std::string(tc.args).find("-nodetach") != std::string::npos);
    if (res->parsed.EContent) {
      EXPECT_EQ(*res->parsed.EContent, c);
    }

    auto [bad, err2] = Verify(der, hashOf(changed));
    ASSERT_FALSE(err2);
    if (tc.signedAttrs) {
      EXPECT_FALSE(bad->DigestMatches);
      EXPECT_TRUE(bad->SignatureOK);
    } else {
      EXPECT_TRUE(bad->DigestMatches);
      EXPECT_FALSE(bad->SignatureOK);  // the signature is over the content digest itself
    }
  }
}

TEST(Verify, FirstOfTwoSignersIsJudged) {
  std::string der = opensslSign("-signer signer.pem -inkey signer.key -signer org.pem -inkey org.key");
  auto p = Parse(der);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Certificates.size(), 2u);
  std::string signature = p->Signature;
  auto [res, err] = Verify(der, hashOf(content()));
  ASSERT_FALSE(err);
  EXPECT_TRUE(res->SignatureOK);
  std::size_t first = der.find(signature);
  ASSERT_NE(first, std::string::npos);
  // Breaking the other signer's signature changes nothing; breaking the first one's does.
  std::string brokenFirst = der;
  brokenFirst[first + 8] ^= 1;
  EXPECT_FALSE(Verify(brokenFirst, hashOf(content())).first->SignatureOK);
  std::string brokenLast = der;
  brokenLast[der.size() - 8] ^= 1;
  if (der.size() - 8 >= first + signature.size()) {
    EXPECT_TRUE(Verify(brokenLast, hashOf(content())).first->SignatureOK);
  }
}

TEST(Verify, Errors) {
  std::string good = opensslSign("-signer signer.pem -inkey signer.key");
  // Trailing bytes after the ContentInfo are ignored.
  EXPECT_FALSE(Verify(good + std::string("\0\0junk", 6), hashOf(content())).second);

  // The signer's certificate left out: the result comes back with the error.
  auto [noCert, err] = Verify(opensslSign("-signer signer.pem -inkey signer.key -nocerts"), hashOf(content()));
  EXPECT_EQ(err.Message(), "không tìm thấy chứng thư người ký trong CMS");
  EXPECT_TRUE(noCert.has_value());

  auto [md5, err2] = Verify(opensslSign("-signer signer.pem -inkey signer.key -md md5"), hashOf(content()));
  EXPECT_EQ(err2.Message(), "thuật toán băm 1.2.840.113549.2.5 chưa hỗ trợ");
  EXPECT_TRUE(md5.has_value());

  // BER (indefinite lengths, as openssl streams it) is refused at the first step.
  std::string ber = opensslSign("-signer signer.pem -inkey signer.key -stream");
  auto p = Parse(ber);
  ASSERT_FALSE(p);
  EXPECT_TRUE(startsWith(p.error().Message(), "CMS không hợp lệ: ")) << p.error().Message();

  EXPECT_TRUE(startsWith(Parse("").error().Message(), "CMS không hợp lệ: "));
  EXPECT_TRUE(startsWith(Parse(std::string("\x30\x81\x05", 3) + "12345").error().Message(), "CMS không hợp lệ: "));
  std::string data = der::Sequence({der::EncodeOID(oid::kData), der::Wrap(0xA0, der::EncodeOctetString("x"))});
  EXPECT_EQ(Parse(data).error().Message(), "không phải SignedData");
  std::string emptySD = der::Sequence({der::EncodeOID(oid::kSignedData), der::Wrap(0xA0, der::Sequence({}))});
  EXPECT_TRUE(startsWith(Parse(emptySD).error().Message(), "SignedData không hợp lệ: "));
  auto [none, err3] = Verify(data, hashOf(""));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(err3.Message(), "không phải SignedData");
}

// Our own builder gives the odd shapes: an empty SignerInfo set, a broken signed attribute, a
// certificate that does not parse.
TEST(Verify, OddShapes) {
  CertPtr cert = cmstest::Cert("signer");
  cmstest::SoftKey key("signer");
  std::string digest = sys::SHA256(content());
  std::string attrs = SignedAttrs(digest, *cert, std::nullopt, false, {});
  std::string sig = *key.Sign(sys::SHA256(attrs));
  Builder b;
  b.Cert = cert;
  std::string good = *b.Assemble(attrs, sig, {});

  // No SignerInfo at all.
  std::string noSigners = der::Sequence(
      {der::EncodeOID(oid::kSignedData),
       der::Wrap(0xA0, der::Sequence({der::EncodeU64(1), der::SetOf({}), der::Sequence({der::EncodeOID(oid::kData)}),
                                      der::SetOf({})}))});
  EXPECT_TRUE(startsWith(Parse(noSigners).error().Message(), "SignerInfo không hợp lệ: "));

  // A malformed signed attribute fails the parse.
  std::string brokenAttrs = der::SetOf({std::string("\x30\x02\x05\x00", 4)});
  auto p = Parse(*b.Assemble(brokenAttrs, sig, {}));
  ASSERT_FALSE(p);
  EXPECT_TRUE(startsWith(p.error().Message(), "thuộc tính CMS hỏng: ")) << p.error().Message();

  // A certificate that does not parse is left out; when it is the signer's, no signer is found.
  auto junk = std::make_shared<Certificate>(*cert);
  junk->raw = der::Sequence({der::EncodeU64(5)});
  Builder withJunk;
  withJunk.Cert = cert;
  withJunk.Chain = {junk, cmstest::Cert("root")};
  auto parsed = Parse(*withJunk.Assemble(attrs, sig, {}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Certificates.size(), 2u);
  Builder junkSigner;
  junkSigner.Cert = junk;
  auto [res, err] = Verify(*junkSigner.Assemble(attrs, sig, {}), hashOf(content()));
  EXPECT_EQ(err.Message(), "không tìm thấy chứng thư người ký trong CMS");

  // Without a message digest attribute the digest does not match.
  std::string noDigest = der::SetOf({attribute(oid::kContentType, {der::EncodeOID(oid::kData)})});
  auto [r2, e2] = Verify(*b.Assemble(noDigest, *key.Sign(sys::SHA256(noDigest)), {}), hashOf(content()));
  ASSERT_FALSE(e2);
  EXPECT_FALSE(r2->DigestMatches);
  EXPECT_TRUE(r2->SignatureOK);
}

// Whether openssl reads the CMS (it refuses extra elements in a fixed structure too).
bool opensslReads(const std::string& cmsDER) {
  std::string dir = testsupport::ScratchDir("cmsread");
  testsupport::WriteFile(dir + "/in.der", cmsDER);
  return RunTool("openssl cms -cmsout -noout -inform DER -in " + ShellQuote(dir + "/in.der")).exitCode == 0;
}

// An element after the last field of a fixed structure is refused, not skipped: a reader that
// skips it and one that reads it as something else would judge different signatures.
TEST(Verify, TrailingElementsAreRefused) {
  std::string good = opensslSign("-signer signer.pem -inkey signer.key -nodetach");
  ASSERT_TRUE(opensslReads(good));
  ASSERT_FALSE(Verify(good, hashOf(content())).second);
  const std::string extra = der::EncodeNull();
  struct Case {
    std::vector<int> path;  // ContentInfo > [0] > SignedData > ...
    const char* error;
  } cases[] = {
      {{1}, "SignedData không hợp lệ: der: trailing data in ContentInfo"},
      {{1, 0}, "SignedData không hợp lệ: der: trailing data in SignedData"},
      {{1, 0, 2}, "SignedData không hợp lệ: der: trailing data in EncapsulatedContentInfo"},
      {{1, 0, 4, 0}, "SignerInfo không hợp lệ: der: trailing data in SignerInfo"},
      // The sid names nobody then.
      {{1, 0, 4, 0, 1}, "không tìm thấy chứng thư người ký trong CMS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string bad = cmstest::AppendInside(good, c.path, extra);
    EXPECT_FALSE(opensslReads(bad));
    EXPECT_EQ(Verify(bad, hashOf(content())).second.Message(), c.error);
  }
  // A further SignerInfo is a list growing, not a trailing element: still judged by the first.
  auto [two, err] = Verify(cmstest::AppendInside(good, {1, 0, 4}, der::Sequence({der::EncodeU64(1)})),
                           hashOf(content()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(two->SignatureOK);
}

// The content-type attribute must name the encapsulated content's type (openssl 3.0's cms -verify
// does not check it and accepts the mismatch below).
TEST(Verify, ContentTypeAttributeMatchesContent) {
  std::string c = content();
  // openssl's own pair of a custom type: accepted.
  std::string custom = opensslSign("-signer signer.pem -inkey signer.key -econtent_type 1.2.3.4");
  auto [res, err] = Verify(custom, hashOf(c));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res->parsed.EContentType, der::Oid("1.2.3.4"));
  EXPECT_TRUE(res->DigestMatches);
  EXPECT_TRUE(res->SignatureOK);

  // id-data in the signed attribute, another type in the (unsigned) encapsulated content info:
  // the last byte of id-data, 1.2.840.113549.1.7.1, becomes 7.5.
  std::string good = opensslSign("-signer signer.pem -inkey signer.key");
  const std::string data = der::EncodeOID(oid::kData);
  std::size_t at = good.find(data);
  ASSERT_NE(at, std::string::npos);
  std::string other = good;
  other[at + data.size() - 1] = 0x05;
  ASSERT_NE(other.find(data), std::string::npos);  // the attribute still says id-data
  auto [bad, err2] = Verify(other, hashOf(c));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(bad->DigestMatches);
  EXPECT_TRUE(bad->SignatureOK);  // the signed attributes themselves are intact
  // Signed attributes without any content type do not vouch for the content either.
  CertPtr cert = cmstest::Cert("signer");
  cmstest::SoftKey key("signer");
  Builder b;
  b.Cert = cert;
  std::string noType = der::SetOf({attribute(oid::kMessageDigest, {der::EncodeOctetString(sys::SHA256(c))})});
  auto [r3, e3] = Verify(*b.Assemble(noType, *key.Sign(sys::SHA256(noType)), {}), hashOf(c));
  ASSERT_FALSE(e3);
  EXPECT_FALSE(r3->DigestMatches);
  EXPECT_TRUE(r3->SignatureOK);
}

// Whether openssl cms -verify accepts a detached CMS over content.bin (the signature only, not
// the chain).
bool opensslVerifies(const std::string& cmsDER) {
  const std::string dir = testsupport::ScratchDir("cmsverify");
  testsupport::WriteFile(dir + "/cms.der", cmsDER);
  return RunTool("openssl cms -verify -noverify -binary -inform DER -in " + ShellQuote(dir + "/cms.der") +
                 " -content " + ShellQuote(cmstest::PKIPath("content.bin")) + " -out /dev/null")
             .exitCode == 0;
}

// The first SignerInfo's signatureAlgorithm (path: ContentInfo > [0] > SignedData > signerInfos >
// SignerInfo with signed attributes > its fifth field) replaced; nothing it covers is signed.
std::string withSignatureAlgorithm(const std::string& cmsDER, const der::Oid& alg, bool withNull) {
  std::string out = cmstest::ReplaceInside(cmsDER, {1, 0, 4, 0, 4}, algID(alg, withNull));
  EXPECT_EQ(Parse(out)->SigAlgOID, alg);
  return out;
}

// The signature is checked with the hash of the digest algorithm, whatever hash the signature
// algorithm's name mentions, as openssl does: a real SHA-1 signature labelled sha256WithRSA is
// sound, and a signature over another hash than the digest algorithm's is not.
TEST(Verify, SignatureHashIsTheDigestAlgorithms) {
  CertPtr p521 = cmstest::Cert("p521");
  cmstest::SoftKey p521Key("p521");
  const std::string c = content();
  // Our builder's SHA-256 digest algorithm beside a signature over the SHA-512 of the signed
  // attributes, labelled ecdsa-with-SHA512.
  const std::string attrs = SignedAttrs(sys::SHA256(c), *p521, std::nullopt, false, {});
  Builder b;
  b.Cert = p521;
  const std::string overSHA512 = withSignatureAlgorithm(*b.Assemble(attrs, *p521Key.Sign(sys::SHA512(attrs)), {}),
                                                        oid::kECDSAWithSHA512, false);
  struct Case {
    const char* name;
    std::string der;
    bool sound;
  } cases[] = {
      {"SHA-1 labelled sha256WithRSA",
       withSignatureAlgorithm(opensslSign("-signer signer.pem -inkey signer.key -md sha1"), oid::kSHA256WithRSA, true),
       true},
      {"SHA-256 labelled sha1WithRSA",
       withSignatureAlgorithm(opensslSign("-signer signer.pem -inkey signer.key"), oid::kSHA1WithRSA, true), true},
      {"SHA-256 labelled ecdsa-with-SHA512",
       withSignatureAlgorithm(opensslSign("-signer p521.pem -inkey p521.key -md sha256"), oid::kECDSAWithSHA512, false),
       true},
      {"SHA-512 beside a SHA-256 digest algorithm", overSHA512, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(opensslVerifies(tc.der), tc.sound);
    auto [res, err] = Verify(tc.der, hashOf(c));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(res->DigestMatches);
    EXPECT_EQ(res->SignatureOK, tc.sound);
    EXPECT_FALSE(res->Unchecked);
  }
}

// Ed25519 and Ed448 signers (RFC 8419): the signed attributes signed as they are, by openssl's
// raw EdDSA (which cannot put them into a CMS), in a SignedData of our own builder. openssl
// pkeyutl -verify confirms each signature beside ours. Each key type hashes with one digest
// algorithm: beside another one the signature is not checkable (openssl cms refuses it), and a
// signature algorithm that names another key type than the signer's is not intact.
TEST(Verify, EdDSASigners) {
  struct Case {
    const char* name;
    der::Oid digest;
    sys::HashAlg hash;
    const char* unchecked;  // "" for a signature this verifier checks
  } cases[] = {
      {"ed25519", oid::kSHA512, sys::HashAlg::SHA512, ""},
      {"ed448", oid::kSHAKE256, sys::HashAlg::SHAKE256, ""},
      {"ed448", oid::kSHA512, sys::HashAlg::SHA512,
       "chữ ký Ed448 dùng thuật toán băm 2.16.840.1.101.3.4.2.3 thay vì SHAKE256 (RFC 8419) chưa hỗ trợ"},
      {"ed25519", oid::kSHA256, sys::HashAlg::SHA256,
       "chữ ký Ed25519 dùng thuật toán băm 2.16.840.1.101.3.4.2.1 thay vì SHA-512 (RFC 8419) chưa hỗ trợ"},
  };
  const std::string c = content();
  std::string changed = c;
  changed[0] ^= 0x20;
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + " with " + tc.digest.Dotted());
    const bool checked = !*tc.unchecked;
    CertPtr cert = cmstest::Cert(tc.name);
    const bool ed25519 = tc.name == std::string("ed25519");
    ASSERT_EQ(KeyTypeName(cert->publicKey), ed25519 ? "Ed25519" : "Ed448");
    const std::string attrs = SignedAttrs(sys::Hash(tc.hash, c), *cert, std::nullopt, true,
                                          base::Time::FromUnix(1790000000, 0, 0));
    const std::string dir = testsupport::ScratchDir("eddsa");
    testsupport::WriteFile(dir + "/attrs.der", attrs);
    const std::string key = ShellQuote(cmstest::PKIPath(std::string(tc.name) + ".key"));
    const std::string pem = ShellQuote(cmstest::PKIPath(std::string(tc.name) + ".pem"));
    auto r = RunTool("openssl pkeyutl -sign -rawin -inkey " + key + " -in " + ShellQuote(dir + "/attrs.der") +
                     " -out " + ShellQuote(dir + "/sig.bin") + " && openssl pkeyutl -verify -rawin -certin -inkey " +
                     pem + " -in " + ShellQuote(dir + "/attrs.der") + " -sigfile " + ShellQuote(dir + "/sig.bin"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Signature Verified Successfully"), std::string::npos) << r.output;
    const std::string sig = testsupport::ReadFile(dir + "/sig.bin");
    Builder b;
    b.Cert = cert;
    b.Chain = {cmstest::Cert("root")};
    b.DigestAlgorithm = tc.digest;
    auto made = b.Assemble(attrs, sig, {});
    ASSERT_TRUE(made) << made.error().Message();

    auto [res, err] = Verify(*made, hashOf(c));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(res->DigestMatches);
    EXPECT_EQ(res->SignatureOK, checked);
    EXPECT_EQ(res->Unchecked.Message(), tc.unchecked);
    // Over other content the digest proves it wrong, checkable or not.
    auto [other, err2] = Verify(*made, hashOf(changed));
    ASSERT_FALSE(err2);
    EXPECT_FALSE(other->DigestMatches);
    EXPECT_EQ(other->SignatureOK, checked);
    EXPECT_FALSE(other->Unchecked);
    std::string flipped = sig;
    flipped[5] ^= 1;
    auto [bad, err3] = Verify(*b.Assemble(attrs, flipped, {}), hashOf(c));
    ASSERT_FALSE(err3);
    EXPECT_TRUE(bad->DigestMatches);
    EXPECT_FALSE(bad->SignatureOK);
    EXPECT_EQ(bad->Unchecked.Message(), tc.unchecked);
    if (!checked) continue;
    for (const der::Oid& alg : {ed25519 ? oid::kEd448 : oid::kEd25519, oid::kSHA256WithRSA}) {
      SCOPED_TRACE("labelled " + alg.Dotted());
      auto [relabelled, err4] = Verify(withSignatureAlgorithm(*made, alg, false), hashOf(c));
      ASSERT_FALSE(err4);
      EXPECT_TRUE(relabelled->DigestMatches);
      EXPECT_FALSE(relabelled->SignatureOK);
      EXPECT_FALSE(relabelled->Unchecked);
    }
  }
}

// Two certificates with one serial number from different issuers: the signer is the one whose
// issuer and serial the SignerInfo names together, wherever it stands among the certificates, and
// nobody when only the other one is carried (openssl cms -verify finds the same).
TEST(Verify, SignerFoundByIssuerAndSerialTogether) {
  const CertPtr signer = cmstest::Cert("signer"), twin = cmstest::Cert("twin");
  ASSERT_EQ(signer->serial, twin->serial);
  ASSERT_NE(signer->issuer.raw, twin->issuer.raw);
  // The certificates field (ContentInfo > [0] > SignedData > its fourth field) as given.
  auto carrying = [](const std::string& cmsDER, const std::vector<CertPtr>& certs) {
    std::string all;
    for (const CertPtr& c : certs) all += c->raw;
    return cmstest::ReplaceInside(cmsDER, {1, 0, 3}, der::Wrap(0xA0, all));
  };
  const std::string bySigner = opensslSign("-signer signer.pem -inkey signer.key");
  const std::string byTwin = opensslSign("-signer twin.pem -inkey twin.key");
  struct Case {
    const char* name;
    std::string der;
    CertPtr found;  // null: no signer
  } cases[] = {
      {"the other certificate first", carrying(bySigner, {twin, signer}), signer},
      {"the signer first", carrying(bySigner, {signer, twin}), signer},
      {"the other one signs, the first one listed first", carrying(byTwin, {signer, twin}), twin},
      {"only the other certificate", carrying(bySigner, {twin}), nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(opensslVerifies(tc.der), tc.found != nullptr);
    auto [res, err] = Verify(tc.der, hashOf(content()));
    ASSERT_TRUE(res.has_value());
    if (!tc.found) {
      EXPECT_EQ(err.Message(), "không tìm thấy chứng thư người ký trong CMS");
      EXPECT_FALSE(res->parsed.Signer);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(res->parsed.Signer);
    EXPECT_EQ(res->parsed.Signer->raw, tc.found->raw);
    EXPECT_TRUE(res->DigestMatches);
    EXPECT_TRUE(res->SignatureOK);
  }
}

// Signatures whose algorithm this verifier does not check, made by openssl (whose cms -verify
// accepts each): not checkable, with the reason, unless a digest that does not match proves them
// wrong anyway.
TEST(Verify, SignaturesNotCheckedHere) {
  struct Case {
    const char* args;
    const char* why;
    bool digestKnown;
  } cases[] = {
      {"-signer dsa.pem -inkey dsa.key", "loại khóa DSA chưa hỗ trợ", true},
      {"-signer brainpool.pem -inkey brainpool.key", "đường cong ECDSA 1.3.36.3.3.2.8.1.1.7 chưa hỗ trợ", true},
      {"-signer signer.pem -inkey signer.key -keyopt rsa_padding_mode:pss",
       "thuật toán chữ ký RSASSA-PSS (1.2.840.113549.1.1.10) chưa hỗ trợ", true},
      {"-signer signer.pem -inkey signer.key -md md5", "thuật toán băm 1.2.840.113549.2.5 chưa hỗ trợ", false},
  };
  const std::string c = content();
  std::string changed = c;
  changed[0] ^= 0x20;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    const std::string der = opensslSign(tc.args);
    const std::string dir = testsupport::ScratchDir("cmsunchecked");
    testsupport::WriteFile(dir + "/cms.der", der);
    auto witness = RunTool("openssl cms -verify -noverify -binary -inform DER -in " + ShellQuote(dir + "/cms.der") +
                           " -content " + ShellQuote(cmstest::PKIPath("content.bin")) + " -out /dev/null");
    if (tc.digestKnown) {
      EXPECT_EQ(witness.exitCode, 0) << witness.output;
    }
    auto [res, err] = Verify(der, hashOf(c));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Unchecked.Message(), tc.why);
    EXPECT_FALSE(res->SignatureOK);
    EXPECT_EQ(res->DigestMatches, tc.digestKnown);
    // An unknown digest algorithm is also the error that says nothing could be judged.
    EXPECT_EQ(err.Message(), tc.digestKnown ? "" : tc.why);
    auto [other, err2] = Verify(der, hashOf(changed));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(static_cast<bool>(other->Unchecked), !tc.digestKnown);
    EXPECT_FALSE(other->DigestMatches);
  }
}

// The forms of PDF signatures: adbe.pkcs7.sha1 signs an encapsulated SHA-1 of the ranges; a
// detached signature whose CMS encapsulates a content (even the ranges themselves) is not one.
TEST(Verify, PDFForms) {
  const std::string c = content();
  std::string changed = c;
  changed[0] ^= 0x20;
  const std::string dir = testsupport::ScratchDir("pdfforms");
  testsupport::WriteFile(dir + "/sha1.bin", sys::SHA1(c));
  const std::string sha1Form = opensslSign("-signer signer.pem -inkey signer.key -nodetach -md sha1 -in " +
                                           ShellQuote(dir + "/sha1.bin"));
  const std::string encapsulated = opensslSign("-signer signer.pem -inkey signer.key -nodetach");
  const std::string detached = opensslSign("-signer signer.pem -inkey signer.key");
  struct Case {
    const char* name;
    const std::string& der;
    PDFContent form;
    std::string content;
    bool digest;
    const char* formErr;
  } cases[] = {
      {"sha1 form", sha1Form, PDFContent::SHA1OfRanges, c, true, ""},
      {"sha1 form, ranges changed", sha1Form, PDFContent::SHA1OfRanges, changed, false, ""},
      {"sha1 form read as detached", sha1Form, PDFContent::Detached, c, false,
       "chữ ký tách rời nhưng CMS lại chứa nội dung được ký bên trong"},
      {"detached", detached, PDFContent::Detached, c, true, ""},
      {"detached, encapsulating the ranges", encapsulated, PDFContent::Detached, c, false,
       "chữ ký tách rời nhưng CMS lại chứa nội dung được ký bên trong"},
      {"sha1 form without its content", detached, PDFContent::SHA1OfRanges, c, false,
       "chữ ký adbe.pkcs7.sha1 không mang giá trị băm SHA-1 của tài liệu"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [res, err] = VerifyPDF(tc.der, tc.form, hashOf(tc.content));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res->DigestMatches, tc.digest);
    EXPECT_TRUE(res->SignatureOK);
    EXPECT_EQ(res->FormErr.Message(), tc.formErr);
  }
  // The generic check takes an encapsulated content's digest as it comes, as before.
  EXPECT_TRUE(Verify(encapsulated, hashOf(c)).first->DigestMatches);
}

// Every cut and many flipped bytes of a real CMS give a result or an error, never a crash.
TEST(Verify, DamagedInputs) {
  std::string der = opensslSign("-signer org.pem -inkey org.key -certfile root.pem");
  ContentHash h = hashOf(content());
  for (std::size_t n = 0; n < der.size(); ++n) (void)Verify(der.substr(0, n), h);
  for (std::size_t i = 0; i < der.size(); i += 3) {
    std::string d = der;
    d[i] = static_cast<char>(d[i] ^ (0x01 << (i % 8)));
    auto [res, err] = Verify(d, h);
    if (res && !err) {
      EXPECT_TRUE(res->parsed.Signer != nullptr);
    }
  }
}

TEST(ECDSARawToDER, Table) {
  struct Case {
    std::string raw;
    const char* der;  // hex, "" for the error
  } cases[] = {
      {std::string("\x80\x01\x00\x02", 4), "30080203008001020102"},
      {std::string("\x00\x01\x00\x00", 4), "3006020101020100"},
      {std::string("\x7F\xFF", 2), "300702017F020200FF"},
      {"", ""},
      {"abc", ""},
  };
  for (const auto& c : cases) {
    auto r = ECDSARawToDER(c.raw);
    if (!*c.der) {
      EXPECT_EQ(r.error().Message(), "chữ ký ECDSA sai độ dài");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(base::HexEncodeUpper(*r), c.der);
    }
  }
  auto r63 = ECDSARawToDER(std::string(63, '\x01'));
  EXPECT_EQ(r63.error().Message(), "chữ ký ECDSA sai độ dài");
  std::string raw64(64, '\x01');
  raw64[0] = '\x90';
  auto r64 = ECDSARawToDER(raw64);
  ASSERT_TRUE(r64);
  EXPECT_EQ(base::HexEncode(r64->substr(0, 5)), "3045022100");
}

// A raw r||s signature from openssl (converted from its DER form by hand) verifies after
// ECDSARawToDER.
TEST(ECDSARawToDER, VerifiesAfterConversion) {
  CertPtr cert = cmstest::Cert("multi");
  cmstest::SoftKey key("multi");
  std::string digest = sys::SHA256("raw");
  std::string derSig = *key.Sign(digest);
  auto seq = der::ReadElement(derSig);
  der::Reader r(seq->content);
  auto pad = [](std::string m) { return std::string(48 - m.size(), '\0') + m; };
  std::string rr = pad(der::IntegerMagnitude(*der::ParseInteger(*r.Next())));
  std::string ss = pad(der::IntegerMagnitude(*der::ParseInteger(*r.Next())));
  auto back = ECDSARawToDER(rr + ss);
  ASSERT_TRUE(back);
  EXPECT_FALSE(VerifyDigestSignature(cert->publicKey, sys::HashAlg::SHA256, digest, *back));
  EXPECT_EQ(VerifyDigestSignature(cert->publicKey, sys::HashAlg::SHA256, sys::SHA256("other"), *back).Message(),
            "ECDSA sai");
}

}  // namespace
}  // namespace cms
