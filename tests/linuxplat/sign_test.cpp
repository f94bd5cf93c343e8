// A whole signature through the stack on Linux: the key on a SoftHSM2 token found through
// p11-kit, opened by the job's signer set with the saved PIN after its chain check, the CMS made
// by our builder around the token's signature, the PDF update written by the engine; pdfsig,
// qpdf and openssl judge the result.
#include <regex>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/cms/sign.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/jobs.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/linuxplat/platform.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "tests/cms/pki.h"
#include "tests/linuxplat/linux_fixture.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/witness.h"

namespace linuxtest {
namespace {

// One app and one platform serve two passes, one for each token key. Each pass saves the key's
// PIN, lets the signer set open the key with it, signs a small PDF, then closes the set and hands
// the file to outside tools. The fixtures must be up before the app is made.
TEST(FullSignature, APDFSignedWithATokenKeyOpenedByTheSignerSet) {
  KX_REQUIRE_TOOLS("pdfsig", "qpdf", "openssl", "softhsm2-util", "pkcs11-tool");
  SoftTokens::Get();
  CRLServer::Get();
  const std::string scratch = testsupport::ScratchDir("lp-full");
  Stubs stubs(scratch);
  // The modules p11-kit is configured with: what a user's desktop has.
  auto plat = std::make_shared<linuxplat::Platform>(TestOptions(scratch, stubs, {}));
  auto made = desktop::App::New(plat);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto app = std::move(*made);
  app->online() = true;

  // The name selects the certificate and also the output directory, so the second pass does not
  // overwrite the first one's files.
  for (auto [name, pin] : std::vector<std::pair<std::string, std::string>>{{"rsa", "1234"}, {"ec", "5678"}}) {
    SCOPED_TRACE(name);
    const std::string thumb = certinfo::Thumbprint(*Cert(name));
    // The config holds the PIN only in the form Protect returns, base64 encoded and filed under
    // the certificate's thumbprint, which is also what the signer set is asked for below.
    auto sealed = plat->Protect(pin);
    ASSERT_TRUE(sealed.ok());
    ASSERT_FALSE(saveConfig(app->cfg(), app->log(),
                            [&](desktop::Config& c) { c.SavedPins[thumb] = base::Base64Encode(*sealed); }));

    auto job = app->runner().jobs().begin("batch", 1);
    ASSERT_TRUE(job.ok());
    desktop::SignerSet set(app->runner(), false);
    auto s = set.get(job->ctx, thumb, &app->runner().jobs());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_TRUE((*s)->usedSavedPIN);
    // The Warnings[0] after << is evaluated only when the expectation fails, which is when the
    // list has a first element.
    EXPECT_TRUE(app->runner().jobs().snapshot()->Warnings.empty()) << app->runner().jobs().snapshot()->Warnings[0];
    ASSERT_EQ((*s)->chain.size(), 2u) << "intermediate and root, from the token and the trust store";

    const std::string pdfIn = pdftest::ClassicPDF(pdftest::OnePageObjects());
    pdf::SignOptions opts;
    opts.Data = pdfIn;
    opts.Name = (*s)->entry.Info.DisplayName();
    opts.Reason = "Phê duyệt hợp đồng";
    // The same time goes to the PDF options and to the CMS builder, so the two cannot differ by a
    // clock tick.
    opts.Time = base::SystemClock()->Now();
    std::string out;
    // SignTo hands the digest to the first callback and places the CMS it returns in the file; the
    // bytes collect in out.
    pdf::SignResult res = pdf::SignTo(
        pdf::StringWriter(&out), opts,
        [&](std::string_view digest) {
          // Two signing steps are nested here: the builder makes the CMS around the digest and
          // calls the inner lambda for the raw signature, which the token's key computes. The
          // timestamp argument is null when the entry has no tsa.
          return cms::SignDetached(
              digest, (*s)->entry.Cert, (*s)->chain, [&](std::string_view d) { return (*s)->key->Sign(d); },
              (*s)->tsa ? &*(*s)->tsa : nullptr, true, opts.Time);
        },
        nullptr);
    // The set is closed and the job finished before the result is asserted, because a failed
    // ASSERT returns from the test at once and would skip both.
    set.closeAll();
    app->runner().jobs().finish();
    ASSERT_FALSE(res.Err) << res.Err.Message();

    const std::string dir = scratch + "/" + name;
    RunTool("mkdir -p " + ShellQuote(dir));
    WriteFile(dir + "/signed.pdf", out);
    auto qc = RunTool("qpdf --check " + ShellQuote(dir + "/signed.pdf"));
    EXPECT_EQ(qc.exitCode, 0) << qc.output;
    auto ps = RunTool("pdfsig -nocert " + ShellQuote(dir + "/signed.pdf"));
    EXPECT_EQ(ps.exitCode, 0) << ps.output;
    EXPECT_NE(ps.output.find("Signature Validation: Signature is Valid."), std::string::npos) << ps.output;
    // A valid signature alone could cover just part of the file; this line of pdfsig says the byte
    // range reaches its end.
    EXPECT_NE(ps.output.find("Total document signed"), std::string::npos) << ps.output;

    auto sigs = pdf::Signatures(out);
    ASSERT_TRUE(sigs.ok() && sigs->size() == 1u);
    // ByteRange is offset, length, offset, length. With 0, 1000, 9000, 500 the code below joins
    // bytes 0 to 999 and 9000 to 9499, leaving out the gap that holds the signature itself.
    const auto& br = (*sigs)[0].ByteRange;
    WriteFile(dir + "/cms.der", (*sigs)[0].Contents);
    WriteFile(dir + "/ranges.bin", out.substr(0, static_cast<std::size_t>(br[1])) +
                                       out.substr(static_cast<std::size_t>(br[2]), static_cast<std::size_t>(br[3])));
    // Only the root is given as a CA file, so the intermediate has to come from inside the CMS.
    // Without -binary openssl would treat the content as text and convert line ends, and -purpose
    // any lifts its default demand for an S/MIME certificate.
    auto ov = RunTool("openssl cms -verify -binary -inform DER -in " + ShellQuote(dir + "/cms.der") + " -content " +
                      ShellQuote(dir + "/ranges.bin") + " -CAfile " + ShellQuote(PKI("root.pem")) +
                      " -purpose any -out /dev/null");
    EXPECT_EQ(ov.exitCode, 0) << ov.output;
    EXPECT_NE(ov.output.find("Verification successful"), std::string::npos) << ov.output;
  }
  // The PINs show in no log line.
  const std::string logs = RunTool("cat " + ShellQuote(scratch + "/data/logs") + "/*").output;
  EXPECT_EQ(logs.find("1234"), std::string::npos);
  EXPECT_EQ(logs.find("5678"), std::string::npos);
}

// The workflow server is out of reach (the application's online flag stays off), the CRLs' own
// address answers: the report says revocation was checked, and finds the revoked signer revoked,
// as openssl verify does with the same CRLs.
TEST(VerifyOffline, RevocationIsCheckedAtTheCRLsOwnAddress) {
  KX_REQUIRE_TOOLS("pdfsig", "openssl", "softhsm2-util", "pkcs11-tool");
  SoftTokens::Get();  // the intermediate comes from the tokens, as on the signer's own computer
  CRLServer& crl = CRLServer::Get();
  const std::string scratch = testsupport::ScratchDir("lp-verify-offline");
  Stubs stubs(scratch);
  auto plat = std::make_shared<linuxplat::Platform>(TestOptions(scratch, stubs, {}));
  auto made = desktop::App::New(plat);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto app = std::move(*made);
  ASSERT_FALSE(app->online().load());
  // Counts the requests for the intermediate's CRL alone; each comparison adds 0 or 1.
  auto fetches = [&] {
    int n = 0;
    for (const auto& url : crl.Requests()) n += url == "http://crl.kestrova.test/inter.crl";
    return n;
  };
  // The CRL server is shared with other tests in the process, so only the difference from this
  // count says anything about this one.
  const int before = fetches();

  for (const bool revoked : {false, true}) {
    const std::string name = revoked ? "revoked" : "rsa";
    SCOPED_TRACE(name);
    // The key is a software one from the PKI directory, so no PIN or signer set takes part;
    // verification is what is under test.
    cmstest::SoftKey key(name, PKIDir());
    pdf::SignOptions opts;
    const std::string plain = pdftest::ClassicPDF(pdftest::OnePageObjects());
    opts.Data = plain;
    opts.Time = base::SystemClock()->Now();
    std::string out;
    pdf::SignResult res = pdf::SignTo(
        pdf::StringWriter(&out), opts,
        [&](std::string_view digest) {
          return cms::SignDetached(
              digest, Cert(name), {Cert("inter"), Cert("root")}, [&](std::string_view d) { return key.Sign(d); },
              nullptr, true, opts.Time);
        },
        nullptr);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    const std::string file = scratch + "/" + name + ".pdf";
    WriteFile(file, out);
    auto ps = RunTool("pdfsig -nocert " + ShellQuote(file));
    EXPECT_NE(ps.output.find("Signature Validation: Signature is Valid."), std::string::npos) << ps.output;
    // With -crl_check_all openssl wants a CRL for every certificate in the chain, hence both the
    // root's and the intermediate's.
    const std::string witness = RunTool("openssl verify -CAfile " + ShellQuote(PKI("root.pem")) + " -untrusted " +
                                        ShellQuote(PKI("inter.pem")) + " -crl_check_all -CRLfile " +
                                        ShellQuote(PKI("root.crl.pem")) + " -CRLfile " +
                                        ShellQuote(PKI("inter.crl.pem")) + " " + ShellQuote(PKI(name + ".pem")))
                                    .output;
    EXPECT_EQ(witness.find("certificate revoked") != std::string::npos, revoked) << witness;

    auto rep = app->verifier().verify(base::Context(), file);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    ASSERT_EQ(rep->Signatures.size(), 1u);
    const desktop::SigReport& sig = rep->Signatures[0];
    EXPECT_TRUE(sig.Integrity);
    // Trust stays true for the revoked signer too: revocation is reported in its own field and
    // lowers the verdict to "warn".
    EXPECT_TRUE(sig.Trusted);
    EXPECT_TRUE(sig.RevChecked);
    EXPECT_EQ(sig.Revoked, revoked);
    EXPECT_EQ(sig.Verdict, revoked ? "warn" : "valid");
    EXPECT_EQ(sig.Title, revoked ? "Chữ ký toàn vẹn nhưng chứng thư hiện đã bị thu hồi" : "Chữ ký hợp lệ");
    // The title alone speaks of revocation ("thu hồi"); no note may, in either pass.
    for (const auto& note : sig.Notes) EXPECT_EQ(note.find("thu hồi"), std::string::npos) << note;
  }
  // Two verifications, one download: the second pass must manage with the list the first one
  // fetched, and a count of 0 would mean that none was fetched at all.
  EXPECT_EQ(fetches() - before, 1);
}

// The rows depend on their order, since the token's count of wrong PINs carries over from one to
// the next, while the saved PIN and the signer set are made anew for each.
TEST(FullSignature, AWrongOrLockingSavedPINIsForgottenByTheSignerSet) {
  KX_REQUIRE_TOOLS("softhsm2-util", "pkcs11-tool");
  SoftTokens::Get();
  const std::string scratch = testsupport::ScratchDir("lp-forget");
  Stubs stubs(scratch);
  auto plat = std::make_shared<linuxplat::Platform>(TestOptions(scratch, stubs, {KX_P11LOCK_MODULE}));
  auto made = desktop::App::New(plat);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto app = std::move(*made);
  const std::string thumb = certinfo::Thumbprint(*Cert("lock"));
  // Three wrong PINs lock the token; then the right one is refused too.
  for (auto [want, pin] : std::vector<std::pair<std::string, std::string>>{
           {"KX-112", "9999"}, {"KX-112", "9999"}, {"KX-113", "9999"}, {"KX-113", "2468"}}) {
    SCOPED_TRACE(want);
    auto sealed = plat->Protect(pin);
    // The PIN has to be saved again in every row, as the refusal in the row before removed it.
    ASSERT_FALSE(saveConfig(app->cfg(), app->log(),
                            [&](desktop::Config& c) { c.SavedPins[thumb] = base::Base64Encode(*sealed); }));
    desktop::SignerSet set(app->runner(), true);
    auto s = set.get(base::Context(), thumb, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(apperr::As(s.error())->code, want);
    // The detail is the program's words and the token's code; the module's English name for
    // the code is kept for the log only.
    // (A token found locked before any login has no detail.)
    const std::string& detail = apperr::As(s.error())->detail;
    if (want == "KX-112") {
      EXPECT_EQ(detail, "nạp mã PIN: mã 0x000000A0");
    }
    if (!detail.empty()) {
      // regex_match must match the whole string, so nothing may follow the eight hex digits, such
      // as a name for the code.
      EXPECT_TRUE(std::regex_match(detail, std::regex("nạp mã PIN: mã 0x[0-9A-F]{8}"))) << detail;
      // The part from "0x" on, for example 0x000000A0, must also occur in the system text, which
      // ties the shown detail to the logged one.
      EXPECT_NE(s.error().SystemText().find(detail.substr(detail.find("0x"))), std::string::npos)
          << s.error().SystemText();
      EXPECT_EQ(apperr::As(s.error())->JSON().find(s.error().SystemText()), std::string::npos);
    }
    // A single refusal is enough: the entry is gone after the first KX-112, before the token
    // locks.
    EXPECT_EQ(app->cfg().Get().SavedPins.count(thumb), 0u) << "the saved PIN is forgotten";
    EXPECT_EQ(s.error().Message().find("9999"), std::string::npos);
  }
}

}  // namespace
}  // namespace linuxtest
