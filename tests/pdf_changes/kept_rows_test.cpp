// Verdicts of the change analysis that no other row holds, each beside its benign twin: objects
// with two roles in the signed revision (document information that is also a page's resources,
// metadata that is also a page's content, an annotation list two pages share), an annotation whose
// only flag is Invisible (shown by every viewer for the types it knows), certifications whose /P
// is missing or out of range (level 2), an /OpenAction added after signing, and a document
// timestamp with one hidden and one visible widget. Each row is judged by its kind only (a problem,
// an overlay, allowed), so that the texts may change while the verdicts stay.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/pdf/changes.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

enum class Kind { Allowed, Overlay, Problem };

const char* kindName(Kind k) { return k == Kind::Allowed ? "allowed" : k == Kind::Overlay ? "overlay" : "problem"; }

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& t : v) s += "\n  " + t;
  return s;
}

// The analysis of everything after signedEnd, as the kind of its verdict.
void expectKind(const std::string& name, const std::string& file, std::int64_t signedEnd, Kind want) {
  auto rep = pdf::CheckChangesAfter(file, signedEnd);
  ASSERT_TRUE(rep.ok()) << name << ": " << rep.error().Message();
  const Kind got = !rep->Problems.empty() ? Kind::Problem : !rep->Overlays.empty() ? Kind::Overlay : Kind::Allowed;
  EXPECT_EQ(kindName(got), std::string(kindName(want)))
      << name << "\nproblems:" << joined(rep->Problems) << "\noverlays:" << joined(rep->Overlays)
      << "\nnotes:" << joined(rep->Notes);
  EXPECT_EQ(rep->Allowed, want != Kind::Problem) << name;
}

std::string font() { return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"; }

// Our stand-in signature over doc (certified at `certify` when not 0).
std::string signedWith(const std::string& doc, int certify = 0) {
  pdf::SignOptions o = pdftest::StandInOptions(doc);
  o.Certify = certify;
  return pdftest::SignStandIn(o);
}

// A document whose page 3 draws content 4 with resources 5 (font 6); object 7 is the document
// information, 8 the XMP metadata. shareInfo makes the information the page's resources too;
// shareMetadata makes the metadata the page's content too.
std::string rolesDocument(bool shareInfo, bool shareMetadata) {
  pdftest::Builder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Metadata " + std::string(shareMetadata ? "4" : "8") + " 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources " +
               std::string(shareInfo ? "7" : "5") + " 0 R >>");
  b.obj(4, pdftest::Stream("", "BT /F1 24 Tf 100 700 Td (SIGNED PRICE 1,000 EUR) Tj ET"));
  b.obj(5, "<< /Font << /F1 6 0 R >> >>");
  b.obj(6, font());
  b.obj(7, "<< /Title (Contract) /Font << /F1 6 0 R >> >>");
  b.obj(8, pdftest::Stream(" /Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"));
  b.table(" /Info 7 0 R");
  return b.out;
}

TEST(KeptVerdicts, ObjectsWithTwoRoles) {
  KX_REQUIRE_TOOLS("pdftotext");
  // The information rewritten: a new title, and a font whose name says another price.
  auto rewriteInfo = [](const std::string& f) {
    return pdftest::UpdateWith(f, [](pdf::Reader& r, pdf::Update& u) {
      pdf::Dict info = r.GetObject(7)->GetDict().Copy();
      info.Set("Title", pdf::String{"Contract, revised"});
      pdf::Dict fonts = pdf::NewDict();
      fonts.Set("F1", u.Add(pdf::NewDict()));
      info.Set("Font", fonts);
      u.Replace(7, 0, info);
    });
  };
  auto rewriteMetadata = [](const std::string& f) {
    return pdftest::UpdateWith(f, [](pdf::Reader& r, pdf::Update& u) {
      const pdf::Ref md = *r.Catalog()->Get("Metadata").GetRef();
      pdf::Dict d = pdf::NewDict();
      d.Set("Type", pdf::Name{"Metadata"});
      d.Set("Subtype", pdf::Name{"XML"});
      u.Replace(md.Num, 0,
                pdf::NewStream(d,
                               "BT /F1 24 Tf 100 700 Td (SIGNED PRICE 9,000 EUR) Tj ET <x:xmpmeta "
                               "xmlns:x=\"adobe:ns:meta/\"/>"));
    });
  };
  struct Row {
    std::string name;
    bool shareInfo, shareMetadata;
    std::function<std::string(const std::string&)> later;
    Kind want;
  } rows[] = {
      {"information that is also the page's resources, rewritten", true, false, rewriteInfo, Kind::Problem},
      {"information used by nothing else, rewritten", false, false, rewriteInfo, Kind::Allowed},
      {"metadata that is also the page's content, rewritten", false, true, rewriteMetadata, Kind::Problem},
      {"metadata used by nothing else, rewritten", false, false, rewriteMetadata, Kind::Allowed},
  };
  const std::string dir = testsupport::ScratchDir("kept-roles");
  for (const Row& row : rows) {
    const std::string one = signedWith(rolesDocument(row.shareInfo, row.shareMetadata));
    const std::string later = row.later(one);
    expectKind(row.name, later, static_cast<std::int64_t>(one.size()), row.want);
    // poppler shows the new price exactly where the metadata is the page's content.
    testsupport::WriteFile(dir + "/later.pdf", later);
    auto shown = testsupport::RunTool("pdftotext " + testsupport::ShellQuote(dir + "/later.pdf") + " - 2>&1");
    EXPECT_EQ(shown.output.find("9,000 EUR") != std::string::npos, row.shareMetadata) << row.name << shown.output;
  }
}

// Pages 3 and 5 share the annotation list 7 (holding the text note 8); page 9 has a list 10 of its
// own (holding the note 11).
std::string sharedAnnotsDocument() {
  return pdftest::ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R 9 0 R] /Count 3 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots 7 0 R >>",
      pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f"),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R /Resources << >> /Annots 7 0 R >>",
      pdftest::Stream("", "0 1 0 rg 100 100 200 200 re f"),
      "[8 0 R]",
      "<< /Type /Annot /Subtype /Text /Rect [50 50 70 70] /Contents (note) >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R /Resources << >> /Annots 10 0 R >>",
      "[11 0 R]",
      "<< /Type /Annot /Subtype /Text /Rect [50 50 70 70] /Contents (own note) >>",
  });
}

TEST(KeptVerdicts, AnnotationListTwoPagesShare) {
  auto replaceEntry = [](std::int64_t list) {
    return [list](const std::string& f) {
      return pdftest::UpdateWith(f, [list](pdf::Reader&, pdf::Update& u) {
        pdf::Ref other = u.Add(pdftest::Annot("Text", 300, 300, 320, 320));
        u.Replace(list, 0, pdf::Array{other});
      });
    };
  };
  auto emptied = [](std::int64_t list) {
    return [list](const std::string& f) {
      return pdftest::UpdateWith(f, [list](pdf::Reader&, pdf::Update& u) { u.Replace(list, 0, pdf::Array{}); });
    };
  };
  struct Row {
    std::string name;
    std::function<std::string(const std::string&)> later;
    Kind want;
  } rows[] = {
      {"the shared list's note replaced", replaceEntry(7), Kind::Problem},
      {"the shared list emptied", emptied(7), Kind::Problem},
      {"a page's own list's note replaced", replaceEntry(10), Kind::Problem},
      // The benign twins: our later signature on a page whose list is shared (its stamp then
      // shows on both pages) or not, and a markup annotation in the shared list.
      {"our later signature on the first page",
       [](const std::string& f) { return pdftest::SignStandIn(f, {pdftest::Box(0, 100, 100, 200, 150)}); },
       Kind::Allowed},
      {"our later signature on the third page",
       [](const std::string& f) { return pdftest::SignStandIn(f, {pdftest::Box(2, 100, 100, 200, 150)}); },
       Kind::Allowed},
      {"a square added to the shared list",
       [](const std::string& f) {
         return pdftest::UpdateWith(f, [](pdf::Reader& r, pdf::Update& u) {
           pdf::Array a = *r.GetObject(7)->GetArray();
           a.push_back(u.Add(pdftest::Annot("Square", 100, 100, 120, 120)));
           u.Replace(7, 0, a);
         });
       },
       Kind::Overlay},
  };
  const std::string one = signedWith(sharedAnnotsDocument());
  for (const Row& row : rows) expectKind(row.name, row.later(one), static_cast<std::int64_t>(one.size()), row.want);
}

// A Square drawn red over the page's content, added after signing with the given /F (absent when
// negative).
std::string squareAdded(const std::string& f, int flags) {
  return pdftest::UpdateWith(f, [flags](pdf::Reader& r, pdf::Update& u) {
    pdf::Dict sq = pdftest::Annot("Square", 100, 100, 300, 300);
    if (flags >= 0) sq.Set("F", pdf::Object(flags));
    pdf::Dict form = pdf::NewDict();
    form.Set("Type", pdf::Name{"XObject"});
    form.Set("Subtype", pdf::Name{"Form"});
    form.Set("BBox", pdftest::RectOf(0, 0, 200, 200));
    pdf::Dict ap = pdf::NewDict();
    ap.Set("N", u.Add(pdf::NewStream(form, "1 0 0 rg 0 0 200 200 re f")));
    sq.Set("AP", ap);
    pdftest::AddAnnot(r, u, 0, u.Add(sq));
  });
}

// The red of pdftoppm's rendering at the middle of the square: whether poppler shows it.
bool popplerShowsRed(const std::string& file) {
  const std::string dir = testsupport::ScratchDir("kept-render");
  testsupport::WriteFile(dir + "/f.pdf", file);
  // 10 dpi: the page is 83 x 117 pixels; the square's middle (200, 200) is at (28, 89).
  auto r = testsupport::RunTool("pdftoppm -r 10 -singlefile -f 1 -l 1 " + testsupport::ShellQuote(dir + "/f.pdf") +
                                " " + testsupport::ShellQuote(dir + "/p") + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string ppm = testsupport::ReadFile(dir + "/p.ppm");
  // "P6\n83 117\n255\n" then RGB rows.
  std::size_t at = 0;
  for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) at = ppm.find('\n', at) + 1;
  const std::size_t px = at + (89 * 83 + 28) * 3;
  if (at == 0 || px + 2 >= ppm.size()) return false;
  return static_cast<unsigned char>(ppm[px]) > 200 && static_cast<unsigned char>(ppm[px + 1]) < 80;
}

TEST(KeptVerdicts, InvisibleFlagAloneShows) {
  KX_REQUIRE_TOOLS("pdftoppm");
  const std::string one = signedWith(pdftest::ClassicPDF(pdftest::OnePageObjects()));
  const auto end = static_cast<std::int64_t>(one.size());
  struct Row {
    std::string name;
    int flags;
    bool shown;
  } rows[] = {{"no flags", -1, true}, {"Invisible alone", 1, true}, {"Invisible and Print", 5, true}};
  for (const Row& row : rows) {
    const std::string later = squareAdded(one, row.flags);
    EXPECT_EQ(popplerShowsRed(later), row.shown) << row.name;
    expectKind(row.name, later, end, row.shown ? Kind::Overlay : Kind::Allowed);
  }
}

// A document with a form (catalog 1, form 5 with an empty /Fields) signed with a certification
// written by hand: its DocMDP reference's /TransformParams carry /P with the given value (none when
// absent).
std::string certifiedBy(const std::optional<pdf::Object>& p) {
  std::vector<std::string> objs = pdftest::OnePageObjects("", " /AcroForm 5 0 R");
  objs.push_back("<< /Fields [] >>");
  const std::string doc = pdftest::ClassicPDF(objs);
  pdf::Dict tp = pdf::NewDict();
  tp.Set("Type", pdf::Name{"TransformParams"});
  tp.Set("V", pdf::Name{"1.2"});
  if (p) tp.Set("P", *p);
  pdf::Dict ref = pdf::NewDict();
  ref.Set("Type", pdf::Name{"SigRef"});
  ref.Set("TransformMethod", pdf::Name{"DocMDP"});
  ref.Set("TransformParams", tp);
  pdf::Dict extra = pdf::NewDict();
  extra.Set("Reference", pdf::Array{ref});
  return pdftest::SignInto(
      doc,
      [](pdf::Reader& r, pdf::Update& u, pdf::Ref sig) {
        pdf::Dict field = pdftest::Annot("Widget", 0, 0, 0, 0);
        field.Set("FT", pdf::Name{"Sig"});
        field.Set("T", pdf::String{"Certifying"});
        field.Set("V", sig);
        field.Set("F", pdf::Object(132));
        field.Set("P", pdf::Ref{3, 0});
        pdf::Ref f = u.Add(field);
        pdftest::AddField(r, u, f);
        pdftest::AddAnnot(r, u, 0, f);
        pdf::Dict perms = pdf::NewDict();
        perms.Set("DocMDP", sig);
        pdf::Dict cat = r.Catalog()->Copy();
        cat.Set("Perms", perms);
        u.Replace(1, 0, cat);
      },
      extra);
}

TEST(KeptVerdicts, CertificationWithoutAValidLevelIsLevelTwo) {
  auto laterSignature = [](const std::string& f) {
    return pdftest::SignIntoNewField(f, "Later", pdftest::RectOf(0, 0, 0, 0));
  };
  auto freeText = [](const std::string& f) {
    return pdftest::UpdateWith(f, [](pdf::Reader& r, pdf::Update& u) {
      pdftest::AddAnnot(r, u, 0, u.Add(pdftest::Annot("FreeText", 100, 600, 200, 650)));
    });
  };
  struct Row {
    std::string name;
    std::optional<pdf::Object> p;
    Kind laterSig, annotation;
  } rows[] = {
      {"/P missing", std::nullopt, Kind::Allowed, Kind::Problem},
      {"/P 0", pdf::Object(0), Kind::Allowed, Kind::Problem},
      {"/P 4", pdf::Object(4), Kind::Allowed, Kind::Problem},
      {"/P -1", pdf::Object(-1), Kind::Allowed, Kind::Problem},
      {"/P (1)", pdf::Object(pdf::String{"1"}), Kind::Allowed, Kind::Problem},
      {"/P /1", pdf::Object(pdf::Name{"1"}), Kind::Allowed, Kind::Problem},
      {"/P 1", pdf::Object(1), Kind::Problem, Kind::Problem},
      {"/P 2", pdf::Object(2), Kind::Allowed, Kind::Problem},
      {"/P 3", pdf::Object(3), Kind::Allowed, Kind::Overlay},
  };
  for (const Row& row : rows) {
    const std::string& name = row.name;
    const std::string one = certifiedBy(row.p);
    const auto end = static_cast<std::int64_t>(one.size());
    expectKind(name + ", a later signature", laterSignature(one), end, row.laterSig);
    expectKind(name + ", an annotation", freeText(one), end, row.annotation);
  }
}

TEST(KeptVerdicts, OpenActionAddedAfterSigning) {
  const std::string plain = pdftest::ClassicPDF(pdftest::OnePageObjects());
  for (int certify : {0, 2, 3}) {
    const std::string one = signedWith(plain, certify);
    const std::string later = pdftest::UpdateWith(one, [](pdf::Reader& r, pdf::Update& u) {
      pdf::Dict js = pdf::NewDict();
      js.Set("S", pdf::Name{"JavaScript"});
      js.Set("JS", pdf::String{"app.alert('x')"});
      pdf::Dict cat = r.Catalog()->Copy();
      cat.Set("OpenAction", u.Add(js));
      u.Replace(r.Trailer.Get("Root").GetRef()->Num, 0, cat);
    });
    expectKind("/OpenAction, certified " + pdftest::Num(certify), later, static_cast<std::int64_t>(one.size()),
               Kind::Problem);
  }
}

// A document timestamp whose field has two widgets on the first page with the given flags and
// boxes (a hidden one, a visible one, or two hidden ones).
std::string timestampWithWidgets(const std::string& f, const std::vector<std::pair<int, pdf::Array>>& widgets) {
  pdf::Dict extra = pdf::NewDict();
  extra.Set("Type", pdf::Name{"DocTimeStamp"});
  extra.Set("SubFilter", pdf::Name{"ETSI.RFC3161"});
  return pdftest::SignInto(
      f,
      [&](pdf::Reader& r, pdf::Update& u, pdf::Ref sig) {
        const pdf::Ref field = u.Reserve();
        pdf::Array kids;
        for (const auto& [flags, rect] : widgets) {
          pdf::Dict w = pdf::NewDict();
          w.Set("Type", pdf::Name{"Annot"});
          w.Set("Subtype", pdf::Name{"Widget"});
          w.Set("Parent", field);
          w.Set("Rect", rect);
          w.Set("F", pdf::Object(flags));
          w.Set("P", pdf::Ref{pdftest::PageNum(r, 0), 0});
          pdf::Dict form = pdf::NewDict();
          form.Set("Type", pdf::Name{"XObject"});
          form.Set("Subtype", pdf::Name{"Form"});
          form.Set("BBox", pdftest::RectOf(0, 0, 100, 50));
          pdf::Dict ap = pdf::NewDict();
          ap.Set("N", u.Add(pdf::NewStream(form, "0 0 0 rg 0 0 100 50 re f")));
          w.Set("AP", ap);
          pdf::Ref wr = u.Add(w);
          kids.push_back(wr);
          pdftest::AddAnnot(r, u, 0, wr);
        }
        pdf::Dict fd = pdf::NewDict();
        fd.Set("FT", pdf::Name{"Sig"});
        fd.Set("T", pdf::String{"Timestamp"});
        fd.Set("V", sig);
        fd.Set("Kids", kids);
        u.Set(field.Num, fd);
        pdftest::AddField(r, u, field);
      },
      extra);
}

TEST(KeptVerdicts, TimestampWithAVisibleWidgetIsVisible) {
  std::vector<std::string> objs = pdftest::OnePageObjects("", " /AcroForm 5 0 R");
  objs.push_back("<< /Fields [] >>");
  const std::string one = signedWith(pdftest::ClassicPDF(objs), 1);
  const auto end = static_cast<std::int64_t>(one.size());
  const pdf::Array box = pdftest::RectOf(100, 400, 200, 450);
  // Hidden (2), or on no screen and not printed (NoView 32 without Print): nothing shows.
  expectKind("one hidden widget, one visible", timestampWithWidgets(one, {{2, box}, {4, box}}), end, Kind::Problem);
  expectKind("one visible widget, one hidden", timestampWithWidgets(one, {{4, box}, {2, box}}), end, Kind::Problem);
  expectKind("both widgets hidden", timestampWithWidgets(one, {{2, box}, {32, box}}), end, Kind::Allowed);
}

}  // namespace
