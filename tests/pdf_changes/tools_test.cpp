// What a certifying signature allows, checked on files that real tools changed: documents signed
// by us (certified with each DocMDP level, or approved), then updated once by pdfsig, mutool or
// our own writer where no tool here makes that update. (mutool 1.21 and pdfsig say only that a
// signed document was changed, not whether its certification allowed the change.)
#include <gtest/gtest.h>

#include <map>

#include "internal/pdf/changes.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/signatures.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/pdf_sign/sign_helpers.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

using pdftest::Verdict;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

// Our signature with a real CMS; certify 1 to 3 makes it a certifying one.
std::string signOurs(const std::string& in, int certify) {
  pdf::SignOptions o;
  o.Data = in;
  o.ContentsSize = 8192;
  o.Certify = certify;
  std::string out;
  base::Error e = pdftest::SignWithCMS(o, &out);
  EXPECT_FALSE(e) << e.Message();
  return out;
}

// A signature whose field locks the field "name" (FieldMDP), written by our writer.
std::string signLockingName(const std::string& in) {
  return pdftest::SignIntoNewField(in, "Locking", pdftest::RectOf(0, 0, 0, 0), [](pdf::Update&, pdf::Dict& field) {
    pdf::Dict lock = pdf::NewDict();
    lock.Set("Type", pdf::Name{"SigFieldLock"});
    lock.Set("Action", pdf::Name{"Include"});
    lock.Set("Fields", pdf::Array{pdf::String{"name"}});
    field.Set("Lock", lock);
  });
}

// A document timestamp in a new invisible field, written by our writer.
std::string addDocTimestamp(const std::string& in) {
  pdf::Dict extra = pdf::NewDict();
  extra.Set("Type", pdf::Name{"DocTimeStamp"});
  extra.Set("SubFilter", pdf::Name{"ETSI.RFC3161"});
  return pdftest::SignIntoNewField(in, "Timestamp", pdftest::RectOf(0, 0, 0, 0), nullptr, extra);
}

// Our CMS over the ranges of a signature written by hand.
pdftest::Filling ourCMS() {
  pdftest::Filling f;
  f.contentsSize = 8192;
  f.cms = [](std::string_view bytes) { return pdftest::OurDetachedCMS(bytes); };
  return f;
}

// A later signature whose widget covers the whole page, written by our writer (our signer signs no
// document that its certification closes).
std::string addPageSizedSignature(const std::string& in) {
  return pdftest::SignIntoNewField(
      in, "Cover", pdftest::RectOf(0, 0, 595, 842),
      [](pdf::Update& u, pdf::Dict& field) {
        pdf::Dict form = pdf::NewDict();
        form.Set("Type", pdf::Name{"XObject"});
        form.Set("Subtype", pdf::Name{"Form"});
        form.Set("BBox", pdftest::RectOf(0, 0, 595, 842));
        pdf::Dict ap = pdf::NewDict();
        ap.Set("N", u.Add(pdf::NewStream(form, "1 1 1 rg 0 0 595 842 re f")));
        field.Set("AP", ap);
      },
      pdf::Dict(), ourCMS());
}

// A later signature whose update gives the catalog a new XMP metadata stream, as several signers
// do, written by our writer.
std::string addSignatureWithMetadata(const std::string& in) {
  return pdftest::SignIntoNewField(
      in, "Meta", pdftest::RectOf(0, 0, 0, 0),
      [](pdf::Update& u, pdf::Dict&) {
        pdf::Dict md = pdf::NewDict();
        md.Set("Type", pdf::Name{"Metadata"});
        md.Set("Subtype", pdf::Name{"XML"});
        pdf::Dict cat = u.reader().Catalog()->Copy();
        cat.Set(
            "Metadata",
            u.Add(pdf::NewStream(
                md,
                "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>")));
        u.Replace(u.reader().Trailer.Get("Root").GetRef()->Num, 0, cat);
      },
      pdf::Dict(), ourCMS());
}

// Validation data added to the catalog, written by our writer.
std::string addDSS(const std::string& in) {
  return pdftest::UpdateWith(in, [](pdf::Reader& r, pdf::Update& u) {
    pdf::Dict dss = pdf::NewDict();
    dss.Set("Certs", pdf::Array{u.Add(pdf::NewStream(pdf::NewDict(), "certificate"))});
    dss.Set("OCSPs", pdf::Array{u.Add(pdf::NewStream(pdf::NewDict(), "ocsp"))});
    pdf::Dict cat = r.Catalog()->Copy();
    cat.Set("DSS", u.Add(dss));
    u.Replace(r.Trailer.Get("Root").GetRef()->Num, 0, cat);
  });
}

struct Tools {
  std::string dir;
  std::string nss;  // NSS database with poppler's signing key

  // Runs a command in the scratch folder; the output file's bytes, or "" on failure.
  std::string run(const std::string& in, const std::string& name, const std::string& cmd) {
    WriteFile(dir + "/" + name + ".in.pdf", in);
    auto r = RunTool("cd " + ShellQuote(dir) + " && " + cmd + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << name << ": " << cmd << "\n" << r.output;
    return r.exitCode == 0 ? ReadFile(dir + "/" + name + ".pdf") : std::string();
  }
  std::string mutool(const std::string& in, const std::string& name, const std::string& script,
                     const std::string& args) {
    return run(in, name, "mutool run " + ShellQuote(script) + " " + name + ".in.pdf " + name + ".pdf " + args);
  }
  std::string pdfsig(const std::string& in, const std::string& name, const std::string& how) {
    return run(in, name,
               "pdfsig " + how + " -nssdir " + ShellQuote("sql:" + nss) + " -nick popsig " + name + ".in.pdf " + name +
                   ".pdf");
  }
};

Tools& makeTools() {
  static Tools t = [] {
    Tools s;
    s.dir = testsupport::ScratchDir("pdf_changes_tools");
    s.nss = s.dir + "/nss";
    auto r = RunTool(
        "cd " + ShellQuote(s.dir) +
        " && mkdir nss && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=Poppler Signer' "
        "-keyout pk.pem -out pc.pem 2>&1 && openssl pkcs12 -export -inkey pk.pem -in pc.pem -name popsig "
        "-passout pass: -out p.p12 && certutil -N -d sql:nss --empty-password && pk12util -i p.p12 -d sql:nss -W '' 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return s;
  }();
  return t;
}

TEST(ChangesAfterCertification, UpdatesByRealTools) {
  KX_REQUIRE_TOOLS("mutool", "pdfsig", "certutil", "pk12util", "openssl", "qpdf");
  Tools& t = makeTools();
  const std::string src = testsupport::SourceDir() + "/tests/";
  const std::string annot = src + "pdf_sign/add_annot.js", fill = src + "pdf_changes/fill.js";
  const std::string doc = pdftest::FormPDF();

  const std::string laterSig = "có thêm chữ ký dù chữ ký chứng thực không cho phép thay đổi";
  auto p1 = [](const std::string& what) {
    return "có thêm chú thích/hình vẽ (" + what + ") dù chữ ký chứng thực không cho phép thay đổi";
  };
  auto p2 = [](const std::string& what) {
    return "có thêm chú thích/hình vẽ (" + what + ") dù chữ ký chứng thực chỉ cho phép điền biểu mẫu và ký";
  };
  auto overlay = [](const std::string& what) {
    return "có thêm chú thích/hình vẽ (" + what + ") sau khi ký, không kèm chữ ký số";
  };
  // A later signature whose white appearance covers the page hides what was signed there.
  const std::string largeWidget = "có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1";
  const std::string nameFilled = "đối tượng 5 bị sửa (Annot)";
  const std::string nameLocked = "trường \"name\" bị khóa khi ký nhưng bị đổi giá trị";
  const std::string metadata = "metadata XMP được cập nhật";

  // The later updates, each made on a base signed with the given certification level.
  // witness: every signature of the result verifies in pdfsig -nocert and qpdf --check finds the
  // file sound (the updates our writer makes with a real CMS).
  struct Update {
    std::string name;
    std::function<std::string(const std::string& base, const std::string& id)> make;
    bool witness = false;
  };
  std::vector<Update> updates{
      {"second signature",
       [&](const std::string& b, const std::string& id) {
         return t.pdfsig(b, id, "-add-signature -new-signature-field-name Second");
       }},
      {"signature into the empty field",
       [&](const std::string& b, const std::string& id) { return t.pdfsig(b, id, "-sign Empty"); }},
      {"document timestamp", [&](const std::string& b, const std::string&) { return addDocTimestamp(b); }},
      {"validation data", [&](const std::string& b, const std::string&) { return addDSS(b); }},
      {"filled text field",
       [&](const std::string& b, const std::string& id) { return t.mutool(b, id, fill, "name 'Nguyen Van A'"); }},
      {"free text", [&](const std::string& b, const std::string& id) { return t.mutool(b, id, annot, "FreeText"); }},
      {"square", [&](const std::string& b, const std::string& id) { return t.mutool(b, id, annot, "Square"); }},
      {"signature over the page", [](const std::string& b, const std::string&) { return addPageSizedSignature(b); },
       true},
      {"signature adding metadata",
       [](const std::string& b, const std::string&) { return addSignatureWithMetadata(b); }, true},
  };
  // Expected verdicts: one row per base, one column per update.
  struct Row {
    std::string base;
    int certify;
    std::vector<Verdict> want;
  };
  std::vector<Row> rows{
      {"approval",
       0,
       {{},
        {},
        {},
        {},
        {},
        {{}, {}, {overlay("FreeText")}},
        {{}, {}, {overlay("Square")}},
        {{}, {}, {largeWidget}},
        {{}, {metadata}, {}}}},
      {"certified P1",
       1,
       {{{laterSig}, {}, {}},
        {{laterSig}, {}, {}},
        {},
        {},
        {{nameFilled}, {}, {}},
        {{p1("FreeText")}, {}, {}},
        {{p1("Square")}, {}, {}},
        {{laterSig}, {}, {}},
        {{laterSig, metadata + " dù chữ ký chứng thực không cho phép thay đổi"}, {}, {}}}},
      {"certified P2",
       2,
       {{},
        {},
        {},
        {},
        {},
        {{p2("FreeText")}, {}, {}},
        {{p2("Square")}, {}, {}},
        {{}, {}, {largeWidget}},
        {{}, {metadata}, {}}}},
      {"certified P3",
       3,
       {{},
        {},
        {},
        {},
        {},
        {{}, {}, {overlay("FreeText")}},
        {{}, {}, {overlay("Square")}},
        {{}, {}, {largeWidget}},
        {{}, {metadata}, {}}}},
  };
  for (const Row& r : rows) {
    const std::string base = signOurs(doc, r.certify);
    const auto end = static_cast<std::int64_t>(base.size());
    for (std::size_t i = 0; i < updates.size(); ++i) {
      const std::string id = r.base.substr(r.base.size() - 2) + "_" + pdftest::Num(static_cast<std::int64_t>(i));
      std::string later = updates[i].make(base, id);
      ASSERT_FALSE(later.empty()) << r.base << " / " << updates[i].name;
      ASSERT_EQ(later.compare(0, base.size(), base), 0)
          << "an incremental update: " << r.base << " / " << updates[i].name;
      pdftest::ExpectVerdict(r.base + " / " + updates[i].name, later, end, r.want[i]);
      if (updates[i].witness) {
        const std::string path = t.dir + "/" + id + ".pdf";
        WriteFile(path, later);
        auto ps = RunTool("pdfsig -nocert " + ShellQuote(path) + " 2>&1");
        std::size_t valid = 0;
        for (std::size_t at = 0; (at = ps.output.find("Signature is Valid.", at)) != std::string::npos; ++at) ++valid;
        EXPECT_EQ(valid, 2u) << r.base << " / " << updates[i].name << "\n" << ps.output;
        auto qp = RunTool("qpdf --check " + ShellQuote(path) + " 2>&1");
        EXPECT_EQ(qp.exitCode, 0) << r.base << " / " << updates[i].name << "\n" << qp.output;
      }
    }
  }

  // A field that a later signature locks may not change after it; the other field may still be
  // filled where the certification allows it.
  const std::string locked = signLockingName(signOurs(doc, 2));
  const auto lockEnd = static_cast<std::int64_t>(locked.size());
  pdftest::ExpectVerdict("locked field filled", t.mutool(locked, "lock_name", fill, "name 'Nguyen Van A'"), lockEnd,
                         {{nameLocked}, {}, {}});
  pdftest::ExpectVerdict("unlocked field filled", t.mutool(locked, "lock_note", fill, "note 'ghi chu'"), lockEnd, {});
}

}  // namespace

namespace {

// Objects appended after a signature without a table of their own: a new page content that some
// readers show and the signed revision's table hides.
TEST(ChangesAfterSignature, UpdateWithoutItsOwnTable) {
  KX_REQUIRE_TOOLS("pdftotext", "mutool", "qpdf");
  const std::string one = signOurs(pdftest::FormPDF(), 0);
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string content = "BT /F1 24 Tf 100 400 Td (REPLACED PAGE) Tj ET";
  const std::string objects =
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 31 0 R /Resources << /Font << /F1 9 0 R >> >> >>\n"
      "endobj\n31 0 obj\n" +
      pdftest::Stream("", content) + "\nendobj\n";
  const std::string prev = pdftest::Num((*pdf::Open(one))->StartXref);
  const std::string trailer = "trailer\n<< /Size 32 /Root 1 0 R /Prev " + prev + " >>\nstartxref\n";
  struct Case {
    std::string name, file;
    bool othersShowIt;  // pdftotext, mutool and qpdf read the new page
    std::vector<std::string> problems;
  };
  std::vector<Case> cases{
      // startxref names the signed revision's table: every reader keeps to it.
      {"startxref on the signed table",
       one + objects + trailer + prev + "\n%%EOF\n",
       false,
       {"phần cập nhật sau khi ký (từ byte " + pdftest::Num(end) + ") không có bảng tham chiếu chéo riêng"}},
      // startxref names a trailer without a table: every reader rebuilds, we judge what it finds.
      {"startxref on a bare trailer",
       one + objects + trailer + pdftest::Num(end + static_cast<std::int64_t>(objects.size())) + "\n%%EOF\n",
       true,
       {"trang bị sửa khóa /Contents"}},
  };
  const std::string dir = testsupport::ScratchDir("pdf_changes_no_table");
  for (const Case& c : cases) {
    auto rep = pdf::CheckChangesAfter(c.file, end);
    ASSERT_TRUE(rep.ok()) << c.name << ": " << rep.error().Message();
    EXPECT_EQ(rep->Problems, c.problems) << c.name;
    const std::string path = dir + "/file.pdf";
    WriteFile(path, c.file);
    auto text = RunTool("pdftotext " + ShellQuote(path) + " - 2>&1");
    auto mu = RunTool("mutool draw -F txt " + ShellQuote(path) + " 2>&1");
    auto qp = RunTool("qpdf --show-object=3 " + ShellQuote(path) + " 2>&1");
    for (const auto* out : {&text.output, &mu.output}) {
      EXPECT_EQ(out->find("REPLACED PAGE") != std::string::npos, c.othersShowIt) << c.name << "\n" << *out;
    }
    EXPECT_EQ(qp.output.find("/Contents 31 0 R") != std::string::npos, c.othersShowIt) << c.name << "\n" << qp.output;
  }
}

}  // namespace

namespace {

// A file that qpdf linearized, signed by us, then signed again: the linearization dictionary
// gives the length before our first signature, so it never fits the file after a later one and
// the later signature stays allowed.
TEST(ChangesAfterSignature, LinearizedFileSignedTwice) {
  KX_REQUIRE_TOOLS("qpdf");
  const std::string dir = testsupport::ScratchDir("pdf_changes_linearized");
  WriteFile(dir + "/in.pdf", pdftest::FormPDF());
  auto lin = RunTool("qpdf --linearize " + ShellQuote(dir + "/in.pdf") + " " + ShellQuote(dir + "/lin.pdf") + " 2>&1");
  ASSERT_EQ(lin.exitCode, 0) << lin.output;
  const std::string linearized = ReadFile(dir + "/lin.pdf");
  ASSERT_NE(linearized.substr(0, 1024).find("/Linearized"), std::string::npos);
  const std::string one = signOurs(linearized, 0);
  const std::string two = signOurs(one, 0);
  auto rep = pdf::CheckChangesAfter(two, static_cast<std::int64_t>(one.size()));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(rep->Problems, std::vector<std::string>{});
  EXPECT_TRUE(rep->Allowed);
}

}  // namespace

namespace {

// A page rewritten after signing may hide behind no role the update gives its object: each row
// rewrites what a viewer shows (pdftotext is the witness where the rewrite is text) and must be a
// problem; the rows beside them make the same kind of update honestly and stay allowed.
//
// The fixture: page 1 (object 3) draws content 4 and, as its XObject /X, object 7, which is also
// the appearance of the text field "note" (15); the text field "name" (5) has its own appearance
// 14; an empty signature field (13) has its own appearance 16; page 2 (18) has no annotations and
// draws content 19. Object 9 is the XMP metadata, 10 the validation data (certificate 11), 12 the
// extensions, 17 the document information.
std::vector<std::string> hidingFixture() {
  auto form = [](const std::string& text) {
    return pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 30] /Resources << /Font << /F1 8 0 R >> >>",
                           "BT /F1 12 Tf 2 10 Td (" + text + ") Tj ET");
  };
  return {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R /Metadata 9 0 R /DSS 10 0 R /Extensions 12 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 18 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 8 0 R >> "
      "/XObject << /X 7 0 R >> >> /Annots [5 0 R 15 0 R 13 0 R] >>",
      pdftest::Stream("", "BT /F1 24 Tf 100 700 Td (SIGNED PAGE ONE) Tj ET q 1 0 0 1 100 300 cm /X Do Q"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [100 600 300 630] /P 3 0 R /F 4 /DA (/F1 12 Tf 0 g) "
      "/AP << /N 14 0 R >> >>",
      "<< /Fields [5 0 R 15 0 R 13 0 R] /DA (/F1 0 Tf 0 g) /DR << /Font << /F1 8 0 R >> >> >>",
      form("SHARED DRAWING"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      pdftest::Stream(" /Type /Metadata /Subtype /XML",
                      "<?xpacket begin=\"\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>"),
      "<< /Certs [11 0 R] /VRI << >> >>",
      pdftest::Stream("", "certificate"),
      "<< /ADBE << /BaseVersion /1.7 /ExtensionLevel 8 >> >>",
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Empty) /Rect [350 50 500 100] /P 3 0 R /F 4 /AP << /N 16 0 R >> >>",
      form("NAME BOX"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (note) /Rect [100 300 300 330] /P 3 0 R /F 4 /DA (/F1 12 Tf 0 g) "
      "/AP << /N 7 0 R >> >>",
      form("EMPTY SIGNATURE"),
      "<< /Title (old) >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 19 0 R /Resources << /Font << /F1 8 0 R >> >> >>",
      pdftest::Stream("", "BT /F1 24 Tf 100 700 Td (SIGNED PAGE TWO) Tj ET"),
  };
}

pdf::Object textStream(const std::string& text, const pdf::Dict& extra = pdf::Dict()) {
  pdf::Dict d = pdf::NewDict();
  if (extra) {
    for (const auto& [k, v] : extra.Entries()) d.Set(k, v);
  }
  return pdf::NewStream(d, "BT /F1 24 Tf 100 700 Td (" + text + ") Tj ET");
}

pdf::Object formStream(const std::string& text) {
  pdf::Dict d = pdf::NewDict();
  d.Set("Type", pdf::Name{"XObject"});
  d.Set("Subtype", pdf::Name{"Form"});
  d.Set("BBox", pdftest::RectOf(0, 0, 200, 30));
  pdf::Dict font = pdf::NewDict();
  font.Set("F1", pdf::Ref{8, 0});
  pdf::Dict res = pdf::NewDict();
  res.Set("Font", font);
  d.Set("Resources", res);
  return pdf::NewStream(d, "BT /F1 12 Tf 2 10 Td (" + text + ") Tj ET");
}

// The field's value set, as a viewer's form filling does.
void fill(pdf::Reader& r, pdf::Update& u, std::int64_t field, const std::string& value) {
  pdf::Dict d = r.GetObject(field)->GetDict().Copy();
  d.Set("V", pdf::String{value});
  u.Replace(field, 0, d);
}

// Validation data as a later update adds it: certificates, a CRL and a VRI entry naming them.
void updateDSS(pdf::Reader& r, pdf::Update& u) {
  pdf::Ref cert = u.Add(pdf::NewStream(pdf::NewDict(), "certificate 2"));
  pdf::Ref crl = u.Add(pdf::NewStream(pdf::NewDict(), "crl"));
  pdf::Dict dss = r.GetObject(10)->GetDict().Copy();
  pdf::Array certs = *r.R(dss.Get("Certs")).GetArray();
  certs.push_back(cert);
  dss.Set("Certs", certs);
  dss.Set("CRLs", pdf::Array{crl});
  pdf::Dict entry = pdf::NewDict();
  entry.Set("Cert", pdf::Array{cert});
  entry.Set("CRL", pdf::Array{crl});
  pdf::Dict vri = pdf::NewDict();
  vri.Set("0123456789ABCDEF0123456789ABCDEF01234567", u.Add(entry));
  dss.Set("VRI", vri);
  u.Replace(10, 0, dss);
  u.Replace(11, 0, pdf::NewStream(pdf::NewDict(), "certificate, re-encoded"));
}

TEST(ChangesAfterSignature, NoRoleHidesARewrittenPage) {
  KX_REQUIRE_TOOLS("pdftotext", "mutool");
  const std::string dir = testsupport::ScratchDir("pdf_changes_hiding");
  const std::string onePage = "đối tượng 4 bị sửa (stream)";
  struct Case {
    std::string name;
    int certify;                                             // the first signature's DocMDP level (0: approval)
    bool xrefStream;                                         // the fixture's tables are cross-reference streams
    std::function<void(std::vector<std::string>&)> prepare;  // the fixture before it is signed
    std::function<std::string(const std::string& signedFile)> later;
    Verdict want;
    std::string shows;                  // text the witness finds in the later file but not in the signed one
    std::string witness = "pdftotext";  // poppler refuses a page whose /Annots is a stream; mutool shows it
  };
  auto update = [](const std::function<void(pdf::Reader&, pdf::Update&)>& fn) {
    return [fn](const std::string& f) { return pdftest::UpdateWith(f, fn); };
  };
  // Page 1's content rewritten and the trailer's /Info pointed at it.
  auto infoAtPage = update([](pdf::Reader& r, pdf::Update& u) {
    u.Replace(4, 0, textStream("REPLACED VIA INFO"));
    r.Trailer = r.Trailer.Copy();
    r.Trailer.Set("Info", pdf::Ref{4, 0});
  });
  auto metadataAtPage = update([](pdf::Reader& r, pdf::Update& u) {
    pdf::Dict md = pdf::NewDict();
    md.Set("Type", pdf::Name{"Metadata"});
    md.Set("Subtype", pdf::Name{"XML"});
    u.Replace(4, 0, textStream("REPLACED VIA METADATA", md));
    pdf::Dict cat = r.Catalog()->Copy();
    cat.Set("Metadata", pdf::Ref{4, 0});
    u.Replace(1, 0, cat);
  });
  auto pageRewritten = update([](pdf::Reader&, pdf::Update& u) { u.Replace(4, 0, textStream("REPLACED PAGE")); });
  auto dssNamesPage = [](std::vector<std::string>& o) { o[9] = "<< /Certs [11 0 R 4 0 R] /VRI << >> >>"; };
  auto extensionsNamePage = [](std::vector<std::string>& o) {
    o[11] = "<< /ADBE << /BaseVersion /1.7 /ExtensionLevel 8 >> /XYZ << /Data [4 0 R] >> >>";
  };
  auto timestamp = [](const std::string& f) {
    pdf::Dict extra = pdf::NewDict();
    extra.Set("Type", pdf::Name{"DocTimeStamp"});
    extra.Set("SubFilter", pdf::Name{"ETSI.RFC3161"});
    return pdftest::SignIntoNewField(f, "Timestamp", pdftest::RectOf(0, 0, 0, 0), nullptr, extra);
  };
  const std::string p1 = " dù chữ ký chứng thực không cho phép thay đổi";
  std::vector<Case> cases{
      {"info pointed at the page", 0, false, nullptr, infoAtPage, {{onePage}, {}, {}}, "REPLACED VIA INFO"},
      {"info pointed at the page, stream tables",
       0,
       true,
       nullptr,
       infoAtPage,
       {{onePage}, {}, {}},
       "REPLACED VIA INFO"},
      {"info pointed at the page, P2", 2, false, nullptr, infoAtPage, {{onePage}, {}, {}}, "REPLACED VIA INFO"},
      {"info pointed at the page, P3, stream tables",
       3,
       true,
       nullptr,
       infoAtPage,
       {{onePage}, {}, {}},
       "REPLACED VIA INFO"},
      {"metadata pointed at the page",
       0,
       false,
       nullptr,
       metadataAtPage,
       {{"mục gốc tài liệu bị sửa khóa /Metadata", "đối tượng 4 bị sửa (Metadata)"}, {}, {}},
       "REPLACED VIA METADATA"},
      {"metadata pointed at the page, P2, stream tables",
       2,
       true,
       nullptr,
       metadataAtPage,
       {{"mục gốc tài liệu bị sửa khóa /Metadata", "đối tượng 4 bị sửa (Metadata)"}, {}, {}},
       "REPLACED VIA METADATA"},
      {"validation data naming the page", 0, false, dssNamesPage, pageRewritten, {{onePage}, {}, {}}, "REPLACED PAGE"},
      {"validation data naming the page, P1",
       1,
       false,
       dssNamesPage,
       pageRewritten,
       {{onePage}, {}, {}},
       "REPLACED PAGE"},
      {"extensions naming the page", 0, false, extensionsNamePage, pageRewritten, {{onePage}, {}, {}}, "REPLACED PAGE"},
      {"extensions naming the page, P1",
       1,
       false,
       extensionsNamePage,
       pageRewritten,
       {{onePage}, {}, {}},
       "REPLACED PAGE"},
      {"appearance the page draws too, P2",
       2,
       false,
       nullptr,
       update([](pdf::Reader& r, pdf::Update& u) {
         fill(r, u, 15, "ghi chu");
         u.Replace(7, 0, formStream("REPLACED DRAWING"));
       }),
       {{"đối tượng 7 bị sửa (XObject)"}, {}, {}},
       "REPLACED DRAWING"},
      {"appearance rewritten without a value, P2",
       2,
       false,
       nullptr,
       update([](pdf::Reader&, pdf::Update& u) { u.Replace(14, 0, formStream("REPLACED NAME")); }),
       {{"đối tượng 14 bị sửa (XObject)"}, {}, {}},
       ""},
      {"annotations pointed at the page's content",
       0,
       false,
       nullptr,
       update([](pdf::Reader& r, pdf::Update& u) {
         pdf::Dict p = r.GetObject(18)->GetDict().Copy();
         p.Set("Annots", pdf::Ref{19, 0});
         u.Replace(18, 0, p);
         u.Replace(19, 0, textStream("REPLACED PAGE TWO"));
       }),
       {{"danh sách chú thích của trang bị thay đổi", "đối tượng 19 bị sửa (stream)"}, {}, {}},
       "REPLACED PAGE TWO",
       "mutool draw -F txt"},

      {"a later signature's value named by an unsigned widget",
       0,
       false,
       nullptr,
       [](const std::string& f) {
         const std::string two = pdftest::SignStandIn(f);
         return pdftest::UpdateWith(two, [](pdf::Reader& r, pdf::Update& u) {
           pdf::Dict form = r.R(r.Catalog()->Get("AcroForm")).GetDict();
           pdf::Dict newest = r.R(r.R(form.Get("Fields")).GetArray()->back()).GetDict();
           pdf::Dict w = pdftest::Annot("Widget", 400, 400, 500, 450);
           w.Set("FT", pdf::Name{"Sig"});
           w.Set("T", pdf::String{"copy"});
           w.Set("V", newest.Get("V"));
           pdf::Dict ap = pdf::NewDict();
           ap.Set("N", u.Add(formStream("REUSED SIGNATURE")));
           w.Set("AP", ap);
           pdftest::AddAnnot(r, u, 0, u.Add(w));
         });
       },
       {{}, {}, {"có thêm chú thích/hình vẽ (Widget) sau khi ký, không kèm chữ ký số"}},
       ""},
      {"a stamp of the signed revision put on the page after a later signature",
       0,
       false,
       [](std::vector<std::string>& o) {
         o.push_back("<< /Type /Annot /Subtype /Stamp /Rect [100 100 200 150] /AP << /N 14 0 R >> >>");
       },
       [](const std::string& f) {
         return pdftest::UpdateWith(pdftest::SignStandIn(f), [](pdf::Reader& r, pdf::Update& u) {
           pdftest::AddAnnot(r, u, 0, pdf::Ref{20, 0});
         });
       },
       {{}, {}, {"có thêm chú thích/hình vẽ (Stamp) sau khi ký, không kèm chữ ký số"}},
       ""},

      {"information rewritten",
       0,
       false,
       nullptr,
       update([](pdf::Reader&, pdf::Update& u) {
         pdf::Dict i = pdf::NewDict();
         i.Set("Title", pdf::String{"new"});
         u.Replace(17, 0, i);
       }),
       {{}, {"thông tin tệp (Info) được cập nhật"}, {}},
       ""},
      {"new metadata stream",
       0,
       true,
       nullptr,
       update([](pdf::Reader& r, pdf::Update& u) {
         pdf::Dict md = pdf::NewDict();
         md.Set("Type", pdf::Name{"Metadata"});
         md.Set("Subtype", pdf::Name{"XML"});
         pdf::Dict cat = r.Catalog()->Copy();
         cat.Set("Metadata",
                 u.Add(pdf::NewStream(md, "<?xpacket begin=\"\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>")));
         u.Replace(1, 0, cat);
       }),
       {{}, {"metadata XMP được cập nhật"}, {}},
       ""},
      {"validation data updated", 0, false, nullptr, update(updateDSS), {}, ""},
      {"validation data updated, P1", 1, true, nullptr, update(updateDSS), {}, ""},
      {"document timestamp, P1", 1, false, nullptr, timestamp, {}, ""},
      {"document timestamp and validation data, P1",
       1,
       true,
       nullptr,
       [&](const std::string& f) { return pdftest::UpdateWith(timestamp(f), updateDSS); },
       {},
       ""},
      {"timestamp into the empty field, P1",
       1,
       false,
       nullptr,
       [](const std::string& f) {
         pdf::Dict extra = pdf::NewDict();
         extra.Set("SubFilter", pdf::Name{"ETSI.RFC3161"});
         return pdftest::SignInto(
             f,
             [](pdf::Reader& r, pdf::Update& u, pdf::Ref sig) {
               pdf::Dict d = r.GetObject(13)->GetDict().Copy();
               d.Set("V", sig);
               u.Replace(13, 0, d);
             },
             extra);
       },
       {{"có thêm chữ ký" + p1}, {}, {}},
       ""},
      {"form filled with its own appearance, P2",
       2,
       false,
       nullptr,
       update([](pdf::Reader& r, pdf::Update& u) {
         fill(r, u, 5, "Nguyen Van A");
         u.Replace(14, 0, formStream("Nguyen Van A"));
       }),
       {},
       "Nguyen Van A"},
      {"empty signature field signed with its appearance",
       0,
       false,
       nullptr,
       [](const std::string& f) {
         return pdftest::SignInto(f, [](pdf::Reader& r, pdf::Update& u, pdf::Ref sig) {
           pdf::Dict d = r.GetObject(13)->GetDict().Copy();
           d.Set("V", sig);
           u.Replace(13, 0, d);
           u.Replace(16, 0, formStream("SIGNED BY B"));
         });
       },
       {},
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> objs = hidingFixture();
    if (c.prepare) c.prepare(objs);
    pdf::SignOptions o = pdftest::StandInOptions("");
    pdftest::Builder b;
    for (std::size_t i = 0; i < objs.size(); ++i) b.obj(static_cast<std::int64_t>(i + 1), objs[i]);
    if (c.xrefStream) {
      b.xrefStream(static_cast<std::int64_t>(objs.size() + 1), " /Info 17 0 R");
    } else {
      b.table(" /Info 17 0 R");
    }
    const std::string doc = b.out;
    o.Data = doc;
    o.Certify = c.certify;
    const std::string one = pdftest::SignStandIn(o);
    const auto end = static_cast<std::int64_t>(one.size());
    const std::string later = c.later(one);
    ASSERT_GT(later.size(), one.size()) << c.name;
    pdftest::ExpectVerdict(c.name, later, end, c.want);
    if (c.shows.empty()) continue;
    for (const auto& [file, wantShown] : {std::pair{one, false}, std::pair{later, true}}) {
      const std::string path = dir + "/" + pdftest::Num(static_cast<std::int64_t>(&c - cases.data())) +
                               (wantShown ? "-later" : "-signed") + ".pdf";
      WriteFile(path, file);
      auto text = RunTool(c.witness + " " + ShellQuote(path) + (c.witness == "pdftotext" ? " -" : "") + " 2>&1");
      EXPECT_EQ(text.output.find(c.shows) != std::string::npos, wantShown) << c.name << "\n" << text.output;
    }
  }
}

}  // namespace

namespace {

// Every signature of the file (each step of a chain) is judged allowed, nothing drawn over a page,
// and pdfsig finds every signature sound; the first signature's later note is what `filled` says.
void expectEverySignatureAllowed(const std::string& step, const std::string& file, std::size_t signatures,
                                 bool filled) {
  auto sigs = pdf::Signatures(file);
  ASSERT_TRUE(sigs.ok()) << step;
  ASSERT_EQ(sigs->size(), signatures) << step;
  for (std::size_t i = 0; i < sigs->size(); ++i) {
    auto rep = pdf::CheckChangesAfter(file, pdf::signedEndOf((*sigs)[i]));
    ASSERT_TRUE(rep.ok()) << step << " #" << i + 1;
    EXPECT_EQ(rep->Problems, std::vector<std::string>{}) << step << " #" << i + 1;
    EXPECT_EQ(rep->Overlays, std::vector<std::string>{}) << step << " #" << i + 1;
    EXPECT_TRUE(rep->Allowed) << step << " #" << i + 1;
    if (i == 0 && i + 1 < sigs->size()) {
      EXPECT_EQ(rep->FormFilled, filled) << step;
    }
  }
  Tools& t = makeTools();
  const std::string path = t.dir + "/chain.pdf";
  WriteFile(path, file);
  auto ps = RunTool("pdfsig -nocert " + ShellQuote(path) + " 2>&1");
  std::size_t valid = 0;
  for (std::size_t at = 0; (at = ps.output.find("Signature is Valid.", at)) != std::string::npos; ++at) ++valid;
  EXPECT_EQ(valid, signatures) << step << "\n" << ps.output;
}

// Chains of signers over forms real producers make: ours, then pdfsig, then ours again, on a form
// whose field names the form dictionary as its /Parent; and an approval-signed form that mutool
// fills, then pdfsig and we sign. Each step must leave every earlier signature allowed.
TEST(ChangesAfterSignature, ChainsOfRealSigners) {
  KX_REQUIRE_TOOLS("mutool", "pdfsig", "certutil", "pk12util", "openssl");
  Tools& t = makeTools();
  const std::string fill = testsupport::SourceDir() + "/tests/pdf_changes/fill.js";

  const std::string parentForm = pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [5 0 R] >>",
      pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Parent 6 0 R /Rect [100 700 300 730] /P 3 0 R /F 4 /DA "
      "(/Helv 12 Tf 0 g) /V (Nguyen Van A) /AP << /N 7 0 R >> >>",
      "<< /Fields [5 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 8 0 R >> >> >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 30] /Resources << /Font << /Helv 8 0 R >> >>",
                      "/Tx BMC BT /Helv 12 Tf 2 8 Td (Nguyen Van A) Tj ET EMC"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  });
  {
    const std::string ours = signOurs(parentForm, 0);
    expectEverySignatureAllowed("parent form: ours", ours, 1, false);
    const std::string popp = t.pdfsig(ours, "chain_parent", "-add-signature -new-signature-field-name Second");
    ASSERT_FALSE(popp.empty());
    expectEverySignatureAllowed("parent form: ours, pdfsig", popp, 2, false);
    expectEverySignatureAllowed("parent form: ours, pdfsig, ours", signOurs(popp, 0), 3, false);
  }
  {
    const std::string ours = signOurs(pdftest::FormPDF(), 0);
    const std::string filled = t.mutool(ours, "chain_fill", fill, "name 'Nguyen Van A'");
    ASSERT_FALSE(filled.empty());
    expectEverySignatureAllowed("approval, mutool fill", filled, 1, true);
    auto rep = pdf::CheckChangesAfter(filled, static_cast<std::int64_t>(ours.size()));
    ASSERT_TRUE(rep.ok());
    EXPECT_TRUE(rep->Allowed) << (rep->Problems.empty() ? "" : rep->Problems[0]);
    EXPECT_TRUE(rep->FormFilled);
    const std::string popp = t.pdfsig(filled, "chain_fill_sig", "-add-signature -new-signature-field-name Second");
    ASSERT_FALSE(popp.empty());
    expectEverySignatureAllowed("approval, mutool fill, pdfsig", popp, 2, true);
    expectEverySignatureAllowed("approval, mutool fill, pdfsig, ours", signOurs(popp, 0), 3, true);
  }
  {
    // A form dictionary written inside the catalog: pdfsig puts its widget on the page and leaves
    // the form's /Fields as they were, and viewers still list its signature.
    const std::string directForm = pdftest::ClassicPDF(pdftest::OnePageObjects("", " /AcroForm << /Fields [] >>"));
    const std::string popp = t.pdfsig(directForm, "chain_direct", "-add-signature -new-signature-field-name First");
    ASSERT_FALSE(popp.empty());
    expectEverySignatureAllowed("form in the catalog: pdfsig", popp, 1, false);
    const std::string ours = signOurs(popp, 0);
    expectEverySignatureAllowed("form in the catalog: pdfsig, ours", ours, 2, false);
    const std::string again = t.pdfsig(ours, "chain_direct2", "-add-signature -new-signature-field-name Third");
    ASSERT_FALSE(again.empty());
    expectEverySignatureAllowed("form in the catalog: pdfsig, ours, pdfsig", again, 3, false);
  }
}

}  // namespace

namespace {

// mutool's incremental save that sets the document information (a new dictionary, a new file
// identifier): allowed, and told as an update of the information, not as a further signature.
TEST(ChangesAfterSignature, InformationSetByMutool) {
  KX_REQUIRE_TOOLS("mutool");
  Tools& t = makeTools();
  const std::string script = testsupport::SourceDir() + "/tests/pdf_changes/info.js";
  const std::string one = signOurs(pdftest::ClassicPDF(pdftest::OnePageObjects()), 0);
  const std::string later = t.mutool(one, "info", script, "ModDate 'D:20250101000000Z'");
  ASSERT_GT(later.size(), one.size());
  auto rep = pdf::CheckChangesAfter(later, static_cast<std::int64_t>(one.size()));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(rep->Problems, std::vector<std::string>{});
  EXPECT_EQ(rep->Overlays, std::vector<std::string>{});
  EXPECT_TRUE(rep->Information);
  EXPECT_FALSE(rep->Signed);
  EXPECT_FALSE(rep->ValidationData);
}

}  // namespace

namespace {

// The form's text colour made white after signing, on a field with a value drawn three ways:
// where poppler (pdftoppm) draws the field from the form's /DA (no appearance, or an empty /N),
// the page it shows changes and the analysis finds the change; where the field has an appearance
// stream of its own, the page stays as signed and the change is harmless.
TEST(ChangesAfterSignature, FormDefaultAppearanceAsPopplerDrawsIt) {
  KX_REQUIRE_TOOLS("pdftoppm");
  Tools& t = makeTools();
  struct Case {
    std::string name, ap;
    bool drawnFromTheForm;
  };
  const std::vector<Case> cases = {
      {"appearance stream of its own", "/AP << /N 7 0 R >>", false},
      {"empty normal appearance", "/AP << /N << >> >>", true},
      {"no appearance", "", true},
  };
  for (const Case& c : cases) {
    const std::string doc = pdftest::ClassicPDF({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [5 0 R] >>",
        pdftest::Stream("", ""),
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (amount) /V (1,000 EUR) /Rect [200 750 400 775] /P 3 0 R /F 4 " +
            c.ap + " >>",
        "<< /Fields [5 0 R] /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv 8 0 R >> >> >>",
        pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 25] /Resources << /Font << /Helv 8 0 R >> >>",
                        "/Tx BMC BT /Helv 12 Tf 2 6 Td (1,000 EUR) Tj ET EMC"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    });
    const std::string one = signOurs(doc, 0);
    const std::string later = pdftest::UpdateWith(one, [](pdf::Reader& r, pdf::Update& u) {
      pdf::Dict form = r.GetObject(6)->GetDict().Copy();
      form.Set("DA", pdf::String{"/Helv 12 Tf 1 g"});
      u.Replace(6, 0, form);
    });
    auto rep = pdf::CheckChangesAfter(later, static_cast<std::int64_t>(one.size()));
    ASSERT_TRUE(rep.ok()) << c.name;
    EXPECT_EQ(rep->Problems, c.drawnFromTheForm ? std::vector<std::string>{"biểu mẫu (AcroForm) bị sửa khóa /DA"}
                                                : std::vector<std::string>{})
        << c.name;
    // The field's corner of the page, as pdftoppm draws it before and after.
    std::vector<std::string> drawn;
    for (const std::string* file : {&one, &later}) {
      const std::string path = t.dir + "/da-" + pdftest::Num(static_cast<std::int64_t>(drawn.size())) + ".pdf";
      WriteFile(path, *file);
      auto r = RunTool("pdftoppm -r 36 -gray -x 90 -y 0 -W 120 -H 60 " + ShellQuote(path) + " 2>/dev/null");
      ASSERT_EQ(r.exitCode, 0) << c.name;
      drawn.push_back(r.output);
    }
    EXPECT_EQ(drawn[0] != drawn[1], c.drawnFromTheForm) << c.name;
  }
}

}  // namespace
