// Signing checked by tools that no one here wrote: files made by qpdf and poppler, signed with a
// CMS from openssl, then read by qpdf, pdfsig, mutool, openssl and two renderers.
#include <gtest/gtest.h>

#include <charconv>
#include <map>

#include "internal/pdf/changes.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

// Every witness these tests run.
#define REQUIRE_PEERS() \
  KX_REQUIRE_TOOLS("qpdf", "pdfsig", "mutool", "openssl", "pdftoppm", "jq", "certutil", "pk12util", "sha256sum")

std::string q(const std::string& s) { return ShellQuote(s); }

// A picture that shows which way is up: red top half, blue bottom half, a green strip on the left.
pdf::Picture orientationPicture(double w, double h) {
  int pw = std::max(8, static_cast<int>(w)), ph = std::max(8, static_cast<int>(h));
  auto img = std::make_shared<image::Image>(pw, ph);
  for (int y = 0; y < ph; ++y) {
    for (int x = 0; x < pw; ++x) {
      std::uint8_t* p = img->at(x, y);
      bool left = x < pw / 5;
      bool top = y < ph / 2;
      p[0] = left ? 0 : (top ? 230 : 0);
      p[1] = left ? 200 : 0;
      p[2] = left ? 0 : (top ? 0 : 230);
      p[3] = 255;
    }
  }
  return img;
}

struct FixtureSet {
  std::string dir;
  pdftest::TestSigner signer;
  std::string nss;                           // NSS database with poppler's signing key
  std::map<std::string, std::string> files;  // name -> bytes
};

// The fixtures, made once per run with real tools.
const FixtureSet& fixtures() {
  static FixtureSet f = [] {
    FixtureSet s;
    s.dir = testsupport::ScratchDir("pdf_sign_tools");
    s.signer = pdftest::MakeSigner("pdf_sign_signer");
    std::vector<std::string> objs = pdftest::PagesObjects(2);
    objs.push_back("<< /Title (Hop dong) /Producer (test) >>");
    std::string base = pdftest::ClassicPDF(objs, " /Info 7 0 R");
    WriteFile(s.dir + "/base.pdf", base);
    auto run = [&](const std::string& cmd) {
      auto r = RunTool("cd " + q(s.dir) + " && " + cmd + " 2>&1");
      EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
    };
    run("qpdf --object-streams=disable base.pdf classic.pdf");
    run("qpdf --object-streams=generate base.pdf objstm.pdf");
    run("qpdf --rotate=+90 base.pdf rot90.pdf");
    run("qpdf --rotate=-90 base.pdf rot270.pdf");
    run("qpdf --rotate=180 base.pdf rot180.pdf");
    for (const char* n : {"classic", "objstm", "rot90", "rot270", "rot180"})
      s.files[n] = ReadFile(s.dir + "/" + n + ".pdf");
    s.files["hybrid"] = pdftest::HybridPDF(objs);
    // Objects of generations other than 0 that the signature's update replaces: the catalog (3),
    // and the first page (1) that takes the stamp; its content is of generation 2.
    {
      pdftest::Builder g;
      g.obj(1, "<< /Type /Catalog /Pages 2 0 R >>", 3);
      g.obj(2, "<< /Type /Pages /Kids [3 1 R 5 0 R] /Count 2 >>");
      g.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 2 R /Resources << >> >>", 1);
      g.obj(4, pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f"), 2);
      g.obj(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R /Resources << >> >>");
      g.obj(6, pdftest::Stream("", "1 0 0 rg 100 100 200 200 re f"));
      g.table(" /Root 1 3 R", false);
      s.files["generations"] = g.out;
    }
    // The newest table cannot be found any more: the files are rebuilt, and the second keeps
    // most of its objects in object streams (its update then needs a cross-reference stream).
    for (const char* n : {"classic", "objstm"}) {
      std::string repaired = s.files[n];
      std::size_t sx = repaired.rfind("startxref\n");
      repaired.replace(sx + 10, 1, "9");
      s.files[std::string("repaired ") + n] = repaired;
    }
    // A file already signed by poppler.
    s.nss = s.dir + "/nss";
    run("mkdir nss && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=Poppler Signer' "
        "-keyout pk.pem -out pc.pem && openssl pkcs12 -export -inkey pk.pem -in pc.pem -name popsig -passout pass: "
        "-out p.p12 && certutil -N -d sql:nss --empty-password && pk12util -i p.p12 -d sql:nss -W ''");
    run("pdfsig -add-signature -nssdir sql:nss -nick popsig -new-signature-field-name Poppler classic.pdf popsigned.pdf");
    s.files["popsigned"] = ReadFile(s.dir + "/popsigned.pdf");
    return s;
  }();
  return f;
}

pdf::Placement visibleBox(const std::string& file, double x, double y, double w, double h) {
  auto r = pdf::Open(file);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  auto pages = (*r)->Pages();
  pdf::Placement p = pdf::Place((*pages)[0], x, y, w, h);
  p.AppearanceKey = "orientation";
  p.Appearance = [](double pw, double ph) -> base::Result<pdf::Picture> { return orientationPicture(pw, ph); };
  return p;
}

std::string signFile(const std::string& in, const std::string& field, bool visible, unsigned seed = 42) {
  pdf::SignOptions o;
  o.Data = in;
  o.FieldName = field;
  o.Name = "Nguyễn Thị Hoa";
  o.Reason = "Phê duyệt hợp đồng";
  o.Location = "Hà Nội";
  o.AppName = "Kestrova";
  o.ContentsSize = 8192;
  if (visible) o.Placements.push_back(visibleBox(in, 0.1, 0.1, 0.4, 0.15));
  std::string out;
  base::Error e = pdftest::SignWithCMS(o, &out, seed);
  EXPECT_FALSE(e) << e.Message();
  return out;
}

std::string ranges(const std::string& file, const std::array<std::int64_t, 4>& br) {
  return file.substr(0, static_cast<std::size_t>(br[1])) +
         file.substr(static_cast<std::size_t>(br[2]), static_cast<std::size_t>(br[3]));
}

// Every check the peers offer on one signed file; `signatures` is how many it must hold.
void checkWithPeers(const std::string& name, const std::string& file, std::size_t signatures) {
  const std::string dir = testsupport::ScratchDir("peers_" + name);
  const std::string path = dir + "/signed.pdf";
  WriteFile(path, file);

  auto qc = RunTool("qpdf --check " + q(path) + " 2>&1");
  EXPECT_EQ(qc.exitCode, 0) << name << "\n" << qc.output;

  auto ps = RunTool("pdfsig -nocert " + q(path) + " 2>&1");
  EXPECT_EQ(ps.exitCode, 0) << name << "\n" << ps.output;
  std::size_t valid = 0;
  for (std::size_t at = 0; (at = ps.output.find("Signature Validation: Signature is Valid.", at)) != std::string::npos;
       ++at)
    ++valid;
  EXPECT_EQ(valid, signatures) << name << "\n" << ps.output;
  std::size_t last = ps.output.rfind("Signature #");
  ASSERT_NE(last, std::string::npos) << name;
  std::string newest = ps.output.substr(last);
  EXPECT_NE(newest.find("Total document signed"), std::string::npos) << name << "\n" << newest;
  EXPECT_NE(newest.find("Signature Type: ETSI.CAdES.detached"), std::string::npos) << name << "\n" << newest;

  auto ms = RunTool("mutool sign -v " + q(path) + " 2>&1");
  std::size_t lastV = ms.output.rfind("Verifying signature");
  ASSERT_NE(lastV, std::string::npos) << name << "\n" << ms.output;
  EXPECT_NE(ms.output.find("The document is unchanged since signing.", lastV), std::string::npos) << name << "\n"
                                                                                                  << ms.output;

  // Our listing against pdfsig: count, names, ranges; digests against sha256sum.
  auto sigs = pdf::Signatures(file);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), signatures) << name;
  for (std::size_t i = 0; i < sigs->size(); ++i) {
    const pdf::SignatureInfo& s = (*sigs)[i];
    EXPECT_NE(ps.output.find("Signature Field Name: " + s.FieldName + "\n"), std::string::npos) << s.FieldName;
    std::string want = "Signed Ranges: [0 - " + pdftest::Num(s.ByteRange[1]) + "], [" + pdftest::Num(s.ByteRange[2]) +
                       " - " + pdftest::Num(s.ByteRange[2] + s.ByteRange[3]) + "]";
    EXPECT_NE(ps.output.find(want), std::string::npos) << want << "\n" << ps.output;
    std::string rpath = dir + "/ranges" + pdftest::Num(static_cast<std::int64_t>(i)) + ".bin";
    auto cut = RunTool("head -c " + pdftest::Num(s.ByteRange[1]) + " " + q(path) + " > " + q(rpath) + " && tail -c +" +
                       pdftest::Num(s.ByteRange[2] + 1) + " " + q(path) + " | head -c " + pdftest::Num(s.ByteRange[3]) +
                       " >> " + q(rpath) + " && sha256sum " + q(rpath));
    EXPECT_EQ(cut.output.substr(0, 64), base::HexEncode(s.Digest)) << name << " " << i;
    // trimDER keeps exactly what openssl says the CMS spans.
    std::string cms = dir + "/cms" + pdftest::Num(static_cast<std::int64_t>(i)) + ".der";
    WriteFile(cms, s.Contents + std::string(40, '\0'));
    auto asn = RunTool("openssl asn1parse -inform DER -in " + q(cms) + " 2>&1 | head -1");
    std::size_t hl = asn.output.find("hl="), l = asn.output.find(" l=");
    ASSERT_NE(hl, std::string::npos) << asn.output;
    if (asn.output.compare(l + 3, 3, "inf") == 0) {
      // Indefinite length (NSS writes its CMS so): the trimmed CMS, end-of-contents included,
      // still verifies over its ranges.
      WriteFile(cms, s.Contents);
      auto v = RunTool("openssl cms -verify -noverify -binary -inform DER -in " + q(cms) + " -content " + q(rpath) +
                       " -out /dev/null 2>&1");
      EXPECT_EQ(v.exitCode, 0) << name << " " << i << "\n" << v.output;
    } else {
      std::int64_t h = std::stoll(asn.output.substr(hl + 3)), len = std::stoll(asn.output.substr(l + 3));
      EXPECT_EQ(static_cast<std::int64_t>(s.Contents.size()), h + len) << name << " " << i;
    }
  }
  // The newest signature (ours): the CMS verifies over the extracted ranges.
  const pdf::SignatureInfo& ours = sigs->back();
  EXPECT_TRUE(ours.CoversWholeFile);
  WriteFile(dir + "/ours.der", ours.Contents);
  WriteFile(dir + "/ours.bin", ranges(file, ours.ByteRange));
  auto ov = RunTool("openssl cms -verify -binary -inform DER -in " + q(dir + "/ours.der") + " -content " +
                    q(dir + "/ours.bin") + " -CAfile " + q(pdftest::OurSigner().rootPEM) +
                    " -purpose any -out /dev/null 2>&1");
  EXPECT_EQ(ov.exitCode, 0) << ov.output;
  EXPECT_NE(ov.output.find("Verification successful"), std::string::npos) << ov.output;

  // The filter goes in a file: no shell quoting to survive.
  WriteFile(dir + "/fields.jq", ".acroform.fields[] | \"\\(.fullname) \\(.annotation.annotationflags)\"\n");
  auto js = RunTool("qpdf --json=2 --json-key=acroform " + q(path) + " | jq -r -f " + q(dir + "/fields.jq"));
  EXPECT_NE(js.output.find(ours.FieldName + " 132\n"), std::string::npos) << js.output;
}

TEST(SignWithPeers, FixturesFromRealTools) {
  REQUIRE_PEERS();
  const FixtureSet& f = fixtures();
  for (const char* name :
       {"classic", "objstm", "hybrid", "repaired classic", "repaired objstm", "rot90", "rot270", "generations"}) {
    std::string in = f.files.at(name);
    auto signable = pdf::CheckSignable(in);
    ASSERT_TRUE(signable.ok()) << name << ": " << signable.error().Message();
    std::string out = signFile(in, "", true);
    ASSERT_FALSE(out.empty()) << name;
    EXPECT_EQ(out.compare(0, in.size(), in), 0) << name;  // the original bytes stay as they were
    EXPECT_EQ(pdftest::CheckAppendedXref(out, in.size()), "") << name;
    if (std::string(name) == "generations") {
      // The catalog and the page are replaced under their own generations.
      EXPECT_NE(out.find("\n1 3 obj", in.size()), std::string::npos);
      EXPECT_NE(out.find("\n3 1 obj", in.size()), std::string::npos);
    }
    checkWithPeers(name, out, 1);
    // A second signature of ours on top.
    std::string twice = signFile(out, "", false, 7);
    checkWithPeers(std::string(name) + "_twice", twice, 2);
  }
  // A file signed by poppler first.
  std::string out = signFile(f.files.at("popsigned"), "", true);
  checkWithPeers("popsigned", out, 2);
}

// The application writes the signed copy into a file whose unchanged bytes are copied from the
// source's file while SignTo hashes them: the same file, byte for byte, as a copy made only when
// SignTo hands the bytes over, and as the bytes SignTo gives in memory.
TEST(SignWithPeers, CopiedAheadTheSameBytes) {
  REQUIRE_PEERS();
  std::map<std::string, std::string> inputs = fixtures().files;
  // Every input is mapped, so its unchanged bytes travel inside the kernel; a large one too.
  std::vector<std::string> big = pdftest::OnePageObjects();
  big.push_back(pdftest::Stream("", std::string(64 << 20, '%')));
  inputs["mapped"] = pdftest::ClassicPDF(big);
  std::string dir = testsupport::ScratchDir("pdf_sign_ahead");
  for (const auto& [name, in] : inputs) {
    SCOPED_TRACE(name);
    WriteFile(dir + "/in.pdf", in);
    auto src = sys::ReadWholeFile(dir + "/in.pdf");
    ASSERT_TRUE(src.ok()) << src.error().Message();
    EXPECT_TRUE((*src)->mapped());
    pdf::SignOptions o;
    o.Data = (*src)->bytes();
    o.Name = "Nguyễn Thị Hoa";
    o.ContentsSize = 8192;
    o.Placements.push_back(visibleBox(in, 0.1, 0.1, 0.4, 0.15));
    std::string want;
    ASSERT_FALSE(pdftest::SignWithCMS(o, &want));
    for (bool ahead : {false, true}) {
      auto out = sys::OutputFile::CreateTemp(dir, "out-*.pdf");
      ASSERT_TRUE(out.ok());
      if (ahead) (*out)->CopyAhead(*src);
      ASSERT_FALSE(pdftest::SignWithCMSTo(sys::SinkTo(out->get(), *src), o));
      ASSERT_FALSE((*out)->Close());
      const std::string path = (*out)->path();
      EXPECT_TRUE(ReadFile(path) == want) << (ahead ? "copied ahead" : "copied when handed over");
      if (ahead && name == "mapped") {
        auto ps = RunTool("pdfsig -nocert " + q(path) + " 2>&1");
        EXPECT_NE(ps.output.find("Signature is Valid."), std::string::npos) << ps.output;
        auto qc = RunTool("qpdf --check " + q(path) + " 2>&1");
        EXPECT_EQ(qc.exitCode, 0) << qc.output;
      }
      std::remove(path.c_str());
    }
  }
}

TEST(SignWithPeers, CertifiedFileWithOneBox) {
  REQUIRE_PEERS();
  // Certify a file (a DocMDP signature with /P 2) by hand with the update writer.
  const std::string in = fixtures().files.at("classic");
  std::string certified;
  {
    pdftest::TestSigner s = fixtures().signer;
    auto r = pdf::Open(in);
    ASSERT_TRUE(r.ok());
    pdf::Reader& rd = **r;
    pdf::Update u(rd);
    pdf::Ref sig = u.Reserve();
    pdf::Dict field = pdf::NewDict();
    field.Set("FT", pdf::Name{"Sig"});
    field.Set("T", pdf::String{"Certify"});
    field.Set("V", sig);
    field.Set("Type", pdf::Name{"Annot"});
    field.Set("Subtype", pdf::Name{"Widget"});
    field.Set("F", pdf::Object(132));
    field.Set("Rect", pdf::Array{pdf::Object(0), pdf::Object(0), pdf::Object(0), pdf::Object(0)});
    auto pages = rd.Pages();
    field.Set("P", (*pages)[0].Ref);
    pdf::Ref fref = u.Add(field);
    pdf::Dict page = (*pages)[0].Dict.Copy();
    page.Set("Annots", pdf::Array{fref});
    u.Replace((*pages)[0].Ref.Num, 0, page);
    pdf::Dict form = pdf::NewDict();
    form.Set("Fields", pdf::Array{fref});
    form.Set("SigFlags", pdf::Object(3));
    pdf::Dict cat = rd.Catalog()->Copy();
    cat.Set("AcroForm", u.Add(form));
    pdf::Dict perms = pdf::NewDict();
    perms.Set("DocMDP", sig);
    cat.Set("Perms", perms);
    u.Replace(rd.Trailer.Get("Root").GetRef()->Num, 0, cat);
    pdf::Dict tp = pdf::NewDict();
    tp.Set("Type", pdf::Name{"TransformParams"});
    tp.Set("P", pdf::Object(2));
    tp.Set("V", pdf::Name{"1.2"});
    pdf::Dict ref = pdf::NewDict();
    ref.Set("Type", pdf::Name{"SigRef"});
    ref.Set("TransformMethod", pdf::Name{"DocMDP"});
    ref.Set("TransformParams", tp);
    pdf::Dict sd = pdf::NewDict();
    sd.Set("Type", pdf::Name{"Sig"});
    sd.Set("Filter", pdf::Name{"Adobe.PPKLite"});
    sd.Set("SubFilter", pdf::Name{"ETSI.CAdES.detached"});
    sd.Set("ByteRange", pdf::ByteRangePlaceholder{});
    sd.Set("Contents", pdf::ContentsPlaceholder{8192});
    sd.Set("Reference", pdf::Array{ref});
    u.Set(sig.Num, sd);
    auto w = u.write();
    ASSERT_TRUE(w.ok());
    std::string br = "[0 " + pdftest::Num(w->contentsStart) + " " + pdftest::Num(w->contentsEnd) + " " +
                     pdftest::Num(w->size() - w->contentsEnd) + "]";
    br.insert(br.size() - 1, static_cast<std::size_t>(36) - br.size(), ' ');
    w->tail.replace(static_cast<std::size_t>(w->byteRangePos) - in.size(), 36, br);
    std::string signedRanges = pdftest::SignedRanges(*w);
    WriteFile(s.dir + "/cert_ranges.bin", signedRanges);
    auto c = RunTool("openssl cms -sign -binary -cades -md sha256 -outform DER -in " + q(s.dir + "/cert_ranges.bin") +
                     " -signer " + q(s.cert) + " -inkey " + q(s.key) + " -out " + q(s.dir + "/cert.der") + " 2>&1");
    ASSERT_EQ(c.exitCode, 0) << c.output;
    std::string der = ReadFile(s.dir + "/cert.der");
    std::string hex = base::HexEncode(der);
    for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    w->tail.replace(static_cast<std::size_t>(w->contentsStart) - in.size() + 1, hex.size(), hex);
    certified = in + w->tail;
  }
  auto n = pdf::CheckSignable(certified);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // Level 2 takes one box, not two.
  pdf::SignOptions two;
  two.Data = certified;
  two.Placements = {visibleBox(certified, 0.1, 0.1, 0.2, 0.1), visibleBox(certified, 0.5, 0.5, 0.2, 0.1)};
  pdf::SignResult refused = pdf::SignTo(
      [](std::string_view b) -> base::Result<std::int64_t> { return static_cast<std::int64_t>(b.size()); }, two,
      [](std::string_view) -> base::Result<std::string> { return std::string(); }, nullptr);
  EXPECT_TRUE(refused.Err.Is(pdf::ErrSingleAppearance()));
  std::string out = signFile(certified, "", true);
  checkWithPeers("certified", out, 2);
}

// Reads a binary PPM (P6) and gives the colour at a point given as fractions of the image.
struct Ppm {
  int w = 0, h = 0;
  std::string px;
  bool read(const std::string& bytes) {
    std::size_t p = 0;
    std::vector<int> v;
    if (bytes.compare(0, 2, "P6") != 0) return false;
    p = 2;
    while (v.size() < 3 && p < bytes.size()) {
      while (p < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[p]))) ++p;
      if (bytes[p] == '#') {
        p = bytes.find('\n', p);
        continue;
      }
      int x = 0;
      auto r = std::from_chars(bytes.data() + p, bytes.data() + bytes.size(), x);
      p = static_cast<std::size_t>(r.ptr - bytes.data());
      v.push_back(x);
    }
    ++p;
    w = v[0];
    h = v[1];
    px = bytes.substr(p);
    return px.size() >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
  }
  // 'r', 'g', 'b', or '?' for anything else.
  char at(double fx, double fy) const {
    std::size_t x = static_cast<std::size_t>(fx * w), y = static_cast<std::size_t>(fy * h);
    const auto* c = reinterpret_cast<const unsigned char*>(px.data() + (y * static_cast<std::size_t>(w) + x) * 3);
    if (c[0] > 180 && c[1] < 80 && c[2] < 80) return 'r';
    if (c[1] > 150 && c[0] < 80 && c[2] < 80) return 'g';
    if (c[2] > 180 && c[0] < 80 && c[1] < 80) return 'b';
    return '?';
  }
};

TEST(SignWithPeers, StampsUprightOnRotatedPages) {
  REQUIRE_PEERS();
  for (const char* name : {"classic", "rot90", "rot180", "rot270"}) {
    std::string in = fixtures().files.at(name);
    pdf::SignOptions o;
    o.Data = in;
    o.ContentsSize = 8192;
    // A box in the upper left part of the page as displayed: x 0.1..0.5, y 0.1..0.3.
    o.Placements.push_back(visibleBox(in, 0.1, 0.1, 0.4, 0.2));
    std::string out;
    ASSERT_FALSE(pdftest::SignWithCMS(o, &out)) << name;
    const std::string dir = testsupport::ScratchDir(std::string("render_") + name);
    WriteFile(dir + "/signed.pdf", out);
    auto pr = RunTool(
        "cd " + q(dir) +
        " && pdftoppm -r 40 -f 1 -l 1 -singlefile signed.pdf poppler && mutool draw -q -r 40 -o mupdf.ppm signed.pdf 1 2>&1");
    ASSERT_EQ(pr.exitCode, 0) << pr.output;
    for (const char* renderer : {"poppler", "mupdf"}) {
      Ppm img;
      ASSERT_TRUE(img.read(ReadFile(dir + "/" + renderer + ".ppm"))) << renderer;
      // Upright: red above blue, the green strip on the left, all inside the box.
      std::string seen{img.at(0.3, 0.13), img.at(0.3, 0.27), img.at(0.12, 0.2), img.at(0.05, 0.05), img.at(0.95, 0.95)};
      EXPECT_EQ(seen, "rbg??") << name << " " << renderer << " page " << img.w << "x" << img.h;
    }
  }
}

// A form that asks viewers to make its fields' appearances (/NeedAppearances true): one text field
// without an appearance, one whose stored appearance is older than its value. Our stamp must show
// in poppler (which then redraws every field widget, a signature's as an empty box) and in mupdf,
// and the fields and the earlier signature must stay as they were.
TEST(SignWithPeers, StampShownWhereTheFormAsksForAppearances) {
  REQUIRE_PEERS();
  const std::string form = pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [5 0 R 7 0 R] >>",
      pdftest::Stream("", "0 0 1 rg 60 620 200 20 re f"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Nguyen Van A) /Rect [60 760 300 790] /P 3 0 R /F 4 "
      "/DA (/Helv 14 Tf 0 g) >>",
      "<< /Fields [5 0 R 7 0 R] /NeedAppearances true /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 8 0 R >> >> >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (note) /V (New value) /Rect [60 700 300 730] /P 3 0 R /F 4 "
      "/DA (/Helv 14 Tf 0 g) /AP << /N 9 0 R >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 240 30] /Resources << /Font << /Helv 8 0 R >> >>",
                      "BT /Helv 14 Tf 2 9 Td (Old value) Tj ET"),
  });
  // An earlier signature of ours, invisible; then one with a box in the lower half of the page.
  const std::string once = signFile(form, "Truoc", false);
  pdf::SignOptions o;
  o.Data = once;
  o.ContentsSize = 8192;
  o.Placements.push_back(visibleBox(once, 0.1, 0.6, 0.4, 0.2));
  std::string out;
  ASSERT_FALSE(pdftest::SignWithCMS(o, &out));
  checkWithPeers("need-appearances", out, 2);
  auto later = pdf::CheckChangesAfter(out, static_cast<std::int64_t>(once.size()));
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_TRUE(later->Allowed);
  EXPECT_TRUE(later->Problems.empty());
  EXPECT_TRUE(later->Overlays.empty());

  const std::string dir = testsupport::ScratchDir("render_need_appearances");
  WriteFile(dir + "/before.pdf", once);
  WriteFile(dir + "/after.pdf", out);
  for (const char* f : {"before", "after"}) {
    const std::string n(f);
    auto pr = RunTool("cd " + q(dir) + " && pdftoppm -r 40 -singlefile " + n + ".pdf poppler-" + n +
                      " && mutool draw -q -r 40 -o mupdf-" + n + ".ppm " + n + ".pdf 1 2>&1");
    ASSERT_EQ(pr.exitCode, 0) << pr.output;
  }
  for (const std::string renderer : {"poppler", "mupdf"}) {
    SCOPED_TRACE(renderer);
    Ppm before, after;
    ASSERT_TRUE(before.read(ReadFile(dir + "/" + renderer + "-before.ppm")));
    ASSERT_TRUE(after.read(ReadFile(dir + "/" + renderer + "-after.ppm")));
    // The stamp, upright in its box (y 0.6..0.8 of the page).
    std::string seen{after.at(0.3, 0.63), after.at(0.3, 0.77), after.at(0.12, 0.7), before.at(0.3, 0.63)};
    EXPECT_EQ(seen, "rbg?");
    // The upper half, with both fields and the blue bar, drawn exactly as before.
    ASSERT_EQ(before.w, after.w);
    ASSERT_EQ(before.h, after.h);
    const std::size_t half = static_cast<std::size_t>(before.w) * static_cast<std::size_t>(before.h / 2) * 3;
    EXPECT_EQ(before.px.substr(0, half), after.px.substr(0, half));
    EXPECT_EQ(before.at(0.2, 0.25), 'b') << "the blue bar is in the compared half";
  }
}

TEST(SignWithPeers, ChangesMadeByRealTools) {
  REQUIRE_PEERS();
  const FixtureSet& f = fixtures();
  const std::string dir = testsupport::ScratchDir("changes");
  const std::string one = signFile(f.files.at("classic"), "", true);
  WriteFile(dir + "/one.pdf", one);
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string src = testsupport::SourceDir() + "/tests/pdf_sign/";
  auto mutool = [&](const std::string& script, const std::string& args) {
    std::string out = dir + "/" + script + "_" +
                      pdftest::Num(static_cast<std::int64_t>(std::hash<std::string>{}(args) % 100000)) + ".pdf";
    auto r = RunTool("mutool run " + q(src + script) + " " + q(dir + "/one.pdf") + " " + q(out) + " " + args + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << script << " " << args << "\n" << r.output;
    return ReadFile(out);
  };
  auto r = RunTool("cd " + q(dir) + " && pdfsig -add-signature -nssdir " + q("sql:" + f.nss) +
                   " -nick popsig -new-signature-field-name Counter one.pdf counter.pdf 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string inkText = "có thêm chú thích/hình vẽ (Ink) sau khi ký, không kèm chữ ký số";
  struct Case {
    std::string name, file;
    std::vector<std::string> problems, notes, overlays;
  };
  std::vector<Case> cases{
      {"ink", mutool("add_annot.js", "Ink"), {}, {}, {inkText}},
      {"square",
       mutool("add_annot.js", "Square"),
       {},
       {},
       {"có thêm chú thích/hình vẽ (Square) sau khi ký, không kèm chữ ký số"}},
      {"large square",
       mutool("add_annot.js", "Square big"),
       {},
       {},
       {"có thêm hình/chú thích lớn (Square) đè lên trang sau khi ký"}},
      {"free text",
       mutool("add_annot.js", "FreeText"),
       {},
       {},
       {"có thêm chú thích/hình vẽ (FreeText) sau khi ký, không kèm chữ ký số"}},
      {"link",
       mutool("add_annot.js", "Link"),
       {"chú thích trên trang được thêm mục không phải chữ ký hay chú thích"},
       {},
       {}},
      {"content", mutool("edit.js", "content"), {}, {}, {}},
      {"mediabox", mutool("edit.js", "mediabox"), {"trang bị sửa khóa /MediaBox"}, {}, {}},
      {"info", mutool("edit.js", "info"), {}, {"thông tin tệp (Info) được cập nhật"}, {}},
      // Its opaque test picture lies exactly over the first signature's, which it hides.
      {"our second signature",
       signFile(one, "", true, 9),
       {},
       {},
       {"có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1"}},
      {"poppler countersignature", ReadFile(dir + "/counter.pdf"), {}, {}, {}},
  };
  // The content stream object's number, for the expected text.
  {
    auto rd = pdf::Open(one);
    auto pages = (*rd)->Pages();
    const pdf::Ref* c = (*pages)[0].Dict.Get("Contents").GetRef();
    ASSERT_TRUE(c);
    cases[5].problems = {"đối tượng " + pdftest::Num(c->Num) + " bị sửa (stream)"};
  }
  for (const Case& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    auto rep = pdf::CheckChangesAfter(c.file, end);
    ASSERT_TRUE(rep.ok()) << c.name << ": " << rep.error().Message();
    EXPECT_EQ(rep->Problems, c.problems) << c.name;
    EXPECT_EQ(rep->Notes, c.notes) << c.name;
    EXPECT_EQ(rep->Overlays, c.overlays) << c.name;
    EXPECT_EQ(rep->Allowed, c.problems.empty()) << c.name;
  }
}

// Readers disagree on a signature's ranges when bytes come before "%PDF-": poppler counts from
// the file's start, mupdf gives up on such files, qpdf counts offsets from the header. So no
// signature on them holds everywhere, and we refuse to sign them (whichever way their own
// offsets count) before anyone is asked for a PIN.
TEST(SignWithPeers, JunkBeforeTheHeader) {
  REQUIRE_PEERS();
  const std::string junk = "Content-Type: application/pdf\r\n\r\n";
  const std::string signedFile = signFile(fixtures().files.at("classic"), "", false);
  const std::string dir = testsupport::ScratchDir("junk_header");
  WriteFile(dir + "/junk.pdf", junk + signedFile);
  auto ps = RunTool("pdfsig -nocert " + q(dir + "/junk.pdf") + " 2>&1");
  auto ms = RunTool("mutool sign -v " + q(dir + "/junk.pdf") + " 2>&1");
  bool popplerValid = ps.output.find("Signature is Valid.") != std::string::npos;
  bool mupdfValid = ms.output.find("The document is unchanged since signing.") != std::string::npos;
  EXPECT_FALSE(popplerValid && mupdfValid) << ps.output << ms.output;

  pdftest::Builder fromStart(junk + "%PDF-1.7\n");
  std::vector<std::string> objs = pdftest::OnePageObjects();
  for (std::size_t i = 0; i < objs.size(); ++i) fromStart.obj(static_cast<std::int64_t>(i + 1), objs[i]);
  fromStart.table();
  for (const std::string& in : {junk + fixtures().files.at("classic"), fromStart.out}) {
    auto n = pdf::CheckSignable(in);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), "tệp có dữ liệu lạ trước phần đầu %PDF-, không ký được");
  }
}

// A signature whose ByteRange reaches past the end of the file, or has five entries: pdfsig and
// mutool list it (as invalid), so do we, before our signature and after it.
TEST(SignWithPeers, SignaturesThatDoNotCoverTheirRanges) {
  REQUIRE_PEERS();
  const std::string one = signFile(fixtures().files.at("classic"), "", false);
  auto listed = pdf::Signatures(one);
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  const auto br = (*listed)[0].ByteRange;
  auto withRange = [&](const std::string& range) {
    std::string f = one;
    std::size_t at = f.rfind("/ByteRange [") + 11;
    std::size_t len = f.find(']', at) + 1 - at;
    std::string r = range;
    r.insert(r.size() - 1, len - r.size(), ' ');
    f.replace(at, len, r);
    return f;
  };
  const std::string head = "[0 " + pdftest::Num(br[1]) + " " + pdftest::Num(br[2]) + " ";
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {{"past the end", withRange(head + pdftest::Num(br[3] + 100) + "]")},
               {"five entries", withRange(head + pdftest::Num(br[3]) + " 7]")}};
  const std::string dir = testsupport::ScratchDir("uncovered");
  for (const Case& c : cases) {
    for (const std::string& file : {c.file, signFile(c.file, "", false, 11)}) {
      SCOPED_TRACE(std::string(c.name) + (file.size() == c.file.size() ? ", before" : ", after our signature"));
      auto sigs = pdf::Signatures(file);
      ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
      WriteFile(dir + "/f.pdf", file);
      auto ps = RunTool("pdfsig -nocert " + q(dir + "/f.pdf") + " 2>&1");
      auto ms = RunTool("mutool sign -v " + q(dir + "/f.pdf") + " 2>&1");
      std::size_t popplerCount = 0, mupdfCount = 0;
      for (std::size_t at = 0; (at = ps.output.find("Signature #", at)) != std::string::npos; ++at) ++popplerCount;
      for (std::size_t at = 0; (at = ms.output.find("Verifying signature", at)) != std::string::npos; ++at)
        ++mupdfCount;
      EXPECT_EQ(sigs->size(), popplerCount) << ps.output;
      EXPECT_EQ(sigs->size(), mupdfCount) << ms.output;
      EXPECT_FALSE((*sigs)[0].CoversRanges);
      // The first signature is the one pdfsig does not find valid.
      std::size_t second = ps.output.find("Signature #2");
      EXPECT_EQ(ps.output.substr(0, second).find("Signature is Valid."), std::string::npos) << ps.output;
      if (sigs->size() == 2) {
        EXPECT_TRUE((*sigs)[1].CoversWholeFile);
        EXPECT_NE(ps.output.find("Signature is Valid.", second), std::string::npos) << ps.output;
      }
    }
  }
}

// Pages the readers count twice, or find written directly in /Kids: the box goes on the page the
// user sees under that number, and the signature holds in every validator.
TEST(SignWithPeers, PagesListedTwiceOrWrittenInPlace) {
  REQUIRE_PEERS();
  struct Case {
    const char* name;
    std::string kids;
    int page;
    std::size_t pages;
    bool warned;  // qpdf --check warns of the page tree (the file had the warning before)
  } cases[] = {{"listed twice", "[3 0 R 4 0 R 3 0 R]", 2, 3, true},
               {"written in place", "[<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> 3 0 R]", 0, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = pdftest::ClassicPDF({"<< /Type /Catalog /Pages 2 0 R >>",
                                          "<< /Type /Pages /Kids " + c.kids + " /Count 3 >>",
                                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
                                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>"});
    auto r = pdf::Open(in);
    ASSERT_TRUE(r.ok());
    auto pages = (*r)->Pages();
    ASSERT_TRUE(pages.ok());
    pdf::SignOptions o;
    o.Data = in;
    o.ContentsSize = 8192;
    pdf::Placement box = pdf::Place((*pages)[static_cast<std::size_t>(c.page)], 0.1, 0.1, 0.3, 0.1);
    box.AppearanceKey = "orientation";
    box.Appearance = [](double pw, double ph) -> base::Result<pdf::Picture> { return orientationPicture(pw, ph); };
    o.Placements.push_back(box);
    std::string out;
    ASSERT_FALSE(pdftest::SignWithCMS(o, &out));
    const std::string dir = testsupport::ScratchDir("pages_in_place");
    WriteFile(dir + "/signed.pdf", out);
    auto qc = RunTool("qpdf --check " + q(dir + "/signed.pdf") + " 2>&1");
    // Exit 3: the warning about the page listed twice, which the file had before. The page written
    // in place is given an object of its own, which qpdf finds sound.
    EXPECT_EQ(qc.exitCode, c.warned ? 3 : 0) << qc.output;
    EXPECT_EQ(qc.output.find("ERROR"), std::string::npos) << qc.output;
    auto ps = RunTool("pdfsig -nocert " + q(dir + "/signed.pdf") + " 2>&1");
    EXPECT_NE(ps.output.find("Signature is Valid."), std::string::npos) << ps.output;
    auto ms = RunTool("mutool sign -v " + q(dir + "/signed.pdf") + " 2>&1");
    EXPECT_NE(ms.output.find("The document is unchanged since signing."), std::string::npos) << ms.output;
    auto reread = pdf::Open(out);
    ASSERT_TRUE(reread.ok());
    auto after = (*reread)->Pages();
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), c.pages);
    const pdf::Page& signedPage = (*after)[static_cast<std::size_t>(c.page)];
    EXPECT_TRUE(signedPage.Dict.Get("Annots").IsArray());
    EXPECT_FALSE(signedPage.Direct());
    // The widget names its page.
    const pdf::Object widget = (*reread)->R(signedPage.Dict.Get("Annots").GetArray()->back());
    const pdf::Ref* p = widget.GetDict().Get("P").GetRef();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Num, signedPage.Ref.Num);
  }
}

}  // namespace
