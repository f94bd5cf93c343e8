// A token that answers with a well-formed signature that is not the one asked for (over another
// digest, or by another key) never leaves a signed file behind: the signing is refused with
// KX-120, nothing gets the output name, no temporary stays, and the source is as it was. The
// signed copy is read back and checked before it is named: a file whose newest CMS is well formed
// but signs other bytes is refused there.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/apperr/apperr.h"
#include "internal/desktop/core/paths.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/sys/hash.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/signing_fixture.h"
#include "tests/support/test_keys.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(SigningWithABadToken, NothingIsLeftBehind) {
  desktoptest::AppFixture fx("sign-bad-token");
  desktoptest::TestKeys keys;
  const std::string out = fx.root + "/out";
  fs::create_directories(out);
  const std::string doc = pdftest::ClassicPDF(pdftest::PagesObjects(1));
  const std::string src = fx.file("contract.pdf", doc);
  cmstest::SoftKey plain("plain");
  struct Case {
    const char* name;
    const char* key;
    std::function<base::Result<std::string>(std::string_view, const cmstest::SoftKey&)> answer;
  } cases[] = {
      {"RSA, over another digest", "signer",
       [](std::string_view, const cmstest::SoftKey& k) { return k.Sign(sys::SHA256("another document")); }},
      {"ECDSA, over another digest", "org",
       [](std::string_view, const cmstest::SoftKey& k) { return k.Sign(sys::SHA256("another document")); }},
      {"over the digest, by another key", "signer",
       [&](std::string_view d, const cmstest::SoftKey&) { return plain.Sign(d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thumb = keys.add(c.key);
    desktoptest::Soft(*keys.keys[thumb]).hook = c.answer;
    auto r = fx->signer().sign(
        base::Context(), src, out + "/contract.pdf", "contract.pdf", {SigGroup{thumb, {}, true}},
        [](double, const std::string&) {}, keys.source());
    ASSERT_FALSE(r.ok());
    auto coded = apperr::As(r.error());
    ASSERT_TRUE(coded) << r.error().Message();
    EXPECT_EQ(coded->code, "KX-120") << r.error().Message();
    EXPECT_EQ(desktoptest::Soft(*keys.keys[thumb]).signs.load(), 1);
    EXPECT_TRUE(entries(out).empty());
    EXPECT_EQ(testsupport::ReadFile(src), doc);
  }
}

TEST(SigningWithABadToken, SignedCopyCheckedAgain) {
  const std::string dir = testsupport::ScratchDir("sign-recheck");
  std::vector<std::string> objs = pdftest::OnePageObjects("", " /AcroForm 5 0 R");
  objs.push_back("<< /Fields [] >>");
  const std::string doc = pdftest::ClassicPDF(objs);
  // Our CMS over the signed bytes, and a well-formed one of the same signer over other bytes.
  pdftest::Filling right, other;
  right.contentsSize = other.contentsSize = 8192;
  right.cms = [](std::string_view b) { return pdftest::OurDetachedCMS(b); };
  other.cms = [](std::string_view b) { return pdftest::OurDetachedCMS(std::string(b) + " "); };
  const std::string good = pdftest::SignIntoNewField(doc, "Ky", pdftest::RectOf(0, 0, 0, 0), nullptr, {}, right);
  const std::string bad = pdftest::SignIntoNewField(doc, "Ky", pdftest::RectOf(0, 0, 0, 0), nullptr, {}, other);
  testsupport::WriteFile(dir + "/good.pdf", good);
  testsupport::WriteFile(dir + "/bad.pdf", bad);
  EXPECT_FALSE(verifyNewSignatures(base::Context::Background(), dir + "/good.pdf", 1, nullptr));
  EXPECT_EQ(verifyNewSignatures(base::Context::Background(), dir + "/bad.pdf", 1, nullptr).Message(),
            "chữ ký vừa tạo không khớp nội dung tệp");
  EXPECT_EQ(verifyNewSignatures(base::Context::Background(), dir + "/good.pdf", 2, nullptr).Message(),
            "tệp đã ký có 1 chữ ký, cần 2");
}

}  // namespace
}  // namespace desktop
