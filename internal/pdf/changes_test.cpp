#include "internal/pdf/changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/image/image.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/writer.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/pdf_builder.h"

namespace pdf {
namespace {

using pdftest::ClassicPDF;
using pdftest::Verdict;

using pdftest::AddAnnot;
using pdftest::Annot;
using pdftest::AppendSection;
using pdftest::Box;
using pdftest::ExpectVerdict;
using pdftest::PageDict;
using pdftest::PageNum;
using pdftest::SignStandIn;
using pdftest::UpdateWith;

// A later signature into the existing field object num, with a normal appearance painting paint;
// listed afterwards on page index `on` unless it is negative.
std::string signedIntoField(const std::string& in, std::int64_t num, const std::string& paint, int on = -1) {
  return pdftest::SignInto(in, [=](Reader& r, Update& u, Ref sig) {
    Dict d = r.GetObject(num)->GetDict().Copy();
    Dict ap = NewDict();
    ap.Set("N", u.Add(Object(NewStream(NewDict(), paint))));
    d.Set("AP", ap);
    d.Set("V", sig);
    u.Replace(num, 0, d);
    if (on >= 0) AddAnnot(r, u, on, Ref{num, 0});
  });
}

// A box of ours whose picture is opaque white throughout (an image without a soft mask).
Placement opaqueBox(int page, double x0, double y0, double x1, double y1) {
  Placement p = Box(page, x0, y0, x1, y1);
  p.AppearanceKey = "white";
  p.Appearance = [](double w, double h) -> base::Result<Picture> {
    auto img = std::make_shared<image::Image>(std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
    std::fill(img->pixels.begin(), img->pixels.end(), std::uint8_t{255});
    return Picture(img);
  };
  return p;
}

// A later update that adds a Square annotation of w × h at the corner of the first page.
std::function<void(Reader&, Update&)> squareOver(double w, double h) {
  return [=](Reader& r, Update& u) { AddAnnot(r, u, 0, u.Add(Annot("Square", 0, 0, w, h))); };
}

TEST(CheckChangesAfter, ExpectationTable) {
  // Three A4 pages (595 × 842); page objects 3, 5, 7; a first signature on page 1.
  std::vector<std::string> objs = pdftest::PagesObjects(3);
  objs.push_back("<< /Title (old) >>");
  const std::string base = ClassicPDF(objs, " /Info 9 0 R");
  const std::string one = SignStandIn(base, {Box(0, 10, 10, 110, 50)});
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string small = "có thêm chú thích/hình vẽ (";
  const std::string tail = ") sau khi ký, không kèm chữ ký số";

  struct Case {
    std::string name;
    std::string file;
    Verdict want;
  };
  std::vector<Case> cases{
      {"nothing after", one, {}},
      {"second signature with stamps",
       SignStandIn(one, {Box(1, 10, 10, 110, 50), Box(2, 10, 10, 110, 50), Box(2, 200, 10, 300, 50)}),
       {{}, {"có thêm hình chữ ký ở vị trí khác"}, {}}},
      {"ink",
       UpdateWith(one, [](Reader& r, Update& u) { AddAnnot(r, u, 0, u.Add(Annot("Ink", 100, 100, 200, 200))); }),
       {{}, {}, {small + "Ink" + tail}}},
      {"large square",
       UpdateWith(one, [](Reader& r, Update& u) { AddAnnot(r, u, 1, u.Add(Annot("Square", 0, 0, 595, 500))); }),
       {{}, {}, {"có thêm hình/chú thích lớn (Square) đè lên trang sau khi ký"}}},
      {"link",
       UpdateWith(one, [](Reader& r, Update& u) { AddAnnot(r, u, 0, u.Add(Annot("Link", 1, 1, 2, 2))); }),
       {{"chú thích trên trang được thêm mục không phải chữ ký hay chú thích"}, {}, {}}},
      {"annotation removed",
       UpdateWith(one,
                  [](Reader& r, Update& u) {
                    Dict p = PageDict(r, 0).Copy();
                    p.Set("Annots", Array{});
                    u.Replace(PageNum(r, 0), 0, p);
                  }),
       {{"chú thích trên trang bị xóa bớt"}, {}, {}}},
      {"annotation replaced",
       UpdateWith(one,
                  [](Reader& r, Update& u) {
                    Dict p = PageDict(r, 0).Copy();
                    p.Set("Annots", Array{u.Add(Annot("Ink", 1, 1, 2, 2))});
                    u.Replace(PageNum(r, 0), 0, p);
                  }),
       {{"chú thích trên trang bị sửa"}, {}, {}}},
      {"media box",
       UpdateWith(one,
                  [](Reader& r, Update& u) {
                    Dict p = PageDict(r, 1).Copy();
                    p.Set("MediaBox", Array{Object(0), Object(0), Object(600), Object(842)});
                    u.Replace(PageNum(r, 1), 0, p);
                  }),
       {{"trang bị sửa khóa /MediaBox"}, {}, {}}},
      {"a millionth and a generation are changes",
       UpdateWith(one,
                  [](Reader& r, Update& u) {
                    Dict p = PageDict(r, 1).Copy();
                    p.Set("MediaBox", Array{Object(0), Object(0), Object(595.0000001), Object(842)});
                    p.Set("Parent", Ref{2, 3});
                    u.Replace(PageNum(r, 1), 0, p);
                  }),
       {{"trang bị sửa khóa /Parent"}, {}, {}}},
      {"info rewritten",
       UpdateWith(one,
                  [](Reader&, Update& u) {
                    Dict i = NewDict();
                    i.Set("Title", String{"mới"});
                    u.Replace(9, 0, i);
                  }),
       {{}, {"thông tin tệp (Info) được cập nhật"}, {}}},
      {"content rewritten",
       UpdateWith(one,
                  [](Reader&, Update& u) { u.Replace(4, 0, Object(NewStream(NewDict(), "1 0 0 rg 0 0 9 9 re f"))); }),
       {{"đối tượng 4 bị sửa (stream)"}, {}, {}}},
      {"object freed", AppendSection(one, "", "6 1\n0000000000 00001 f\r\n", ""), {{"đối tượng 6 bị xóa"}, {}, {}}},
      {"root re-pointed",
       UpdateWith(one,
                  [](Reader& r, Update& u) {
                    Ref c = u.Add(r.Catalog()->Copy());
                    (void)c;
                  }),
       {}},
  };
  // The last case as written only adds an object; re-point /Root by hand.
  {
    std::string objs = "39 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    std::int64_t at = static_cast<std::int64_t>(one.size());
    cases.back().file = AppendSection(one, objs, "39 1\n" + pdftest::Pad(at, 10) + " 00000 n\r\n", "");
    cases.back().file.replace(cases.back().file.rfind("/Root 1 0 R"), 11, "/Root 39 0 R");
    cases.back().want = {{"mục gốc (Root) của tài liệu bị thay thế"}, {}, {}};
  }
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, end, c.want);

  // A signed end at or past the end: nothing to judge.
  ExpectVerdict("end of file", one, end + 10, {});
  // A signed end that cannot be opened.
  auto bad = CheckChangesAfter(one, 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("không đọc được phiên bản đã ký: ", 0), 0u);
}

TEST(CheckChangesAfter, SignatureFieldsAddedOrChangedLater) {
  // The signed revision has an empty signature field (object 5) on page 1, visible.
  std::vector<std::string> objs = pdftest::OnePageObjects(" /Annots [5 0 R]", " /AcroForm 6 0 R");
  objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Sig /T (empty) /Rect [300 300 400 350] /P 3 0 R /F 4 >>");
  objs.push_back("<< /Fields [5 0 R] >>");
  const std::string one = SignStandIn(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());

  auto sigWidget = [](double x0, double y0, double x1, double y1) {
    Dict d = Annot("Widget", x0, y0, x1, y1);
    d.Set("FT", Name{"Sig"});
    d.Set("T", String{"late"});
    return d;
  };
  // An unsigned signature widget that paints over the page counts as an overlay; an invisible
  // one passes.
  ExpectVerdict("large empty widget",
                UpdateWith(one, [&](Reader& r, Update& u) { AddAnnot(r, u, 0, u.Add(sigWidget(0, 0, 595, 842))); }),
                end, {{}, {}, {"có thêm hình/chú thích lớn (Widget) đè lên trang sau khi ký"}});
  ExpectVerdict("small empty widget",
                UpdateWith(one, [&](Reader& r, Update& u) { AddAnnot(r, u, 0, u.Add(sigWidget(0, 0, 50, 50))); }), end,
                {{}, {}, {"có thêm chú thích/hình vẽ (Widget) sau khi ký, không kèm chữ ký số"}});
  ExpectVerdict("invisible empty widget",
                UpdateWith(one, [&](Reader& r, Update& u) { AddAnnot(r, u, 0, u.Add(sigWidget(0, 0, 0, 0))); }), end,
                {});

  // The empty field signed later by us: accepted.
  ExpectVerdict("empty field signed later", SignStandIn(one), end, {});

  // The field signed in the first revision (the widget of our signature, object 9) may not get a
  // new appearance or flags.
  auto ours = [&](const std::function<void(Dict&)>& change) {
    return UpdateWith(one, [&](Reader& r, Update& u) {
      auto sigs = r.Catalog();
      Dict form = r.R(sigs->Get("AcroForm")).GetDict();
      const Ref* w = form.Get("Fields").GetArray()->back().GetRef();
      Dict d = r.R(*w).GetDict().Copy();
      change(d);
      u.Replace(w->Num, 0, d);
    });
  };
  std::string widgetNum;
  {
    auto r = Open(one);
    Dict form = (*r)->R((*r)->Catalog()->Get("AcroForm")).GetDict();
    widgetNum = pdftest::Num(form.Get("Fields").GetArray()->back().GetRef()->Num);
  }
  ExpectVerdict("signed field new flags", ours([](Dict& d) { d.Set("F", Object(4)); }), end,
                {{"đối tượng " + widgetNum + " bị sửa (Annot)"}, {}, {}});
  // The empty field (object 5) may get an appearance, flags and a lock only with a signature that
  // the listing lists as its value.
  auto emptyField = [&](bool withValue, bool listed) {
    auto change = [=](Reader& r, Update& u, Ref sig) {
      Dict d = r.GetObject(5)->GetDict().Copy();
      d.Set("F", Object(132));
      d.Set("AP", NewDict());
      if (withValue) d.Set("V", listed ? Object(sig) : Object(u.Add(NewDict())));
      u.Replace(5, 0, d);
    };
    return pdftest::SignInto(one, change);
  };
  ExpectVerdict("empty field appearance without a value", emptyField(false, false), end,
                {{"đối tượng 5 bị sửa (Annot)"}, {}, {}});
  ExpectVerdict("empty field appearance with a value that is no signature", emptyField(true, false), end,
                {{"đối tượng 5 bị sửa (Annot)"}, {}, {}});
  ExpectVerdict("empty field signed into", emptyField(true, true), end, {});

  // Form dictionary: /DA and /DR may be added; /NeedAppearances may not.
  auto formChange = [&](const std::function<void(Dict&)>& change) {
    return UpdateWith(one, [&](Reader& r, Update& u) {
      Dict f = r.GetObject(6)->GetDict().Copy();
      change(f);
      u.Replace(6, 0, f);
    });
  };
  ExpectVerdict("form DA DR", formChange([](Dict& f) {
                  f.Set("DA", String{"/Helv 0 Tf 0 g"});
                  f.Set("DR", NewDict());
                }),
                end, {});
  ExpectVerdict("form NeedAppearances", formChange([](Dict& f) { f.Set("NeedAppearances", Object(true)); }), end,
                {{"biểu mẫu (AcroForm) bị sửa khóa /NeedAppearances"}, {}, {}});

  // The catalog's /AcroForm re-pointed to a new dictionary whose /Fields holds a text field.
  ExpectVerdict("form re-pointed",
                UpdateWith(one,
                           [](Reader& r, Update& u) {
                             Dict old = r.GetObject(6)->GetDict();
                             Dict f = old.Copy();
                             Array fields = *r.R(f.Get("Fields")).GetArray();
                             Dict text = NewDict();
                             text.Set("FT", Name{"Tx"});
                             text.Set("T", String{"name"});
                             fields.push_back(u.Add(text));
                             f.Set("Fields", fields);
                             Dict cat = r.Catalog()->Copy();
                             cat.Set("AcroForm", u.Add(f));
                             u.Replace(1, 0, cat);
                           }),
                end, {{"danh sách trường biểu mẫu được thêm mục không phải chữ ký"}, {}, {}});
}

TEST(CheckChangesAfter, DirectFormMadeIndirectIsCompared) {
  // A signed revision whose form stays direct in the catalog (made by hand, not by us).
  std::vector<std::string> objs = pdftest::OnePageObjects("", " /AcroForm << /Fields [] >>");
  const std::string one = ClassicPDF(objs);
  const auto end = static_cast<std::int64_t>(one.size());
  ExpectVerdict("direct to indirect with XFA",
                UpdateWith(one,
                           [](Reader& r, Update& u) {
                             Dict f = NewDict();
                             f.Set("Fields", Array{});
                             f.Set("XFA", String{"x"});
                             Dict cat = r.Catalog()->Copy();
                             cat.Set("AcroForm", u.Add(f));
                             u.Replace(1, 0, cat);
                           }),
                end, {{"biểu mẫu (AcroForm) bị sửa khóa /XFA"}, {}, {}});
}

TEST(CheckChangesAfter, NumberTheSignedRevisionNamedFilledInLater) {
  // The page's /Contents names object 30, which the signed revision does not hold.
  std::vector<std::string> objs = pdftest::OnePageObjects();
  objs[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 30 0 R /Resources << >> >>";
  const std::string one = SignStandIn(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());
  std::string body = "30 0 obj\n" + pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f") + "\nendobj\n";
  std::string later = AppendSection(one, body, "30 1\n" + pdftest::InUse(end), "");
  ExpectVerdict("contents filled in", later, end,
                {{"đối tượng 30 được tham chiếu từ phiên bản đã ký nhưng chỉ được thêm sau khi ký"}, {}, {}});
}

// An object copy is judged unchanged by its bytes only where the bytes compared are all the parser
// reads: a keyword inside a dictionary or an array, which the parser passes over, does not end
// them, and a reference is found however the parser reads its number. (Objects 5 and 6 are
// written as they stand: the signing update does not rewrite them.)
TEST(CheckChangesAfter, BytesComparedAsTheParserReadsThem) {
  struct Case {
    std::string name;
    std::string signedArray, signedDict;  // objects 5 and 6 of the signed revision
    std::string laterArray, laterDict;    // their copies in the later update (empty: none)
    Verdict want;
  };
  const std::string fresh = "đối tượng 30 được tham chiếu từ phiên bản đã ký nhưng chỉ được thêm sau khi ký";
  const std::string dictChanged = "đối tượng 6 bị sửa (từ điển)", arrayChanged = "đối tượng 5 bị sửa (mảng)";
  std::vector<Case> cases{
      {"dictionary changed behind a keyword",
       "[1 2 3]",
       "<< /A xref /B 1 >>",
       "",
       "<< /A xref /B 2 >>",
       {{dictChanged}, {}, {}}},
      {"array changed behind endobj", "[1 2 endobj 3]", "<< >>", "[1 2 endobj 4]", "", {{arrayChanged}, {}, {}}},
      {"array changed behind a word ending in endobj",
       "[1 2 xendobj 3]",
       "<< >>",
       "[1 2 xendobj 4]",
       "",
       {{arrayChanged}, {}, {}}},
      {"number named with a sign", "[1 2 3]", "<< /Next +30 0 R >>", "", "", {{fresh}, {}, {}}},
      {"number named behind a keyword", "[1 2 3]", "<< /A trailer /Next 30 0 R >>", "", "", {{fresh}, {}, {}}},
      {"the same bytes again", "[1 2 endobj 3]", "<< /A xref /B 1 >>", "[1 2 endobj 3]", "<< /A xref /B 1 >>", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> objs = pdftest::OnePageObjects();
    objs.push_back(c.signedArray);
    objs.push_back(c.signedDict);
    const std::string one = SignStandIn(ClassicPDF(objs));
    const auto end = static_cast<std::int64_t>(one.size());
    std::string body, entries;
    auto add = [&](std::int64_t num, const std::string& value) {
      entries += pdftest::Num(num) + " 1\n" + pdftest::InUse(end + static_cast<std::int64_t>(body.size()));
      body += pdftest::Num(num) + " 0 obj\n" + value + "\nendobj\n";
    };
    if (!c.laterArray.empty()) add(5, c.laterArray);
    if (!c.laterDict.empty()) add(6, c.laterDict);
    add(30, pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f"));
    ExpectVerdict(c.name, AppendSection(one, body, entries), end, c.want);
  }
}

// The checks of one file's signatures share their work: each gives what a check of its own gives,
// whichever order they come in.
TEST(FileChanges, EachCheckAsIfAlone) {
  // Page 1's /Contents names object 30, which comes only after the first signature.
  std::vector<std::string> objs = pdftest::PagesObjects(2);
  objs[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 30 0 R /Resources << >> >>";
  std::string f = SignStandIn(ClassicPDF(objs), {Box(0, 10, 10, 110, 50)});
  std::vector<std::int64_t> ends{static_cast<std::int64_t>(f.size())};
  const std::string body = "30 0 obj\n" + pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f") + "\nendobj\n";
  f = AppendSection(f, body, "30 1\n" + pdftest::InUse(ends.back()), "");
  f = UpdateWith(f, [](Reader& r, Update& u) { AddAnnot(r, u, 1, u.Add(Annot("Ink", 100, 100, 200, 200))); });
  f = SignStandIn(f, {Box(1, 10, 10, 110, 50)});
  ends.push_back(static_cast<std::int64_t>(f.size()));
  f = UpdateWith(f, [](Reader&, Update& u) { u.Replace(6, 0, Object(NewStream(NewDict(), "0 1 0 rg 0 0 9 9 re f"))); });
  f = SignStandIn(f);
  ends.push_back(static_cast<std::int64_t>(f.size()));

  std::vector<ChangeReport> alone;
  for (std::int64_t end : ends) {
    auto rep = CheckChangesAfter(f, end);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    alone.push_back(*rep);
  }
  EXPECT_FALSE(alone[0].Allowed);
  EXPECT_FALSE(alone[1].Allowed);
  EXPECT_FALSE(alone[0].Overlays.empty());
  for (bool backwards : {false, true}) {
    FileChanges file(base::Context::Background(), f);
    for (std::size_t k = 0; k < ends.size(); ++k) {
      std::size_t i = backwards ? ends.size() - 1 - k : k;
      auto rep = file.After(ends[i]);
      ASSERT_TRUE(rep.ok()) << rep.error().Message();
      EXPECT_EQ(rep->Problems, alone[i].Problems) << i << (backwards ? " backwards" : "");
      EXPECT_EQ(rep->Notes, alone[i].Notes) << i;
      EXPECT_EQ(rep->Overlays, alone[i].Overlays) << i;
      EXPECT_EQ(rep->Allowed, alone[i].Allowed) << i;
    }
  }
}

TEST(CheckChangesAfter, EveryByteAfterTheSignature) {
  std::vector<std::string> objs = pdftest::PagesObjects(1);
  const std::string one = SignStandIn(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string oldXref = pdftest::Num((*Open(one))->StartXref);
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 31 0 R >>";
  const std::string content = pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f");

  // A new page and content with no section of their own: startxref points back at the signed
  // revision's table, which readers that rebuild ignore.
  std::string noSection = one + "3 0 obj\n" + page + "\nendobj\n31 0 obj\n" + content + "\nendobj\nstartxref\n" +
                          oldXref + "\n%%EOF\n";
  // The same objects followed by a section that names only the content.
  std::string objects = "3 0 obj\n" + page + "\nendobj\n";
  std::string unnamed = AppendSection(one, objects + "31 0 obj\n" + content + "\nendobj\n",
                                      "31 1\n" + pdftest::InUse(end + static_cast<std::int64_t>(objects.size())), "");
  // Bytes of a stream that look like the header of an object the signed revision does not hold
  // are data, not an object.
  std::string inStream = AppendSection(one, "31 0 obj\n" + pdftest::Stream("", "q 70 0 obj Q") + "\nendobj\n",
                                       "31 1\n" + pdftest::InUse(end), "");
  // White space and comments after the last %%EOF are no update.
  std::string comment = UpdateWith(one, [](Reader&, Update& u) { u.Add(NewDict()); }) + "% kept\r\n\n";
  const std::string noSectionText = "phần cập nhật sau khi ký (từ byte " + pdftest::Num(end) +
                                    ") không có bảng tham chiếu chéo riêng";
  const std::string pageUnnamed = "đối tượng 3 được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới";
  struct Case {
    std::string name, file;
    Verdict want;
  };
  std::vector<Case> cases{
      {"update without a section", noSection, {{noSectionText}, {}, {}}},
      {"object no table names", unnamed, {{pageUnnamed}, {}, {}}},
      {"header inside a stream", inStream, {}},
      {"trailing comment", comment, {}},
      {"trailing bytes", one + "3 0 obj\n" + page + "\nendobj\n", {{noSectionText}, {}, {}}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, end, c.want);

  // A signed end before the signed revision's %%EOF leaves part of it unsigned.
  const auto eof = static_cast<std::int64_t>(one.rfind("%%EOF"));
  ExpectVerdict("signed end inside a revision", one, eof,
                {{"vùng được ký không kết thúc ở cuối một phiên bản của tài liệu"}, {}, {}});

  // A signed revision whose table is broken: read by rebuilding only.
  std::string broken = one;
  std::size_t sx = broken.rfind("startxref\n") + 10;
  broken[sx] = broken[sx] == '9' ? '8' : '9';
  auto rep = CheckChangesAfter(SignStandIn(broken), end);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(rep->Problems,
            std::vector<std::string>{"phiên bản đã ký bị hỏng, chỉ đọc được khi dựng lại bảng tham chiếu chéo"});

  // A gap between the ranges that holds more than the Contents string: reported for the newest
  // signature (its ranges end at the end of the file) and for an older one alike.
  std::string gap = one;
  std::size_t at = gap.rfind("/ByteRange [0 ") + 14;
  std::size_t sp = gap.find(' ', at);
  std::int64_t b1 = std::stoll(gap.substr(at, sp - at));
  std::string shorter = pdftest::Num(b1 - 1);
  shorter.resize(sp - at, ' ');
  gap.replace(at, sp - at, shorter);
  const std::string gapText = "phần giữa hai vùng được ký không phải đúng một chuỗi hex";
  ExpectVerdict("gap of the newest", gap, end, {{gapText}, {}, {}});
  ExpectVerdict("gap of an older one", SignStandIn(gap), end, {{gapText}, {}, {}});
}

TEST(CheckChangesAfter, LongTermValidationData) {
  // A signed revision with validation data already: an indirect /DSS with its parts and an
  // indirect /Extensions (objects 5 to 9).
  std::vector<std::string> objs = pdftest::OnePageObjects("", " /DSS 5 0 R /Extensions 8 0 R");
  objs.push_back("<< /VRI 6 0 R /Certs 7 0 R >>");
  objs.push_back("<< /ABCD << /Cert [9 0 R] >> >>");
  objs.push_back("[9 0 R]");
  objs.push_back("<< /ADBE << /BaseVersion /1.7 /ExtensionLevel 5 >> >>");
  objs.push_back(pdftest::Stream("", "cert"));
  const std::string one = SignStandIn(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());

  auto ltv = [](Reader& r, Update& u) {
    Ref crl = u.Add(NewStream(NewDict(), "crl"));
    Dict dss = r.GetObject(5)->GetDict().Copy();
    dss.Set("CRLs", Array{crl});
    u.Replace(5, 0, dss);
    Dict vri = r.GetObject(6)->GetDict().Copy();
    Dict entry = NewDict();
    entry.Set("CRL", Array{crl});
    vri.Set("EFGH", entry);
    u.Replace(6, 0, vri);
    Array certs = *r.GetObject(7)->GetArray();
    certs.push_back(u.Add(NewStream(NewDict(), "cert 2")));
    u.Replace(7, 0, certs);
    Dict ext = r.GetObject(8)->GetDict().Copy();
    Dict esic = NewDict();
    esic.Set("BaseVersion", Name{"1.7"});
    esic.Set("ExtensionLevel", Object(1));
    ext.Set("ESIC", esic);
    u.Replace(8, 0, ext);
    Dict cat = r.Catalog()->Copy();
    cat.Set("Version", Name{"2.0"});
    u.Replace(1, 0, cat);
  };
  ExpectVerdict("validation data updated in place", UpdateWith(one, ltv), end, {});
  {
    // Under a certification that allows no change, too.
    const std::string base = ClassicPDF(objs);
    pdf::SignOptions o = pdftest::StandInOptions(base);
    o.Certify = 1;
    const std::string p1 = SignStandIn(o);
    ExpectVerdict("validation data updated at P1", UpdateWith(p1, ltv), static_cast<std::int64_t>(p1.size()), {});
  }
  // Validation data that names the page's content does not make a rewrite of it harmless.
  ExpectVerdict("content named by the validation data",
                UpdateWith(one,
                           [&](Reader& r, Update& u) {
                             ltv(r, u);
                             u.Replace(7, 0, Array{Ref{9, 0}, Ref{4, 0}});
                             u.Replace(4, 0, Object(NewStream(NewDict(), "1 0 0 rg 0 0 9 9 re f")));
                           }),
                end, {{"đối tượng 4 bị sửa (stream)"}, {}, {}});
  ExpectVerdict("version lowered",
                UpdateWith(UpdateWith(one, ltv),
                           [](Reader& r, Update& u) {
                             Dict cat = r.Catalog()->Copy();
                             cat.Set("Version", Name{"1.4"});
                             u.Replace(1, 0, cat);
                           }),
                static_cast<std::int64_t>(UpdateWith(one, ltv).size()),
                {{"mục gốc tài liệu bị sửa khóa /Version"}, {}, {}});

  // A later signature whose widget the field reaches through /Kids, without /Parent of its own.
  auto kidWidget = [](Reader& r, Update& u, Ref sig) {
    Dict widget = Annot("Widget", 10, 10, 110, 50);
    widget.Set("P", Ref{PageNum(r, 0), 0});
    widget.Set("AP", NewDict());
    Ref w = u.Add(widget);
    Dict field = NewDict();
    field.Set("FT", Name{"Sig"});
    field.Set("T", String{"kid"});
    field.Set("V", sig);
    field.Set("Kids", Array{w});
    pdftest::AddField(r, u, u.Add(field));
    AddAnnot(r, u, 0, w);
  };
  ExpectVerdict("widget through Kids", pdftest::SignInto(one, kidWidget), end, {});
}

// Validation data prepared before signing that names, as its containers, what the page also uses:
// the roles end where the page's own objects begin, so a rewrite behind them stays a change (the
// signature certifies that no change is allowed, under which validation data may still come).
TEST(CheckChangesAfter, ValidationDataNamingWhatThePageUses) {
  auto certified = [](const std::string& in) {
    pdf::SignOptions o = pdftest::StandInOptions(in);
    o.Certify = 1;
    return SignStandIn(o);
  };
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]";
  const std::string blue = pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f");
  const std::string red = "1 0 0 rg 0 0 595 842 re f";
  struct Case {
    std::string name;
    std::vector<std::string> objs;
    std::function<void(Reader&, Update&)> update;
    std::string want;
  };
  const std::vector<Case> cases{
      {"content array",
       {"<< /Type /Catalog /Pages 2 0 R /DSS << /Certs [4 0 R] /VRI << /ABCDEF 5 0 R >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page + " /Contents 5 0 R /Resources << >> >>", blue, "[4 0 R]"},
       [&](Reader&, Update& u) { u.Replace(4, 0, Object(NewStream(NewDict(), red))); },
       "đối tượng 4 bị sửa (stream)"},
      {"resources dictionary",
       {"<< /Type /Catalog /Pages 2 0 R /DSS << /Certs [6 0 R] /VRI << /ABCDEF 5 0 R >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page + " /Contents 4 0 R /Resources 5 0 R >>",
        pdftest::Stream("", "/X Do"), "<< /XObject << /X 6 0 R >> >>",
        pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 595 842]", "0 0 1 rg 100 100 200 200 re f")},
       [&](Reader&, Update& u) {
         Dict d = NewDict();
         d.Set("Type", Name{"XObject"});
         d.Set("Subtype", Name{"Form"});
         d.Set("BBox", Array{Object(0), Object(0), Object(595), Object(842)});
         u.Replace(6, 0, Object(NewStream(d, red)));
       },
       "đối tượng 6 bị sửa (XObject)"},
      {"page tree",
       {"<< /Type /Catalog /Pages 2 0 R /DSS << /VRI << /ABCDEF 2 0 R /FEDCBA 5 0 R >> >> >>",
        "<< /Type /Pages /Kids 5 0 R /Count 2 >>", page + " /Contents 4 0 R /Resources << >> >>", blue, "[3 0 R 6 0 R]",
        page + " /Contents 7 0 R /Resources << >> >>", pdftest::Stream("", red)},
       [&](Reader&, Update& u) {
         u.Replace(5, 0, Array{Ref{6, 0}, Ref{3, 0}});
       },
       "đối tượng 5 bị sửa (mảng)"},
  };
  for (const Case& c : cases) {
    const std::string one = certified(ClassicPDF(c.objs));
    ExpectVerdict(c.name, UpdateWith(one, c.update), static_cast<std::int64_t>(one.size()), {{c.want}, {}, {}});
  }

  // Validation data of its own, every container indirect: an entry and its list rewritten, a
  // certificate and an entry added, stay validation data.
  const std::string own = certified(
      ClassicPDF({"<< /Type /Catalog /Pages 2 0 R /DSS 5 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  page + " /Contents 4 0 R /Resources << >> >>", blue, "<< /Certs 6 0 R /VRI 7 0 R >>", "[9 0 R]",
                  "<< /ABCDEF 8 0 R >>", "<< /Cert 6 0 R >>", pdftest::Stream("", "cert")}));
  ExpectVerdict("own validation data",
                UpdateWith(own,
                           [](Reader& r, Update& u) {
                             Ref cert = u.Add(NewStream(NewDict(), "cert 2"));
                             u.Replace(6, 0, Array{Ref{9, 0}, cert});
                             Dict entry = r.GetObject(8)->GetDict().Copy();
                             entry.Set("CRL", Array{u.Add(NewStream(NewDict(), "crl"))});
                             u.Replace(8, 0, entry);
                             Dict vri = r.GetObject(7)->GetDict().Copy();
                             Dict added = NewDict();
                             added.Set("Cert", Array{cert});
                             vri.Set("FEDCBA", u.Add(added));
                             u.Replace(7, 0, vri);
                           }),
                static_cast<std::int64_t>(own.size()), {});
}

// A first object that a viewer takes for a linearization dictionary when the file is as long as
// its /L: written before signing for the length an update will give the file, it names a page
// outside the page tree (object 7) as the first one. The same dictionary for the signed length is
// ignored by that viewer once anything follows.
TEST(CheckChangesAfter, LinearizationForTheUpdatedLength) {
  auto doc = [](std::int64_t length) {
    pdftest::Builder b;
    b.obj(6, "<< /Linearized 1 /L " + pdftest::Pad(length, 10) + " /H [200 20] /O 7 /E 300 /N 1 /T 400 >>");
    for (std::size_t i = 0; const std::string& o : pdftest::OnePageObjects()) b.obj(static_cast<std::int64_t>(++i), o);
    b.obj(5, "<< /Title (old) >>");
    b.obj(7, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 8 0 R /Resources << >> >>");
    b.stream(8, "", "1 0 0 rg 0 0 595 842 re f");
    b.table(" /Info 5 0 R");
    return b.out;
  };
  auto info = [](Reader&, Update& u) {
    Dict i = NewDict();
    i.Set("Title", String{"x"});
    u.Replace(5, 0, i);
  };
  auto padTo = [](std::string file, std::int64_t length) {
    file.resize(static_cast<std::size_t>(std::max<std::int64_t>(length, static_cast<std::int64_t>(file.size()))), ' ');
    return file;
  };
  const auto signedLen = static_cast<std::int64_t>(SignStandIn(doc(0)).size());
  const std::string forUpdate = SignStandIn(doc(signedLen + 300));
  const std::string forSigned = SignStandIn(doc(signedLen));
  ASSERT_EQ(static_cast<std::int64_t>(forUpdate.size()), signedLen);
  const std::string text =
      "tệp được sửa sau khi ký để trình xem đọc theo kiểu tuyến tính hóa (Linearized) khác với bản đã ký";
  struct Case {
    std::string name, file;
    Verdict want;
  };
  const std::vector<Case> cases{
      {"padding", padTo(forUpdate, signedLen + 300), {{text}, {}, {}}},
      {"information updated and padded",
       padTo(UpdateWith(forUpdate, info), signedLen + 300),
       {{text}, {"thông tin tệp (Info) được cập nhật"}, {}}},
      {"for the signed length",
       padTo(UpdateWith(forSigned, info), signedLen + 300),
       {{}, {"thông tin tệp (Info) được cập nhật"}, {}}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, signedLen, c.want);
}

// Objects whose strings never close, written after a signature: each value scan and each parse
// stops where its object does, so the file is read about once, and the reader's budget for damaged
// files is left for the objects that are judged (a page rewritten in the same update).
TEST(CheckChangesAfter, ManyUnclosedStringsAfterTheSignature) {
  const std::string one = SignStandIn(ClassicPDF(pdftest::OnePageObjects()));
  const auto end = static_cast<std::int64_t>(one.size());
  std::string body, entries;
  auto add = [&](std::int64_t num, const std::string& value) {
    entries += pdftest::Num(num) + " 1\n" + pdftest::InUse(end + static_cast<std::int64_t>(body.size()));
    body += pdftest::Num(num) + " 0 obj\n" + value + "\nendobj\n";
  };
  for (std::int64_t n = 100; n < 5100; ++n) add(n, "<< /Note (left open [ << /A 4 0 R >>");
  add(4, pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f"));
  const std::string later = AppendSection(one, body, entries);
  ExpectVerdict("unclosed strings", later, end, {{"đối tượng 4 bị sửa (stream)"}, {}, {}});
}

// An update that leaves a changed object unreadable (here the page's content, moved into an object
// stream that does not exist) changed what was signed.
TEST(CheckChangesAfter, ObjectMadeUnreadable) {
  const std::string one = SignStandIn(ClassicPDF(pdftest::OnePageObjects()));
  const auto end = static_cast<std::int64_t>(one.size());
  pdftest::XrefRows rows;
  rows.add(2, 30, 0);                               // object 4 in object stream 30, which no table names
  rows.add(1, static_cast<std::uint32_t>(end), 0);  // the section itself, object 31
  const std::string dict = "<< /Type /XRef /Size 32 /Root 1 0 R /Prev " + pdftest::Num((*Open(one))->StartXref) +
                           " /W [1 4 2] /Index [4 1 31 1] /Length " +
                           pdftest::Num(static_cast<std::int64_t>(rows.data.size())) + " >>";
  const std::string later = one + "31 0 obj\n" + dict + "\nstream\n" + rows.data + "\nendstream\nendobj\nstartxref\n" +
                            pdftest::Num(end) + "\n%%EOF\n";
  ExpectVerdict("content unreadable", later, end, {{"đối tượng 4 bị sửa và không đọc được"}, {}, {}});
}

// Readers disagree on what some structures name: the newest table alone, a hybrid table's free
// entry or its /XRefStm stream's, the generation a table gives, and (rebuilding) the last header
// of each number in the bytes. An object the signer signed must read alike under all of them.
TEST(CheckChangesAfter, SignedObjectsReadAlikeByEveryReader) {
  const std::string one = SignStandIn(ClassicPDF(pdftest::OnePageObjects()));
  const auto end = static_cast<std::int64_t>(one.size());
  auto signedR = Open(one);
  ASSERT_TRUE(signedR.ok());
  auto offsetOf = [&](std::int64_t num) { return (*signedR)->Entry(num)->offset; };
  auto line = [](std::int64_t offset, int gen, char kind) {
    return pdftest::Pad(offset, 10) + " " + pdftest::Pad(gen, 5) + " " + kind + "\r\n";
  };
  // A table without /Prev listing every object of the signed revision but `drop`.
  auto tableWithout = [&](std::int64_t drop) {
    std::string entries = "0 1\n0000000000 65535 f\r\n";
    for (const auto& [num, e] : (*signedR)->xref) {
      if (num != drop && e.typ == 1) entries += pdftest::Num(num) + " 1\n" + line(e.offset, 0, 'n');
    }
    std::string out = one + "xref\n" + entries + "trailer\n<< /Size 40 /Root 1 0 R >>\nstartxref\n" +
                      pdftest::Num(end) + "\n%%EOF\n";
    return out;
  };
  // A hybrid section: its table marks object 4 free, its /XRefStm stream (object 39) gives it
  // back at its signed offset.
  auto hybrid = [&] {
    pdftest::XrefRows rows;
    rows.add(1, static_cast<std::uint32_t>(offsetOf(4)), 0);
    rows.add(1, static_cast<std::uint32_t>(end), 0);
    std::string objs = "39 0 obj\n<< /Type /XRef /Size 40 /W [1 4 2] /Index [4 1 39 1] /Length " +
                       pdftest::Num(static_cast<std::int64_t>(rows.data.size())) + " >>\nstream\n" + rows.data +
                       "\nendstream\nendobj\n";
    return AppendSection(one, objs, "4 1\n" + line(0, 1, 'f') + "39 1\n" + line(end, 0, 'n'),
                         " /XRefStm " + pdftest::Num(end));
  };
  const std::string freed = AppendSection(one, "", "4 1\n" + line(0, 1, 'f'));
  const std::string content = pdftest::Stream("", "0 0 1 rg 0 0 595 842 re f");
  const std::string hidden = "4 0 obj\n" + content + "\nendobj\n";
  const std::string unnamed = "đối tượng 4 được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới";
  // Copies of object 4 before the one the table names: a rebuilt table takes the last copy, or
  // the highest generation.
  auto twoCopies = [&](int firstGen) {
    std::string first = "4 " + pdftest::Num(firstGen) + " obj\n" + content + "\nendobj\n";
    std::string second = "4 0 obj\n" + content + "\nendobj\n";
    return AppendSection(one, first + second, "4 1\n" + line(end + static_cast<std::int64_t>(first.size()), 0, 'n'));
  };
  struct Case {
    std::string name, file;
    Verdict want;
  };
  std::vector<Case> cases{
      {"table without /Prev leaves the content out", tableWithout(4), {{"đối tượng 4 bị xóa"}, {}, {}}},
      {"table without /Prev listing everything", tableWithout(-1), {}},
      {"hybrid table frees what its stream gives back", hybrid(), {{"đối tượng 4 bị xóa"}, {}, {}}},
      {"freed, then listed again at the signed copy",
       AppendSection(freed, "", "4 1\n" + line(offsetOf(4), 0, 'n')),
       {{"đối tượng 4 bị xóa"}, {}, {}}},
      {"signed copy listed with another generation",
       AppendSection(one, "", "2 1\n" + line(offsetOf(2), 7, 'n')),
       {{"đối tượng 2 bị sửa (Pages)"}, {}, {}}},
      {"header inside a new stream's data",
       AppendSection(one, "31 0 obj\n" + pdftest::Stream("", "\n" + hidden) + "\nendobj\n",
                     "31 1\n" + pdftest::InUse(end)),
       {{unnamed}, {}, {}}},
      {"copy no table names, between objects",
       AppendSection(one, hidden + "31 0 obj\n<< >>\nendobj\n",
                     "31 1\n" + pdftest::InUse(end + static_cast<std::int64_t>(hidden.size()))),
       {{unnamed}, {}, {}}},
      {"table names the signed copy, a later copy exists",
       AppendSection(one, hidden, "4 1\n" + line(offsetOf(4), 0, 'n')),
       {{unnamed}, {}, {}}},
      {"earlier copy of a higher generation", twoCopies(3), {{unnamed, "đối tượng 4 bị sửa (stream)"}, {}, {}}},
      {"earlier copy of the same generation", twoCopies(0), {{"đối tượng 4 bị sửa (stream)"}, {}, {}}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, end, c.want);
}

// A check stops with its context's error once the context has ended.
TEST(CheckChangesAfter, StopsWhenTheContextEnds) {
  std::vector<std::string> objs = pdftest::PagesObjects(3);
  const std::string one = SignStandIn(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string later = UpdateWith(
      one, [](Reader&, Update& u) { u.Replace(4, 0, Object(NewStream(NewDict(), "1 0 0 rg 0 0 9 9 re f"))); });
  auto [cancelled, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto rep = CheckChangesAfter(cancelled, later, end);
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(rep.error().Is(base::Canceled())) << rep.error().Message();
  auto [late, stop] = base::Context::Background().WithTimeout(0);
  FileChanges file(late, later);
  rep = file.After(end);
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(rep.error().Is(base::DeadlineExceeded())) << rep.error().Message();
  stop();
  // The same file under a context that runs.
  ExpectVerdict("running", later, end, {{"đối tượng 4 bị sửa (stream)"}, {}, {}});
}

}  // namespace
}  // namespace pdf

namespace pdf {
namespace {

// Updates that try to change what a page shows through an allowance of the analysis (a role whose
// object may change, a table that hides or redefines objects), each with what must be found.
TEST(CheckChangesAfter, AttacksOnTheAllowances) {
  using pdftest::Builder;
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> >>";
  const std::string painted =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 7 0 R /Resources << >> >>";
  const std::string pageChanged = "trang bị sửa khóa /Contents";
  struct Case {
    std::string name;
    std::string file;
    std::int64_t end = 0;
    Verdict want;
  };
  std::vector<Case> cases;

  // The page lives in object stream 5, which the signed revision also gave a role that may change
  // (metadata, document information, a certificate of the validation data); the update rewrites
  // the stream with another page under the same table entries.
  auto packedPage = [&](const std::string& catalogExtra, const std::string& trailerExtra) {
    Builder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R" + catalogExtra + " >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.stream(4, "", "0 0 1 rg 100 100 200 200 re f");
    b.objStm(5, {{3, page}});
    b.xrefStream(6, trailerExtra);
    const auto end = static_cast<std::int64_t>(b.out.size());
    b.stream(7, "", "1 0 0 rg 0 0 595 842 re f");
    b.objStm(5, {{3, painted}});
    b.xrefStream(8, trailerExtra);
    return std::make_pair(b.out, end);
  };
  {
    auto [file, end] = packedPage(" /Metadata 5 0 R", "");
    cases.push_back(
        {"object stream rewritten as the metadata", file, end, {{pageChanged}, {"metadata XMP được cập nhật"}, {}}});
  }
  {
    auto [file, end] = packedPage("", "/Info 5 0 R");
    cases.push_back({"object stream rewritten as the document information",
                     file,
                     end,
                     {{pageChanged}, {"thông tin tệp (Info) được cập nhật"}, {}}});
  }
  {
    auto [file, end] = packedPage(" /DSS << /Certs [5 0 R] >>", "");
    cases.push_back({"object stream rewritten as validation data", file, end, {{pageChanged}, {}, {}}});
  }

  // The signed revision defined the page's content (named, but not yet written, before); the
  // update's /Prev passes the signed section by, so that the newest table no longer has it.
  {
    Builder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, page);
    const std::size_t first = b.table();
    b.stream(4, "", "BT /F1 12 Tf 72 720 Td (Tong tien: 1.000.000) Tj ET");
    const std::size_t second = b.table();
    const auto end = static_cast<std::int64_t>(b.out.size());
    std::string file = b.out;
    const auto info = static_cast<std::int64_t>(file.size());
    file += "6 0 obj\n<< /Title (x) >>\nendobj\n";
    const auto x = static_cast<std::int64_t>(file.size());
    file += "xref\n6 1\n" + pdftest::InUse(info) + "trailer\n<< /Size 7 /Root 1 0 R /Info 6 0 R /Prev " +
            pdftest::Num(static_cast<std::int64_t>(first)) + " >>\nstartxref\n" + pdftest::Num(x) + "\n%%EOF\n";
    cases.push_back({"prev past the signed revision",
                     file,
                     end,
                     {{"bảng tham chiếu chéo ghi sau khi ký trỏ /Prev tới byte " + pdftest::Num(first) +
                           ", không phải bảng của phiên bản đã ký (byte " + pdftest::Num(second) + ")",
                       "đối tượng 4 bị xóa"},
                      {},
                      {}}});
  }

  // Plain rewrites that must stay problems.
  auto classic = [&]() {
    Builder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, page);
    b.stream(4, "", "0 0 1 rg 100 100 200 200 re f");
    b.table();
    return b;
  };
  {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    b.stream(4, "", "1 0 0 rg 0 0 595 842 re f", 1);
    b.table();
    cases.push_back(
        {"content rewritten under a new generation", b.out, end, {{"đối tượng 4 bị sửa (stream)"}, {}, {}}});
  }
  {
    // The table names the first copy, which repeats the signed one; a reader that scans takes the
    // second.
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    b.stream(4, "", "0 0 1 rg 100 100 200 200 re f");
    const std::size_t firstCopy = b.offsets[4];
    b.stream(4, "", "1 0 0 rg 0 0 595 842 re f");
    b.offsets[4] = firstCopy;
    b.table();
    cases.push_back({"object written twice in one update",
                     b.out,
                     end,
                     {{"đối tượng 4 được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới"}, {}, {}}});
  }
  {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    b.obj(5, "<< /Type /Pages /Kids [6 0 R] /Count 1 >>");
    b.obj(6, painted);
    b.stream(7, "", "1 0 0 rg 0 0 595 842 re f");
    b.obj(1, "<< /Type /Catalog /Pages 5 0 R >>");
    b.table();
    cases.push_back({"page tree re-pointed", b.out, end, {{"mục gốc tài liệu bị sửa khóa /Pages"}, {}, {}}});
  }
  {
    // A hybrid update: its classic table lists nothing old, its /XRefStm stream the new content.
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    std::string file = b.out;
    const auto content = static_cast<std::int64_t>(file.size());
    file += "4 0 obj\n" + pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f") + "\nendobj\n";
    const auto xs = static_cast<std::int64_t>(file.size());
    pdftest::XrefRows rows;
    rows.add(1, static_cast<std::uint32_t>(content), 0);
    rows.add(1, static_cast<std::uint32_t>(xs), 0);
    file += "9 0 obj\n" + pdftest::Stream(" /Type /XRef /Size 10 /W [1 4 2] /Index [4 1 9 1]", rows.data) +
            "\nendobj\n";
    const auto x = static_cast<std::int64_t>(file.size());
    auto r = Open(b.out);
    ASSERT_TRUE(r.ok());
    file += "xref\n0 1\n0000000000 65535 f\r\ntrailer\n<< /Size 10 /Root 1 0 R /Prev " + pdftest::Num((*r)->StartXref) +
            " /XRefStm " + pdftest::Num(xs) + " >>\nstartxref\n" + pdftest::Num(x) + "\n%%EOF\n";
    cases.push_back({"content redefined through /XRefStm", file, end, {{"đối tượng 4 bị sửa (stream)"}, {}, {}}});
  }

  // One update section lists object 4 twice: viewers keep the first entry. The new copy's header
  // is split by a comment, which a lexer reads as white space (and which is reported by itself).
  const std::string listedTwice = "đối tượng 4 được liệt kê hai lần trong một bảng tham chiếu chéo ghi sau khi ký";
  auto split = [](std::int64_t at) {
    return "đối tượng ghi sau khi ký (từ byte " + pdftest::Num(at) + ") có chú thích chen giữa phần đầu";
  };
  auto twice = [&](bool stream, bool newFirst, bool sameEntry) {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    auto r = Open(b.out);
    std::string file = b.out;
    const auto fresh = static_cast<std::uint32_t>(file.size());
    file += "4 0 %x\nobj\n" + pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f") + "\nendobj\n";
    const auto old = static_cast<std::uint32_t>(b.offsets[4]);
    const std::uint32_t a = sameEntry || newFirst ? fresh : old, c = sameEntry ? fresh : newFirst ? old : fresh;
    const auto x = static_cast<std::uint32_t>(file.size());
    const std::string prev = " /Root 1 0 R /Prev " + pdftest::Num((*r)->StartXref);
    if (stream) {
      pdftest::XrefRows rows;
      rows.add(1, a, 0);
      rows.add(1, c, 0);
      rows.add(1, x, 0);
      file += "9 0 obj\n" + pdftest::Stream(" /Type /XRef /Size 10 /W [1 4 2] /Index [4 1 4 1 9 1]" + prev, rows.data) +
              "\nendobj\n";
    } else {
      file += "xref\n4 1\n" + pdftest::InUse(a) + "4 1\n" + pdftest::InUse(c) + "trailer\n<< /Size 9" + prev + " >>\n";
    }
    file += "startxref\n" + pdftest::Num(x) + "\n%%EOF\n";
    return std::make_pair(file, end);
  };
  // Every copy starts where the signed revision ends.
  for (bool stream : {false, true}) {
    const std::string kind = stream ? " (stream)" : " (table)";
    auto [newFirst, end] = twice(stream, true, false);
    cases.push_back({"listed twice, the new copy first" + kind,
                     newFirst,
                     end,
                     {{split(end), listedTwice, "đối tượng 4 bị sửa (stream)"}, {}, {}}});
    auto [signedFirst, end2] = twice(stream, false, false);
    // The new copy's header no section names is found by the scan of the bytes too.
    cases.push_back(
        {"listed twice, the signed copy first" + kind,
         signedFirst,
         end2,
         {{split(end2), "đối tượng 4 được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới", listedTwice},
          {},
          {}}});
    auto [same, end3] = twice(stream, false, true);
    cases.push_back(
        {"the new copy listed twice alike" + kind, same, end3, {{split(end3), "đối tượng 4 bị sửa (stream)"}, {}, {}}});
  }
  {
    // A later copy that no table names, its header split by a comment.
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    b.raw("4 0 %x\nobj\n" + pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f") + "\nendobj\n");
    b.obj(8, "(note)");
    b.table();
    cases.push_back(
        {"copy no table names, its header split by a comment",
         b.out,
         end,
         {{split(end), "đối tượng 4 được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới"}, {}, {}}});
  }

  // The page moved into a new object stream (31, with the new content 32) whose values the
  // table's index and their labels name differently.
  auto packed = [&](const std::vector<std::pair<std::int64_t, std::string>>& values, int idx) {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    auto r = Open(b.out);
    std::string file = b.out;
    auto [keys, data] = pdftest::ObjStmParts(values);
    const auto stm = static_cast<std::uint32_t>(file.size());
    file += "31 0 obj\n" + pdftest::Stream(keys, data) + "\nendobj\n";
    const auto content = static_cast<std::uint32_t>(file.size());
    file += "32 0 obj\n" + pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f") + "\nendobj\n";
    const auto x = static_cast<std::uint32_t>(file.size());
    pdftest::XrefRows rows;
    rows.add(2, 31, idx);
    rows.add(1, stm, 0);
    rows.add(1, content, 0);
    rows.add(1, x, 0);
    file += "33 0 obj\n" +
            pdftest::Stream(
                " /Type /XRef /Size 34 /W [1 4 2] /Index [3 1 31 3] /Root 1 0 R /Prev " + pdftest::Num((*r)->StartXref),
                rows.data) +
            "\nendobj\nstartxref\n" + pdftest::Num(x) + "\n%%EOF\n";
    return std::make_pair(file, end);
  };
  const std::string newPage =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 32 0 R /Resources << >> >>";
  const std::string twoCopies = "đối tượng 3 có hai bản trong object stream 31 ghi sau khi ký";
  struct PackedCase {
    std::string name;
    std::vector<std::pair<std::int64_t, std::string>> values;
    int idx;
    Verdict want;
  };
  for (const PackedCase& c : std::vector<PackedCase>{
           {"page twice in a new object stream, the index at the new one",
            {{3, newPage}, {3, page}},
            0,
            {{twoCopies, pageChanged}, {}, {}}},
           {"page twice in a new object stream, the index at the signed one",
            {{3, newPage}, {3, page}},
            1,
            {{twoCopies}, {}, {}}},
           {"index at a value labelled with another number",
            {{3, page}, {99, newPage}},
            1,
            {{"đối tượng 3 được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới",
              "đối tượng 3 bị sửa và không đọc được"},
             {},
             {}}},
           {"signed page moved into a new object stream", {{3, page}}, 0, {}},
       }) {
    auto [file, end] = packed(c.values, c.idx);
    cases.push_back({c.name, file, end, c.want});
  }
  // A later object stream labelling the signed page that no entry takes it from: readers that
  // rebuild the table read every object stream in the bytes, and the last copy of the page there.
  const std::string pageUnnamed = "đối tượng 3 được ghi sau khi ký nhưng bảng tham chiếu chéo không tính tới";
  {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    auto [keys, data] = pdftest::ObjStmParts({{3, newPage}});
    b.stream(31, keys, data);
    b.stream(32, "", "1 0 0 rg 0 0 595 842 re f");
    b.xrefStream(33);
    cases.push_back({"signed page in a later object stream no entry names", b.out, end, {{pageUnnamed}, {}, {}}});
  }
  {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    b.objStm(31, {{3, page}});
    auto [keys, data] = pdftest::ObjStmParts({{3, newPage}});
    b.stream(34, keys, data);
    b.stream(32, "", "1 0 0 rg 0 0 595 842 re f");
    b.xrefStream(33);
    cases.push_back(
        {"signed page in two later object streams, the entry at the first", b.out, end, {{pageUnnamed}, {}, {}}});
  }

  // An update whose /Prev or startxref points a few bytes off: the section is found by the search
  // around the offset, while readers that take the offset as it is rebuild the table.
  {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    auto r = Open(b.out);
    ASSERT_TRUE(r.ok());
    const std::int64_t signedXref = (*r)->StartXref;
    auto offBy = [&](std::int64_t prev, std::int64_t startxref) {
      std::string file = b.out;
      const auto note = static_cast<std::int64_t>(file.size());
      file += "8 0 obj\n(note)\nendobj\n";
      const auto x = static_cast<std::int64_t>(file.size());
      file += "xref\n8 1\n" + pdftest::InUse(note) + "trailer\n<< /Size 9 /Root 1 0 R /Prev " +
              pdftest::Num(signedXref + prev) + " >>\nstartxref\n" + pdftest::Num(x + startxref) + "\n%%EOF\n";
      return std::make_pair(file, x);
    };
    auto prevText = [&](std::int64_t prev) {
      return "bảng tham chiếu chéo ghi sau khi ký trỏ /Prev tới byte " + pdftest::Num(signedXref + prev) +
             ", không phải bảng của phiên bản đã ký (byte " + pdftest::Num(signedXref) + ")";
    };
    struct OffCase {
      std::string name;
      std::int64_t prev, startxref;
      bool prevOff;
    };
    for (const OffCase& c : std::vector<OffCase>{
             {"prev a few bytes before the signed table", -3, 0, true},
             {"prev into the signed table", 9, 0, true},
             {"startxref a few bytes after its table", 0, 3, false},
             {"prev at the white space before the signed table", -1, 0, false},
             {"startxref at the white space before its table", 0, -1, false},
         }) {
      auto [file, x] = offBy(c.prev, c.startxref);
      std::vector<std::string> problems;
      if (c.prevOff) problems.push_back(prevText(c.prev));
      if (c.startxref > 0) {
        problems.push_back("bảng tham chiếu chéo ghi sau khi ký không nằm đúng vị trí được trỏ tới (byte " +
                           pdftest::Num(x + c.startxref) + ")");
      }
      cases.push_back({c.name, file, end, {problems, {}, {}}});
    }
  }

  // A "%" in a string before a header on its line: the scan takes it for a comment and reads
  // "50 0 obj" (a number the update frees), a lexer reads the comment after it and "3 0 obj", a
  // new page.
  {
    Builder b = classic();
    const auto end = static_cast<std::int64_t>(b.out.size());
    b.obj(21, "<< /A (50%) >> endobj 3 %x\r0 obj\n" + newPage);
    b.stream(32, "", "1 0 0 rg 0 0 595 842 re f");
    b.free(50);
    b.table();
    const auto at = static_cast<std::int64_t>(b.out.find("50%) >>"));
    cases.push_back({"header read across a percent in a string", b.out, end, {{split(at)}, {}, {}}});
  }

  for (const Case& c : cases) ExpectVerdict(c.name, c.file, c.end, c.want);
}

// A signature field hidden when signed, filled in later with a signature whose appearance covers
// its page: what the signer never saw now lies over the page.
TEST(CheckChangesAfter, HiddenSignatureFieldShownOverThePage) {
  std::vector<std::string> objs = pdftest::OnePageObjects(" /Annots [5 0 R]", " /AcroForm 6 0 R");
  objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Sig /T (hidden) /Rect [0 0 595 842] /P 3 0 R /F 2 >>");
  objs.push_back("<< /Fields [5 0 R] >>");
  const std::string one = SignStandIn(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());
  auto signInto = [&](int flags) {
    return pdftest::SignInto(one, [=](Reader& r, Update& u, Ref sig) {
      Dict d = r.GetObject(5)->GetDict().Copy();
      d.Set("F", Object(flags));
      Dict ap = NewDict();
      ap.Set("N", u.Add(Object(NewStream(NewDict(), "1 0 0 rg 0 0 595 842 re f"))));
      d.Set("AP", ap);
      d.Set("V", sig);
      u.Replace(5, 0, d);
    });
  };
  ExpectVerdict("shown over the page", signInto(4), end,
                {{}, {}, {"có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1"}});
  ExpectVerdict("still hidden", signInto(2), end, {});
}

// A later widget's size as viewers read it: a Rect that is not four plain numbers is still drawn
// (strings read as numbers, the first four of more, a stray minus skipped), so its size is unknown
// and counts as covering the page; a Rect without area hides only a widget with nothing to draw.
TEST(CheckChangesAfter, LaterWidgetRectAsViewersReadIt) {
  const std::string one = SignStandIn(ClassicPDF(pdftest::OnePageObjects()));
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string hides = "có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1";
  const std::string small = "có thêm chú thích/hình vẽ (Widget) sau khi ký, không kèm chữ ký số";
  auto painted = [](Update& u, const Array& bbox) {
    Dict sd = NewDict();
    sd.Set("BBox", bbox);
    Dict ap = NewDict();
    ap.Set("N", u.Add(Object(NewStream(sd, "1 g 0 0 595 842 re f"))));
    return ap;
  };
  // A later signature of the file in a new field whose widget shows a full-page appearance.
  auto signedWith = [&](const Array& rect) {
    return pdftest::SignIntoNewField(one, "late", rect, [&](Update& u, Dict& field) {
      field.Set("AP", painted(u, pdftest::RectOf(0, 0, 595, 842)));
    });
  };
  // The same with the Rect's bytes respelt (as long as the placeholder's).
  auto respelt = [&](const std::string& spelling) {
    std::string f = signedWith(pdftest::RectOf(0, 0, 5950000, 8420000));
    const std::string placeholder = "[0 0 5950000 8420000]";
    std::size_t at = f.find(placeholder, static_cast<std::size_t>(end));
    EXPECT_NE(at, std::string::npos);
    std::string with = spelling;
    with.insert(with.size() - 1, placeholder.size() - with.size(), ' ');
    if (at != std::string::npos) f.replace(at, placeholder.size(), with);
    return f;
  };
  // An empty widget (no signature) with a Rect without area.
  auto emptyWidget = [&](const std::optional<Array>& bbox) {
    return UpdateWith(one, [&](Reader& r, Update& u) {
      Dict d = Annot("Widget", 0, 0, 0, 0);
      d.Set("FT", Name{"Sig"});
      d.Set("T", String{"late"});
      if (bbox) d.Set("AP", painted(u, *bbox));
      AddAnnot(r, u, 0, u.Add(d));
    });
  };
  struct Case {
    std::string name, file;
    Verdict want;
  };
  std::vector<Case> cases{
      {"stray minus", respelt("[0 0 595.- 842.-]"), {{}, {}, {hides}}},
      {"strings", signedWith(Array{String{"0"}, String{"0"}, String{"595"}, String{"842"}}), {{}, {}, {hides}}},
      {"five numbers", signedWith(Array{Object(0), Object(0), Object(595), Object(842), Object(0)}), {{}, {}, {hides}}},
      {"three numbers", signedWith(Array{Object(0), Object(0), Object(595)}), {{}, {}, {hides}}},
      {"a name", signedWith(Array{Object(0), Object(0), Name{"595"}, Object(842)}), {{}, {}, {hides}}},
      {"four numbers", signedWith(pdftest::RectOf(0, 0, 595, 842)), {{}, {}, {hides}}},
      // Our own invisible signature: a Rect without area and an appearance with an empty box.
      {"our invisible signature", SignStandIn(one), {}},
      {"no area, no appearance", emptyWidget(std::nullopt), {}},
      {"no area, empty box", emptyWidget(pdftest::RectOf(0, 0, 0, 0)), {}},
      {"no area, appearance drawn", emptyWidget(pdftest::RectOf(0, 0, 595, 842)), {{}, {}, {small}}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, end, c.want);
}

// A prepared signature field over all of page 1 (listed in its /Annots) signed later with a white
// appearance: it hides what the pages that list it show, as viewers draw it, whatever page its /P
// names.
TEST(CheckChangesAfter, SignedFieldMeasuredOnThePagesListingIt) {
  auto prepared = [](const std::string& p, const std::string& page2Annots) {
    std::vector<std::string> objs = pdftest::PagesObjects(2);
    objs[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>";
    objs[4] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] /Contents 6 0 R /Resources << >>" +
              page2Annots + " >>";
    objs[2] =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [7 0 R] >>";
    objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Sig /T (B) /Rect [0 0 595 842] /F 4 /P " + p + " >>");
    objs.push_back("<< /Fields [7 0 R] >>");
    return SignStandIn(ClassicPDF(objs));
  };
  auto filled = [](const std::string& one) { return signedIntoField(one, 7, "1 g 0 0 595 842 re f"); };
  auto hides = [](int page) { return "có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang " + pdftest::Num(page); };
  struct Case {
    std::string name, p, page2Annots;
    std::vector<std::string> overlays;
  };
  for (const Case& c : std::vector<Case>{{"/P names page 1", "3 0 R", "", {hides(1)}},
                                         {"/P names the huge page 2", "5 0 R", "", {hides(1)}},
                                         {"/P names no page", "8 0 R", "", {hides(1)}},
                                         {"listed on both pages", "5 0 R", " /Annots [7 0 R]", {hides(1), hides(2)}}}) {
    const std::string one = prepared(c.p, c.page2Annots);
    ExpectVerdict(c.name, filled(one), static_cast<std::int64_t>(one.size()), {{}, {}, c.overlays});
  }
}

// A later signature's value in an annotation that is no widget (a file attachment with a Rect
// without area): viewers show it by its subtype, so it is judged as that annotation.
TEST(CheckChangesAfter, LaterSignatureInAnAnnotationOfAnotherKind) {
  const std::string one = SignStandIn(ClassicPDF(pdftest::OnePageObjects()));
  const auto end = static_cast<std::int64_t>(one.size());
  auto signedAs = [&](const std::optional<std::string>& subtype) {
    return pdftest::SignIntoNewField(one, "late", pdftest::RectOf(0, 0, 0, 0), [&](Update& u, Dict& field) {
      if (subtype) {
        field.Set("Subtype", Name{*subtype});
      } else {
        field.Del("Subtype");
      }
      if (subtype == "FileAttachment") {
        Dict fs = NewDict();
        fs.Set("Type", Name{"Filespec"});
        fs.Set("F", String{"a.exe"});
        Dict ef = NewDict();
        ef.Set("F", u.Add(Object(NewStream(NewDict(), "MZ"))));
        fs.Set("EF", ef);
        field.Set("FS", fs);
      }
    });
  };
  const std::vector<std::string> notAnnotation{"chú thích trên trang được thêm mục không phải chữ ký hay chú thích",
                                               "danh sách trường biểu mẫu được thêm mục không phải chữ ký"};
  struct Case {
    std::string name, file;
    Verdict want;
  };
  const std::vector<Case> cases{
      {"file attachment", signedAs("FileAttachment"), {notAnnotation, {}, {}}},
      {"link", signedAs("Link"), {notAnnotation, {}, {}}},
      {"widget", signedAs("Widget"), {}},
      {"no subtype", signedAs(std::nullopt), {}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, end, c.want);
}

// A signature widget of the signed revision listed on a page after signing: only a prepared
// field that no page listed, put on the page its /P names, is a later signature's; the signed
// widget shown once more on another page (over a clause there) is an annotation nobody signed.
TEST(CheckChangesAfter, SignedWidgetListedOnAnotherPage) {
  const std::string two = ClassicPDF(pdftest::PagesObjects(2));
  auto signedAt = [&](int certify) {
    pdf::SignOptions o = pdftest::StandInOptions(two);
    o.Placements = {Box(0, 60, 60, 535, 130)};
    o.Certify = certify;
    return SignStandIn(o);
  };
  // Page 2 (index 1) gains the widget page 1 lists.
  auto shownOnPage2 = [](const std::string& one) {
    return UpdateWith(one, [](Reader& r, Update& u) {
      const Array* a = r.R(PageDict(r, 0).Get("Annots")).GetArray();
      ASSERT_TRUE(a && !a->empty());
      AddAnnot(r, u, 1, a->back());
    });
  };
  // A prepared empty signature field (object 7, naming page 1 as /P) that no page lists, signed
  // later and put on page index `on`.
  std::vector<std::string> objs = pdftest::PagesObjects(2);
  objs[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>";
  objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Sig /T (prepared) /Rect [60 60 535 130] /P 3 0 R /F 4 >>");
  objs.push_back("<< /Fields [7 0 R] >>");
  const std::string prepared = SignStandIn(ClassicPDF(objs));
  auto preparedSigned = [&](int on, const std::string& from) {
    return signedIntoField(from, 7, "0 g 0 0 475 70 re f", on);
  };
  // The field signed when no page listed it, then put on its page by an update nobody signed.
  const std::string signedUnlisted = preparedSigned(-1, prepared);
  const std::string unlistedShown = UpdateWith(signedUnlisted, [](Reader& r, Update& u) {
    AddAnnot(r, u, 0, Ref{7, 0});
  });
  const std::string approval = signedAt(0), certified = signedAt(2);
  const std::string small = "có thêm chú thích/hình vẽ (Widget) sau khi ký, không kèm chữ ký số";
  struct Case {
    std::string name, file;
    std::int64_t end;
    Verdict want;
  };
  const std::vector<Case> cases{
      {"signed widget on page 2",
       shownOnPage2(approval),
       static_cast<std::int64_t>(approval.size()),
       {{}, {}, {small}}},
      {"signed widget on page 2, certified",
       shownOnPage2(certified),
       static_cast<std::int64_t>(certified.size()),
       {{"có thêm chú thích/hình vẽ (Widget) dù chữ ký chứng thực chỉ cho phép điền biểu mẫu và ký"}, {}, {}}},
      // Its black appearance hides the lower edge of the signed square of the page it is put on.
      {"prepared field signed and put on its page",
       preparedSigned(0, prepared),
       static_cast<std::int64_t>(prepared.size()),
       {{}, {}, {"có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1"}}},
      {"prepared field signed and put on another page",
       preparedSigned(1, prepared),
       static_cast<std::int64_t>(prepared.size()),
       {{}, {}, {small, "có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 2"}}},
      {"field signed unlisted, put on its page later",
       unlistedShown,
       static_cast<std::int64_t>(signedUnlisted.size()),
       {{}, {}, {small}}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, c.end, c.want);
}

// A later full-page signature's /F as viewers read it: flags come only from a positive whole
// number (6.0 being one); a negative or fractional number gives none, so the widget shows.
TEST(CheckChangesAfter, LaterWidgetFlagsAsViewersReadThem) {
  const std::string one = SignStandIn(ClassicPDF(pdftest::OnePageObjects()));
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string placeholder = "7777777";
  const std::string full = pdftest::SignIntoNewField(
      one, "late", pdftest::RectOf(0, 0, 595, 842), [&](Update& u, Dict& field) {
        Dict ap = NewDict();
        ap.Set("N", u.Add(Object(NewStream(NewDict(), "1 g 0 0 595 842 re f"))));
        field.Set("AP", ap);
        field.Set("F", Object(std::int64_t{7777777}));
      });
  auto spelt = [&](const std::string& spelling) {
    std::string f = full;
    std::size_t at = f.find(placeholder, static_cast<std::size_t>(end));
    EXPECT_NE(at, std::string::npos);
    std::string with = spelling;
    with.resize(placeholder.size(), ' ');
    if (at != std::string::npos) f.replace(at, placeholder.size(), with);
    return f;
  };
  const Verdict shown{{}, {}, {"có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1"}};
  const std::vector<std::pair<std::string, Verdict>> cases{
      {"-2", shown},
      {"-32", shown},
      {"2.5", shown},
      {"6.5", shown},
      {"32.25", shown},
      {"4", shown},
      {"2", {}},
      {"32", {}},
      {"6.0", {}},
      {"34.", {}},
      // NoView (32) hides it on the screen only: with Print (4) it is printed.
      {"36", shown},
      {"38", {}},
  };
  for (const auto& [spelling, want] : cases) ExpectVerdict("/F " + spelling, spelt(spelling), end, want);
}

// A page's area as viewers show it: a box that is not four numbers enclosing an area is none, so
// the page is Letter (612 × 792) and a square added over all of it later is a large one.
TEST(CheckChangesAfter, PageAreaAsViewersShowIt) {
  auto page = [](const std::string& box, const std::string& parentBox) {
    return ClassicPDF({"<< /Type /Catalog /Pages 2 0 R >>",
                       "<< /Type /Pages /Kids [3 0 R] /Count 1 " + parentBox + " >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox " + box + " /Contents 4 0 R /Resources << >> >>",
                       pdftest::Stream("", "0 0 1 rg 100 100 200 200 re f")});
  };
  const std::string large = "có thêm hình/chú thích lớn (Square) đè lên trang sau khi ký";
  const std::string small = "có thêm chú thích/hình vẽ (Square) sau khi ký, không kèm chữ ký số";
  struct Case {
    std::string name, box, parentBox;
    Verdict want;
  };
  const std::vector<Case> cases{
      {"empty box", "[0 0 0 0]", "", {{}, {}, {large}}},
      {"five numbers", "[0 0 5950 8420 0]", "", {{}, {}, {large}}},
      {"flat box", "[0 0 6120 0]", "", {{}, {}, {large}}},
      {"stray minus", "[0 0 595.- 842.-]", "", {{}, {}, {large}}},
      // Viewers show a Letter page here, not the parent's larger box.
      {"empty box under a larger parent box", "[0 0 0 0]", "/MediaBox [0 0 6120 7920]", {{}, {}, {large}}},
      {"five numbers under a larger parent box", "[0 0 1 1 1]", "/MediaBox [0 0 6120 7920]", {{}, {}, {large}}},
      {"a larger page", "[0 0 5950 8420]", "", {{}, {}, {small}}},
  };
  for (const Case& c : cases) {
    const std::string one = SignStandIn(page(c.box, c.parentBox));
    ExpectVerdict(c.name, UpdateWith(one, squareOver(612, 792)), static_cast<std::int64_t>(one.size()), c.want);
  }
}

// A page's area as viewers show it, read through references and along /Parent: a square of
// 200 × 200 added later covers the page some viewer shows at 200 × 200, though the tree path gives
// A4.
TEST(CheckChangesAfter, PageAreaThroughReferencesAndParent) {
  const std::string large = "có thêm hình/chú thích lớn (Square) đè lên trang sau khi ký";
  const std::string small = "có thêm chú thích/hình vẽ (Square) sau khi ký, không kèm chữ ký số";
  struct Case {
    std::string name, treeBox, page, other;
    Verdict want;
  };
  const std::vector<Case> cases{
      {"media box numbers by reference", "", "/Parent 2 0 R /MediaBox [0 0 6 0 R 6 0 R]", "", {{}, {}, {large}}},
      {"crop box numbers by reference",
       "",
       "/Parent 2 0 R /MediaBox [0 0 612 792] /CropBox [0 0 6 0 R 6 0 R]",
       "",
       {{}, {}, {large}}},
      {"a larger page by reference", "", "/Parent 2 0 R /MediaBox [0 0 7 0 R 7 0 R]", "", {{}, {}, {small}}},
      {"box along a /Parent off the tree",
       "/MediaBox [0 0 595 842]",
       "/Parent 5 0 R",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 200] >>",
       {{}, {}, {large}}},
      {"larger box along a /Parent off the tree",
       "/MediaBox [0 0 595 842]",
       "/Parent 5 0 R",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 5950 8420] >>",
       {{}, {}, {small}}},
  };
  for (const Case& c : cases) {
    const std::string base = ClassicPDF(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 " + c.treeBox + " >>",
         "<< /Type /Page " + c.page + " /Contents 4 0 R /Resources << >> >>",
         pdftest::Stream("", "0 0 1 rg 10 10 100 100 re f"), c.other.empty() ? "null" : c.other, "200", "5000"});
    const std::string one = SignStandIn(base);
    ExpectVerdict(c.name, UpdateWith(one, squareOver(200, 200)), static_cast<std::int64_t>(one.size()), c.want);
  }
}

// One /Annots array listed by an A4 page and a 200 × 200 page: an entry added to it is drawn on both,
// and covers the small one whichever page comes first.
TEST(CheckChangesAfter, AnnotsSharedByPages) {
  auto twoPages = [](const std::string& first, const std::string& second) {
    return ClassicPDF({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox " + first + " /Annots 7 0 R /Contents 4 0 R >>",
                       pdftest::Stream("", "0 0 1 rg 10 10 100 100 re f"),
                       "<< /Type /Page /Parent 2 0 R /MediaBox " + second + " /Annots 7 0 R /Contents 6 0 R >>",
                       pdftest::Stream("", "1 0 0 rg 10 10 100 100 re f"), "[]"});
  };
  const std::string large = "có thêm hình/chú thích lớn (Square) đè lên trang sau khi ký";
  struct Case {
    std::string name, first, second;
    Verdict want;
  };
  const std::vector<Case> cases{
      {"small page second", "[0 0 595 842]", "[0 0 200 200]", {{}, {}, {large}}},
      {"small page first", "[0 0 200 200]", "[0 0 595 842]", {{}, {}, {large}}},
      {"both large",
       "[0 0 595 842]",
       "[0 0 612 792]",
       {{}, {}, {"có thêm chú thích/hình vẽ (Square) sau khi ký, không kèm chữ ký số"}}},
  };
  for (const Case& c : cases) {
    const std::string one = SignStandIn(twoPages(c.first, c.second));
    const std::string later = UpdateWith(one, [](Reader& r, Update& u) {
      Object old = r.R(Object(Ref{7, 0}));
      Array list = *old.GetArray();
      list.push_back(u.Add(pdftest::Annot("Square", 0, 0, 200, 200)));
      u.Replace(7, 0, list);
    });
    ExpectVerdict(c.name, later, static_cast<std::int64_t>(one.size()), c.want);
  }
  // A later signature of ours with an opaque picture on the A4 page goes into the shared list: it
  // hides the square of both pages.
  const std::string one = SignStandIn(twoPages("[0 0 595 842]", "[0 0 200 200]"));
  ExpectVerdict("later signature", SignStandIn(one, {opaqueBox(0, 0, 0, 200, 200)}),
                static_cast<std::int64_t>(one.size()),
                {{},
                 {},
                 {"có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1",
                  "có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 2"}});
}

// A document timestamp is exempt from what a certification allows only while it shows nothing: a
// visible one is a later signature like any other.
TEST(CheckChangesAfter, VisibleDocumentTimestamp) {
  const std::string base = ClassicPDF(pdftest::OnePageObjects());
  pdf::SignOptions o = pdftest::StandInOptions(base);
  o.Certify = 1;
  const std::string one = SignStandIn(o);
  const auto end = static_cast<std::int64_t>(one.size());
  Dict ts = NewDict();
  ts.Set("Type", Name{"DocTimeStamp"});
  ts.Set("SubFilter", Name{"ETSI.RFC3161"});
  auto shows = [](Update& u) {
    Dict sd = NewDict();
    sd.Set("BBox", pdftest::RectOf(0, 0, 595, 194));
    Dict ap = NewDict();
    ap.Set("N", u.Add(Object(NewStream(sd, "1 g 0 0 595 194 re f"))));
    return ap;
  };
  // A band of 23 % of the page, the widget its field's own or a kid of it; bare, without a Rect or
  // a subtype (drawn all the same).
  auto band = [&](bool kid, bool bare = false) {
    return pdftest::SignInto(
        one,
        [&](Reader& r, Update& u, Ref sig) {
          Dict widget = Annot("Widget", 0, 600, 595, 794);
          widget.Set("F", Object(4));
          widget.Set("P", Ref{PageNum(r, 0), 0});
          widget.Set("AP", shows(u));
          if (bare) {
            widget.Del("Rect");
            widget.Del("Subtype");
          }
          // Merged, the widget is the field.
          Dict field = kid ? NewDict() : widget;
          field.Set("FT", Name{"Sig"});
          field.Set("T", String{"Timestamp"});
          field.Set("V", sig);
          const Ref w = u.Reserve();
          Ref f = w;
          if (kid) {
            field.Set("Kids", Array{w});
            f = u.Add(field);
            widget.Set("Parent", f);
          }
          u.Set(w.Num, widget);
          pdftest::AddField(r, u, f);
          AddAnnot(r, u, 0, w);
        },
        ts);
  };
  const std::string notAllowed = "có thêm chữ ký dù chữ ký chứng thực không cho phép thay đổi";
  ExpectVerdict("invisible", pdftest::SignIntoNewField(one, "Timestamp", pdftest::RectOf(0, 0, 0, 0), nullptr, ts), end,
                {});
  ExpectVerdict("visible", band(false), end, {{notAllowed}, {}, {}});
  ExpectVerdict("visible through Kids", band(true), end, {{notAllowed}, {}, {}});
  ExpectVerdict("visible, bare", band(false, true), end, {{notAllowed}, {}, {}});
}

// The annotations nobody signed that appeared on a page since the signature are added up: several
// pieces that each cover little may together hide most of the page (an A4 page is 595 × 842; 30 %
// of it is 150297). What later signatures show is judged by what it paints over, not by its size:
// our stand-in signatures' boxes here paint nothing.
TEST(CheckChangesAfter, WhatAppearedOnAPageAddedUp) {
  std::vector<std::string> objs = pdftest::OnePageObjects(" /Annots [5 0 R]", " /AcroForm 6 0 R");
  // A prepared empty signature field of 20 % of the page.
  objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Sig /T (empty) /Rect [0 0 595 168.4] /P 3 0 R /F 4 >>");
  objs.push_back("<< /Fields [5 0 R] >>");
  const std::string one = SignStandIn(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string large = "có thêm hình/chú thích lớn (";
  const std::string onPage = ") đè lên trang sau khi ký";
  const std::string stampNote = "có thêm hình chữ ký ở vị trí khác";
  // Quarters of the page (each 25 %).
  auto quarter = [](int i) { return Box(0, (i % 2) * 297.5, (i / 2) * 421, (i % 2 + 1) * 297.5, (i / 2 + 1) * 421); };
  auto inks = [](int n, double height) {
    return [=](Reader& r, Update& u) {
      Dict p = PageDict(r, 0).Copy();
      Array list = *p.Get("Annots").GetArray();
      for (int i = 0; i < n; ++i) list.push_back(u.Add(Annot("Ink", 0, i * height, 595, (i + 1) * height)));
      p.Set("Annots", list);
      u.Replace(PageNum(r, 0), 0, p);
    };
  };
  const std::string emptySigned = pdftest::SignInto(one, [](Reader& r, Update& u, Ref sig) {
    Dict d = r.GetObject(5)->GetDict().Copy();
    d.Set("AP", NewDict());
    d.Set("V", sig);
    u.Replace(5, 0, d);
  });
  struct Case {
    std::string name, file;
    Verdict want;
  };
  std::vector<Case> cases{
      {"our signature with four quarter-page stamps",
       SignStandIn(one, {quarter(0), quarter(1), quarter(2), quarter(3)}),
       {{}, {stampNote}, {}}},
      {"our signature with two small stamps",
       SignStandIn(one, {Box(0, 0, 0, 100, 100), Box(0, 200, 0, 300, 100)}),
       {{}, {stampNote}, {}}},
      {"four inks of 20 % each",
       UpdateWith(one, inks(4, 168.4)),
       {{}, {}, {"có thêm chú thích/hình vẽ (Ink) sau khi ký, không kèm chữ ký số", large + "Ink" + onPage}}},
      {"one ink of 20 %",
       UpdateWith(one, inks(1, 168.4)),
       {{}, {}, {"có thêm chú thích/hình vẽ (Ink) sau khi ký, không kèm chữ ký số"}}},
      {"the empty field signed, then an ink of 20 %",
       UpdateWith(emptySigned, inks(1, 168.4)),
       {{}, {}, {"có thêm chú thích/hình vẽ (Ink) sau khi ký, không kèm chữ ký số"}}},
      {"the empty field signed alone", emptySigned, {}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, end, c.want);

  // Signatures added one after another, each with a quarter-page widget that paints nothing: none
  // is an overlay, however much of the page they take together.
  std::string f = SignStandIn(one, {quarter(0)});
  std::vector<std::int64_t> ends{static_cast<std::int64_t>(f.size())};
  for (int i = 1; i < 3; ++i) {
    f = SignStandIn(f, {quarter(i)});
    ends.push_back(static_cast<std::int64_t>(f.size()));
  }
  f = SignStandIn(f, {quarter(3)});
  ExpectVerdict("the first of four", f, ends[0], {});
  ExpectVerdict("the third of four", f, ends[2], {});
}

// Fields that the signed revision keeps as they were, at a certification that allows filling: one
// that a later signature locks, whose value lives in its parent field, and read-only fields, their
// flag their own or their parent's. The other fields may still be filled and signatures added.
TEST(CheckChangesAfter, LockedAndReadOnlyFieldsKeepTheirValues) {
  auto shown = [](const std::string& text) {
    return pdftest::Stream(" /Type /XObject /Subtype /Form /BBox [0 0 400 30]",
                           "BT /Helv 12 Tf 2 6 Td (" + text + ") Tj ET");
  };
  std::vector<std::string> objs = pdftest::OnePageObjects(" /Annots [6 0 R 8 0 R 11 0 R 13 0 R]", " /AcroForm 10 0 R");
  objs.push_back("<< /FT /Tx /T (Form) /V (1.000.000) /Kids [6 0 R] >>");
  objs.push_back(
      "<< /Type /Annot /Subtype /Widget /T (Amount) /Parent 5 0 R /Rect [70 720 470 750] /P 3 0 R /F 4 "
      "/AP << /N 7 0 R >> >>");
  objs.push_back(shown("1.000.000"));
  objs.push_back(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /Ff 1 /T (RO) /V (30) /Rect [70 600 470 630] /P 3 0 R /F 4 "
      "/AP << /N 9 0 R >> >>");
  objs.push_back(shown("30"));
  objs.push_back("<< /Fields [5 0 R 8 0 R 12 0 R 13 0 R] >>");
  objs.push_back(
      "<< /Type /Annot /Subtype /Widget /T (Sub) /Parent 12 0 R /V (a) /Rect [70 500 470 530] /P 3 0 R /F 4 >>");
  objs.push_back("<< /FT /Tx /Ff 1 /T (Group) /Kids [11 0 R] >>");
  objs.push_back(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /Ff 4096 /T (note) /Rect [70 400 470 430] /P 3 0 R /F 4 "
      "/AP << /N 14 0 R >> >>");
  objs.push_back(shown(""));
  const std::string doc = ClassicPDF(objs);
  pdf::SignOptions o = pdftest::StandInOptions(doc);
  o.Certify = 2;
  const std::string locked = pdftest::SignIntoNewField(SignStandIn(o), "Locking", pdftest::RectOf(0, 0, 0, 0),
                                                       [](Update&, Dict& field) {
                                                         Dict lock = NewDict();
                                                         lock.Set("Type", Name{"SigFieldLock"});
                                                         lock.Set("Action", Name{"Include"});
                                                         lock.Set("Fields", Array{String{"Form.Amount"}});
                                                         field.Set("Lock", lock);
                                                       });
  const auto end = static_cast<std::int64_t>(locked.size());
  // Field num gets the value, and its widget's appearance object (ap, 0 for none) shows it.
  auto fill = [](std::int64_t num, std::int64_t ap, const std::string& value) {
    return [=](Reader& r, Update& u) {
      Dict d = r.GetObject(num)->GetDict().Copy();
      d.Set("V", String{value});
      u.Replace(num, 0, d);
      if (ap == 0) return;
      Dict form = NewDict();
      form.Set("Type", Name{"XObject"});
      form.Set("Subtype", Name{"Form"});
      form.Set("BBox", pdftest::RectOf(0, 0, 400, 30));
      u.Replace(ap, 0, NewStream(form, "BT /Helv 12 Tf 2 6 Td (" + value + ") Tj ET"));
    };
  };
  const std::string amountLocked = "trường \"Form.Amount\" bị khóa khi ký nhưng bị đổi giá trị";
  struct Case {
    std::string name, file;
    Verdict want;
  };
  std::vector<Case> cases{
      {"the locked field's parent given another value",
       UpdateWith(locked, fill(5, 7, "9.000.000")),
       {{amountLocked, "đối tượng 7 bị sửa (XObject)"}, {}, {}}},
      {"the locked field given a value of its own",
       UpdateWith(locked, fill(6, 7, "9.000.000")),
       {{amountLocked, "đối tượng 7 bị sửa (XObject)"}, {}, {}}},
      {"a read-only field filled",
       UpdateWith(locked, fill(8, 9, "3")),
       {{"trường \"RO\" chỉ đọc nhưng bị đổi giá trị", "đối tượng 9 bị sửa (XObject)"}, {}, {}}},
      {"a field under a read-only parent filled",
       UpdateWith(locked, fill(11, 0, "b")),
       {{"trường \"Group.Sub\" chỉ đọc nhưng bị đổi giá trị"}, {}, {}}},
      {"a field with other flags filled", UpdateWith(locked, fill(13, 14, "ghi chu")), {}},
      {"a later signature", SignStandIn(locked), {}},
  };
  for (const Case& c : cases) ExpectVerdict(c.name, c.file, end, c.want);

  // A lock on a parent field covers its kids, and a name reads as viewers read it: a kid's /T in
  // PDFDocEncoding (0x85 an en dash) matches the lock's UTF-16 name.
  auto lockOn = [&](const std::string& name, const std::string& kidT) {  // kidT: the kid's /T as written
    std::vector<std::string> form = objs;
    form[5] = "<< /Type /Annot /Subtype /Widget /T " + kidT +
              " /Parent 5 0 R /Rect [70 720 470 750] /P 3 0 R /F 4 /AP << /N 7 0 R >> >>";
    const std::string base = ClassicPDF(form);
    pdf::SignOptions so = pdftest::StandInOptions(base);
    so.Certify = 2;
    const std::string signedDoc = pdftest::SignIntoNewField(SignStandIn(so), "Locking", pdftest::RectOf(0, 0, 0, 0),
                                                            [&](Update&, Dict& field) {
                                                              Dict lock = NewDict();
                                                              lock.Set("Type", Name{"SigFieldLock"});
                                                              lock.Set("Action", Name{"Include"});
                                                              lock.Set("Fields", Array{TextString(name)});
                                                              field.Set("Lock", lock);
                                                            });
    return std::make_pair(UpdateWith(signedDoc, fill(6, 7, "9.000.000")), static_cast<std::int64_t>(signedDoc.size()));
  };
  const auto [parentLocked, parentEnd] = lockOn("Form", "(Amount)");
  ExpectVerdict("a lock on the parent field", parentLocked, parentEnd,
                {{amountLocked, "đối tượng 7 bị sửa (XObject)"}, {}, {}});
  const auto [dashLocked, dashEnd] = lockOn("Form.Amount\xE2\x80\x93", "(Amount\x85)");
  ExpectVerdict(
      "a lock on a name in PDFDocEncoding", dashLocked, dashEnd,
      {{"trường \"Form.Amount\xE2\x80\x93\" bị khóa khi ký nhưng bị đổi giá trị", "đối tượng 7 bị sửa (XObject)"},
       {},
       {}});
  // The kid's /T in UTF-16 little-endian, with its byte order mark.
  const auto [leLocked, leEnd] = lockOn("Form.Amount", "<FFFE41006D006F0075006E007400>");
  ExpectVerdict("a lock on a name in UTF-16LE", leLocked, leEnd,
                {{amountLocked, "đối tượng 7 bị sửa (XObject)"}, {}, {}});
}

// Filling a form where a certification allows it: what the filled field shows counts as what
// appeared on its page, and the form's default appearance may not change while it draws fields.
TEST(CheckChangesAfter, FormFilledOrRedrawn) {
  auto doc = [](const std::string& rect, const std::string& formExtra) {
    std::vector<std::string> objs = pdftest::OnePageObjects(" /Annots [5 0 R]", " /AcroForm 6 0 R");
    objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Tx /T (amount) /Rect [" + rect + "] /P 3 0 R /F 4 >>");
    objs.push_back("<< /Fields [5 0 R] /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv 7 0 R >> >>" + formExtra + " >>");
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return ClassicPDF(objs);
  };
  auto certified = [](const std::string& in, int level) {
    pdf::SignOptions o = pdftest::StandInOptions(in);
    o.Certify = level;
    return SignStandIn(o);
  };
  auto fill = [](Reader& r, Update& u) {
    Dict d = r.GetObject(5)->GetDict().Copy();
    d.Set("V", String{"x"});
    Dict ap = NewDict();
    ap.Set("N", u.Add(Object(NewStream(NewDict(), "1 g 0 0 595 842 re f"))));
    d.Set("AP", ap);
    u.Replace(5, 0, d);
  };
  auto form = [](const std::function<void(Dict&)>& change) {
    return [=](Reader& r, Update& u) {
      Dict f = r.GetObject(6)->GetDict().Copy();
      change(f);
      u.Replace(6, 0, f);
    };
  };
  const std::string fullPage = certified(doc("0 0 595 842", ""), 2);
  const std::string small = certified(doc("100 700 300 730", ""), 2);
  const std::string drawn = SignStandIn(doc("100 700 300 730", " /NeedAppearances true"));
  const std::string plain = SignStandIn(doc("100 700 300 730", ""));
  auto size = [](const std::string& f) { return static_cast<std::int64_t>(f.size()); };
  struct Case {
    std::string name, file;
    std::int64_t end;
    Verdict want;
    bool filled;
  };
  std::vector<Case> cases{
      {"full-page field filled",
       UpdateWith(fullPage, fill),
       size(fullPage),
       {{}, {}, {"có thêm hình/chữ (Widget) đè lên nội dung đã ký ở trang 1"}},
       true},
      {"small field filled", UpdateWith(small, fill), size(small), {}, true},
      {"white default text",
       UpdateWith(drawn, form([](Dict& f) { f.Set("DA", String{"/Helv 12 Tf 1 g"}); })),
       size(drawn),
       {{"biểu mẫu (AcroForm) bị sửa khóa /DA"}, {}, {}},
       false},
      {"default font swapped",
       UpdateWith(drawn, form([](Dict& f) {
                    Dict fonts = NewDict();
                    fonts.Set("Helv", Ref{4, 0});
                    Dict dr = NewDict();
                    dr.Set("Font", fonts);
                    f.Set("DR", dr);
                  })),
       size(drawn),
       {{"biểu mẫu (AcroForm) bị sửa khóa /DR"}, {}, {}},
       false},
      {"default font added",
       UpdateWith(drawn, form([](Dict& f) {
                    Dict fonts = NewDict();
                    fonts.Set("Helv", Ref{7, 0});
                    fonts.Set("ZaDb", Ref{7, 0});
                    Dict dr = NewDict();
                    dr.Set("Font", fonts);
                    f.Set("DR", dr);
                  })),
       size(drawn),
       {},
       false},
      // The field has no appearance of its own: the form's default draws it.
      {"white default text, field without appearance",
       UpdateWith(plain, form([](Dict& f) { f.Set("DA", String{"/Helv 12 Tf 1 g"}); })),
       size(plain),
       {{"biểu mẫu (AcroForm) bị sửa khóa /DA"}, {}, {}},
       false},
  };
  for (const Case& c : cases) {
    ExpectVerdict(c.name, c.file, c.end, c.want);
    auto rep = CheckChangesAfter(c.file, c.end);
    ASSERT_TRUE(rep.ok());
    EXPECT_EQ(rep->FormFilled, c.filled) << c.name;
  }
}

// What the allowed updates after a signature did, as the report tells it: signed further, added
// validation data, updated the document's information or XMP, or changed nothing at all (the
// file identifier alone, or an object written again as it was).
TEST(CheckChangesAfter, WhatTheUpdatesDid) {
  std::vector<std::string> objs = pdftest::OnePageObjects("", " /Metadata 6 0 R");
  objs.push_back("<< /Title (Hop dong) >>");
  objs.push_back(pdftest::Stream(" /Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"));
  pdftest::Builder b;
  for (std::size_t i = 0; i < objs.size(); ++i) b.obj(static_cast<std::int64_t>(i + 1), objs[i]);
  b.table(" /Info 5 0 R");
  const std::string one = SignStandIn(b.out);
  const std::string fresh = pdftest::Num((*Open(one))->Size());  // a number the signed file has not used

  auto catalogWith = [](const std::string& key, const std::function<Object(Update&)>& value) {
    return [=](Reader& r, Update& u) {
      Dict cat = r.Catalog()->Copy();
      cat.Set(key, value(u));
      u.Replace(1, 0, cat);
    };
  };
  auto dss = catalogWith("DSS", [](Update& u) {
    Dict d = NewDict();
    d.Set("Certs", Array{u.Add(NewStream(NewDict(), "cert"))});
    return Object(u.Add(d));
  });
  auto xmp = catalogWith("Metadata", [](Update& u) {
    Dict d = NewDict();
    d.Set("Type", Name{"Metadata"});
    d.Set("Subtype", Name{"XML"});
    return Object(u.Add(Object(NewStream(d, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>"))));
  });
  auto info = [](Reader& r, Update& u) {
    Dict d = r.GetObject(5)->GetDict().Copy();
    d.Set("ModDate", String{"D:20250101000000Z"});
    u.Replace(5, 0, d);
  };
  Dict timestamp = NewDict();
  timestamp.Set("Type", Name{"DocTimeStamp"});
  timestamp.Set("SubFilter", Name{"ETSI.RFC3161"});

  struct Case {
    std::string name, later;
    bool signedLater, validationData, information;
  };
  const std::vector<Case> cases = {
      {"the file identifier alone",
       AppendSection(one, "", "0 1\n0000000000 65535 f\r\n", " /Info 5 0 R /ID [<01> <02>]"), false, false, false},
      {"the catalog written again as it was",
       UpdateWith(one, [](Reader& r, Update& u) { u.Replace(1, 0, r.Catalog()->Copy()); }), false, false, false},
      {"the version raised", UpdateWith(one, catalogWith("Version", [](Update&) { return Object(Name{"2.0"}); })),
       false, false, false},
      {"the information rewritten", UpdateWith(one, info), false, false, true},
      {"a new information dictionary",
       AppendSection(one, fresh + " 0 obj\n<< /Producer (x) >>\nendobj\n",
                     fresh + " 1\n" + pdftest::Pad(static_cast<std::int64_t>(one.size()), 10) + " 00000 n\r\n",
                     " /Info " + fresh + " 0 R"),
       false, false, true},
      {"the XMP stream replaced", UpdateWith(one, xmp), false, false, true},
      {"validation data added", UpdateWith(one, dss), false, true, false},
      {"validation data and XMP",
       UpdateWith(one,
                  [&](Reader& r, Update& u) {
                    dss(r, u);
                    Dict cat = u.Get(1)->GetDict().Copy();
                    Dict d = NewDict();
                    d.Set("Type", Name{"Metadata"});
                    d.Set("Subtype", Name{"XML"});
                    cat.Set("Metadata", u.Add(Object(NewStream(d, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"))));
                    u.Replace(1, 0, cat);
                  }),
       false, true, true},
      {"a later signature", SignStandIn(one), true, false, false},
      {"a later signature and the information", UpdateWith(SignStandIn(one), info), true, false, true},
      {"a document timestamp", pdftest::SignIntoNewField(one, "TS", pdftest::RectOf(0, 0, 0, 0), nullptr, timestamp),
       true, false, false},
  };
  for (const Case& c : cases) {
    auto rep = CheckChangesAfter(c.later, static_cast<std::int64_t>(one.size()));
    ASSERT_TRUE(rep.ok()) << c.name;
    EXPECT_EQ(rep->Problems, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(rep->Overlays, std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(rep->FormFilled) << c.name;
    EXPECT_EQ(rep->Signed, c.signedLater) << c.name;
    EXPECT_EQ(rep->ValidationData, c.validationData) << c.name;
    EXPECT_EQ(rep->Information, c.information) << c.name;
  }
}

}  // namespace
}  // namespace pdf
