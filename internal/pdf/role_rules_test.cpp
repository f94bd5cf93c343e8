// The rule of each role, row by row: for each allowance a benign update as real writers make it
// (allowed) beside one that uses the same allowance to change what the signed revision shows (a
// problem).
#include "internal/pdf/role_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/pdf/changes.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/writer.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"

namespace pdf {
namespace {

using pdftest::Box;
using pdftest::ClassicPDF;
using pdftest::SignStandIn;
using pdftest::UpdateWith;
using pdftest::Verdict;

std::string signAs(const std::string& in, int certify, std::vector<Placement> boxes = {}) {
  SignOptions o = pdftest::StandInOptions(in);
  o.Certify = certify;
  o.Placements = std::move(boxes);
  return SignStandIn(o);
}

// Object num rewritten by change.
std::function<void(Reader&, Update&)> rewrite(std::int64_t num, const std::function<void(Dict&)>& change) {
  return [=](Reader& r, Update& u) {
    Dict d = r.GetObject(num)->GetDict().Copy();
    change(d);
    u.Replace(num, 0, d);
  };
}

Dict fontDict(const std::string& base) {
  Dict f = NewDict();
  f.Set("Type", Name{"Font"});
  f.Set("Subtype", Name{"Type1"});
  f.Set("BaseFont", Name{base});
  return f;
}

// /DR << /Font << name: a new font >> >> added to the form, object 6.
std::function<void(Reader&, Update&)> fontAdded(const std::string& name) {
  return [=](Reader& r, Update& u) {
    Ref font = u.Add(fontDict("Courier"));
    Dict form = r.GetObject(6)->GetDict().Copy();
    Dict fonts = NewDict();
    fonts.Set(name, font);
    Dict dr = NewDict();
    dr.Set("Font", fonts);
    form.Set("DR", dr);
    u.Replace(6, 0, form);
  };
}

// A form (object 6) of one page: a text field "amount" (5) whose appearance (7) shows its value,
// and a field "note" (9) whose kid widget (10) takes its default appearance from it. The form's
// own default appearance names Helv; /DR has none of the fonts named.
std::string namedFontsForm() {
  return ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [5 0 R 10 0 R] "
      ">>",
      pdftest::Stream("", "BT /F1 12 Tf 72 760 Td (Amount due now:) Tj ET"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (amount) /V (1,000 EUR) /DA (/Amt 12 Tf 0 g) /Rect [200 750 400 "
      "775] /P 3 0 R /F 4 /AP << /N 7 0 R >> >>",
      "<< /Fields [5 0 R 9 0 R] /DA (/Helv 0 Tf 0 g) >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 25] /Resources << /Font << /Amt 8 0 R >> >>",
                      "/Tx BMC BT /Amt 12 Tf 2 6 Td (1,000 EUR) Tj ET EMC"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /FT /Tx /T (note) /DA (/Cour 10 Tf 0 g) /Kids [10 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /Parent 9 0 R /Rect [200 700 400 725] /P 3 0 R /F 4 /AP << /N 11 0 R >> >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 25]", ""),
  });
}

// A form whose text field "amount" (5) has no default appearance of its own and shows as `ap`
// says (its /AP and /AS keys): the form's default appearance (6) draws it where that is no
// appearance of its own.
std::string drawnField(const std::string& ap) {
  return ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [5 0 R] >>",
      pdftest::Stream("", "BT /F1 12 Tf 72 760 Td (Amount due now:) Tj ET"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (amount) /V (1,000 EUR) /Rect [200 750 400 775] /P 3 0 R /F 4 " +
          ap + " >>",
      "<< /Fields [5 0 R] /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv 8 0 R >> >> >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 25] /Resources << /Font << /Helv 8 0 R >> >>",
                      "/Tx BMC BT /Helv 12 Tf 2 6 Td (1,000 EUR) Tj ET EMC"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

// A form whose text field (5) names the form dictionary (6) as its /Parent, as some producers
// write it; pageExtra goes into the page (object 3).
std::string parentIsTheForm(const std::string& pageExtra) {
  return ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Annots [5 0 R]" + pageExtra + " >>",
      pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Parent 6 0 R /Rect [100 700 300 730] /P 3 0 R /F 4 /AP << "
      "/N 7 0 R >> >>",
      "<< /Fields [5 0 R] /DA (/Helv 0 Tf 0 g) >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 30]", ""),
  });
}

// A file whose second revision moved the catalog (1, with the form 6 and the XMP stream 7) to a
// new object (9), leaving the old one in the table; pageExtra goes into the page (object 3).
std::string catalogMoved(const std::string& pageExtra) {
  pdftest::Builder b;
  const std::string xmp =
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R /Metadata 7 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R" + pageExtra + " >>");
  b.stream(4, "", "0 0 1 rg 100 100 200 200 re f");
  b.obj(6, "<< /Fields [] >>");
  b.stream(7, " /Type /Metadata /Subtype /XML", xmp + "<?xpacket end=\"w\"?>");
  b.table();
  b.obj(9, "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R /Metadata 7 0 R /PageMode /UseNone >>");
  std::size_t at = b.table("", false);
  (void)at;
  std::string out = b.out;
  // The second section names the new catalog.
  const std::size_t trailer = out.rfind("trailer\n<<");
  out.insert(trailer + 10, " /Root 9 0 R");
  return out;
}

// The XMP stream (7) rewritten in place.
void xmpRewritten(Reader&, Update& u) {
  Dict d = NewDict();
  d.Set("Type", Name{"Metadata"});
  d.Set("Subtype", Name{"XML"});
  u.Replace(7, 0,
            Object(NewStream(d,
                             "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "
                             "xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta><?xpacket end=\"w\"?>")));
}

// A form whose text field "amount" (5) shows its value through its appearance (7); an approval
// signature locks the field "locked" (9); "fixed" (11) is read-only.
std::string fillableForm() {
  return ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [5 0 R 9 0 R 11 "
      "0 R] >>",
      pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (amount) /Rect [100 700 300 730] /P 3 0 R /F 4 /DA (/Helv 12 Tf 0 "
      "g) /AP << /N 7 0 R >> >>",
      "<< /Fields [5 0 R 9 0 R 11 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 8 0 R >> >> >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 30]", ""),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (locked) /Rect [100 600 300 630] /P 3 0 R /F 4 /DA (/Helv 12 Tf 0 "
      "g) /AP << /N 10 0 R >> >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 30]", ""),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /Ff 1 /T (fixed) /Rect [100 500 300 530] /P 3 0 R /F 4 /DA (/Helv 12 "
      "Tf 0 g) /AP << /N 12 0 R >> >>",
      pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 200 30]", ""),
  });
}

// Field num given a value and its appearance object ap that shows it, as a viewer's filling does.
std::function<void(Reader&, Update&)> filled(std::int64_t num, std::int64_t ap, const std::string& value) {
  return [=](Reader& r, Update& u) {
    Dict d = r.GetObject(num)->GetDict().Copy();
    d.Set("V", String{value});
    u.Replace(num, 0, d);
    Dict form = NewDict();
    form.Set("Type", Name{"XObject"});
    form.Set("Subtype", Name{"Form"});
    form.Set("BBox", pdftest::RectOf(0, 0, 200, 30));
    u.Replace(ap, 0, NewStream(form, "/Tx BMC BT /Helv 12 Tf 2 8 Td (" + value + ") Tj ET EMC"));
  };
}

// One page written in place inside the page tree's /Kids (object 2): no object of its own.
// secondPage: another page written in place after it (its dictionary's keys), if any.
std::string directPage(const std::string& secondPage = "") {
  const std::string second = secondPage.empty()
                                 ? ""
                                 : " << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]" + secondPage + " >>";
  return ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R /Resources << >> "
      ">>" +
          second + "] /Count " + (secondPage.empty() ? "1" : "2") + " >>",
      pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f"),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R /Resources << >> /Annots [] >>",
  });
}

// The page written in place replaced by what `to` makes of the reader and update (a reference or
// a dictionary), and the page tree written again.
std::function<void(Reader&, Update&)> kidReplaced(const std::function<Object(Reader&, Update&, const Dict& page)>& to) {
  return [=](Reader& r, Update& u) {
    Dict tree = r.GetObject(2)->GetDict().Copy();
    Array kids = *tree.Get("Kids").GetArray();
    kids[0] = to(r, u, kids[0].GetDict());
    tree.Set("Kids", kids);
    u.Replace(2, 0, tree);
  };
}

// A signature into a new invisible field that no page lists, so that the pages stay as they are.
std::string signedBesideThePages(const std::string& in) {
  return pdftest::SignInto(in, [](Reader& r, Update& u, Ref sig) {
    Dict field = NewDict();
    field.Set("FT", Name{"Sig"});
    field.Set("T", String{"First"});
    field.Set("V", sig);
    field.Set("Rect", pdftest::RectOf(0, 0, 0, 0));
    Dict form = NewDict();
    form.Set("Fields", Array{u.Add(field)});
    form.Set("SigFlags", Object(3));
    Dict cat = r.Catalog()->Copy();
    cat.Set("AcroForm", u.Add(form));
    u.Replace(1, 0, cat);
  });
}

// The page as it was, with an ink annotation listed.
Dict withInk(Update& u, const Dict& page) {
  Dict d = page.Copy();
  d.Set("Annots", Array{u.Add(pdftest::Annot("Ink", 100, 100, 150, 150))});
  return d;
}

TEST(RoleRules, BenignBesideAbuse) {
  struct Row {
    std::string name;
    std::string file;
    std::int64_t end;
    Verdict want;
    std::optional<bool> filled;  // the report's FormFilled, where it matters
  };
  std::vector<Row> rows;
  auto add = [&](const std::string& name, const std::string& signedFile,
                 const std::function<std::string(const std::string&)>& later, const Verdict& want,
                 std::optional<bool> formFilled = std::nullopt) {
    rows.push_back({name, later(signedFile), static_cast<std::int64_t>(signedFile.size()), want, formFilled});
  };
  auto update = [](const std::function<void(Reader&, Update&)>& fn) {
    return [=](const std::string& in) { return UpdateWith(in, fn); };
  };
  auto ourSignature = [](const std::string& in) { return SignStandIn(in, {Box(0, 400, 50, 550, 100)}); };

  // Fonts added to the form's resources: a later signer's own font under a new name, or a font
  // under a name that a default appearance (the form's, a field's, a parent field's) names.
  const std::string dr = "biểu mẫu (AcroForm) bị sửa khóa /DR";
  for (int level : {0, 2}) {
    const std::string lv = level == 0 ? " (approval)" : " (P2)";
    const std::string doc = signAs(namedFontsForm(), level);
    add("font added under a name of its own" + lv, doc, update(fontAdded("SigFont")), {});
    add("font added under the field's name" + lv, doc, update(fontAdded("Amt")), {{dr}, {}, {}});
    add("font added under the form's name" + lv, doc, update(fontAdded("Helv")), {{dr}, {}, {}});
    add("font added under a parent field's name" + lv, doc, update(fontAdded("Cour")), {{dr}, {}, {}});
  }

  // The form's default appearance changed: harmless while every field has an appearance of its
  // own, a problem while one is drawn from it (no /AP /N stream, nor a dictionary of them with an
  // /AS naming one).
  auto whiteText = update(rewrite(6, [](Dict& f) { f.Set("DA", String{"/Helv 12 Tf 1 g"}); }));
  const std::string da = "biểu mẫu (AcroForm) bị sửa khóa /DA";
  add("form's text made white, the field's own appearance a stream", SignStandIn(drawnField("/AP << /N 7 0 R >>")),
      whiteText, {});
  add("form's text made white, the field's state named",
      SignStandIn(drawnField("/AP << /N << /On 7 0 R >> >> /AS /On")), whiteText, {});
  add("form's text made white, the field's normal appearance empty", SignStandIn(drawnField("/AP << /N << >> >>")),
      whiteText, {{da}, {}, {}});
  add("form's text made white, the field's state not in its appearances",
      SignStandIn(drawnField("/AP << /N << /On 7 0 R >> >> /AS /Off")), whiteText, {{da}, {}, {}});
  add("form's text made white, the field without appearance", SignStandIn(drawnField("")), whiteText, {{da}, {}, {}});

  // The form dictionary named by other objects: by its fields' /Parent (a back-pointer, no use of
  // it), by a catalog nothing reaches any more; or used by the page as its resources (then the
  // page's, and nothing may change).
  add("later signature, the field's /Parent the form", SignStandIn(parentIsTheForm(" /Resources << >>")), ourSignature,
      {});
  add("later signature, the form also the page's resources", SignStandIn(parentIsTheForm(" /Resources 6 0 R")),
      ourSignature, {{"đối tượng 6 bị sửa (từ điển)"}, {}, {}});
  add("later signature, the old catalog left in the table", SignStandIn(catalogMoved(" /Resources << >>")),
      ourSignature, {});
  add("XMP rewritten, the old catalog left in the table", SignStandIn(catalogMoved(" /Resources << >>")),
      update(xmpRewritten), {{}, {"metadata XMP được cập nhật"}, {}});
  add("XMP rewritten, the old catalog still reached from the page",
      SignStandIn(catalogMoved(" /Resources << /Properties << /MC0 1 0 R >> >>")), update(xmpRewritten),
      {{"đối tượng 7 bị sửa (Metadata)"}, {}, {}});

  // A direct value of the catalog rewritten through a reference: the same value is no change (see
  // DirectValueMadeIndirect), another is.
  const std::string intents = SignStandIn(ClassicPDF(pdftest::OnePageObjects(
      "", " /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB) >>]")));
  add("output intent made indirect with another value", intents, update([](Reader& r, Update& u) {
        Dict intent = NewDict();
        intent.Set("Type", Name{"OutputIntent"});
        intent.Set("S", Name{"GTS_PDFA1"});
        intent.Set("OutputConditionIdentifier", String{"FOGRA39"});
        Dict cat = r.Catalog()->Copy();
        cat.Set("OutputIntents", Array{u.Add(intent)});
        u.Replace(1, 0, cat);
      }),
      {{"mục gốc tài liệu bị sửa khóa /OutputIntents"}, {}, {}});

  // Form filling after an approval signature, as after a certification that allows it; the
  // fields the signature locks and the read-only ones keep their values.
  const std::string approved = pdftest::SignIntoNewField(SignStandIn(fillableForm()), "Locking",
                                                         pdftest::RectOf(0, 0, 0, 0), [](Update&, Dict& field) {
                                                           Dict lock = NewDict();
                                                           lock.Set("Type", Name{"SigFieldLock"});
                                                           lock.Set("Action", Name{"Include"});
                                                           lock.Set("Fields", Array{String{"locked"}});
                                                           field.Set("Lock", lock);
                                                         });
  add("field filled after an approval", approved, update(filled(5, 7, "Nguyen Van A")), {}, true);
  add("field filled after a certification allowing it", signAs(fillableForm(), 2), update(filled(5, 7, "Nguyen Van A")),
      {}, true);
  add("locked field filled after an approval", approved, update(filled(9, 10, "9,000 EUR")),
      {{"trường \"locked\" bị khóa khi ký nhưng bị đổi giá trị", "đối tượng 10 bị sửa (XObject)"}, {}, {}});
  add("read-only field filled after an approval", approved, update(filled(11, 12, "9,000 EUR")),
      {{"trường \"fixed\" chỉ đọc nhưng bị đổi giá trị", "đối tượng 12 bị sửa (XObject)"}, {}, {}});
  add("field filled after a certification allowing no change", signAs(fillableForm(), 1),
      update(filled(5, 7, "Nguyen Van A")), {{"đối tượng 5 bị sửa (Annot)", "đối tượng 7 bị sửa (XObject)"}, {}, {}});

  // A page written in place in the page tree: a later signature's widget is added to it as our
  // signer adds it (the page made an object of its own, equal to it but for /Annots), or in place;
  // anything else that changes the page, or puts another object in its place, is a problem.
  const std::string direct = signedBesideThePages(directPage());
  add("our visible signature on a page written in place", direct, ourSignature, {});
  add("second visible signature on a page written in place", signAs(directPage(), 0, {Box(0, 50, 50, 200, 100)}),
      ourSignature, {});
  add("annotation added to the page in place", direct,
      update(kidReplaced([](Reader&, Update& u, const Dict& page) { return Object(withInk(u, page)); })),
      {{}, {}, {"có thêm chú thích/hình vẽ (Ink) sau khi ký, không kèm chữ ký số"}});
  // Earlier versions of our signer added the widget in place; the page beside it is no change, and
  // what happens to its own annotations is judged.
  const std::string twoDirect = signedBesideThePages(directPage(" /Contents 3 0 R"));
  add("annotation added in place to one of two pages written in place", twoDirect,
      update(kidReplaced([](Reader&, Update& u, const Dict& page) { return Object(withInk(u, page)); })),
      {{}, {}, {"có thêm chú thích/hình vẽ (Ink) sau khi ký, không kèm chữ ký số"}});
  add("the other page written in place loses its annotation",
      signedBesideThePages(directPage(" /Contents 3 0 R /Annots [4 0 R]")), update([](Reader& r, Update& u) {
        Dict tree = r.GetObject(2)->GetDict().Copy();
        Array kids = *tree.Get("Kids").GetArray();
        Dict second = kids[1].GetDict().Copy();
        second.Del("Annots");
        kids[1] = second;
        tree.Set("Kids", kids);
        u.Replace(2, 0, tree);
      }),
      {{"danh sách chú thích của trang bị thay đổi"}, {}, {}});
  add("page made an object of its own with an annotation", direct,
      update(kidReplaced([](Reader&, Update& u, const Dict& page) { return Object(u.Add(withInk(u, page))); })),
      {{}, {}, {"có thêm chú thích/hình vẽ (Ink) sau khi ký, không kèm chữ ký số"}});
  add("page made an object of its own with other contents", direct,
      update(kidReplaced([](Reader&, Update& u, const Dict& page) {
        Dict d = withInk(u, page);
        d.Set("Contents", u.Add(NewStream(NewDict(), "1 0 0 rg 0 0 595 842 re f")));
        return Object(u.Add(d));
      })),
      {{"trang bị sửa khóa /Contents"}, {}, {}});
  add("page replaced by an object of the signed revision", direct,
      update(kidReplaced([](Reader&, Update&, const Dict&) {
        return Object(Ref{4, 0});
      })),
      {{"đối tượng 2 bị sửa (Pages)"}, {}, {}});

  for (const Row& r : rows) {
    pdftest::ExpectVerdict(r.name, r.file, r.end, r.want);
    if (r.filled) {
      auto rep = CheckChangesAfter(r.file, r.end);
      ASSERT_TRUE(rep.ok()) << r.name;
      EXPECT_EQ(rep->FormFilled, *r.filled) << r.name;
    }
  }
}

// A direct value of the signed catalog written again, as some signers write it, as a reference to
// an object equal to it: no change, whatever the depth. (The value made another on the way is a
// problem: BenignBesideAbuse.)
TEST(RoleRules, DirectValueMadeIndirect) {
  // The value at catalog key `key` given by `made` the reader, the update and that value.
  auto rewritten = [](const std::string& key, const std::function<Object(Update&, const Object&)>& made) {
    return [=](const std::string& in) {
      return UpdateWith(in, [&](Reader& r, Update& u) {
        Dict cat = r.Catalog()->Copy();
        cat.Set(key, made(u, cat.Get(key)));
        u.Replace(1, 0, cat);
      });
    };
  };
  // The array's element i made a reference.
  auto element = [](std::size_t i) {
    return [=](Update& u, const Object& a) {
      Array elems = *a.GetArray();
      elems[i] = u.Add(elems[i].GetDict());
      return Object(elems);
    };
  };
  // The dictionary's entry key given by `inner`.
  auto entry = [](const std::string& key, const std::function<Object(Update&, const Object&)>& inner) {
    return [=](Update& u, const Object& d) {
      Dict copy = d.GetDict().Copy();
      copy.Set(key, inner(u, copy.Get(key)));
      return Object(copy);
    };
  };
  auto whole = [](Update& u, const Object& d) { return Object(u.Add(d.GetDict())); };

  struct Case {
    std::string name, catalogExtra;
    int certify;  // 0: an approval
    std::function<std::string(const std::string&)> later;
  };
  const std::vector<Case> cases = {
      {"output intents", " /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB) >>]",
       0, rewritten("OutputIntents", element(0))},
      {"page labels", " /PageLabels << /Nums [0 << /S /D /St 1 >>] >>", 0,
       rewritten("PageLabels", entry("Nums", element(1)))},
      {"optional content's automatic states",
       " /OCProperties << /OCGs [5 0 R] /D << /Order [5 0 R] /AS [<< /Event /View /OCGs [5 0 R] /Category [/View] >>] "
       ">> >>",
       0, rewritten("OCProperties", entry("D", entry("AS", element(0))))},
      {"the certification's permissions", "", 2, rewritten("Perms", whole)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> objs = pdftest::OnePageObjects("", c.catalogExtra);
    objs.push_back("<< /Type /OCG /Name (Layer) >>");
    const std::string doc = signAs(ClassicPDF(objs), c.certify);
    pdftest::ExpectVerdict(c.name, c.later(doc), static_cast<std::int64_t>(doc.size()), {});
  }
}

}  // namespace
}  // namespace pdf
