/*
 * Runs the DER code on literal bytes and the X.509 reader on certificates from the test fixtures.
 * The table tests build an element from hex or with Wrap, parse it, and compare the value or the
 * exact error text, so rewording a message in the reader breaks them. The writer is checked
 * against fixed bytes and by reading its output back. The certificate tests also alter copies of
 * fixture bytes to see them refused, and the last one needs the openssl command to run.
 */
#include "internal/cms/der.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/cms/oids.h"
#include "internal/cms/x509.h"
#include "tests/cms/pki.h"

namespace cms {
namespace {

// The decoded result is dereferenced unchecked, so the text must be valid hex with an even number
// of digits.
std::string unhex(std::string_view h) { return *base::HexDecode(h); }

TEST(DER, StrictReading) {
  struct Case {
    const char* hex;
    const char* error;  // "" when it reads
    std::size_t contentSize;
  } cases[] = {
      {"0403414243", "", 3},
      {"04034142434445", "", 3},                 // trailing bytes are the caller's
      {"0481803132", "der: data truncated", 0},  // 81 80 is the shortest form of 128
      {"04817F", "der: non-minimal length", 0},
      {"0482000141", "der: non-minimal length", 0},
      {"3080020100 0000", "der: indefinite length", 0},
      {"0405414243", "der: data truncated", 0},
      {"04", "der: data truncated", 0},
      {"1F2001", "der: high tag number not supported", 0},
      {"048500000000010", "der: length too large", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string h;
    for (const char* p = c.hex; *p; ++p)
      if (*p != ' ') h.push_back(*p);
    // The row for "length too large" has 15 digits, and the padding makes it whole bytes. The
    // added digit does not matter, since five length bytes are refused before they are read.
    if (h.size() % 2) h.push_back('0');
    auto e = der::ReadElement(unhex(h));
    if (!*c.error) {
      ASSERT_TRUE(e) << e.error().Message();
      EXPECT_EQ(e->content.size(), c.contentSize);
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.error);
  }
}

TEST(DER, Integers) {
  struct Case {
    const char* hex;  // content bytes
    bool ok;
    bool negative;
    // Big-endian without leading zeros, hence "" for zero. The refused rows leave it empty because
    // the loop skips them before comparing.
    const char* magnitude;
  } cases[] = {
      {"00", true, false, ""},    {"7F", true, false, "7F"},    {"0080", true, false, "80"}, {"FF", true, true, "01"},
      {"FF7F", true, true, "81"}, {"EDCC", true, true, "1234"}, {"80", true, true, "80"},    {"0001", false, false, ""},
      {"FF80", false, false, ""}, {"", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string content = unhex(c.hex);
    // Wrap does not check the content, so it can also build the malformed integers that
    // ParseInteger has to refuse.
    auto v = der::ParseInteger(*der::ReadElement(der::Wrap(der::kInteger, content)));
    ASSERT_EQ(v.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(der::IntegerIsNegative(*v), c.negative);
    EXPECT_EQ(base::HexEncodeUpper(der::IntegerMagnitude(*v)), c.magnitude);
  }
  EXPECT_EQ(base::HexEncodeUpper(der::IntegerFromU64(0)), "00");
  // 80 has its top bit set and needs a zero byte in front to stay positive; the next value, the
  // largest with a clear top bit, needs none.
  EXPECT_EQ(base::HexEncodeUpper(der::IntegerFromU64(0x80)), "0080");
  EXPECT_EQ(base::HexEncodeUpper(der::IntegerFromU64(0x7FFFFFFFFFFFFFFFULL)), "7FFFFFFFFFFFFFFF");
}

// Each identifier goes from text to bytes and back. 2.999.3 covers a second arc above 39, which
// only the first arc 2 allows and which makes the first number two bytes long.
TEST(DER, ObjectIdentifiers) {
  for (const char* dotted :
       {"1.2.840.113549.1.7.2", "2.16.840.1.101.3.4.2.1", "0.9.2342.19200300.100.1.1", "2.999.3", "1.3.101.112"}) {
    der::Oid o(dotted);
    ASSERT_FALSE(o.empty()) << dotted;
    EXPECT_EQ(o.Dotted(), dotted);
    auto back = der::ParseOID(*der::ReadElement(der::EncodeOID(o)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
  }
  // Fixed bytes catch an error that encoder and decoder share: 2.16 merges to 96, hex 60, and 840
  // becomes 86 48.
  EXPECT_EQ(base::HexEncodeUpper(der::EncodeOID(oid::kSHA256)), "0609608648016503040201");
  // One fault per text: nothing at all, a single arc, a first arc above 2, a second arc of 40
  // under 1, an empty arc and a letter.
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2a"}) EXPECT_TRUE(der::Oid(bad).empty()) << bad;
  EXPECT_FALSE(der::ParseOID(*der::ReadElement(unhex("06022A80"))));    // truncated arc
  EXPECT_FALSE(der::ParseOID(*der::ReadElement(unhex("06032A8001"))));  // non-minimal arc
}

// The first two rows sit on either side of the two-digit year turn. The refused ones have a
// fraction ending in zero, 30 February, no zone, no minutes and seconds, and a character after the
// Z.
TEST(DER, Times) {
  struct Case {
    const char* text;
    bool utc;
    bool ok;
    base::Time want;
  } cases[] = {
      {"491231235959Z", true, true, base::Time::FromCivil(2049, 12, 31, 23, 59, 59, 0, 0)},
      {"500101000000Z", true, true, base::Time::FromCivil(1950, 1, 1, 0, 0, 0, 0, 0)},
      {"99991231235959Z", false, true, base::Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, 0)},
      {"20260102030405.25Z", false, true, base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 250000000, 0)},
      {"20260102030405+0700", false, true, base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 25200)},
      {"20260102030405.250Z", false, false, {}},
      {"20260230030405Z", false, false, {}},
      {"20260102030405", false, false, {}},
      {"2026010203Z", false, false, {}},
      {"260102030405Zx", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = der::ParseTime(*der::ReadElement(der::Wrap(c.utc ? der::kUTCTime : der::kGeneralizedTime, c.text)));
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*t, c.want);
    }
  }
  // The same function must choose the form by year: 2026 fits UTCTime, 9999 needs GeneralizedTime.
  base::Time t = base::Time::FromCivil(2026, 7, 8, 9, 10, 11, 0, 0);
  EXPECT_EQ(der::EncodeTime(t), der::Wrap(der::kUTCTime, "260708091011Z"));
  EXPECT_EQ(der::EncodeTime(base::Time::FromCivil(9999, 1, 1, 0, 0, 0, 0, 0)),
            der::Wrap(der::kGeneralizedTime, "99990101000000Z"));
}

TEST(DER, WritingLengthsAndSets) {
  // 127 is the last length in the single-byte form and 128 the first that needs a count byte.
  EXPECT_EQ(base::HexEncodeUpper(der::Length(127)), "7F");
  EXPECT_EQ(base::HexEncodeUpper(der::Length(128)), "8180");
  EXPECT_EQ(base::HexEncodeUpper(der::Length(256)), "820100");
  EXPECT_EQ(base::HexEncodeUpper(der::Length(70000)), "83011170");
  // 0402AA is cut short on purpose: it is a prefix of 0402AAAA, and SetOf compares bytes without
  // parsing them.
  std::vector<std::string> elems = {unhex("0402AAAA"), unhex("0401FF"), unhex("0401AA"), unhex("0402AA")};
  std::vector<std::string> copy = elems;
  // Byte-wise order, a prefix first; the caller's list keeps its order.
  EXPECT_EQ(base::HexEncodeUpper(der::SetOf(elems)), "310D0401AA0401FF0402AA0402AAAA");
  EXPECT_EQ(elems, copy);
  EXPECT_EQ(base::HexEncodeUpper(der::EncodeBoolean(true)), "0101FF");
  EXPECT_EQ(base::HexEncodeUpper(der::Retag(unhex("3100"), 0xA0)), "A000");
}

// The X.509 reader keeps what the certificate says, extensions included.
TEST(X509, Extensions) {
  CertPtr signer = cmstest::Cert("signer");
  EXPECT_EQ(signer->version, 3);
  EXPECT_TRUE(signer->HasKeyUsage(kDigitalSignature));
  EXPECT_TRUE(signer->HasKeyUsage(kNonRepudiation));
  EXPECT_FALSE(signer->HasKeyUsage(kKeyCertSign));
  EXPECT_TRUE(signer->HasExtKeyUsage(oid::kEKUClientAuth));
  EXPECT_TRUE(signer->HasExtKeyUsage(oid::kEKUEmailProtection));
  EXPECT_FALSE(signer->HasExtKeyUsage(oid::kEKUTimeStamping));
  ASSERT_TRUE(signer->subjectKeyId);
  EXPECT_EQ(signer->subjectKeyId->size(), 20u);
  EXPECT_EQ(signer->emailAddresses, (std::vector<std::string>{"an.nguyen@kestrova.vn", "an2@kestrova.vn"}));
  EXPECT_EQ(signer->publicKey.type, KeyType::RSA);
  EXPECT_EQ(signer->publicKey.bits, 2048);
  // Issuer and subject are compared as encoded bytes, so a reader that rebuilt names from their
  // parts could fail here.
  EXPECT_EQ(signer->issuer.raw, cmstest::Cert("root")->subject.raw);
  EXPECT_FALSE(signer->isCA);
  EXPECT_TRUE(cmstest::Cert("root")->isCA);

  CertPtr tsa = cmstest::Cert("tsa");
  EXPECT_TRUE(tsa->HasExtKeyUsage(oid::kEKUTimeStamping));
  CertPtr org = cmstest::Cert("org");
  EXPECT_TRUE(org->HasKeyUsage(kKeyEncipherment));
  EXPECT_EQ(org->publicKey.curve, Curve::P256);
  // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes.
  EXPECT_EQ(org->publicKey.point.size(), 65u);
  // A serial number of zero is kept as one zero byte, not as an empty string.
  EXPECT_EQ(org->serial, std::string(1, '\0'));

  // The multi-valued RDN stays one RDN, its attributes in their encoded order.
  CertPtr multi = cmstest::Cert("multi");
  ASSERT_EQ(multi->subject.rdns.size(), 4u);
  EXPECT_EQ(multi->subject.rdns[1].size(), 2u);
  // A negative serial number must be accepted and keep its sign.
  EXPECT_TRUE(der::IntegerIsNegative(multi->serial));

  // The whole DER is kept byte for byte; bytes after it are ignored; a cut certificate fails.
  std::string raw = cmstest::CertDER("person");
  auto again = ParseCertificate(raw + "trailing");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->raw, raw);
  // One byte less makes the outer length run past the input.
  EXPECT_FALSE(ParseCertificate(raw.substr(0, raw.size() - 1)));
  EXPECT_FALSE(ParseCertificate(""));
}

// An attribute of a name is a type and a value, nothing more; openssl refuses the longer form too.
TEST(X509, NameAttributeWithTrailingElement) {
  std::string raw = cmstest::CertDER("signer");
  std::string dir = testsupport::ScratchDir("x509name");
  struct Case {
    // Child positions from the outer SEQUENCE down. In a TBSCertificate that starts with its
    // version, the issuer is at 3 and the subject at 5, after the validity; the last two zeros
    // pick the first RDN and its first attribute.
    std::vector<int> path;  // Certificate > TBSCertificate > Name > RDN > AttributeTypeAndValue
    const char* which;
  } cases[] = {{{0, 3, 0, 0}, "issuer"}, {{0, 5, 0, 0}, "subject"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    std::string bad = cmstest::AppendInside(raw, c.path, der::EncodeNull());
    auto parsed = ParseCertificate(bad);
    ASSERT_FALSE(parsed);
    // The exact text shows that the refusal comes from the check for leftover elements and not
    // from a broken length further out.
    EXPECT_EQ(parsed.error().Message(), "der: trailing data in AttributeTypeAndValue");
    testsupport::WriteFile(dir + "/bad.der", bad);
    EXPECT_NE(testsupport::RunTool("openssl x509 -noout -inform DER -in " + testsupport::ShellQuote(dir + "/bad.der"))
                  .exitCode,
              0);
  }
}

}  // namespace
}  // namespace cms
