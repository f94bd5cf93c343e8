#include "internal/desktop/core/verify_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/certinfo/certinfo.h"
#include "internal/desktop/core/app.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/writer.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/app_fixture.h"
#include "tests/support/coded.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace desktop {
namespace {

using testsupport::CodeOf;

TEST(ParsePDFDate, Table) {
  const std::int32_t local = base::LocalOffsetAt(base::Time::FromCivil(2024, 1, 31, 8, 30, 0, 0, 0).Unix());
  struct Case {
    const char* text;
    bool ok;
    std::int32_t offset;  // seconds east of UTC
  } cases[] = {
      {"D:20240131083000+07'00'", true, 7 * 3600},
      {"D:20240131083000+07'00", true, 7 * 3600},
      {"D:20240131083000+0700", true, 7 * 3600},
      {"D:20240131083000+07", true, 7 * 3600},
      {"D:20240131083000-05'30'", true, -(5 * 3600 + 30 * 60)},
      {"D:20240131083000Z", true, 0},
      {"D:20240131083000Z00'00'", true, 0},
      {"  20240131083000+07'00'  ", true, 7 * 3600},  // blanks and no prefix
      {"D:20240131083000+x7'00'", true, 0 * 3600},    // unreadable zone digits count as 0
      {"D:20240131083000", true, local},              // no zone: the computer's
      {"D:20240131083000+070", true, local},          // a zone of another shape too
      {"D:20240131", false, 0},
      {"D:2024013108300", false, 0},
      {"D:20241331083000Z", false, 0},  // month 13
      {"D:20240230083000Z", false, 0},  // 30 February
      {"D:2024013108300aZ", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto t = parsePDFDate(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(*t, base::Time::FromCivil(2024, 1, 31, 8, 30, 0, 0, c.offset)) << c.text << " " << t->RFC3339();
  }
  EXPECT_EQ(*parsePDFDate("D:20240229235959Z"), base::Time::FromCivil(2024, 2, 29, 23, 59, 59, 0, 0));
}

struct Fixture : testsupport::AppFixture {
  std::unique_ptr<App> app;
  explicit Fixture(const std::string& name) : AppFixture(name), app(make()) {}
  std::string write(const std::string& name, const std::string& bytes) {
    testsupport::WriteFile(root + "/" + name, bytes);
    return root + "/" + name;
  }
};

// Refusals in the words of the verification screen, with the codes of the signing screen: an
// encrypted file (made by qpdf) and a file that is not a PDF are not "không ký được" here.
TEST(VerifyFile, FilesThatCannotBeVerified) {
  KX_REQUIRE_TOOLS("qpdf");
  Fixture fx("verify-errors");
  const std::string plain = fx.write("plain.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(1)));
  auto enc = testsupport::RunTool("qpdf --encrypt user owner 256 -- " + testsupport::ShellQuote(plain) + " " +
                                  testsupport::ShellQuote(fx.root + "/mat khau.pdf") + " 2>&1");
  ASSERT_EQ(enc.exitCode, 0) << enc.output;
  struct Case {
    std::string path, code, message;
    std::vector<std::string> fix;  // empty: not compared
  } cases[] = {
      {fx.root + "/khong-co.pdf", "KX-211", "Không tìm thấy tệp “khong-co.pdf”.", {}},
      {fx.write("ghi-chu.pdf", "chỉ là chữ, không phải PDF"),
       "KX-202",
       "Tệp “ghi-chu.pdf” bị lỗi cấu trúc PDF nên không kiểm tra được chữ ký.",
       {"Kiểm tra tệp có mở được bằng trình đọc PDF không.", "Đề nghị người gửi gửi lại đúng tệp PDF đã ký."}},
      {fx.root + "/mat khau.pdf",
       "KX-201",
       "Tệp “mat khau.pdf” đang có mật khẩu hoặc bị mã hóa nên không kiểm tra được chữ ký.",
       {"Mở tệp bằng trình đọc PDF, nhập mật khẩu và xem chữ ký ngay trong trình đọc.",
        "Hoặc đề nghị người gửi gửi lại bản đã ký không đặt mật khẩu."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto rep = fx.app->verifier().verify(base::Context(), c.path);
    ASSERT_FALSE(rep.ok());
    const apperr::Ptr e = apperr::As(rep.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.message);
    if (!c.fix.empty()) {
      EXPECT_EQ(e->fix, c.fix);
    }
    // Nothing of the refusal speaks of signing.
    EXPECT_EQ(e->Text().find("ký được"), std::string::npos) << e->Text();
  }
}

TEST(VerifyFile, NoSignatures) {
  Fixture fx("verify-none");
  const std::string pdf = pdftest::ClassicPDF(pdftest::PagesObjects(3));
  auto rep = fx.app->verifier().verify(base::Context(), fx.write("hop dong.pdf", pdf));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const nlohmann::ordered_json j = VerifyReportToJSON(*rep);
  EXPECT_EQ(j, nlohmann::ordered_json::parse(R"({"path": ")" + fx.root + R"(/hop dong.pdf", "name": "hop dong.pdf",
      "size": ")" + pdftest::Num(static_cast<std::int64_t>(pdf.size())) +
                                             R"( byte", "pages": 3, "signatures": null,
      "verdict": "none", "summary": "Tệp chưa có chữ ký số nào."})"));
  EXPECT_TRUE(fx.plat->CallsOf("CheckChain").empty());
}

// A form filled in after a certification that allows it: the row says so, not that the document
// was only signed further.
TEST(VerifyFile, FormFilledAfterACertification) {
  Fixture fx("verify-filled");
  std::vector<std::string> objs = pdftest::OnePageObjects(" /Annots [5 0 R]", " /AcroForm 6 0 R");
  objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Tx /T (amount) /Rect [100 700 300 730] /P 3 0 R /F 4 >>");
  objs.push_back("<< /Fields [5 0 R] >>");
  pdf::SignOptions o;
  const std::string base = pdftest::ClassicPDF(objs);
  o.Data = base;
  o.ContentsSize = 8192;
  o.Certify = 2;
  std::string signedPDF;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &signedPDF));
  auto r = pdf::Open(signedPDF);
  ASSERT_TRUE(r.ok());
  pdf::Update u(**r);
  pdf::Dict field = (*r)->GetObject(5)->GetDict().Copy();
  field.Set("V", pdf::String{"1.000.000"});
  u.Replace(5, 0, field);
  auto tail = u.write();
  ASSERT_TRUE(tail.ok()) << tail.error().Message();
  auto rep = fx.app->verifier().verify(base::Context(), fx.write("dien.pdf", signedPDF + tail->tail));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  ASSERT_EQ(rep->Signatures.size(), 1u);
  EXPECT_EQ(rep->Signatures[0].LaterNote, "Sau chữ ký này tài liệu được điền biểu mẫu (hợp lệ).");
  EXPECT_TRUE(rep->Signatures[0].Integrity);
}

// Updates after a signature that signed nothing: the row says what they did, not that the
// document was only signed further.
TEST(VerifyFile, LaterNoteSaysWhatTheUpdatesDid) {
  Fixture fx("verify-later-kinds");
  pdf::SignOptions o;
  const std::string base = pdftest::ClassicPDF(pdftest::OnePageObjects());
  o.Data = base;
  o.ContentsSize = 8192;
  std::string one;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &one));
  auto dss = [](pdf::Reader& r, pdf::Update& u) {
    pdf::Dict d = pdf::NewDict();
    d.Set("Certs", pdf::Array{u.Add(pdf::NewStream(pdf::NewDict(), "cert"))});
    pdf::Dict cat = r.Catalog()->Copy();
    cat.Set("DSS", u.Add(d));
    u.Replace(1, 0, cat);
  };
  auto xmp = [](pdf::Reader& r, pdf::Update& u) {
    pdf::Dict d = pdf::NewDict();
    d.Set("Type", pdf::Name{"Metadata"});
    d.Set("Subtype", pdf::Name{"XML"});
    pdf::Dict cat = (u.Get(1) ? u.Get(1)->GetDict() : *r.Catalog()).Copy();
    cat.Set("Metadata", u.Add(pdf::Object(pdf::NewStream(d, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"))));
    u.Replace(1, 0, cat);
  };
  const struct {
    std::string name, later, note;
  } cases[] = {
      {"written again as it was",
       pdftest::UpdateWith(one, [](pdf::Reader& r, pdf::Update& u) { u.Replace(1, 0, r.Catalog()->Copy()); }),
       "Sau chữ ký này tài liệu được lưu thêm nhưng không thay đổi nội dung (hợp lệ)."},
      {"XMP added", pdftest::UpdateWith(one, xmp),
       "Sau chữ ký này tài liệu chỉ được cập nhật thông tin tệp/metadata (hợp lệ)."},
      {"validation data added", pdftest::UpdateWith(one, dss),
       "Sau chữ ký này tài liệu chỉ được bổ sung dữ liệu kiểm tra chữ ký (hợp lệ)."},
      {"validation data and XMP added",
       pdftest::UpdateWith(one,
                           [&](pdf::Reader& r, pdf::Update& u) {
                             dss(r, u);
                             xmp(r, u);
                           }),
       "Sau chữ ký này tài liệu chỉ được bổ sung dữ liệu kiểm tra chữ ký và cập nhật thông tin tệp/metadata (hợp "
       "lệ)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = fx.app->verifier().verify(base::Context(), fx.write("sau.pdf", c.later));
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    ASSERT_EQ(rep->Signatures.size(), 1u);
    EXPECT_EQ(rep->Signatures[0].LaterNote, c.note);
    EXPECT_TRUE(rep->Signatures[0].Integrity);
  }
}

// The change analysis takes a later signature for one by its ranges alone: the earlier row says the
// document was only signed further while that signature verifies, not when its CMS is junk.
TEST(VerifyFile, SignedLaterByASignatureThatIsNotValid) {
  Fixture fx("verify-later-junk");
  pdf::SignOptions o;
  const std::string base = pdftest::ClassicPDF(pdftest::OnePageObjects("", " /AcroForm << /Fields [] >>"));
  o.Data = base;
  o.ContentsSize = 8192;
  std::string first;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &first));
  pdftest::Filling real;
  real.contentsSize = 8192;
  // Made while the signer's certificate is valid.
  const base::Time at = base::Time::FromUnix(certinfo::Parse(*pdftest::OurSigner().cert).NotBefore.Unix() + 86400, 0,
                                             7 * 3600);
  real.cms = [at](std::string_view bytes) { return pdftest::OurDetachedCMS(bytes, at); };
  struct Case {
    std::string name;
    pdftest::Filling fill;                 // the later signature's CMS
    std::string firstNote, secondVerdict;  // the platform here trusts no signer: "warn" at best
  } cases[] = {
      {"junk CMS", {}, "Sau chữ ký này tài liệu được ký thêm nhưng chữ ký #2 ký sau không hợp lệ.", "invalid"},
      {"our CMS", real, "Sau chữ ký này tài liệu chỉ được ký thêm (hợp lệ).", "warn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string two = pdftest::SignIntoNewField(first, "Later", pdftest::RectOf(0, 0, 0, 0), nullptr, pdf::Dict(),
                                                      c.fill);
    auto rep = fx.app->verifier().verify(base::Context(), fx.write("hai.pdf", two));
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    ASSERT_EQ(rep->Signatures.size(), 2u);
    EXPECT_EQ(rep->Signatures[0].LaterNote, c.firstNote);
    EXPECT_TRUE(rep->Signatures[0].Integrity);
    EXPECT_EQ(rep->Signatures[1].Verdict, c.secondVerdict) << rep->Signatures[1].Title;
  }
}

// A signature whose contents are not a CMS: the name stored in the signature dictionary is all
// there is to show.
TEST(VerifyFile, UnreadableSignature) {
  Fixture fx("verify-unreadable");
  pdf::SignOptions o;
  const std::string base = pdftest::ClassicPDF(pdftest::PagesObjects(1));
  o.Data = base;
  o.Name = "Người Ký Trong Từ Điển";
  o.ContentsSize = 64;
  std::string signedPDF;
  pdf::SignResult res = pdf::SignTo(
      pdf::StringWriter(&signedPDF), o,
      [](std::string_view) -> base::Result<std::string> { return std::string("\x30\x03\x02\x01", 4); }, nullptr);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  auto rep = fx.app->verifier().verify(base::Context(), fx.write("hong.pdf", signedPDF));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  ASSERT_EQ(rep->Signatures.size(), 1u);
  const SigReport& s = rep->Signatures[0];
  EXPECT_EQ(s.Verdict, "invalid");
  EXPECT_EQ(s.Title, "Chữ ký hỏng, không đọc được");
  EXPECT_EQ(s.Signer, "Người Ký Trong Từ Điển");
  ASSERT_EQ(s.Problems.size(), 1u);
  EXPECT_EQ(s.Problems[0].rfind("CMS không hợp lệ: ", 0), 0u) << s.Problems[0];
  EXPECT_EQ(s.Time, "");
  EXPECT_EQ(rep->Verdict, "invalid");
  EXPECT_EQ(rep->Summary, "Có chữ ký KHÔNG hợp lệ hoặc tài liệu đã bị sửa sau khi ký.");
}

// A verification whose call ended (the page gone, the program quitting) gives the reason it
// stopped, never a verdict from a check cut short, such as a document changed after signing.
TEST(VerifyFile, ACheckWhoseCallEndedGivesNoVerdict) {
  Fixture fx("verify-ended");
  pdf::SignOptions o;
  const std::string base = pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
      pdftest::Stream("", "0 0 m 100 100 l S"),
  });
  const pdftest::CMSSigner& signer = pdftest::OurSigner();
  o.Data = base;
  o.Name = "Người Ký";
  o.ContentsSize = pdf::EstimateContentsSize({signer.cert->raw, signer.chain[0]->raw}, false);
  std::string signedPDF;
  const base::Error signErr = pdftest::SignWithCMS(o, &signedPDF);
  ASSERT_FALSE(signErr) << signErr.Message();
  // Bytes after the signature, so that the changes after it are judged too.
  const std::string path = fx.write("da-ky.pdf", signedPDF + "% sau khi ky\n");
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto rep = fx.app->verifier().verify(ctx, path);
  ASSERT_FALSE(rep.ok()) << rep->Verdict;
  EXPECT_TRUE(base::Is(rep.error(), base::Canceled())) << rep.error().Message();
}

// A received file that another program cuts short while its ranges are hashed: on Linux, which
// keeps no writer out of a mapped file, the bytes past the cut then read as zeros, and a digest of
// them is no verdict on the file: it is reported as changed under the read (its catalogue text),
// never as a forged signature. Windows refuses the cut while the file is mapped.
TEST(VerifyFile, AFileCutShortWhileItIsHashedIsNoVerdict) {
  Fixture fx("verify-cut-short");
  // A few MiB, so that the hash of the ranges goes in several pieces.
  const std::string base = pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
      pdftest::Stream("", std::string(4 << 20, ' ') + "0 0 m 100 100 l S"),
  });
  const pdftest::CMSSigner& signer = pdftest::OurSigner();
  pdf::SignOptions o;
  o.Data = base;
  o.Name = "Người Ký";
  o.ContentsSize = pdf::EstimateContentsSize({signer.cert->raw, signer.chain[0]->raw}, false);
  std::string signedPDF;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &signedPDF));
  const std::string path = fx.write("nhan-duoc.pdf", signedPDF);
  {
    auto bytes = sys::ReadWholeFile(path);
    ASSERT_TRUE(bytes.ok() && (*bytes)->mapped()) << "the verification must read a mapping here";
  }
  auto intact = fx.app->verifier().verify(base::Context(), path);
  ASSERT_TRUE(intact.ok()) << intact.error().Message();
  ASSERT_EQ(intact->Signatures.size(), 1u);
  ASSERT_TRUE(intact->Signatures[0].Integrity) << intact->Signatures[0].Title;

  int pieces = 0;
  std::error_code cut;
  sys::SetHashHookForTests([&] {
    if (++pieces == 1) std::filesystem::resize_file(path, 64 << 10, cut);
  });
  auto rep = fx.app->verifier().verify(base::Context(), path);
  sys::SetHashHookForTests(nullptr);
  ASSERT_GE(pieces, 1);
#ifdef _WIN32
  EXPECT_TRUE(cut) << "Windows lets no one cut a mapped file";
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(rep->Signatures.at(0).Integrity);
#else
  ASSERT_FALSE(cut) << cut.message();
  ASSERT_FALSE(rep.ok()) << "a verdict from a file cut short: " << rep->Verdict << " "
                         << (rep->Signatures.empty() ? "" : rep->Signatures[0].Title);
  // Changed under the program, not held open by another one; said in the words of checking.
  EXPECT_EQ(CodeOf(rep.error()), "KX-218");
  EXPECT_EQ(apperr::As(rep.error())->message, "Tệp “nhan-duoc.pdf” bị thay đổi trong lúc Kestrova đang đọc.");
  EXPECT_EQ(apperr::As(rep.error())->fix.back(), "Chọn lại tệp để kiểm tra.");
#endif
}

}  // namespace
}  // namespace desktop
