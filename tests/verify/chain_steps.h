// Signatures added one after another by real signers, and our report on the file after each: our
// signer (the signing engine with our CMS builder), poppler's pdfsig over an NSS database,
// PDFBox (a signature and a document timestamp, tests/pdfbox), mutool filling a field and
// exiftool editing the metadata. Each
// signer uses a key of the cms tests' PKI; the timestamps come from its `openssl ts -reply` server
// (tests/cms/tsa_server.py). Shared by the chain tests and the survey of real files (bench/chains).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/certinfo/certinfo.h"
#include "internal/desktop/core/verify_report.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "tests/cms/pki.h"
#include "tests/cms/tsa.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"

namespace chaintest {

inline std::string q(const std::string& s) { return testsupport::ShellQuote(s); }

// The command that runs PdfboxTool ("java -cp ... PdfboxTool"), compiled into the build folder on
// first use (per version of its source).
inline base::Result<std::string> PdfboxCommand() {
  static const base::Result<std::string> cmd = []() -> base::Result<std::string> {
    const std::string src = testsupport::SourceDir() + "/tests/pdfbox/";
    const std::string tag = base::HexEncode(sys::SHA1(testsupport::ReadFile(src + "PdfboxTool.java") +
                                                      testsupport::ReadFile(src + "build.sh")))
                                .substr(0, 12);
    auto r = testsupport::RunTool("sh " + q(src + "build.sh") + " " + q(testsupport::BuildDir() + "/pdfbox-" + tag) +
                                  " 2>&1");
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (r.exitCode != 0) return base::New("PdfboxTool does not build: " + out);
    out = out.substr(out.find_last_of('\n') + 1);
    return "java -cp " + q(out) + " PdfboxTool";
  }();
  return cmd;
}

// The signers of a chain, working in one folder: each step reads and writes files there.
class Signers {
 public:
  explicit Signers(std::string dir) : dir_(std::move(dir)) {
    // pdfsig signs with the PKI's "person" key (RSA 3072), PDFBox with "org" (ECDSA P-256), we
    // with "signer" (RSA 2048).
    auto r = run("mkdir -p nss && openssl pkcs12 -export -inkey " + q(cmstest::PKIPath("person.key")) + " -in " +
                 q(cmstest::PKIPath("person.pem")) + " -name popsig -passout pass: -out person.p12" +
                 " && certutil -N -d sql:nss --empty-password && pk12util -i person.p12 -d sql:nss -W ''");
    if (r) setupErr_ = r;
  }

  const std::string& dir() const { return dir_; }
  base::Error setupError() const { return setupErr_; }

  // The certificates whose chains the platform trusts: the three signers' and the timestamp
  // authority's.
  static std::vector<cms::CertPtr> Trusted() {
    return {cmstest::Cert("signer"), cmstest::Cert("person"), cmstest::Cert("org"), cmstest::Cert("tsa")};
  }

  // Our signature, as the application makes it: the file is checked as signable first; visible
  // puts a stamp on the first page; certify 1 to 3 makes it a certification of that level.
  base::Result<std::string> ours(const std::string& in, const std::string& field, bool visible, int certify = 0) const {
    KX_TAKE(pages, pdf::CheckSignable(in));
    (void)pages;
    pdf::SignOptions o;
    o.Data = in;
    o.FieldName = field;
    o.Name = "Nguyễn Văn An";
    o.Reason = "Phê duyệt";
    o.AppName = "Kestrova";
    o.ContentsSize = 12000;
    o.Certify = certify;
    // Within the signer's validity, which starts when the test PKI was made.
    o.Time = base::Time::FromUnix(certinfo::Parse(*cmstest::Cert("signer")).NotBefore.Unix() + 3600, 0, 7 * 3600);
    if (visible) {
      KX_TAKE(reader, pdf::Open(in));
      KX_TAKE(list, reader->Pages());
      pdf::Placement p = pdf::Place(list.front(), 0.55, 0.05, 0.35, 0.1);
      p.AppearanceKey = "chain";
      p.Appearance = [](double w, double h) -> base::Result<pdf::Picture> {
        auto img = std::make_shared<image::Image>(std::max(8, static_cast<int>(w)), std::max(8, static_cast<int>(h)));
        for (int y = 0; y < img->height; ++y)
          for (int x = 0; x < img->width; ++x) {
            std::uint8_t* px = img->at(x, y);
            const bool ink = (x + y) % 7 == 0;
            px[0] = 0;
            px[1] = 0;
            px[2] = ink ? 160 : 0;
            px[3] = ink ? 255 : 0;  // ink on transparent paper, as a seal
          }
        return pdf::Picture(img);
      };
      o.Placements.push_back(p);
    }
    std::string out;
    KX_TRY_ERR(pdftest::SignWithCMS(o, &out));
    return out;
  }

  // poppler's second signer: a new invisible field.
  base::Result<std::string> pdfsig(const std::string& in, const std::string& step, const std::string& field) const {
    return through(in, step,
                   "pdfsig -add-signature -nssdir sql:nss -nick popsig -new-signature-field-name " + q(field) + " " +
                       q(step + ".in.pdf") + " " + q(step + ".pdf"));
  }

  base::Result<std::string> pdfboxSign(const std::string& in, const std::string& step) const {
    KX_TAKE(java, PdfboxCommand());
    return through(in, step,
                   java + " sign " + q(step + ".in.pdf") + " " + q(step + ".pdf") + " " +
                       q(cmstest::PKIPath("org.key.der")) + " " + q(cmstest::PKIPath("org.der")) + " " +
                       q(cmstest::PKIPath("root.der")));
  }

  base::Result<std::string> pdfboxTimestamp(const std::string& in, const std::string& step) {
    KX_TAKE(java, PdfboxCommand());
    if (!tsa_) tsa_ = std::make_unique<cmstest::TSAServer>();
    return through(in, step,
                   java + " timestamp " + q(step + ".in.pdf") + " " + q(step + ".pdf") + " " + q(tsa_->URL("ok")));
  }

  // exiftool writing the document information and XMP metadata, as an incremental update.
  base::Result<std::string> exiftool(const std::string& in, const std::string& step) const {
    return through(in, step,
                   "cp " + q(step + ".in.pdf") + " " + q(step + ".pdf") +
                       " && exiftool -q -overwrite_original -Title='Hợp đồng mua bán' -Author='Kestrova' " +
                       q(step + ".pdf"));
  }

  // mutool filling the text field `field` of the first page, saved incrementally.
  base::Result<std::string> mutoolFill(const std::string& in, const std::string& step, const std::string& field,
                                       const std::string& value) const {
    return through(in, step,
                   "mutool run " + q(testsupport::SourceDir() + "/tests/pdf_changes/fill.js") + " " +
                       q(step + ".in.pdf") + " " + q(step + ".pdf") + " " + q(field) + " " + q(value));
  }

 private:
  base::Error run(const std::string& cmd) const {
    auto r = testsupport::RunTool("cd " + q(dir_) + " && " + cmd + " 2>&1");
    if (r.exitCode != 0) return base::New(cmd + ": " + r.output);
    return nullptr;
  }
  base::Result<std::string> through(const std::string& in, const std::string& step, const std::string& cmd) const {
    testsupport::WriteFile(dir_ + "/" + step + ".in.pdf", in);
    base::Error err = run(cmd);
    std::remove((dir_ + "/" + step + ".in.pdf").c_str());
    if (err) return err;
    std::string out = testsupport::ReadFile(dir_ + "/" + step + ".pdf");
    if (out.compare(0, in.size(), in) != 0) return base::New(step + ": not an incremental update of its input");
    return out;
  }

  std::string dir_;
  base::Error setupErr_;
  std::unique_ptr<cmstest::TSAServer> tsa_;
};

// A platform that trusts the chains' signers, for the report.
inline std::shared_ptr<testsupport::FakePlatform> TrustingPlatform(const std::string& dir) {
  auto plat = std::make_shared<testsupport::FakePlatform>();
  plat->dataDir = dir + "/data";
  plat->documentsDir = dir + "/docs";
  for (const cms::CertPtr& c : Signers::Trusted())
    plat->chains[certinfo::Thumbprint(*c)] = desktop::ChainResult{{}, true, false, true, ""};
  return plat;
}

// What is wrong with the report on a file whose every signature should be sound: one line per
// signature that is not "valid" (its title and problems), or the report's error; "" when all hold.
inline std::string Faults(testsupport::FakePlatform& plat, const std::string& path) {
  auto rep = desktop::verifyFile(
      base::Context(), plat, [] { return base::SystemClock()->Now(); }, true, path);
  if (!rep.ok()) return "the report fails: " + rep.error().Message();
  std::string out;
  if (rep->Signatures.empty()) out += "no signature found\n";
  for (const desktop::SigReport& s : rep->Signatures) {
    if (s.Verdict == "valid" && s.Problems.empty()) continue;
    out += "signature " + pdftest::Num(s.Index) + " (" + s.Field + "): " + s.Verdict + ", \"" + s.Title + "\"";
    for (const std::string& p : s.Problems) out += "; \"" + p + "\"";
    out += "\n";
  }
  return out;
}

}  // namespace chaintest
