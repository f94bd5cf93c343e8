// Benign chains of signatures made by real signers, each step judged by the verification report:
// ours, then pdfsig, then a PDFBox signature, then a PDFBox document timestamp, then ours again,
// on a plain file, a form whose widget names the form dictionary as its /Parent, a PDF/A-style
// file whose catalog holds its /OutputIntents dictionary directly, one whose page labels and one
// whose optional content configuration are written directly in the catalog, a file we certify
// (form filling and signing allowed), a form that mutool fills after our approval signature, and
// a file that qpdf linearized whose metadata exiftool edits after our signature. After every step
// every signature must be "valid" with no problem (nothing changed, no overlay warning); pdfsig
// -nocert must find every signature but the document timestamps valid (it does not check those),
// and qpdf --check must find no error (PDFBox writes a /Size one above what qpdf counts, a warning
// only).
//
// The files of every step stay in the scratch folder the test prints; with KX_KEEP_CHAINS=DIR
// they are written to DIR instead, named chain-step.pdf, for a look with other viewers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "internal/pdf/signatures.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/witness.h"
#include "tests/verify/chain_steps.h"

namespace {

using chaintest::q;
using chaintest::Signers;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::WriteFile;

std::string font() { return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"; }

// Two pages and document information.
std::string plainFile() {
  std::vector<std::string> objs = pdftest::PagesObjects(2);
  objs.push_back("<< /Title (Hop dong mua ban) /Producer (Kestrova tests) >>");
  return pdftest::ClassicPDF(objs, " /Info 7 0 R");
}

// A form whose only field's widget names the form dictionary itself as its /Parent, as some form
// designers write it.
std::string parentIsFormFile() {
  return pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 7 0 R >> >> "
      "/Annots [5 0 R] >>",
      pdftest::Stream("", "BT /F1 18 Tf 72 760 Td (Purchase agreement) Tj ET"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (buyer) /V (Nguyen Van An) /Parent 6 0 R /Rect [100 700 300 730] "
      "/P 3 0 R /F 4 /DA (/Helv 12 Tf 0 g) >>",
      "<< /Fields [5 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 8 0 R >> >> >>",
      font(),
      font(),
  });
}

// A PDF/A-style file: XMP metadata, and the output intent written directly in the catalog's array.
std::string outputIntentsFile() {
  const std::string xmp =
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" pdfaid:part=\"2\" pdfaid:conformance=\"B\"/></rdf:RDF>"
      "</x:xmpmeta><?xpacket end=\"w\"?>";
  return pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 "
      "/OutputConditionIdentifier (sRGB IEC61966-2.1) /Info (sRGB IEC61966-2.1) /DestOutputProfile 6 0 R >>] >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 7 0 R >> >> >>",
      pdftest::Stream("", "BT /F1 18 Tf 72 760 Td (Invoice 0042) Tj ET"),
      pdftest::Stream(" /Type /Metadata /Subtype /XML", xmp),
      pdftest::Stream(" /N 3", "an ICC profile"),
      font(),
  });
}

// Page labels written directly in the catalog's /PageLabels number tree (roman numerals for the
// first page, then decimal), as office suites and TeX write them.
std::string pageLabelsFile() {
  std::vector<std::string> objs = pdftest::PagesObjects(2);
  objs[0] = "<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /S /r >> 1 << /S /D /St 1 >>] >> >>";
  return pdftest::ClassicPDF(objs);
}

// A layer the reader may switch, with the viewer's automatic state changes (/AS) written
// directly in the default configuration.
std::string optionalContentFile() {
  return pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [5 0 R] /D << /Order [5 0 R] /ON [5 0 R] /AS [<< "
      "/Event /View /OCGs [5 0 R] /Category [/View] >> << /Event /Print /OCGs [5 0 R] /Category [/Print] >>] >> >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 6 0 R >> "
      "/Properties << /L1 5 0 R >> >> >>",
      pdftest::Stream("", "/OC /L1 BDC BT /F1 18 Tf 72 760 Td (Draft) Tj ET EMC"),
      "<< /Type /OCG /Name (Draft) /Usage << /View << /ViewState /ON >> /Print << /PrintState /OFF >> >> >>",
      font(),
  });
}

struct Step {
  std::string name;
  std::function<base::Result<std::string>(Signers&, const std::string& in, const std::string& id)> make;
};

std::vector<Step> laterSigners() {
  return {
      {"pdfsig", [](Signers& s, const std::string& in, const std::string& id) { return s.pdfsig(in, id, "Poppler"); }},
      {"PDFBox signature",
       [](Signers& s, const std::string& in, const std::string& id) { return s.pdfboxSign(in, id); }},
      {"PDFBox document timestamp",
       [](Signers& s, const std::string& in, const std::string& id) { return s.pdfboxTimestamp(in, id); }},
      {"ours again", [](Signers& s, const std::string& in, const std::string&) { return s.ours(in, "Ours2", false); }},
  };
}

TEST(BenignChains, EveryStepStaysValid) {
  KX_REQUIRE_TOOLS("pdfsig", "java", "javac", "mutool", "qpdf", "exiftool", "openssl", "certutil", "pk12util",
                   "python3");
  const char* keep = std::getenv("KX_KEEP_CHAINS");
  const std::string dir = keep && *keep ? std::string(keep) : testsupport::ScratchDir("chains");
  ASSERT_EQ(RunTool("mkdir -p " + q(dir)).exitCode, 0);
  std::printf("the files of the chains are in %s\n", dir.c_str());
  Signers signers(dir);
  ASSERT_FALSE(signers.setupError()) << signers.setupError().Message();
  ASSERT_TRUE(chaintest::PdfboxCommand().ok()) << chaintest::PdfboxCommand().error().Message();
  auto plat = chaintest::TrustingPlatform(dir);

  const Step oursFirst{"ours",
                       [](Signers& s, const std::string& in, const std::string&) { return s.ours(in, "Ours1", true); }};
  const Step certifying{"ours, certifying", [](Signers& s, const std::string& in, const std::string&) {
                          return s.ours(in, "Ours1", true, 2);
                        }};
  const Step fill{"mutool fill", [](Signers& s, const std::string& in, const std::string& id) {
                    return s.mutoolFill(in, id, "name", "Nguyen Van An");
                  }};
  struct Chain {
    std::string name, file;
    std::vector<Step> steps;
  };
  const Step edit{"exiftool",
                  [](Signers& s, const std::string& in, const std::string& id) { return s.exiftool(in, id); }};
  WriteFile(dir + "/plain.pdf", plainFile());
  ASSERT_EQ(RunTool("cd " + q(dir) + " && qpdf --linearize plain.pdf linearized.pdf 2>&1").exitCode, 0);
  std::vector<Chain> chains = {
      {"plain", plainFile(), {oursFirst}},
      {"parent-is-form", parentIsFormFile(), {oursFirst}},
      {"output-intents", outputIntentsFile(), {oursFirst}},
      {"page-labels", pageLabelsFile(), {oursFirst}},
      {"optional-content", optionalContentFile(), {oursFirst}},
      {"certified", plainFile(), {certifying}},
      {"approved-then-filled", pdftest::FormPDF(), {oursFirst, fill}},
      {"linearized-then-edited", ReadFile(dir + "/linearized.pdf"), {oursFirst, edit}},
  };
  for (Chain& c : chains) {
    for (Step& s : laterSigners()) c.steps.push_back(std::move(s));
  }

  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    std::string file = c.file;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string id = c.name + "-" + pdftest::Num(static_cast<std::int64_t>(i + 1));
      auto made = step.make(signers, file, id);
      ASSERT_TRUE(made.ok()) << "after " << step.name << ": " << made.error().Message();
      file = *made;
      const std::string path = dir + "/" + id + ".pdf";
      WriteFile(path, file);

      const std::string faults = chaintest::Faults(*plat, path);
      EXPECT_TRUE(faults.empty()) << "after step " << i + 1 << ", " << step.name << " (" << path << "):\n" << faults;

      auto listed = pdf::Signatures(file);
      ASSERT_TRUE(listed.ok()) << listed.error().Message();
      std::size_t checkable = 0;
      for (const pdf::SignatureInfo& s : *listed) checkable += s.SubFilter != "ETSI.RFC3161";
      auto ps = RunTool("pdfsig -nocert " + q(path) + " 2>&1");
      std::size_t valid = 0;
      for (std::size_t at = 0; (at = ps.output.find("Signature is Valid.", at)) != std::string::npos; ++at) ++valid;
      EXPECT_EQ(valid, checkable) << "pdfsig after " << step.name << "\n" << ps.output;
      auto qc = RunTool("qpdf --check " + q(path) + " 2>&1");
      EXPECT_NE(qc.exitCode, 2) << "qpdf after " << step.name << "\n" << qc.output;
    }
  }
}

}  // namespace
