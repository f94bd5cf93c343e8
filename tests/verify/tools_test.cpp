// The verification report on a table of files made at test time, each judged by us and by tools
// that no one here wrote: pdfsig -nocert (integrity and coverage), openssl cms -verify over the
// extracted ranges (integrity), openssl ts -verify (the timestamp tokens) and openssl verify
// -crl_check (trust and revocation).
//
// Where the witnesses and we differ, and why:
// - pdfsig -nocert judges each signature over its own ranges only. For a file changed after a
//   signature (content rewritten, an annotation added) it says "Signature is Valid." and "Not total
//   document signed"; we report the same integrity and coverage, and then judge the change itself:
//   a rewritten content stream makes the signature "invalid", an annotation only "warn".
// - openssl verify checks the signer's chain now; we judge the validity period at the signing
//   time ourselves, so the witness runs with -no_check_time (what the platform's "trusted" means).
//   For the expired signer it accepts the chain, and our verdict then rests on the signing time.
// - openssl ts -verify refuses the token signed by a certificate without the timeStamping usage
//   ("unsuitable certificate purpose") and the one of the authority nobody trusts; we agree that
//   neither vouches for the time, but for us the signature itself stays intact (a "warn" with the
//   timestamp's problem), as the witness has no opinion on the signature.
#include <gtest/gtest.h>

#include <charconv>
#include <map>

#include "internal/base/encoding.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/ber.h"
#include "internal/cms/der.h"
#include "internal/cms/sign.h"
#include "internal/cms/verify.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/hash.h"
#include "tests/cms/pki.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"
#include "tests/verify/peers.h"

namespace desktop {
namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

using verifytest::OpensslTSA;
using verifytest::PKI;
using verifytest::q;

base::Time utc(int y, int mo, int d) { return base::Time::FromCivil(y, mo, d, 8, 0, 0, 0, 0); }

// Signs pdf with the PKI's signer `name` (its root's certificate embedded), at `at` (/M and the
// CMS signing time), with a timestamp from tsa when given.
std::string signWith(const PKI& pki, const std::string& pdf, const std::string& name, base::Time at,
                     const std::string& field, std::shared_ptr<OpensslTSA> tsa = nullptr, int certify = 0) {
  const cms::CertPtr cert = pki.cert(name);
  const std::vector<cms::CertPtr> chain = {pki.cert(name == "stranger" ? "other" : "root")};
  cmstest::SoftKey key(name, pki.dir);
  const cms::TSAClient client = verifytest::ClientOf(tsa);
  pdf::SignOptions o;
  o.Data = pdf;
  o.FieldName = field;
  o.Name = "Tên trong chữ ký";
  o.Reason = "Phê duyệt";
  o.Time = at;
  o.ContentsSize = 20000;
  o.Certify = certify;
  std::string out;
  pdf::SignResult res = pdf::SignTo(
      pdf::StringWriter(&out), o,
      [&](std::string_view digest) {
        return cms::SignDetached(
            digest, cert, chain, [&](std::string_view d) { return key.Sign(d); }, tsa ? &client : nullptr, true, at);
      },
      nullptr);
  EXPECT_FALSE(res.Err) << name << ": " << res.Err.Message();
  return out;
}

// What we expect of one signature.
struct Want {
  std::string verdict{}, title{};
  bool integrity = true, covers = true;
  std::string laterNote{};
  std::vector<std::string> problems{};  // exactly these, in order
  std::string timeSource{};             // "" for the signer's clock
  bool trusted = true, revoked = false, revChecked = true;
  std::vector<std::string> notes{};
};

struct Row {
  std::string name;
  std::string file;
  std::string verdict;  // the file's
  std::vector<Want> sigs;
};

constexpr const char* kCovers = "Chữ ký phủ toàn bộ tài liệu hiện tại.";
constexpr const char* kSignedOnly = "Sau chữ ký này tài liệu chỉ được ký thêm (hợp lệ).";
constexpr const char* kSignerClock = "Giờ trên máy tính của người ký";
constexpr const char* kClockOnlyExpired =
    "Thời điểm ký chỉ theo giờ trên máy tính của người ký (không có dấu thời gian tin cậy) trong khi chứng thư hiện "
    "không có hiệu lực.";

// One signature's ranges and CMS, as files for the openssl witnesses.
struct Extracted {
  std::string cms, ranges;
};
Extracted extract(const std::string& dir, const std::string& file, const pdf::SignatureInfo& s, int i) {
  Extracted e{dir + "/cms" + pdftest::Num(i) + ".der", dir + "/ranges" + pdftest::Num(i) + ".bin"};
  WriteFile(e.cms, s.Contents);
  WriteFile(e.ranges,
            file.substr(0, static_cast<std::size_t>(s.ByteRange[1])) +
                file.substr(static_cast<std::size_t>(s.ByteRange[2]), static_cast<std::size_t>(s.ByteRange[3])));
  return e;
}

TEST(VerifyWithPeers, FixtureTable) {
  KX_REQUIRE_TOOLS("pdfsig", "openssl", "mutool", "faketime", "python3", "certutil", "pk12util");
  PKI pki;
  const std::string dir = testsupport::ScratchDir("verify-table");

  // The platform: our root trusts what it issued (one of them revoked; the ECDSA signer's
  // revocation could not be checked), the other root is trusted by nobody.
  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  auto thumb = [&](const std::string& n) { return certinfo::Thumbprint(*pki.cert(n)); };
  for (const char* n : {"signer", "expired", "tsa", "tsanoeku"})
    plat->chains[thumb(n)] = ChainResult{{}, true, false, true, ""};
  plat->chains[thumb("ecdsa")] = ChainResult{{}, true, false, false, ""};
  plat->chains[thumb("revoked")] = ChainResult{{}, true, true, true, "chứng thư có trong danh sách thu hồi"};
  auto app = App::New(plat);
  ASSERT_TRUE(app.ok()) << app.error().Message();

  const std::string base = pdftest::ClassicPDF(pdftest::PagesObjects(2));
  const base::Time now = base::Time::FromCivil(2026, 3, 2, 9, 30, 0, 0, 7 * 3600);
  const std::string valid = signWith(pki, base, "signer", now, "KyMot");
  auto tool = [&](const std::string& cmd) {
    auto r = RunTool("cd " + q(dir) + " && " + cmd + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  };

  std::vector<Row> rows;
  rows.push_back({"valid", valid, "valid", {{.verdict = "valid", .title = "Chữ ký hợp lệ", .laterNote = kCovers}}});

  std::string tampered = valid;
  std::size_t blue = tampered.find("0 0 1 rg");
  ASSERT_NE(blue, std::string::npos);
  tampered[blue] = '1';
  rows.push_back({"byte changed",
                  tampered,
                  "invalid",
                  {{.verdict = "invalid",
                    .title = "Chữ ký không hợp lệ: nội dung đã bị thay đổi hoặc chữ ký bị giả",
                    .integrity = false,
                    .laterNote = kCovers}}});

  WriteFile(dir + "/valid.pdf", valid);
  const std::string js = testsupport::SourceDir() + "/tests/pdf_sign/";
  tool("mutool run " + q(js + "edit.js") + " valid.pdf edited.pdf content");
  rows.push_back({"content rewritten after signing",
                  ReadFile(dir + "/edited.pdf"),
                  "invalid",
                  {{.verdict = "invalid",
                    .title = "Tài liệu đã bị sửa sau khi ký",
                    .covers = false,
                    .laterNote = "Tài liệu bị sửa nội dung sau khi ký.",
                    .problems = {"đối tượng 4 bị sửa (stream)"}}}});

  tool("mutool run " + q(js + "add_annot.js") + " valid.pdf annotated.pdf Square");
  rows.push_back(
      {"annotation added after signing",
       ReadFile(dir + "/annotated.pdf"),
       "warn",
       {{.verdict = "warn",
         .title = "Chữ ký toàn vẹn nhưng sau khi ký có chú thích/hình vẽ được thêm lên tài liệu (có thể che nội dung)",
         .covers = false,
         .laterNote = "Sau chữ ký này có người thêm chú thích/hình vẽ lên tài liệu.",
         .problems = {"có thêm chú thích/hình vẽ (Square) sau khi ký, không kèm chữ ký số"}}}});

  // A certifying signature that allows no change, then the same annotation: not an overlay any
  // more but a change the signer forbade.
  WriteFile(dir + "/certified.pdf", signWith(pki, base, "signer", now, "KyChungThuc", nullptr, 1));
  tool("mutool run " + q(js + "add_annot.js") + " certified.pdf certified-annotated.pdf Square");
  rows.push_back({"certified allowing no change, then annotated",
                  ReadFile(dir + "/certified-annotated.pdf"),
                  "invalid",
                  {{.verdict = "invalid",
                    .title = "Tài liệu đã bị sửa sau khi ký",
                    .covers = false,
                    .laterNote = "Tài liệu bị sửa nội dung sau khi ký.",
                    .problems = {"có thêm chú thích/hình vẽ (Square) dù chữ ký chứng thực không cho phép thay đổi"}}}});

  rows.push_back({"second signature of ours",
                  signWith(pki, valid, "signer", now, "KyHai"),
                  "valid",
                  {{.verdict = "valid", .title = "Chữ ký hợp lệ", .covers = false, .laterNote = kSignedOnly},
                   {.verdict = "valid", .title = "Chữ ký hợp lệ", .laterNote = kCovers}}});

  // poppler's signer over NSS (which writes the CMS with indefinite lengths), with our signer's key.
  WriteFile(dir + "/base.pdf", base);
  verifytest::SignWithPdfsig(pki, dir, "base.pdf", "poppler.pdf", "Poppler");
  rows.push_back({"signed by pdfsig",
                  ReadFile(dir + "/poppler.pdf"),
                  "valid",
                  {{.verdict = "valid", .title = "Chữ ký hợp lệ", .laterNote = kCovers}}});

  rows.push_back({"ECDSA, revocation not checked",
                  signWith(pki, base, "ecdsa", now, "KyEC"),
                  "valid",
                  {{.verdict = "valid",
                    .title = "Chữ ký hợp lệ",
                    .laterNote = kCovers,
                    .revChecked = false,
                    .notes = {"Chưa kiểm tra trực tuyến tình trạng thu hồi của chứng thư."}}}});

  rows.push_back({"untrusted root",
                  signWith(pki, base, "stranger", now, "KyLa"),
                  "warn",
                  {{.verdict = "warn",
                    .title = "Chữ ký toàn vẹn; máy tính chưa tin cậy nhà cung cấp chứng thư",
                    .laterNote = kCovers,
                    .trusted = false,
                    .revChecked = false}}});

  rows.push_back({"revoked",
                  signWith(pki, base, "revoked", now, "KyThuHoi"),
                  "warn",
                  {{.verdict = "warn",
                    .title = "Chữ ký toàn vẹn nhưng chứng thư hiện đã bị thu hồi",
                    .laterNote = kCovers,
                    .revoked = true}}});

  // The expired signer (valid 2019-2021), signed with a /M date of 2020-06-01.
  const base::Time then = utc(2020, 6, 1);
  const std::string at = "2020-06-01 08:00:00";
  const std::string warnTitle = "Chữ ký toàn vẹn nhưng có điểm cần lưu ý";
  rows.push_back({"expired now, timestamp of a trusted authority",
                  signWith(pki, base, "expired", then, "KyTS", std::make_shared<OpensslTSA>(pki, "tsa", at)),
                  "valid",
                  {{.verdict = "valid",
                    .title = "Chữ ký hợp lệ",
                    .laterNote = kCovers,
                    .timeSource = "Dấu thời gian của Kestrova Test TSA"}}});
  rows.push_back(
      {"expired now, timestamp signed without the timeStamping usage",
       signWith(pki, base, "expired", then, "KyTS2", std::make_shared<OpensslTSA>(pki, "tsa", at, "tsanoeku")),
       "warn",
       {{.verdict = "warn",
         .title = warnTitle,
         .laterNote = kCovers,
         .problems = {"Dấu thời gian lỗi: chứng thư của đơn vị cấp dấu thời gian không dùng để cấp dấu thời gian",
                      kClockOnlyExpired}}}});
  rows.push_back(
      {"expired now, timestamp of an authority nobody trusts",
       signWith(pki, base, "expired", then, "KyTS3", std::make_shared<OpensslTSA>(pki, "tsaother", at)),
       "warn",
       {{.verdict = "warn",
         .title = warnTitle,
         .laterNote = kCovers,
         .problems = {"Dấu thời gian lỗi: máy tính chưa tin cậy đơn vị cấp dấu thời gian", kClockOnlyExpired}}}});
  rows.push_back({"expired now, only a back-dated /M",
                  signWith(pki, base, "expired", then, "KyM"),
                  "warn",
                  {{.verdict = "warn", .title = warnTitle, .laterNote = kCovers, .problems = {kClockOnlyExpired}}}});
  rows.push_back({"expired before its /M",
                  signWith(pki, base, "expired", now, "KyMuon"),
                  "invalid",
                  {{.verdict = "invalid",
                    .title = "Chứng thư không còn hiệu lực tại thời điểm ký",
                    .laterNote = kCovers,
                    .problems = {kClockOnlyExpired}}}});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rdir = testsupport::ScratchDir("verify-row");
    const std::string path = rdir + "/file.pdf";
    WriteFile(path, row.file);
    auto rep = (*app)->verifier().verify(base::Context(), path);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(rep->Verdict, row.verdict);
    EXPECT_EQ(rep->Pages, 2);
    ASSERT_EQ(rep->Signatures.size(), row.sigs.size());

    auto listed = pdf::Signatures(row.file);
    ASSERT_TRUE(listed.ok());
    auto ps = RunTool("pdfsig -nocert " + q(path) + " 2>&1");
    for (std::size_t i = 0; i < row.sigs.size(); ++i) {
      SCOPED_TRACE("signature " + pdftest::Num(static_cast<std::int64_t>(i + 1)));
      const SigReport& s = rep->Signatures[i];
      const Want& w = row.sigs[i];
      EXPECT_EQ(s.Index, static_cast<int>(i + 1));
      EXPECT_EQ(s.Verdict, w.verdict);
      EXPECT_EQ(s.Title, w.title);
      EXPECT_EQ(s.Integrity, w.integrity);
      EXPECT_EQ(s.Covers, w.covers);
      EXPECT_EQ(s.LaterNote, w.laterNote);
      EXPECT_EQ(s.Problems, w.problems);
      EXPECT_EQ(s.Notes, w.notes);
      EXPECT_EQ(s.TimeSource, w.timeSource.empty() ? kSignerClock : w.timeSource);
      EXPECT_EQ(s.Trusted, w.trusted);
      EXPECT_EQ(s.Revoked, w.revoked);
      EXPECT_EQ(s.RevChecked, w.revChecked);

      // pdfsig: the same integrity and coverage, signature by signature.
      std::size_t at = ps.output.find("Signature #" + pdftest::Num(static_cast<std::int64_t>(i + 1)) + ":");
      ASSERT_NE(at, std::string::npos) << ps.output;
      std::string part = ps.output.substr(at, ps.output.find("Signature #", at + 1) - at);
      EXPECT_EQ(part.find("Signature Validation: Signature is Valid.") != std::string::npos, w.integrity) << part;
      EXPECT_EQ(part.find("Total document signed") != std::string::npos && part.find("Not total") == std::string::npos,
                w.covers)
          << part;

      // openssl over the extracted ranges: the same integrity.
      const pdf::SignatureInfo& info = (*listed)[i];
      Extracted e = extract(rdir, row.file, info, static_cast<int>(i));
      auto cv = RunTool("openssl cms -verify -noverify -binary -inform DER -in " + q(e.cms) + " -content " +
                        q(e.ranges) + " -out /dev/null 2>&1");
      EXPECT_EQ(cv.exitCode == 0, w.integrity) << cv.output;

      // openssl verify: the platform's trust and revocation verdicts, for our own PKI's signers.
      auto parsed = cms::Parse(cms::der::DefiniteLengths(info.Contents).value_or(info.Contents));
      ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
      WriteFile(rdir + "/signer.der", parsed->Signer->raw);
      auto ov = RunTool("openssl x509 -inform DER -in " + q(rdir + "/signer.der") + " -out " + q(rdir + "/signer.pem") +
                        " && openssl verify -no_check_time -CAfile " + q(pki.path("root.pem")) +
                        " -crl_check -CRLfile " + q(pki.path("root.crl.pem")) + " " + q(rdir + "/signer.pem") +
                        " 2>&1");
      EXPECT_EQ(ov.exitCode == 0, w.trusted && !w.revoked) << ov.output;
      EXPECT_EQ(ov.output.find("certificate revoked") != std::string::npos, w.revoked) << ov.output;

      // openssl ts -verify: the token vouches for the time exactly when we take its time.
      if (parsed->TimestampToken) {
        WriteFile(rdir + "/token.der", *parsed->TimestampToken);
        WriteFile(rdir + "/sigvalue.bin", parsed->Signature);
        auto tv = RunTool("openssl ts -verify -data " + q(rdir + "/sigvalue.bin") + " -in " + q(rdir + "/token.der") +
                          " -token_in -CAfile " + q(pki.path("root.pem")) + " 2>&1");
        EXPECT_EQ(tv.exitCode == 0, s.TimeSource != kSignerClock) << tv.output;
        if (s.TimeSource != kSignerClock) {
          EXPECT_EQ(s.Time, utc(2020, 6, 1).Local().Format("15:04:05 02/01/2006"));
        }
      }
    }
  }

  // The report as the pages read it: every key in its order, null lists when empty.
  auto rep = (*app)->verifier().verify(base::Context(), dir + "/valid.pdf");
  ASSERT_TRUE(rep.ok());
  const nlohmann::ordered_json j = VerifyReportToJSON(*rep);
  EXPECT_EQ(j["summary"], "Tất cả 1 chữ ký đều hợp lệ, tài liệu không bị sửa sau khi ký.");
  const auto& s = j["signatures"][0];
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index",   "field",     "signer",     "org",       "taxCode",  "personalId",
                                            "issuer",  "serial",    "certFrom",   "certTo",    "time",     "timeSource",
                                            "reason",  "integrity", "covers",     "laterNote", "problems", "notes",
                                            "trusted", "revoked",   "revChecked", "verdict",   "title"}));
  EXPECT_EQ(s["signer"], "Nguyễn Văn An");
  EXPECT_EQ(s["org"], "Công ty Cổ phần Kestrova");
  EXPECT_EQ(s["taxCode"], "0101234567");
  EXPECT_EQ(s["personalId"], "CCCD: ••••••••7890");
  EXPECT_EQ(s["issuer"], "Kestrova Verify Root");
  EXPECT_EQ(s["certFrom"], base::Time::FromCivil(2020, 1, 1, 0, 0, 0, 0, 0).Local().Format("02/01/2006"));
  EXPECT_EQ(s["time"], now.Local().Format("15:04:05 02/01/2006"));
  EXPECT_EQ(s["reason"], "Phê duyệt");
  EXPECT_TRUE(s["problems"].is_null());
  EXPECT_TRUE(s["notes"].is_null());
}

// Signed files attacked after signing: the signature emptied or taken out of its field by an
// update that also changes the page, ranges that leave out more than the Contents or reach past
// the end, and the signature copied into a later field. Each is judged by us beside pdfsig -nocert
// and qpdf --check.
//
// pdfsig agrees that an emptied signature, and one whose ranges reach past the end, does not
// verify. Where it and we differ, and why:
// - pdfsig lists only the signature values the newest revision holds: a value removed later is an
//   unsigned field to it, a value replaced is an unverifiable signature. We list the signature as
//   the revision it signed holds it, so the change after it is judged and shown.
// - pdfsig checks the CMS over the ranges and nothing else: a gap that hides more than the
//   Contents, or a signature copied into a later field (whose ranges and Contents are those of the
//   first), is "Signature is Valid." to it. The signed ranges of such a signature are not its own,
//   so for us its integrity fails.
// - qpdf --check judges only the file's structure, which every attack here keeps sound (it warns
//   of a value without a key).
TEST(VerifyWithPeers, AttackedSignatures) {
  KX_REQUIRE_TOOLS("pdfsig", "qpdf");
  const pdftest::CMSSigner& signer = pdftest::OurSigner();
  auto plat = std::make_shared<testsupport::FakePlatform>();
  const std::string dir = testsupport::ScratchDir("verify-attacked");
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  plat->chains[certinfo::Thumbprint(*signer.cert)] = ChainResult{{}, true, false, true, ""};
  auto app = App::New(plat);
  ASSERT_TRUE(app.ok()) << app.error().Message();

  const std::string base = pdftest::ClassicPDF(pdftest::PagesObjects(1));
  pdf::SignOptions o;
  o.Data = base;
  o.FieldName = "KyMot";
  o.ContentsSize = 8192;
  // A day into the signer's validity (its certificate is made with the test run).
  o.Time = base::Time::FromUnix(certinfo::Parse(*signer.cert).NotBefore.Unix() + 86400, 0, 7 * 3600);
  std::string one;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &one));
  auto listed = pdf::Signatures(one);
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  const pdf::SignatureInfo orig = (*listed)[0];

  // An update that changes the signature field and its value (as copies) and paints the page red.
  auto attack = [&](const std::function<void(pdf::Dict & field, pdf::Dict & sig, pdf::Update & u)>& fn) {
    return pdftest::UpdateWith(one, [&](pdf::Reader& r, pdf::Update& u) {
      pdf::Dict form = r.R(r.Catalog()->Get("AcroForm")).GetDict();
      const pdf::Ref fieldRef = *form.Get("Fields").GetArray()->back().GetRef();
      const pdf::Ref sigRef = *r.R(fieldRef).GetDict().Get("V").GetRef();
      pdf::Dict field = r.R(fieldRef).GetDict().Copy(), sig = r.R(sigRef).GetDict().Copy();
      fn(field, sig, u);
      u.Replace(fieldRef.Num, 0, field);
      u.Replace(sigRef.Num, 0, sig);
      u.Replace(4, 0, pdf::Object(pdf::NewStream(pdf::NewDict(), "1 0 0 rg 0 0 595 842 re f")));
    });
  };
  // The gap's last zeros of padding replaced in place: the signed bytes stay as they were.
  std::string gap = one;
  gap.replace(static_cast<std::size_t>(orig.ByteRange[2]) - 9, 8, "> /X <00");
  // Ranges that name 100 bytes more than the file has, signed over what the file has.
  pdftest::Filling pastEnd;
  pastEnd.contentsSize = 8192;
  pastEnd.ranges = [](std::array<std::int64_t, 4>& r) { r[3] += 100; };
  pastEnd.cms = [&](std::string_view bytes) { return pdftest::OurDetachedCMS(bytes, o.Time); };
  std::vector<std::string> withForm = pdftest::PagesObjects(1);
  withForm[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>";
  withForm.push_back("<< /Fields [] >>");
  const std::string past = pdftest::SignIntoNewField(pdftest::ClassicPDF(withForm), "KyMot",
                                                     pdftest::RectOf(0, 0, 0, 0), nullptr, pdf::Dict(), pastEnd);
  // The first signature's ranges and CMS copied into a new, invisible field.
  const std::string copied = pdftest::UpdateWith(one, [&](pdf::Reader& r, pdf::Update& u) {
    pdf::Dict sig = pdf::NewDict();
    sig.Set("Type", pdf::Name{"Sig"});
    sig.Set("Filter", pdf::Name{"Adobe.PPKLite"});
    sig.Set("SubFilter", pdf::Name{"ETSI.CAdES.detached"});
    pdf::Array br;
    for (std::int64_t v : orig.ByteRange) br.push_back(pdf::Object(v));
    sig.Set("ByteRange", br);
    sig.Set("Contents", pdf::String{orig.Contents, true});
    pdf::Dict field = pdftest::Annot("Widget", 0, 0, 0, 0);
    field.Set("FT", pdf::Name{"Sig"});
    field.Set("T", pdf::String{"KyHai"});
    field.Set("V", u.Add(sig));
    field.Set("F", pdf::Object(132));
    field.Set("P", pdf::Ref{pdftest::PageNum(r, 0), 0});
    pdf::Ref f = u.Add(field);
    pdftest::AddField(r, u, f);
    pdftest::AddAnnot(r, u, 0, f);
  });

  // "/Contents /ByteRange [...]" and nothing more: the key without a value takes the next key as
  // its value, and the ranges follow as a value without a key. Written over the signed revision's
  // own ranges and Contents, padded with spaces, so that nothing else moves.
  auto noValue = [&] {
    std::string f = one;
    const std::size_t from = f.rfind("/ByteRange [");
    const std::size_t to = f.find('>', f.find("/Contents <", from)) + 1;
    std::string text = "/Contents /ByteRange [0 " + pdftest::Num(orig.ByteRange[1]) + " " +
                       pdftest::Num(orig.ByteRange[2]) + " " + pdftest::Num(orig.ByteRange[3]) + "]";
    text.resize(to - from, ' ');
    f.replace(from, to - from, text);
    return f;
  };
  const std::string notFour = "Vùng được ký không hợp lệ: không phải một mảng bốn số";
  const std::string hollow = "Chữ ký không có dữ liệu CMS (/Contents trống hoặc chỉ có số 0)";
  const std::string notItsContents =
      "Vùng được ký không hợp lệ: phần giữa hai vùng không phải đúng giá trị /Contents của chữ ký";
  const std::string broken = "Chữ ký hỏng, không đọc được";
  const std::string forged = "Chữ ký không hợp lệ: nội dung đã bị thay đổi hoặc chữ ký bị giả";
  const std::string changed = "Tài liệu đã bị sửa sau khi ký";
  const std::string fieldNum = pdftest::Num((*pdf::Open(one))
                                                ->R((*pdf::Open(one))->Catalog()->Get("AcroForm"))
                                                .GetDict()
                                                .Get("Fields")
                                                .GetArray()
                                                ->back()
                                                .GetRef()
                                                ->Num);
  struct Want {
    std::string title;
    bool integrity = false;
    std::string laterNote{};
    std::vector<std::string> problems{};
  };
  struct Case {
    std::string name, file;
    std::vector<Want> sigs;
    std::string poppler;  // pdfsig's "Signature Validation" for each signature, one letter each: V valid, I not
    int qpdfExit = 0;     // 3: warnings
  };
  std::vector<Case> cases{
      {"emptied, page changed",
       attack([&](pdf::Dict&, pdf::Dict& s, pdf::Update&) {
         s.Set("Contents", pdf::String{std::string(orig.Contents.size(), '\0'), true});
       }),
       {{broken, false, "", {hollow, notItsContents}}},
       "I"},
      {"contents removed, page changed",
       attack([](pdf::Dict&, pdf::Dict& s, pdf::Update&) { s.Del("Contents"); }),
       {{broken, false, "", {hollow, notItsContents}}},
       "I"},
      // qpdf warns of the value without a key (and gives it a key of its own).
      {"contents without a value", noValue(), {{broken, false, "", {hollow, notFour}}}, "I", 3},
      {"value removed, page changed",
       attack([](pdf::Dict& f, pdf::Dict&, pdf::Update&) { f.Del("V"); }),
       {{changed,
         true,
         "Tài liệu bị sửa nội dung sau khi ký.",
         {"đối tượng 4 bị sửa (stream)", "đối tượng " + fieldNum + " bị sửa (Annot)"}}},
       ""},
      {"value replaced, page changed",
       attack([](pdf::Dict& f, pdf::Dict&, pdf::Update& u) { f.Set("V", u.Add(pdf::NewDict())); }),
       {{changed,
         true,
         "Tài liệu bị sửa nội dung sau khi ký.",
         {"đối tượng 4 bị sửa (stream)", "đối tượng " + fieldNum + " bị sửa (Annot)"}}},
       "I"},
      {"gap holds more than the Contents", gap, {{forged, false, "", {notItsContents}}}, "V"},
      {"ranges past the end", past, {{forged, false, "", {"Vùng được ký không hợp lệ: vượt quá cuối tệp"}}}, "I"},
      {"signature copied into a later field",
       copied,
       {{"Chữ ký hợp lệ", true, "Sau chữ ký này tài liệu chỉ được ký thêm (hợp lệ).", {}},
        {forged, false, "", {notItsContents}}},
       "VV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/file.pdf";
    WriteFile(path, c.file);
    auto rep = (*app)->verifier().verify(base::Context(), path);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(rep->Verdict, "invalid");
    auto ps = RunTool("pdfsig -nocert " + q(path) + " 2>&1");
    auto qp = RunTool("qpdf --check " + q(path) + " 2>&1");
    EXPECT_EQ(qp.exitCode, c.qpdfExit) << qp.output;
    std::string poppler;
    for (std::size_t at = 0; (at = ps.output.find("Signature Validation: ", at)) != std::string::npos; ++at) {
      poppler += ps.output.compare(at + 22, 19, "Signature is Valid.") == 0 ? "V" : "I";
    }
    EXPECT_EQ(poppler, c.poppler) << ps.output;
    ASSERT_EQ(rep->Signatures.size(), c.sigs.size());
    for (std::size_t i = 0; i < c.sigs.size(); ++i) {
      const SigReport& s = rep->Signatures[i];
      EXPECT_EQ(s.Title, c.sigs[i].title);
      EXPECT_EQ(s.Integrity, c.sigs[i].integrity);
      EXPECT_EQ(s.LaterNote, c.sigs[i].laterNote);
      EXPECT_EQ(s.Problems, c.sigs[i].problems);
      EXPECT_EQ(s.Verdict, c.sigs[i].integrity && c.sigs[i].problems.empty() ? "valid" : "invalid");
    }
  }
}

}  // namespace
}  // namespace desktop
