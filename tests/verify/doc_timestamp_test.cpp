// Document timestamps (what long-term validation adds after the signatures): a /DocTimeStamp
// dictionary whose Contents is an RFC 3161 token over the file's ranges, written with our update
// writer over a file that pdfsig signed. openssl ts -verify judges each token over the extracted
// ranges; our report must agree, and must leave its judgement of the earlier signature as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/certinfo/certinfo.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/signatures.h"
#include "internal/pdf/writer.h"
#include "internal/sys/hash.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"
#include "tests/verify/peers.h"

namespace desktop {
namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::WriteFile;
using verifytest::q;

// The token and the ranges of a listed document timestamp, as files for openssl ts -verify; its
// exit code.
int opensslTsVerify(const verifytest::PKI& pki, const std::string& dir, const std::string& file,
                    const pdf::SignatureInfo& s) {
  WriteFile(dir + "/token.der", s.Contents);
  WriteFile(dir + "/ranges.bin",
            file.substr(0, static_cast<std::size_t>(s.ByteRange[1])) +
                file.substr(static_cast<std::size_t>(s.ByteRange[2]), static_cast<std::size_t>(s.ByteRange[3])));
  auto r = RunTool("openssl ts -verify -data " + q(dir + "/ranges.bin") + " -in " + q(dir + "/token.der") +
                   " -token_in -CAfile " + q(pki.path("root.pem")) + " 2>&1");
  return r.exitCode;
}

constexpr const char* kSignedOnly = "Sau chữ ký này tài liệu chỉ được ký thêm (hợp lệ).";

TEST(DocTimestamp, OverASignatureOfPdfsig) {
  KX_REQUIRE_TOOLS("pdfsig", "openssl", "faketime", "python3", "certutil", "pk12util");
  verifytest::PKI pki;
  const std::string dir = testsupport::ScratchDir("verify-doctime");
  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  auto thumb = [&](const std::string& n) { return certinfo::Thumbprint(*pki.cert(n)); };
  for (const char* n : {"signer", "tsa", "tsanoeku"}) plat->chains[thumb(n)] = ChainResult{{}, true, false, true, ""};
  auto app = App::New(plat);
  ASSERT_TRUE(app.ok()) << app.error().Message();

  WriteFile(dir + "/base.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(2)));
  verifytest::SignWithPdfsig(pki, dir, "base.pdf", "poppler.pdf", "Poppler");
  const std::string signedByPdfsig = ReadFile(dir + "/poppler.pdf");
  ASSERT_FALSE(signedByPdfsig.empty());

  const std::string at = "2026-03-02 02:30:00";
  const std::string atLocal = base::Time::FromCivil(2026, 3, 2, 2, 30, 0, 0, 0).Local().Format("15:04:05 02/01/2006");
  struct Case {
    std::string name;
    std::string file;
    bool opensslAccepts;
    std::string verdict, title;
    bool integrity;
    std::vector<std::string> problems;
    std::string tsa = "Kestrova Test TSA", issuer = "Kestrova Verify Root";
    bool trusted = true;
  };
  const std::vector<Case> cases = {
      {"a token of the trusted authority",
       verifytest::AddDocTimestamp(signedByPdfsig, std::make_shared<verifytest::OpensslTSA>(pki, "tsa", at)),
       true,
       "valid",
       "Dấu thời gian tài liệu hợp lệ",
       true,
       {}},
      {"a token over other bytes",
       verifytest::AddDocTimestamp(signedByPdfsig, std::make_shared<verifytest::OpensslTSA>(pki, "tsa", at),
                                   "other bytes"),
       false,
       "invalid",
       "Dấu thời gian tài liệu không hợp lệ: nội dung đã bị thay đổi hoặc dấu thời gian bị giả",
       false,
       {"dấu thời gian không khớp dữ liệu được đóng dấu"}},
      {"a token signed without the timeStamping usage",
       verifytest::AddDocTimestamp(signedByPdfsig,
                                   std::make_shared<verifytest::OpensslTSA>(pki, "tsa", at, "tsanoeku")),
       false,
       "invalid",
       "Dấu thời gian tài liệu không hợp lệ: chứng thư không dùng để cấp dấu thời gian",
       true,
       {"chứng thư của đơn vị cấp dấu thời gian không dùng để cấp dấu thời gian"},
       "Not A TSA"},
      {"a token of an authority nobody trusts",
       verifytest::AddDocTimestamp(signedByPdfsig, std::make_shared<verifytest::OpensslTSA>(pki, "tsaother", at)),
       false,
       "warn",
       "Dấu thời gian tài liệu toàn vẹn; máy tính chưa tin cậy đơn vị cấp dấu thời gian",
       true,
       {},
       "Unknown TSA",
       "Unknown Root",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rdir = testsupport::ScratchDir("verify-doctime-row");
    const std::string path = rdir + "/file.pdf";
    WriteFile(path, c.file);
    auto listed = pdf::Signatures(c.file);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(opensslTsVerify(pki, rdir, c.file, (*listed)[1]) == 0, c.opensslAccepts);

    auto rep = (*app)->verifier().verify(base::Context(), path);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    ASSERT_EQ(rep->Signatures.size(), 2u);
    // The earlier signature: judged as without the timestamp, which is only a later signing, and
    // not called allowed when the timestamp is not valid.
    const SigReport& first = rep->Signatures[0];
    EXPECT_EQ(first.Verdict, "valid");
    EXPECT_EQ(first.Title, "Chữ ký hợp lệ");
    EXPECT_EQ(first.LaterNote, c.verdict == "invalid"
                                   ? "Sau chữ ký này tài liệu được ký thêm nhưng chữ ký #2 ký sau không hợp lệ."
                                   : kSignedOnly);
    EXPECT_TRUE(first.Problems.empty());
    EXPECT_TRUE(first.Notes.empty());

    const SigReport& ts = rep->Signatures[1];
    EXPECT_EQ(ts.Field, "Timestamp");
    EXPECT_EQ(ts.Verdict, c.verdict);
    EXPECT_EQ(ts.Title, c.title);
    EXPECT_EQ(ts.Integrity, c.integrity);
    EXPECT_EQ(ts.Problems, c.problems);
    EXPECT_TRUE(ts.Covers);
    EXPECT_EQ(ts.LaterNote, "Dấu thời gian phủ toàn bộ tài liệu hiện tại.");
    EXPECT_EQ(ts.Time, atLocal);
    EXPECT_EQ(ts.Signer, c.tsa);
    EXPECT_EQ(ts.TimeSource, "Dấu thời gian tài liệu của " + c.tsa);
    EXPECT_EQ(ts.Issuer, c.issuer);
    EXPECT_EQ(ts.Trusted, c.trusted);
    EXPECT_EQ(rep->Verdict, c.verdict);
  }

  // Signed once more by us through the signing flow: the timestamp is only an earlier signature
  // for the new one, the re-check of the new signature is not misled by it, and the file list
  // counts it as the report lists it.
  const std::string stamped = dir + "/stamped.pdf";
  WriteFile(stamped, cases[0].file);
  desktoptest::TestKeys keys;
  const std::string thumbOurs = keys.add("signer");
  std::filesystem::create_directories(dir + "/out");
  auto out = (*app)->signer().sign(base::Context(), stamped, dir + "/out/stamped.pdf", "stamped.pdf",
                                   {SigGroup{thumbOurs, {}, true}}, nullptr, keys.source());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto rep = (*app)->verifier().verify(base::Context(), *out);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  ASSERT_EQ(rep->Signatures.size(), 3u);
  EXPECT_EQ(rep->Signatures[0].LaterNote, kSignedOnly);
  EXPECT_EQ(rep->Signatures[0].Verdict, "valid");
  EXPECT_EQ(rep->Signatures[1].Verdict, "valid");
  EXPECT_EQ(rep->Signatures[1].LaterNote, "Sau dấu thời gian này tài liệu chỉ được ký thêm (hợp lệ).");
  EXPECT_TRUE(rep->Signatures[2].Integrity);
  EXPECT_TRUE(rep->Signatures[2].Covers);
  auto facts = readPDFFacts(stamped, "stamped.pdf");
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->sigs, 2);
}

}  // namespace
}  // namespace desktop
