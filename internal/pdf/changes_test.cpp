#include "internal/pdf/changes.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/writer.h"
#include "tests/support/pdf_builder.h"

namespace pdf {
namespace {

using pdftest::ClassicPDF;

std::string signOnce(const std::string& in, std::vector<Placement> placements = {}) {
  SignOptions o;
  o.Data = in;
  o.ContentsSize = 64;
  o.Placements = std::move(placements);
  o.Time = base::Time::FromUnix(1790000000, 0, 7 * 3600);
  std::string out;
  SignResult r = SignTo(
      StringWriter(&out),
      o, [](std::string_view) -> base::Result<std::string> { return std::string("\x30\x03\x02\x01\x07", 5); }, nullptr);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  return out;
}

Placement box(int page, double x0, double y0, double x1, double y1) {
  Placement p;
  p.Page = page;
  p.Rect = {x0, y0, x1, y1};
  p.DispW = x1 - x0;
  p.DispH = y1 - y0;
  return p;
}

// An incremental update made by the writer: fn changes objects of the reader's file.
std::string update(const std::string& in, const std::function<void(Reader&, Update&)>& fn) {
  auto r = Open(in);
  EXPECT_TRUE(r.ok());
  Update u(**r);
  fn(**r, u);
  auto w = u.write();
  EXPECT_TRUE(w.ok()) << w.error().Message();
  return in + w->tail;
}

// A raw classic section appended by hand (for free entries, which the writer never makes).
std::string appendSection(const std::string& in, const std::string& objects, const std::string& entries,
                          const std::string& trailerExtra) {
  auto r = Open(in);
  std::string out = in + objects;
  std::int64_t x = static_cast<std::int64_t>(out.size());
  out += "xref\n" + entries + "trailer\n<< /Size 40 /Root 1 0 R /Prev " + pdftest::Num((*r)->StartXref) + trailerExtra +
         " >>\nstartxref\n" + pdftest::Num(x) + "\n%%EOF\n";
  return out;
}

Dict pageDict(Reader& r, int i) { return (*r.Pages())[static_cast<std::size_t>(i)].Dict; }
std::int64_t pageNum(Reader& r, int i) { return (*r.Pages())[static_cast<std::size_t>(i)].Ref.Num; }

// Adds an annotation dictionary to page i's direct /Annots.
void addAnnot(Reader& r, Update& u, int i, const Dict& annot) {
  Ref a = u.Add(annot);
  Dict p = pageDict(r, i).Copy();
  Array list;
  if (const Array* old = p.Get("Annots").GetArray()) list = *old;
  list.push_back(a);
  p.Set("Annots", list);
  u.Replace(pageNum(r, i), 0, p);
}

Dict annot(const std::string& subtype, double x0, double y0, double x1, double y1) {
  Dict d = NewDict();
  d.Set("Type", Name{"Annot"});
  d.Set("Subtype", Name{subtype});
  d.Set("Rect", Array{Object(x0), Object(y0), Object(x1), Object(y1)});
  return d;
}

struct expect {
  std::vector<std::string> problems, notes, overlays;
};

void check(const std::string& name, const std::string& file, std::int64_t signedEnd, const expect& want) {
  auto rep = CheckChangesAfter(file, signedEnd);
  ASSERT_TRUE(rep.ok()) << name << ": " << rep.error().Message();
  EXPECT_EQ(rep->Problems, want.problems) << name;
  EXPECT_EQ(rep->Notes, want.notes) << name;
  EXPECT_EQ(rep->Overlays, want.overlays) << name;
  EXPECT_EQ(rep->Allowed, want.problems.empty()) << name;
}

TEST(CheckChangesAfter, ExpectationTable) {
  // Three A4 pages (595 × 842); page objects 3, 5, 7; a first signature on page 1.
  std::vector<std::string> objs = pdftest::PagesObjects(3);
  objs.push_back("<< /Title (old) >>");
  const std::string base = ClassicPDF(objs, " /Info 9 0 R");
  const std::string one = signOnce(base, {box(0, 10, 10, 110, 50)});
  const auto end = static_cast<std::int64_t>(one.size());
  const std::string small = "có thêm chú thích/hình vẽ (";
  const std::string tail = ") sau khi ký, không kèm chữ ký số";

  struct tc {
    std::string name;
    std::string file;
    expect want;
  };
  std::vector<tc> cases{
      {"nothing after", one, {}},
      {"second signature with stamps",
       signOnce(one, {box(1, 10, 10, 110, 50), box(2, 10, 10, 110, 50), box(2, 200, 10, 300, 50)}),
       {{}, {"có thêm hình chữ ký ở vị trí khác"}, {}}},
      {"ink", update(one, [](Reader& r, Update& u) { addAnnot(r, u, 0, annot("Ink", 100, 100, 200, 200)); }),
       {{}, {}, {small + "Ink" + tail}}},
      {"large square",
       update(one, [](Reader& r, Update& u) { addAnnot(r, u, 1, annot("Square", 0, 0, 595, 500)); }),
       {{}, {}, {"có thêm hình/chú thích lớn (Square) đè lên trang sau khi ký"}}},
      {"link", update(one, [](Reader& r, Update& u) { addAnnot(r, u, 0, annot("Link", 1, 1, 2, 2)); }),
       {{"chú thích trên trang được thêm mục không phải chữ ký hay chú thích"}, {}, {}}},
      {"annotation removed",
       update(one, [](Reader& r, Update& u) {
         Dict p = pageDict(r, 0).Copy();
         p.Set("Annots", Array{});
         u.Replace(pageNum(r, 0), 0, p);
       }),
       {{"chú thích trên trang bị xóa bớt"}, {}, {}}},
      {"annotation replaced",
       update(one, [](Reader& r, Update& u) {
         Dict p = pageDict(r, 0).Copy();
         p.Set("Annots", Array{u.Add(annot("Ink", 1, 1, 2, 2))});
         u.Replace(pageNum(r, 0), 0, p);
       }),
       {{"chú thích trên trang bị sửa"}, {}, {}}},
      {"media box",
       update(one, [](Reader& r, Update& u) {
         Dict p = pageDict(r, 1).Copy();
         p.Set("MediaBox", Array{Object(0), Object(0), Object(600), Object(842)});
         u.Replace(pageNum(r, 1), 0, p);
       }),
       {{"trang bị sửa khóa /MediaBox"}, {}, {}}},
      {"rounding and generations are no change",
       update(one, [](Reader& r, Update& u) {
         Dict p = pageDict(r, 1).Copy();
         p.Set("MediaBox", Array{Object(0), Object(0), Object(595.0000001), Object(842)});
         p.Set("Parent", Ref{2, 3});
         u.Replace(pageNum(r, 1), 0, p);
       }),
       {}},
      {"info rewritten",
       update(one, [](Reader&, Update& u) {
         Dict i = NewDict();
         i.Set("Title", String{"mới"});
         u.Replace(9, 0, i);
       }),
       {{}, {"thông tin tệp (Info) được cập nhật"}, {}}},
      {"content rewritten",
       update(one, [](Reader&, Update& u) { u.Replace(4, 0, Object(NewStream(NewDict(), "1 0 0 rg 0 0 9 9 re f"))); }),
       {{"đối tượng 4 bị sửa (stream)"}, {}, {}}},
      {"object freed", appendSection(one, "", "6 1\n0000000000 00001 f\r\n", ""), {{"đối tượng 6 bị xóa"}, {}, {}}},
      {"root re-pointed",
       update(one, [](Reader& r, Update& u) {
         Ref c = u.Add(r.Catalog()->Copy());
         (void)c;
       }),
       {}},
  };
  // The last case as written only adds an object; re-point /Root by hand.
  {
    std::string objs = "39 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    std::int64_t at = static_cast<std::int64_t>(one.size());
    cases.back().file = appendSection(one, objs, "39 1\n" + pdftest::Pad(at, 10) + " 00000 n\r\n", "");
    cases.back().file.replace(cases.back().file.rfind("/Root 1 0 R"), 11, "/Root 39 0 R");
    cases.back().want = {{"mục gốc (Root) của tài liệu bị thay thế"}, {}, {}};
  }
  for (const tc& c : cases) check(c.name, c.file, end, c.want);

  // A signed end at or past the end: nothing to judge.
  check("end of file", one, end + 10, {});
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
  const std::string one = signOnce(ClassicPDF(objs));
  const auto end = static_cast<std::int64_t>(one.size());

  auto sigWidget = [](double x0, double y0, double x1, double y1) {
    Dict d = annot("Widget", x0, y0, x1, y1);
    d.Set("FT", Name{"Sig"});
    d.Set("T", String{"late"});
    return d;
  };
  // An unsigned signature widget that paints over the page counts as an overlay; an invisible
  // one passes.
  check("large empty widget", update(one, [&](Reader& r, Update& u) { addAnnot(r, u, 0, sigWidget(0, 0, 595, 842)); }), end,
        {{}, {}, {"có thêm hình/chú thích lớn (Widget) đè lên trang sau khi ký"}});
  check("small empty widget", update(one, [&](Reader& r, Update& u) { addAnnot(r, u, 0, sigWidget(0, 0, 50, 50)); }), end,
        {{}, {}, {"có thêm chú thích/hình vẽ (Widget) sau khi ký, không kèm chữ ký số"}});
  check("invisible empty widget", update(one, [&](Reader& r, Update& u) { addAnnot(r, u, 0, sigWidget(0, 0, 0, 0)); }), end, {});

  // The empty field signed later by us: accepted.
  check("empty field signed later", signOnce(one), end, {});

  // The field signed in the first revision (the widget of our signature, object 9) may not get a
  // new appearance or flags.
  auto ours = [&](const std::function<void(Dict&)>& change) {
    return update(one, [&](Reader& r, Update& u) {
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
  check("signed field new flags", ours([](Dict& d) { d.Set("F", Object(4)); }), end,
        {{"đối tượng " + widgetNum + " bị sửa (Annot)"}, {}, {}});
  // The empty field (object 5) given an appearance and flags without a value: accepted.
  check("empty field appearance",
        update(one, [](Reader& r, Update& u) {
          Dict d = r.GetObject(5)->GetDict().Copy();
          d.Set("F", Object(132));
          d.Set("AP", NewDict());
          u.Replace(5, 0, d);
        }),
        end, {});

  // Form dictionary: /DA and /DR may be added; /NeedAppearances may not.
  auto formChange = [&](const std::function<void(Dict&)>& change) {
    return update(one, [&](Reader& r, Update& u) {
      Dict f = r.GetObject(6)->GetDict().Copy();
      change(f);
      u.Replace(6, 0, f);
    });
  };
  check("form DA DR", formChange([](Dict& f) {
          f.Set("DA", String{"/Helv 0 Tf 0 g"});
          f.Set("DR", NewDict());
        }),
        end, {});
  check("form NeedAppearances", formChange([](Dict& f) { f.Set("NeedAppearances", Object(true)); }), end,
        {{"biểu mẫu (AcroForm) bị sửa khóa /NeedAppearances"}, {}, {}});

  // The catalog's /AcroForm re-pointed to a new dictionary whose /Fields holds a text field.
  check("form re-pointed",
        update(one, [](Reader& r, Update& u) {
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
  check("direct to indirect with XFA",
        update(one, [](Reader& r, Update& u) {
          Dict f = NewDict();
          f.Set("Fields", Array{});
          f.Set("XFA", String{"x"});
          Dict cat = r.Catalog()->Copy();
          cat.Set("AcroForm", u.Add(f));
          u.Replace(1, 0, cat);
        }),
        end, {{"biểu mẫu (AcroForm) bị sửa khóa /XFA"}, {}, {}});
}

}  // namespace
}  // namespace pdf
