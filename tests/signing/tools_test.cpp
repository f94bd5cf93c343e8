// The signing flow against real producers and validators: files made by qpdf, LibreOffice,
// ImageMagick and poppler's signer are analysed and signed as a user would, and the results
// are judged by qpdf, pdfsig, openssl and poppler's renderer.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/cms/verify.h"
#include "internal/desktop/core/config.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/sign_file.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/hash.h"
#include "tests/cms/tsa.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/signing_fixture.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::WriteFile;

std::string q(const std::string& s) { return testsupport::ShellQuote(s); }

// Standard error is joined to the output because callers search it too: openssl reports its
// verification result there. In a chain joined with && the redirect belongs to the last command. A
// failing command marks the test as failed but does not stop it, so the output is still returned.
std::string run(const std::string& cmd) {
  auto r = RunTool(cmd + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  return r.output;
}

// Tests take this before and after signing to show that the source file kept its bytes.
std::string sha(const std::string& path) { return base::HexEncode(sys::SHA256(ReadFile(path))); }

// LibreOffice with a profile of its own (several engineers and test programs run it at once).
std::string soffice(const std::string& dir, const std::string& args) {
  // The cd makes relative names, and results written without --outdir, land in dir. A hung
  // LibreOffice is ended after 300 seconds with a non-zero exit code, which callers see as a
  // failure.
  return "cd " + q(dir) + " && timeout 300 soffice --headless --norestore -env:UserInstallation=file://" + dir +
         "/lo-profile " + args;
}

// Files made by real tools, once per run: plain and object-stream files from qpdf, one signed by
// poppler, an encrypted one, a damaged one.
struct Fixtures {
  std::string dir, nss;
  std::map<std::string, std::string> files;  // name -> path
};

// Built on the first call and shared by later ones in the same process, so tests must treat these
// files as read-only: a changed file would alter what the next test sees.
const Fixtures& fixtures() {
  static Fixtures f = [] {
    Fixtures s;
    s.dir = testsupport::ScratchDir("signing-tools");
    // The page counts 3 and 10 return in the expected conditions of the analysis test and in the
    // signature counts, so change them together.
    WriteFile(s.dir + "/base.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(3)));
    WriteFile(s.dir + "/ten-base.pdf", pdftest::ClassicPDF(pdftest::PagesObjects(10)));
    const std::string cd = "cd " + q(s.dir) + " && ";
    run(cd + "qpdf --object-streams=disable base.pdf classic.pdf");
    // Object streams go with a cross-reference stream in place of the classic table, so this file
    // takes the reader and the signer down a different path from classic.pdf.
    run(cd + "qpdf --object-streams=generate ten-base.pdf ten.pdf");
    run(cd + "qpdf --linearize base.pdf linearized.pdf");
    // The user password is not empty, so the file cannot be opened without one; the analysis test
    // expects a problem code for it instead of a page count.
    run(cd + "qpdf --encrypt user owner 256 -- classic.pdf encrypted.pdf");
    // Damaged: the table's offset no longer points at it (readers rebuild it), and one that is
    // nothing but a header.
    std::string classic = ReadFile(s.dir + "/classic.pdf");
    // "startxref\n" is 10 characters long, so this overwrites the first digit of the last table
    // offset: 612, say, would become 912. One digit replaces another, so no other byte moves and
    // the objects themselves stay intact.
    classic.replace(classic.rfind("startxref\n") + 10, 1, "9");
    WriteFile(s.dir + "/damaged.pdf", classic);
    WriteFile(s.dir + "/hopeless.pdf", "%PDF-1.7\n1 0 obj\n<< /Type /Catalog");
    s.nss = s.dir + "/nss";
    // pdfsig takes its signing key from an NSS database, so the fresh key and self-signed
    // certificate go through a PKCS#12 file into one. The name popsig given here is the one the
    // next command selects with -nick.
    run(cd +
        "mkdir nss && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=Poppler Signer' "
        "-keyout pk.pem -out pc.pem && openssl pkcs12 -export -inkey pk.pem -in pc.pem -name popsig -passout pass: "
        "-out p.p12 && certutil -N -d sql:nss --empty-password && pk12util -i p.p12 -d sql:nss -W ''");
    run(cd +
        "pdfsig -add-signature -nssdir sql:nss -nick popsig -new-signature-field-name Poppler classic.pdf poppler.pdf");
    // Each name is both the key in the map and the stem of a file made above, so a new fixture
    // needs the same name in both places.
    for (const char* n : {"classic", "ten", "linearized", "encrypted", "damaged", "hopeless", "poppler"}) {
      s.files[n] = s.dir + "/" + n + ".pdf";
    }
    return s;
  }();
  return f;
}

// The exit code is ignored, so output without a signature block simply counts as 0. The newline in
// the pattern ties a match to the start of a line.
int pdfsigCount(const std::string& path) {
  std::string out = RunTool("pdfsig -nocert " + q(path) + " 2>&1").output;
  int n = 0;
  for (std::size_t at = 0; (at = out.find("\nSignature #", at)) != std::string::npos; ++at) ++n;
  return n;
}

// What the validators say of a signed file that must hold `signatures` signatures.
void checkSigned(const std::string& path, int signatures, const std::string& rootPEM) {
  SCOPED_TRACE(path);
  EXPECT_EQ(RunTool("qpdf --check " + q(path) + " >/dev/null 2>&1").exitCode, 0);
  auto ps = RunTool("pdfsig -nocert " + q(path) + " 2>&1");
  EXPECT_EQ(ps.exitCode, 0) << ps.output;
  // Valid verdicts and signature blocks are both compared with the same number, so one broken
  // signature fails the check even when the total is right.
  int valid = 0;
  for (std::size_t at = 0; (at = ps.output.find("Signature is Valid.", at)) != std::string::npos; ++at) ++valid;
  EXPECT_EQ(valid, signatures) << ps.output;
  EXPECT_EQ(pdfsigCount(path), signatures);
  // Signatures are added one after another, so an earlier one covers just the file as it was then.
  // The last one listed must cover the whole document. The assertion also protects substr, which
  // throws when given npos.
  std::size_t last = ps.output.rfind("Signature #");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(ps.output.find("Total document signed", last), std::string::npos) << ps.output.substr(last);

  // openssl over the newest signature's ranges, cut out of the file by the shell.
  auto sigs = pdf::Signatures(ReadFile(path), false);
  ASSERT_TRUE(sigs.ok() && !sigs->empty());
  const pdf::SignatureInfo& s = sigs->back();
  const std::string der = path + ".p7s", ranges = path + ".ranges";
  WriteFile(der, s.Contents);
  // ByteRange holds two offset and length pairs, the first starting at 0. With [0 1000 9000 500],
  // head takes 1000 bytes, then tail starts at +9001, because it counts from 1, and 500 bytes
  // follow. The gap from 1000 to 8999 holds the signature itself and is left out.
  run("head -c " + std::to_string(s.ByteRange[1]) + " " + q(path) + " > " + q(ranges) + " && tail -c +" +
      std::to_string(s.ByteRange[2] + 1) + " " + q(path) + " | head -c " + std::to_string(s.ByteRange[3]) + " >> " +
      q(ranges));
  // The signature is detached, so the signed bytes come in through -content. Without -binary
  // openssl would convert line endings and the digest would not match. -purpose any drops the
  // default demand for an S/MIME signing certificate. Just the newest signature is checked against
  // this root; poppler's own certificate is self-signed and would not chain to it.
  std::string ov = run("openssl cms -verify -binary -inform DER -in " + q(der) + " -content " + q(ranges) +
                       " -CAfile " + q(rootPEM) + " -purpose any -out /dev/null");
  EXPECT_NE(ov.find("Verification successful"), std::string::npos) << ov;
}

// One user session: the constructor points the configured output folder at a fresh folder under
// the fixture's root, add puts a file in the list, and sign takes a row through conversion,
// grouping and signing with the keys held here.
struct Flow {
  desktoptest::AppFixture fx;
  desktoptest::TestKeys keys;
  std::string out;
  explicit Flow(const std::string& name) : fx(name) {
    out = fx.root + "/out";
    fs::create_directories(out);
    (void)saveConfig(fx->cfg(), fx->log(), [&](Config& c) { c.OutputDir = out; });
  }
  // Relies on a new row being last in the list. The result is a copy, so a test that changes the
  // row through update must fetch it again by ID before passing it to sign.
  FileRow add(const std::string& path) {
    EXPECT_EQ(fx->files().add({path}, false).added, 1) << path;
    return fx->files().list().snapshot().back();
  }
  // The row signed as a batch row is: converted when needed, grouped, signed into the output.
  std::string sign(const FileRow& row, const std::vector<std::string>& certs) {
    // Read at each call, so settings a test saves after building the Flow, such as a template,
    // take effect.
    const Config cfg = fx->cfg().Get();
    auto src = fx->files().ensurePDF(base::Context(), row, cfg);
    EXPECT_TRUE(src.ok()) << src.error().Message();
    // A function that returns a value cannot use ASSERT, so failure is recorded above and an empty
    // path returned before the missing result is used.
    if (!src.ok()) return "";
    auto groups = groupsForCerts(row.Boxes, row.Template, row.AllPages, certs, cfg);
    EXPECT_TRUE(groups.ok());
    auto r = fx->signer().sign(base::Context(), *src, outputPath(out, row, cfg.NameSuffix), row.Name, *groups, nullptr,
                               keys.source());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or("");
  }
};

TEST(SigningTools, AnalysisAgreesWithQpdfAndPdfsig) {
  KX_REQUIRE_TOOLS("qpdf", "pdfsig", "openssl", "certutil", "pk12util");
  Flow f("signing-tools-analysis");
  struct Case {
    const char* name;
    const char* condition;
    // An empty code means that the file has no problem, and its page and signature counts are then
    // compared with the tools.
    const char* problem;
  } cases[] = {
      {"classic", "Chưa có chữ ký (3 trang)", ""},    {"ten", "Chưa có chữ ký (10 trang)", ""},
      {"linearized", "Chưa có chữ ký (3 trang)", ""}, {"poppler", "Đã có 1 chữ ký (3 trang)", ""},
      {"damaged", "Chưa có chữ ký (3 trang)", ""},    {"encrypted", "Có mật khẩu - không ký được", "KX-201"},
      {"hopeless", "Lỗi cấu trúc PDF", "KX-202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixtures().files.at(c.name);
    FileRow r = f.add(path);
    EXPECT_EQ(r.Condition, c.condition);
    EXPECT_EQ(r.Problem ? r.Problem->code : "", c.problem);
    if (r.Problem) continue;
    // Called through RunTool because qpdf warns about the damaged file and then exits with a
    // non-zero code although it prints the right count. Warnings are dropped so that the output is
    // the number and its newline alone.
    auto np = RunTool("qpdf --show-npages " + q(path) + " 2>/dev/null");
    EXPECT_EQ(std::to_string(r.Pages) + "\n", np.output);
    EXPECT_EQ(r.SigCount, pdfsigCount(path));
  }
}

TEST(SigningTools, SignedFilesPassEveryValidator) {
  KX_REQUIRE_TOOLS("qpdf", "pdfsig", "openssl", "certutil", "pk12util");
  Flow f("signing-tools-sign");
  const std::string a = f.keys.add("signer"), b = f.keys.add("org");
  const std::string root = cmstest::PKIPath("root.pem");
  std::map<std::string, std::string> before;
  // Hashes of all the fixtures are taken before the first signing and compared at the end of the
  // test.
  for (const auto& [n, p] : fixtures().files) before[n] = sha(p);

  // One certificate, one box.
  FileRow one = f.add(fixtures().files.at("classic"));
  checkSigned(f.sign(one, {a}), 1, root);

  // Two certificates with two boxes each, on the file poppler signed.
  FileRow pop = f.add(fixtures().files.at("poppler"));
  auto box = [](int page, const std::string& cert, double y) {
    Box x;
    x.Page = page;
    x.X = 0.55;
    x.Y = y;
    x.Cert = cert;
    return x;
  };
  f.fx->files().list().update(pop.ID, [&](FileRow& r) {
    r.Boxes = {box(1, a, 0.1), box(3, b, 0.3), box(2, a, 0.5), box(0, b, 0.7)};
  });
  // Four boxes give four signatures on top of poppler's one: 1 + 4 = 5. All five must be valid, so
  // the later passes may not disturb the signature that was there before.
  checkSigned(f.sign(*f.fx->files().list().get(pop.ID), {a, b}), 5, root);

  // A box on every page of a ten-page file with object streams.
  FileRow ten = f.add(fixtures().files.at("ten"));
  // One certificate on all ten pages gives ten signatures, one for each page.
  f.fx->files().list().update(ten.ID, [](FileRow& r) { r.AllPages = true; });
  const std::string tenOut = f.sign(*f.fx->files().list().get(ten.ID), {b});
  checkSigned(tenOut, 10, root);

  for (const auto& [n, p] : fixtures().files) EXPECT_EQ(sha(p), before[n]) << n;
}

TEST(SigningTools, TimestampVerifiesWithOpenSSL) {
  KX_REQUIRE_TOOLS("qpdf", "pdfsig", "openssl", "certutil", "pk12util", "python3");
  Flow f("signing-tools-tsa");
  const std::string a = f.keys.add("signer");
  cmstest::TSAServer server;
  // A reference, so the changes reach the key that keys.source() hands to the signer. The
  // timestamp client must be in place before sign is called, and the server must still be running
  // then.
  auto& key = *f.keys.keys[a];
  key.tsa = cms::TSAClient{};
  key.tsa->URL = server.URL("ok");
  key.tsa->HTTP = cms::TSAHttp{std::make_shared<cmstest::CurlToolTransport>(), std::chrono::milliseconds(60000), "",
                               ""};
  const std::string signedFile = f.sign(f.add(fixtures().files.at("classic")), {a});
  checkSigned(signedFile, 1, cmstest::PKIPath("root.pem"));
  auto sigs = pdf::Signatures(ReadFile(signedFile), false);
  ASSERT_TRUE(sigs.ok() && sigs->size() == 1);
  auto parsed = cms::Parse((*sigs)[0].Contents);
  ASSERT_TRUE(parsed.ok() && parsed->TimestampToken);
  const std::string token = f.fx.root + "/token.der";
  WriteFile(token, *parsed->TimestampToken);
  // The timestamp covers the SHA-256 of the signature value, not of the document, so that is the
  // digest passed here. -token_in says the file is a bare token and not a whole response, and
  // -untrusted supplies the authority's certificate for building the chain to the root.
  std::string ts = run("openssl ts -verify -token_in -in " + q(token) + " -digest " +
                       base::HexEncode(sys::SHA256(parsed->Signature)) + " -CAfile " + q(cmstest::PKIPath("root.pem")) +
                       " -untrusted " + q(cmstest::PKIPath("tsa.pem")));
  EXPECT_NE(ts.find("Verification: OK"), std::string::npos) << ts;
}

// A binary PPM (P6) from pdftoppm.
struct PPM {
  int w = 0, h = 0;
  std::string px;
  explicit PPM(const std::string& bytes) {
    // Skips the two characters "P6"; width, height and the maximum value follow as decimal text.
    // The maximum is read just to get past it.
    std::size_t p = 2;
    int* v[3] = {&w, &h, nullptr};
    int maxval = 0;
    v[2] = &maxval;
    for (int* x : v) {
      while (p < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[p]))) ++p;
      // from_chars skips no white space itself, hence the loop before it, and stops at the first
      // character that is not a digit.
      auto r = std::from_chars(bytes.data() + p, bytes.data() + bytes.size(), *x);
      p = static_cast<std::size_t>(r.ptr - bytes.data());
    }
    // Exactly one white space byte ends the header, and skipping more could swallow pixels that
    // look like spaces. For "P6\n1190 1684\n255\n" p is 16 here and the pixels start at 17.
    px = bytes.substr(p + 1);
  }
  bool green(int x, int y) const {
    // Rows run from the top, three bytes a pixel; x and y must lie inside the picture. Bytes are
    // read as unsigned because a plain char may turn values above 127 negative.
    const auto* c = reinterpret_cast<const unsigned char*>(px.data() + (static_cast<std::size_t>(y) * w + x) * 3);
    // The margin of 60 rejects white, grey and black, whose channels are equal. The border's
    // #00A000 is (0, 160, 0) and passes; mixed half with white at an edge it is about (128, 208,
    // 128) and still passes.
    return c[1] > c[0] + 60 && c[1] > c[2] + 60;
  }
};

TEST(SigningTools, StampLiesWhereTheBoxSays) {
  KX_REQUIRE_TOOLS("pdftoppm");
  Flow f("signing-tools-stamp");
  const std::string a = f.keys.add("signer");
  // A green border makes the stamp's outline findable by colour alone.
  sigappear::Template t = sigappear::Default();
  t.ID = "khung";
  t.Border = true;
  t.Color = "#00A000";
  (void)saveConfig(f.fx->cfg(), f.fx->log(), [&](Config& c) {
    c.Templates = {t};
    // Must equal the ID given to the template above.
    c.DefaultTemplate = "khung";
  });
  FileRow row = f.add(fixtures().files.at("classic"));
  Box b;
  b.Page = 2;
  // X and Y are fractions of the page from its top-left corner, while W and H are points. On a 595
  // by 842 page the left edge is at 238 points, or 476 pixels, and the top at 168.4 points, or
  // about 337 pixels.
  b.X = 0.4;
  b.Y = 0.2;
  b.W = 200;
  b.H = 70;
  f.fx->files().list().update(row.ID, [&](FileRow& r) { r.Boxes = {b}; });
  const std::string signedFile = f.sign(*f.fx->files().list().get(row.ID), {a});
  // Two pixels a point: the stamp's border (half a point wide) is solid at this resolution.
  run("cd " + q(f.fx.root) + " && pdftoppm -r 144 -f 2 -l 2 -singlefile " + q(signedFile) + " page");
  PPM img(ReadFile(f.fx.root + "/page.ppm"));
  // Starts inside out, so the first green pixel sets all four edges; if none is found the
  // comparisons below fail. The right and bottom edges are one past the last pixel, which makes x1
  // - x0 the width.
  int x0 = img.w, y0 = img.h, x1 = -1, y1 = -1;
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      if (!img.green(x, y)) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  // Where the box says, in pixels (two a point) from the top-left corner.
  const std::string signedBytes = ReadFile(signedFile);
  auto r = pdf::Open(signedBytes);
  auto pages = (*r)->Pages();
  pdf::Placement p = placeBox((*pages)[1], b, t);
  // PDF heights count up from the bottom and image rows down from the top, so the upper edge
  // Rect[3] gives the smallest row. An upper edge at 673.6 points gives 2 * (842 - 673.6) = 336.8.
  const double pageH = (*pages)[1].CropBox[3];
  EXPECT_NEAR(x0, 2 * p.Rect[0], 1);
  EXPECT_NEAR(x1, 2 * p.Rect[2], 1);
  EXPECT_NEAR(y0, 2 * (pageH - p.Rect[3]), 1);
  EXPECT_NEAR(y1, 2 * (pageH - p.Rect[1]), 1);
  // And where the user drew it: 40 % across, 20 % down, 200 points wide.
  EXPECT_NEAR(x0, 2 * 0.4 * 595, 1);
  EXPECT_NEAR(y0, 2 * 0.2 * 842, 1);
  EXPECT_NEAR(x1 - x0, 2 * 200, 1);
}

TEST(SigningTools, OfficeFilesConvertedByLibreOfficeAreSigned) {
  KX_REQUIRE_TOOLS("soffice", "qpdf", "pdfsig", "openssl", "pdfinfo");
  Flow f("signing-tools-office");
  const std::string a = f.keys.add("signer");
  const std::string dir = f.fx.root;
  WriteFile(dir + "/hop-dong.txt", "Hợp đồng mua bán\nBên A và bên B thỏa thuận.\n");
  WriteFile(dir + "/bang-tinh.csv", "Tên,Số lượng\nBút,12\nGiấy,500\n");
  run(soffice(dir, "--convert-to docx hop-dong.txt"));
  run(soffice(dir, "--convert-to xlsx bang-tinh.csv"));
  // The platform's converter: LibreOffice into a folder of its own, then the file to dst.
  f.fx.plat->onConvertOffice = [&](const base::Context&, const std::string& src, const std::string& dst, bool) {
    // A folder for each source, so the PDF just made is its one entry and can be moved without
    // knowing the name LibreOffice gave it.
    const std::string work = dir + "/conv-" + std::to_string(std::hash<std::string>{}(src));
    fs::create_directories(work);
    auto r = RunTool(soffice(dir, "--convert-to pdf --outdir " + q(work) + " " + q(src)) + " 2>&1");
    // Returned as an error, not raised as a test failure here, so that it reaches the application
    // as a converter's failure would.
    if (r.exitCode != 0) return base::New("soffice: " + r.output);
    for (const auto& e : fs::directory_iterator(work)) {
      std::error_code ec;
      fs::rename(e.path(), sys::FsPath(dst), ec);
      if (ec) return base::New("move: " + ec.message());
    }
    return base::Error();
  };
  for (const char* name : {"hop-dong.docx", "bang-tinh.xlsx"}) {
    SCOPED_TRACE(name);
    const std::string src = dir + "/" + name, before = sha(src);
    FileRow row = f.add(src);
    const std::string out = f.sign(row, {a});
    // The output keeps the stem and changes the extension: hop-dong.docx becomes hop-dong.pdf.
    EXPECT_EQ(baseName(out), std::string(name).substr(0, std::string(name).find('.')) + ".pdf");
    checkSigned(out, 1, cmstest::PKIPath("root.pem"));
    EXPECT_NE(run("pdfinfo " + q(out)).find("Pages:"), std::string::npos);
    EXPECT_EQ(sha(src), before);
  }
}

TEST(SigningTools, PicturesFromImageMagickAreSigned) {
  KX_REQUIRE_TOOLS("convert", "pdfimages", "cmp", "qpdf", "pdfsig", "openssl");
  Flow f("signing-tools-images");
  const std::string a = f.keys.add("signer");
  const std::string dir = f.fx.root;
  // A JPEG photograph and a PNG with a transparent background, two kinds of picture to turn into a
  // page.
  run("cd " + q(dir) +
      " && convert -size 640x480 gradient:red-blue -quality 85 anh.jpg && "
      "convert -size 300x200 xc:none -fill green -draw 'circle 150,100 150,10' so-do.png");
  (void)saveConfig(f.fx->cfg(), f.fx->log(), [](Config& c) { c.Compress = false; });
  // Compression is already off at this point; the comparison at the end needs the JPEG to enter
  // the PDF without being encoded again.
  for (const char* name : {"anh.jpg", "so-do.png"}) {
    SCOPED_TRACE(name);
    FileRow row = f.add(dir + "/" + name);
    const std::string out = f.sign(row, {a});
    checkSigned(out, 1, cmstest::PKIPath("root.pem"));
  }
  // The photograph is in the signed file byte for byte.
  run("cd " + q(dir) + " && pdfimages -j " + q(f.out + "/anh.pdf") + " got && cmp got-000.jpg anh.jpg");
}

}  // namespace
}  // namespace desktop
