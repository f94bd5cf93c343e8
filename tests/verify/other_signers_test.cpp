// Signatures as other signers' programs make them, judged by our report beside the openssl tool
// that checks the same thing: adbe.pkcs7.sha1 (a CMS over the SHA-1 of the ranges), a SHA-1
// signature labelled sha256WithRSA, Ed25519 and Ed448 signers (and Ed448 beside another digest),
// a detached signature whose CMS carries a content, document timestamps whose authority
// certificate is only in the file's /DSS (or nowhere), and an algorithm and a form we do not
// check (RSASSA-PSS, adbe.x509.rsa_sha1).
//
// Where the witnesses and we differ, and why:
// - A detached signature whose CMS also carries the ranges is "Digest Mismatch." to pdfsig, as
//   to us; openssl cms -verify -content checks the given content in place of the carried one and
//   accepts it, so it is no witness for that row.
// - openssl cms -verify accepts the RSASSA-PSS signature; we do not check that algorithm and say
//   so (a warning, never "forged"), which is weaker than the witness but never wrong.
// - openssl cms (3.0) refuses every EdDSA CMS; openssl pkeyutl confirms the raw signature over
//   the signed attributes. Ed448 beside a SHA-512 digest is a genuine raw signature in a form
//   that RFC 8419 does not allow: we say that we cannot check it, which the witness's refusal
//   does not contradict.
// - openssl ts -verify needs the authority's certificate given with -untrusted when the token
//   leaves it out; we find it in the file's /DSS /Certs, as long-term validation keeps it there.
#include <gtest/gtest.h>

#include "internal/certinfo/certinfo.h"
#include "internal/cms/der.h"
#include "internal/cms/oids.h"
#include "internal/cms/sign.h"
#include "internal/cms/verify.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/hash.h"
#include "tests/cms/pki.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"
#include "tests/verify/peers.h"

namespace desktop {
namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::WriteFile;
using verifytest::PKI;
using verifytest::q;

// A timestamp server whose tokens leave the authority's certificate out: the request is passed on
// without its certReq.
class NoCertTSA : public sys::HttpTransport {
 public:
  explicit NoCertTSA(std::shared_ptr<sys::HttpTransport> inner) : inner_(std::move(inner)) {}
  base::Result<sys::HttpResponse> Do(const base::Context& ctx, const sys::HttpRequest& req) override {
    auto seq = cms::der::ReadElement(req.body);
    if (!seq) return seq.error();
    cms::der::Reader r(seq->content);
    std::string kept;
    while (!r.empty()) {
      auto e = r.Next();
      if (!e) return e.error();
      if (e->tag != cms::der::kBoolean) kept += std::string(e->full);
    }
    sys::HttpRequest without = req;
    without.body = cms::der::Wrap(cms::der::kSequence, kept);
    without.bodyLength = static_cast<std::int64_t>(without.body.size());
    return inner_->Do(ctx, without);
  }

 private:
  std::shared_ptr<sys::HttpTransport> inner_;
};

// The two signed ranges of a listed signature.
std::string rangesOf(const std::string& file, const pdf::SignatureInfo& s) {
  return file.substr(0, static_cast<std::size_t>(s.ByteRange[1])) +
         file.substr(static_cast<std::size_t>(s.ByteRange[2]), static_cast<std::size_t>(s.ByteRange[3]));
}

TEST(VerifyOtherSigners, Table) {
  KX_REQUIRE_TOOLS("openssl", "pdfsig", "faketime", "python3");
  PKI pki;
  const std::string dir = testsupport::ScratchDir("verify-others");
  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  for (const char* n : {"signer", "ed25519", "ed448", "tsa"})
    plat->chains[certinfo::Thumbprint(*pki.cert(n))] = ChainResult{{}, true, false, true, ""};
  auto app = App::New(plat);
  ASSERT_TRUE(app.ok()) << app.error().Message();

  const base::Time at = base::Time::FromCivil(2026, 3, 2, 9, 30, 0, 0, 7 * 3600);
  auto tool = [&](const std::string& cmd) {
    auto r = RunTool("cd " + q(dir) + " && " + cmd + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
    return r;
  };
  // openssl cms -sign over `in` (written to a file), with the PKI's signer and the given options.
  auto opensslCMS = [&](const std::string& in, const std::string& args) {
    WriteFile(dir + "/in.bin", in);
    tool("openssl cms -sign -binary -in in.bin -signer " + q(pki.path("signer.pem")) + " -inkey " +
         q(pki.path("signer.key")) + " -certfile " + q(pki.path("root.pem")) + " -outform DER -out cms.der " + args);
    return ReadFile(dir + "/cms.der");
  };
  // Our builder around openssl's raw EdDSA signature of the signed attributes.
  auto eddsaCMS = [&](const std::string& name, const cms::der::Oid& digestOid, sys::HashAlg h, const std::string& in) {
    const cms::CertPtr cert = pki.cert(name);
    const std::string attrs = cms::SignedAttrs(sys::Hash(h, in), *cert, std::nullopt, true, at);
    WriteFile(dir + "/attrs.der", attrs);
    tool("openssl pkeyutl -sign -rawin -inkey " + q(pki.path(name + ".key")) + " -in attrs.der -out sig.bin");
    cms::Builder b;
    b.Cert = cert;
    b.Chain = {pki.cert("root")};
    b.DigestAlgorithm = digestOid;
    auto out = b.Assemble(attrs, ReadFile(dir + "/sig.bin"), {});
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : std::string();
  };
  // A signature of the given subfilter in a new field, its CMS made over the signed bytes.
  std::vector<std::string> withForm = pdftest::PagesObjects(1);
  withForm[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>";
  withForm.push_back("<< /Fields [] >>");
  const std::string base = pdftest::ClassicPDF(withForm);
  auto signedBy = [&](const std::string& subFilter, const std::function<std::string(std::string_view)>& cmsOf,
                      const pdf::Dict& more = pdf::Dict()) {
    pdf::Dict extra = more ? more.Copy() : pdf::NewDict();
    extra.Set("SubFilter", pdf::Name{subFilter});
    extra.Set("M", pdf::String{"D:20260302093000+07'00'"});
    pdftest::Filling fill;
    fill.contentsSize = 12000;
    fill.cms = cmsOf;
    return pdftest::SignIntoNewField(base, "Ky", pdftest::RectOf(0, 0, 0, 0), nullptr, extra, fill);
  };
  auto ourCMS = [&](std::string_view bytes) {
    cmstest::SoftKey key("signer", pki.dir);
    auto c = cms::SignDetached(
        sys::SHA256(bytes), pki.cert("signer"), {pki.cert("root")}, [&](std::string_view d) { return key.Sign(d); },
        nullptr, true, at);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : std::string();
  };
  // A DSS update keeping the timestamp authority's certificate and its root, as long-term
  // validation writes it after the timestamp.
  auto withDSS = [&](const std::string& in) {
    return pdftest::UpdateWith(in, [&](pdf::Reader& r, pdf::Update& u) {
      pdf::Array certs;
      for (const char* n : {"tsa", "root"})
        certs.push_back(u.Add(pdf::Object(pdf::NewStream(pdf::NewDict(), pki.cert(n)->raw))));
      pdf::Dict dss = pdf::NewDict();
      dss.Set("Certs", certs);
      pdf::Dict cat = r.Catalog()->Copy();
      cat.Set("DSS", u.Add(dss));
      const pdf::Ref root = *r.Trailer.Get("Root").GetRef();
      u.Replace(root.Num, root.Gen, cat);
    });
  };
  const std::string stamped = verifytest::AddDocTimestamp(
      signedBy("ETSI.CAdES.detached", ourCMS),
      std::make_shared<NoCertTSA>(std::make_shared<verifytest::OpensslTSA>(pki, "tsa", "2026-03-02 02:30:00")));

  const std::string valid = "Chữ ký hợp lệ";
  const std::string forged = "Chữ ký không hợp lệ: nội dung đã bị thay đổi hoặc chữ ký bị giả";
  const std::string unchecked = "Chưa kiểm tra được chữ ký: thuật toán hoặc dạng chữ ký chưa được hỗ trợ";
  const std::string signedOnly = "Sau chữ ký này tài liệu chỉ được ký thêm (hợp lệ).";
  struct Want {
    std::string verdict, title;
    bool integrity;
    std::vector<std::string> problems;
    std::string laterNote = "Chữ ký phủ toàn bộ tài liệu hiện tại.";
  };
  struct Row {
    std::string name, file;
    std::string verdict, summary;  // the file's
    std::vector<Want> sigs;
    // The witness for the last signature, given the file and its listing: whether it accepts.
    std::function<bool(const std::string&, const pdf::SignatureInfo&)> witness;
    bool witnessAccepts;
  };
  // pdfsig -nocert on the file: its last signature is valid to it.
  auto pdfsigVerify = [&](const std::string& file, const pdf::SignatureInfo&) {
    WriteFile(dir + "/file.pdf", file);
    auto r = RunTool("cd " + q(dir) + " && pdfsig -nocert file.pdf 2>&1");
    const std::size_t last = r.output.rfind("Signature Validation: ");
    return last != std::string::npos && r.output.compare(last + 22, 19, "Signature is Valid.") == 0;
  };
  // openssl cms -verify of a signature's CMS over its ranges (detached), or of its encapsulated
  // content, which must then be what the subfilter says.
  auto cmsVerify = [&](const std::string& file, const pdf::SignatureInfo& s) {
    WriteFile(dir + "/sig.der", s.Contents);
    WriteFile(dir + "/ranges.bin", rangesOf(file, s));
    return RunTool("cd " + q(dir) +
                   " && openssl cms -verify -noverify -binary -inform DER -in sig.der -content ranges.bin " +
                   "-out /dev/null 2>&1")
               .exitCode == 0;
  };
  auto sha1Verify = [&](const std::string& file, const pdf::SignatureInfo& s) {
    WriteFile(dir + "/sig.der", s.Contents);
    auto r = RunTool("cd " + q(dir) +
                     " && openssl cms -verify -noverify -binary -inform DER -in sig.der -out econtent.bin 2>&1");
    return r.exitCode == 0 && ReadFile(dir + "/econtent.bin") == sys::SHA1(rangesOf(file, s));
  };
  auto eddsaVerify = [&](const std::string& name) {
    return [&, name](const std::string&, const pdf::SignatureInfo& s) {
      auto p = cms::Parse(s.Contents);
      if (!p.ok() || !p->SignedAttrsRaw) return false;
      WriteFile(dir + "/attrs.der", *p->SignedAttrsRaw);
      WriteFile(dir + "/sig.bin", p->Signature);
      return RunTool("cd " + q(dir) + " && openssl pkeyutl -verify -rawin -certin -inkey " +
                     q(pki.path(name + ".pem")) + " -in attrs.der -sigfile sig.bin 2>&1")
                 .exitCode == 0;
    };
  };
  auto tsVerify = [&](bool untrusted) {
    return [&, untrusted](const std::string& file, const pdf::SignatureInfo& s) {
      WriteFile(dir + "/token.der", s.Contents);
      WriteFile(dir + "/ranges.bin", rangesOf(file, s));
      return RunTool("cd " + q(dir) + " && openssl ts -verify -data ranges.bin -in token.der -token_in -CAfile " +
                     q(pki.path("root.pem")) + (untrusted ? " -untrusted " + q(pki.path("tsa.pem")) : std::string()) +
                     " 2>&1")
                 .exitCode == 0;
    };
  };

  const std::string allValid = "Tất cả 1 chữ ký đều hợp lệ, tài liệu không bị sửa sau khi ký.";
  std::vector<Row> rows;
  rows.push_back(
      {"adbe.pkcs7.sha1 by openssl cms -sign -nodetach -md sha1",
       signedBy("adbe.pkcs7.sha1", [&](std::string_view b) { return opensslCMS(sys::SHA1(b), "-nodetach -md sha1"); }),
       "valid",
       allValid,
       {{"valid", valid, true, {}}},
       sha1Verify,
       true});
  rows.push_back({"Ed25519 signer",
                  signedBy("ETSI.CAdES.detached",
                           [&](std::string_view b) {
                             return eddsaCMS("ed25519", cms::oid::kSHA512, sys::HashAlg::SHA512, std::string(b));
                           }),
                  "valid",
                  allValid,
                  {{"valid", valid, true, {}}},
                  eddsaVerify("ed25519"),
                  true});
  rows.push_back({"Ed448 signer",
                  signedBy("ETSI.CAdES.detached",
                           [&](std::string_view b) {
                             return eddsaCMS("ed448", cms::oid::kSHAKE256, sys::HashAlg::SHAKE256, std::string(b));
                           }),
                  "valid",
                  allValid,
                  {{"valid", valid, true, {}}},
                  eddsaVerify("ed448"),
                  true});
  // A real SHA-1 signature (digest algorithm and DigestInfo SHA-1) whose unsigned signature
  // algorithm says sha256WithRSA, as some signers label theirs.
  rows.push_back({"SHA-1 signature labelled sha256WithRSA",
                  signedBy("ETSI.CAdES.detached",
                           [&](std::string_view b) {
                             return cmstest::ReplaceInside(opensslCMS(std::string(b), "-md sha1"), {1, 0, 4, 0, 4},
                                                           cms::algID(cms::oid::kSHA256WithRSA, true));
                           }),
                  "valid",
                  allValid,
                  {{"valid", valid, true, {}}},
                  cmsVerify,
                  true});
  rows.push_back(
      {"Ed448 beside a SHA-512 digest, not checked here",
       signedBy("ETSI.CAdES.detached",
                [&](std::string_view b) {
                  return eddsaCMS("ed448", cms::oid::kSHA512, sys::HashAlg::SHA512, std::string(b));
                }),
       "warn",
       "1 chữ ký, trong đó có chữ ký chưa kiểm tra được (xem từng chữ ký).",
       {{"warn",
         unchecked,
         false,
         {"Không kiểm tra được chữ ký: chữ ký Ed448 dùng thuật toán băm 2.16.840.1.101.3.4.2.3 thay vì SHAKE256 "
          "(RFC 8419) chưa hỗ trợ"}}},
       cmsVerify,
       false});
  rows.push_back(
      {"detached signature whose CMS carries the ranges",
       signedBy("adbe.pkcs7.detached", [&](std::string_view b) { return opensslCMS(std::string(b), "-nodetach"); }),
       "invalid",
       "Có chữ ký KHÔNG hợp lệ hoặc tài liệu đã bị sửa sau khi ký.",
       {{"invalid",
         forged,
         false,
         {"Chữ ký không đúng dạng: chữ ký tách rời nhưng CMS lại chứa nội dung được ký bên trong"}}},
       pdfsigVerify,
       false});
  rows.push_back(
      {"RSASSA-PSS, not checked here",
       signedBy("ETSI.CAdES.detached",
                [&](std::string_view b) { return opensslCMS(std::string(b), "-keyopt rsa_padding_mode:pss"); }),
       "warn",
       "1 chữ ký, trong đó có chữ ký chưa kiểm tra được (xem từng chữ ký).",
       {{"warn",
         unchecked,
         false,
         {"Không kiểm tra được chữ ký: thuật toán chữ ký RSASSA-PSS (1.2.840.113549.1.1.10) chưa hỗ trợ"}}},
       cmsVerify,
       true});
  // The old form of a bare PKCS#1 signature with its certificate in /Cert, made by openssl dgst.
  pdf::Dict withCert = pdf::NewDict();
  withCert.Set("Cert", pdf::String{pki.cert("signer")->raw, true});
  auto dgstVerify = [&](const std::string& file, const pdf::SignatureInfo& s) {
    auto os = cms::der::ReadElement(s.Contents);
    if (!os.ok()) return false;
    WriteFile(dir + "/sig.bin", std::string(os->content));
    WriteFile(dir + "/ranges.bin", rangesOf(file, s));
    return RunTool("cd " + q(dir) + " && openssl x509 -in " + q(pki.path("signer.pem")) + " -pubkey -noout > pub.pem" +
                   " && openssl dgst -sha1 -verify pub.pem -signature sig.bin ranges.bin 2>&1")
               .exitCode == 0;
  };
  rows.push_back(
      {"adbe.x509.rsa_sha1, not checked here",
       signedBy(
           "adbe.x509.rsa_sha1",
           [&](std::string_view b) {
             WriteFile(dir + "/in.bin", std::string(b));
             tool("openssl dgst -sha1 -sign " + q(pki.path("signer.key")) + " -out sig.bin in.bin");
             return cms::der::EncodeOctetString(ReadFile(dir + "/sig.bin"));
           },
           withCert),
       "warn",
       "1 chữ ký, trong đó có chữ ký chưa kiểm tra được (xem từng chữ ký).",
       {{"warn", unchecked, false, {"Không kiểm tra được chữ ký: dạng chữ ký adbe.x509.rsa_sha1 chưa hỗ trợ"}}},
       dgstVerify,
       true});
  rows.push_back({"document timestamp whose authority certificate is only in the DSS",
                  withDSS(stamped),
                  "valid",
                  "Tất cả 2 chữ ký đều hợp lệ, tài liệu không bị sửa sau khi ký.",
                  {{"valid", valid, true, {}, signedOnly},
                   {"valid",
                    "Dấu thời gian tài liệu hợp lệ",
                    true,
                    {},
                    "Sau dấu thời gian này tài liệu chỉ được bổ sung dữ liệu kiểm tra chữ ký (hợp lệ)."}},
                  tsVerify(true),
                  true});
  rows.push_back(
      {"document timestamp whose authority certificate is nowhere",
       stamped,
       "warn",
       "2 chữ ký, trong đó có chữ ký chưa kiểm tra được (xem từng chữ ký).",
       {{"valid", valid, true, {}, signedOnly},
        {"warn",
         "Chưa kiểm tra được dấu thời gian tài liệu: thiếu chứng thư của đơn vị cấp dấu thời gian",
         false,
         {"không tìm thấy chứng thư của đơn vị cấp dấu thời gian (trong token, chữ ký và dữ liệu xác thực của tệp)"},
         "Dấu thời gian phủ toàn bộ tài liệu hiện tại."}},
       tsVerify(false),
       false});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = testsupport::ScratchDir("verify-others-row") + "/file.pdf";
    WriteFile(path, row.file);
    auto listed = pdf::Signatures(row.file);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), row.sigs.size());
    EXPECT_EQ(row.witness(row.file, listed->back()), row.witnessAccepts);

    auto rep = (*app)->verifier().verify(base::Context(), path);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(rep->Verdict, row.verdict);
    EXPECT_EQ(rep->Summary, row.summary);
    ASSERT_EQ(rep->Signatures.size(), row.sigs.size());
    for (std::size_t i = 0; i < row.sigs.size(); ++i) {
      SCOPED_TRACE(i);
      const SigReport& s = rep->Signatures[i];
      const Want& w = row.sigs[i];
      EXPECT_EQ(s.Verdict, w.verdict);
      EXPECT_EQ(s.Title, w.title);
      EXPECT_EQ(s.Integrity, w.integrity);
      EXPECT_EQ(s.Problems, w.problems);
      EXPECT_EQ(s.LaterNote, w.laterNote);
    }
  }
}

}  // namespace
}  // namespace desktop
