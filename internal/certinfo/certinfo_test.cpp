/*
 * Checks the certificate summary against certificates made by openssl, against openssl's own
 * printout, and against tables of identifiers and dates. The certificate tests load a named
 * certificate through cmstest::Cert and pass it to Parse. The masking and boundary tests fill an
 * Info by hand, so they need no certificate and can place the dates exactly. No test reads the
 * current time; each instant is fixed or derived from a certificate's own dates.
 */
#include "internal/certinfo/certinfo.h"

#include <gtest/gtest.h>

#include "tests/cms/pki.h"
#include "tests/support/tool.h"

namespace certinfo {
namespace {

using testsupport::RunTool;
using testsupport::ShellQuote;

// One row of expected fields; "" means that the field must come out empty, not that it goes
// unchecked.
struct Want {
  const char* cert;
  const char* serial;
  const char* cn;
  const char* org;
  const char* orgUnit;
  const char* title;
  const char* province;
  const char* email;
  const char* taxCode;
  const char* personalID;
  const char* idType;
  const char* kind;
  const char* keyAlg;
};

// The certificates of tests/cms/make_pki.sh, made by the openssl command line.
const Want kCerts[] = {
    {"signer", "7A1B2C3D4E5F60718293A4B5C6D7E8F901234567", "Nguyễn Văn An", "Công ty Cổ phần Kestrova", "Phòng Kế toán",
     "Kế toán trưởng", "Hà Nội", "an.nguyen@kestrova.vn", "0101234567", "001234567890", "CCCD", "person_in_org",
     "RSA 2048"},
    {"person", "0A", "Trần Thị Bình", "", "", "", "Đà Nẵng", "binh@example.vn", "", "123456789", "CMND", "person",
     "RSA 3072"},
    {"org", "00", "Ánh Dương", "Công ty TNHH Một Thành Viên Ánh Dương", "MST:0312345678-001", "", "", "",
     "0312345678-001", "", "", "org", "ECDSA P-256"},
    {"multi", "1234", "Lê Cường", "", "ID/1234", "", "", "", "", "C7654321", "HC", "person", "ECDSA P-384"},
    {"p521", "0100", "P-521 Signer", "Kestrova Test", "", "", "", "", "", "", "", "org", "ECDSA P-521"},
    {"expired", "4E01", "Hết hạn", "", "", "", "", "", "", "", "", "unknown", "ECDSA P-256"},
    {"root", "01", "Kestrova Test Root", "Kestrova Test", "", "", "", "", "", "", "", "org", "RSA 2048"},
};

// The rows differ in what decides Kind: "org" carries its tax code in the unit, which is still
// reported unchanged as OrgUnit, "p521" has only an organisation name, and "expired" has neither
// name nor identifier, hence "unknown". In "multi" the unit "ID/1234" starts with no known prefix
// and is passed over.
TEST(CertInfo, SummaryOfOpensslCertificates) {
  for (const Want& w : kCerts) {
    SCOPED_TRACE(w.cert);
    Info i = Parse(*cmstest::Cert(w.cert));
    EXPECT_EQ(i.Serial, w.serial);
    EXPECT_EQ(i.SubjectCN, w.cn);
    EXPECT_EQ(i.Org, w.org);
    EXPECT_EQ(i.OrgUnit, w.orgUnit);
    EXPECT_EQ(i.Title, w.title);
    EXPECT_EQ(i.Province, w.province);
    EXPECT_EQ(i.Email, w.email);
    EXPECT_EQ(i.TaxCode, w.taxCode);
    EXPECT_EQ(i.PersonalID, w.personalID);
    EXPECT_EQ(i.PersonalIDType, w.idType);
    EXPECT_EQ(i.Kind, w.kind);
    EXPECT_EQ(i.KeyAlg, w.keyAlg);
    // The same issuer is expected in each row, "root" included, because that certificate names
    // itself as issuer.
    EXPECT_EQ(i.IssuerCN, "Kestrova Test Root");
    EXPECT_EQ(i.IssuerOrg, "Kestrova Test");
  }
}

// Serial and thumbprint as openssl prints them (it shows a negative serial with a "-").
TEST(CertInfo, SerialAndThumbprintMatchOpenssl) {
  for (const char* name : {"signer", "person", "org", "multi", "p521", "tsa", "expired", "notyet", "root"}) {
    SCOPED_TRACE(name);
    auto r = RunTool("openssl x509 -in " + ShellQuote(cmstest::PKIPath(std::string(name) + ".pem")) +
                     " -noout -serial -fingerprint -sha1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string serial, fp;
    std::size_t s = r.output.find("serial=");
    std::size_t f = r.output.find("Fingerprint=");
    // These two checks must stop the test, since the loops below would otherwise start from a
    // position that was not found.
    ASSERT_NE(s, std::string::npos);
    ASSERT_NE(f, std::string::npos);
    // 7 is the length of "serial=". The minus sign is dropped because Info.Serial holds only the
    // magnitude.
    for (std::size_t k = s + 7; k < r.output.size() && r.output[k] != '\n'; ++k)
      if (r.output[k] != '-') serial.push_back(r.output[k]);
    // 12 is the length of "Fingerprint=", and the colons between the bytes are left out. Searching
    // from that word on makes the spelling of the digest name before it irrelevant.
    for (std::size_t k = f + 12; k < r.output.size() && r.output[k] != '\n'; ++k)
      if (r.output[k] != ':' && r.output[k] != '\r') fp.push_back(r.output[k]);
    Info i = Parse(*cmstest::Cert(name));
    EXPECT_EQ(i.Serial, serial);
    EXPECT_EQ(i.Thumbprint, fp);
    // A SHA-1 digest has 20 bytes, each written as two digits.
    EXPECT_EQ(i.Thumbprint.size(), 40u);
  }
}

TEST(CertInfo, ValidityToYear9999AndStates) {
  Info notyet = Parse(*cmstest::Cert("notyet"));
  base::CivilTime end = notyet.NotAfter.UTC().Civil();
  EXPECT_EQ(end.year, 9999);
  EXPECT_EQ(end.month, 12);
  EXPECT_EQ(end.second, 59);
  EXPECT_EQ(notyet.NotBefore, base::Time::FromCivil(2099, 1, 1, 0, 0, 0, 0, 0));
  base::Time now = base::Time::FromCivil(2026, 6, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(notyet.Status(now), "not_yet");
  Info expired = Parse(*cmstest::Cert("expired"));
  EXPECT_EQ(expired.NotAfter, base::Time::FromCivil(2001, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(expired.Status(now), "expired");
  // An hour after the certificate's own start is used, so the result does not hang on the day the
  // test runs; it does need a certificate with more than 30 days left at that point.
  EXPECT_EQ(Parse(*cmstest::Cert("signer")).Status(Parse(*cmstest::Cert("signer")).NotBefore.AddSeconds(3600)),
            "valid");
}

TEST(CertInfo, IdentifierPattern) {
  // The rows probe the edges of the pattern: blanks around the separator, a separator left out as
  // in "MDV 12.34", letters of either case, and text that must fail, such as "XMST:12", where the
  // prefix is not at the start, or "CMND:12/34", where the slash cannot belong to a value.
  struct Case {
    const char* in;
    bool matched;
    bool tax;
    const char* type;
    const char* value;
  } cases[] = {
      {"MST:0101234567", true, true, "MST", "0101234567"},
      {"  mst = 0101234567-001  ", true, true, "MST", "0101234567-001"},
      {"CCCD:001234567890", true, false, "CCCD", "001234567890"},
      {"cmt: 123456789", true, false, "CMND", "123456789"},
      {"PASSPORT=B1234567", true, false, "HC", "B1234567"},
      {"HCHIEU123", true, false, "HC", "HIEU123"},
      {"HCHIEU:123", true, false, "HC", "123"},
      {"MSDN:0312", true, true, "MSDN", "0312"},
      {"MDV 12.34", true, true, "MDV", "12.34"},
      {"MNS:1", true, true, "MNS", "1"},
      {"DDCN:ab", true, false, "DDCN", "ab"},
      {"CMND:12/34", false, false, "", ""},
      {"CMND:", false, false, "", ""},
      {"CMND::12", false, false, "", ""},
      {"CMND:12 34", false, false, "", ""},
      {"XMST:12", false, false, "", ""},
      {"\tMST\r\n:\f12\n", true, true, "MST", "12"},
      {"MST:12\v", false, false, "", ""},          // \v is not white space here
      {"M\xC5\xBFT:12", true, true, "MST", "12"},  // long s folds with s
      {"MST:\xE2\x84\xAA"
       "1",
       true, true, "MST",
       "\xE2\x84\xAA"
       "1"},  // Kelvin sign folds with k
      {"MST:Nguy\xE1\xBB\x85n", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Identifier id = MatchIdentifier(c.in);
    EXPECT_EQ(id.matched, c.matched);
    // Without a match the remaining fields carry no meaning, so the row ends here.
    if (!c.matched) continue;
    EXPECT_EQ(id.tax, c.tax);
    EXPECT_EQ(id.type, c.type);
    EXPECT_EQ(id.value, c.value);
  }
}

TEST(CertInfo, MaskedIDAndDisplayName) {
  Info i;
  EXPECT_EQ(i.MaskedID(), "");
  i.PersonalIDType = "CCCD";
  // Twelve digits give 12 - 4 = 8 bullets before the last four; the shorter IDs below sit at and
  // just above the limit where masking begins.
  i.PersonalID = "001234567890";
  EXPECT_EQ(i.MaskedID(), "CCCD: ••••••••7890");
  i.PersonalID = "1234";
  EXPECT_EQ(i.MaskedID(), "CCCD: 1234");
  i.PersonalID = "12345";
  EXPECT_EQ(i.MaskedID(), "CCCD: •2345");
  i.Org = "Công ty";
  EXPECT_EQ(i.DisplayName(), "Công ty");
  i.SubjectCN = "An";
  EXPECT_EQ(i.DisplayName(), "An");
}

TEST(CertInfo, DaysLeftAndStatusBoundaries) {
  Info i;
  i.NotBefore = base::Time::FromCivil(2020, 1, 1, 0, 0, 0, 0, 0);
  i.NotAfter = base::Time::FromCivil(2030, 1, 1, 0, 0, 0, 0, 0);
  const std::int64_t h = 3600LL * 1000000000LL;
  // The rows sit on either side of each limit. At exactly 720 hours the status is "expiring" and 1
  // ns more makes it "valid", though both count 30 days; 1 ns past the end turns day 0 into -1.
  struct Case {
    std::int64_t beforeEnd;  // nanoseconds before NotAfter (negative: after)
    std::int64_t days;
    const char* status;
  } cases[] = {
      {1, 0, "expiring"},         {23 * h, 0, "expiring"},      {24 * h, 1, "expiring"},  {0, 0, "expiring"},
      {-1, -1, "expired"},        {-h, -1, "expired"},          {-24 * h, -2, "expired"}, {720 * h, 30, "expiring"},
      {720 * h + 1, 30, "valid"}, {400 * 24 * h, 400, "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.beforeEnd);
    // Subtracting beforeEnd puts now ahead of the end date for positive values and past it for
    // negative ones.
    base::Time now = i.NotAfter.AddNanos(-c.beforeEnd);
    EXPECT_EQ(i.DaysLeft(now), c.days);
    EXPECT_EQ(i.Status(now), c.status);
  }
  // The start is inclusive: 1 ns earlier is "not_yet", while the start itself is already "valid".
  EXPECT_EQ(i.Status(i.NotBefore.AddNanos(-1)), "not_yet");
  EXPECT_EQ(i.Status(i.NotBefore), "valid");
}

}  // namespace
}  // namespace certinfo
