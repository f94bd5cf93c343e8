#include "internal/pdf/signatures.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/pdf/sign.h"
#include "internal/sys/hash.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/pdf_builder.h"

namespace pdf {
namespace {

using pdftest::ClassicPDF;
using pdftest::OnePageObjects;

std::string sign(const std::string& in, const std::string& field = "") {
  SignOptions o;
  o.Data = in;
  o.ContentsSize = 300;
  o.FieldName = field;
  o.Name = "Lê C";
  o.Reason = "Đồng ý";
  o.Time = base::Time::FromUnix(1790000000, 0, 7 * 3600);
  std::string out;
  SignResult r = SignTo(
      StringWriter(&out), o,
      [](std::string_view d) -> base::Result<std::string> { return "\x30\x22" + std::string(d) + "\x00\x00"; },
      nullptr);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  return out;
}

TEST(TrimDER, Table) {
  std::string long256 = std::string("\x30\x82\x01\x00", 4) + std::string(256, '\x05');
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {long256 + std::string(100, '\0'), long256},
           {std::string("\x30\x03\x02\x01\x00\x00\x00", 7), std::string("\x30\x03\x02\x01\x00", 5)},
           // Indefinite length: followed to its end-of-contents octets, which stay.
           {std::string("\x30\x80\x02\x01\x00\x00\x00\x00\x00", 9), std::string("\x30\x80\x02\x01\x00\x00\x00", 7)},
           {std::string("\x30\x80\x30\x80\x05\x00\x00\x00\x00\x00\x00", 11),
            std::string("\x30\x80\x30\x80\x05\x00\x00\x00\x00\x00", 10)},
           // An indefinite form that does not parse loses only its trailing zeros.
           {std::string("\x30\x80\x02\x09\x00\x00", 6), std::string("\x30\x80\x02\x09", 4)},
           {std::string("\x31\x03\x02\x00\x00", 5), std::string("\x31\x03\x02", 3)},  // not a SEQUENCE
           {std::string("\x30\x85\x01\x00\x00\x00\x00\x01\x00", 9),
            std::string("\x30\x85\x01\x00\x00\x00\x00\x01", 8)},                  // 5 length bytes
           {std::string("\x30\x05\x01\x00", 4), std::string("\x30\x05\x01", 3)},  // longer than present
           {std::string("\x30", 1), std::string("\x30", 1)},
           {std::string(4, '\0'), ""},
       }) {
    EXPECT_EQ(trimDER(c.in), c.want);
  }
}

TEST(HashByteRanges, HashesBothRangesAndRefusesAnyOutsideTheFile) {
  const std::string data = "0123456789";
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  auto h = HashByteRanges(data, {0, 3, 5, 5}, sys::HashAlg::SHA256,
                          [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(*h, sys::SHA256("01256789"));
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 8}, {8, 8}}));
  auto empty = HashByteRanges(data, {0, 10, 10, 0}, sys::HashAlg::SHA1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, sys::Hash(sys::HashAlg::SHA1, data));

  // Clipping any of these to the file would hash bytes that pass for the signed ones; a negative
  // start used to be read from the file's start by one caller and skipped by another.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const std::array<std::int64_t, 4>& br : std::vector<std::array<std::int64_t, 4>>{{-1, 3, 5, 5},
                                                                                        {0, 3, -5, 5},
                                                                                        {0, -3, 5, 5},
                                                                                        {0, 3, 5, -1},
                                                                                        {0, 3, 5, 6},
                                                                                        {0, 11, 5, 5},
                                                                                        {0, 3, 11, 0},
                                                                                        {0, 3, 5, kMax},
                                                                                        {kMax, 1, 5, 5}}) {
    auto bad = HashByteRanges(data, br, sys::HashAlg::SHA256);
    ASSERT_FALSE(bad.ok()) << br[0] << " " << br[1] << " " << br[2] << " " << br[3];
    EXPECT_TRUE(base::Is(bad.error(), ErrRangesOutsideFile()));
  }
}

TEST(Signatures, ListsSignedFields) {
  std::string one = sign(ClassicPDF(OnePageObjects()));
  std::string two = sign(one, "Duyệt");
  auto sigs = Signatures(two);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 2u);
  const SignatureInfo& a = (*sigs)[0];
  const SignatureInfo& b = (*sigs)[1];
  EXPECT_EQ(a.FieldName, "Kestrova");
  EXPECT_EQ(b.FieldName, "Duyệt");
  EXPECT_EQ(a.SubFilter, "ETSI.CAdES.detached");
  EXPECT_EQ(a.Name, "Lê C");
  EXPECT_EQ(a.Reason, "Đồng ý");
  EXPECT_EQ(a.M, "D:20260921211320+07'00'");
  EXPECT_FALSE(a.CoversWholeFile);
  EXPECT_TRUE(b.CoversWholeFile);
  EXPECT_EQ(a.ByteRange[2] + a.ByteRange[3], static_cast<std::int64_t>(one.size()));
  EXPECT_EQ(b.ByteRange[2] + b.ByteRange[3], static_cast<std::int64_t>(two.size()));
  for (const SignatureInfo& s : *sigs) {
    std::string ranges = two.substr(0, static_cast<std::size_t>(s.ByteRange[1])) +
                         two.substr(static_cast<std::size_t>(s.ByteRange[2]), static_cast<std::size_t>(s.ByteRange[3]));
    EXPECT_EQ(s.Digest, sys::SHA256(ranges));
    EXPECT_EQ(s.Contents.size(), 36u);  // the DER, without its zero padding
    EXPECT_EQ(s.Contents.substr(2), s.Digest + std::string(2, '\0'));
  }
  auto quick = Signatures(two, false);
  ASSERT_TRUE(quick.ok());
  ASSERT_EQ(quick->size(), 2u);
  EXPECT_TRUE((*quick)[0].Digest.empty());
  EXPECT_EQ((*quick)[1].ByteRange, b.ByteRange);
}

TEST(Signatures, DigestsOfSignaturesOverSharedBytes) {
  // Three signers in turn: each digest shares the earlier ones' first bytes and goes its own way
  // after its first range.
  std::string three = sign(sign(sign(ClassicPDF(OnePageObjects())), "Duyệt"), "Kế toán");
  auto sigs = Signatures(three);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 3u);
  for (const SignatureInfo& s : *sigs) {
    ASSERT_TRUE(s.CoversRanges) << s.FieldName;
    std::string ranges = three.substr(0, static_cast<std::size_t>(s.ByteRange[1])) +
                         three.substr(static_cast<std::size_t>(s.ByteRange[2]),
                                      static_cast<std::size_t>(s.ByteRange[3]));
    EXPECT_EQ(s.Digest, sys::SHA256(ranges)) << s.FieldName;
  }
}

TEST(Signatures, ListsEverySignedField) {
  // Object 5 onwards: fields with various values; the file is long enough for [0 10 20 30].
  auto file = [](const std::string& fields, const std::vector<std::string>& more) {
    std::vector<std::string> objs = OnePageObjects("", " /AcroForm << /Fields [" + fields + "] >>");
    objs.insert(objs.end(), more.begin(), more.end());
    return ClassicPDF(objs);
  };
  // The gap [10, 20) of these files is never the Contents string: none covers its ranges.
  const std::string good = "<< /Type /Sig /ByteRange [0 10 20 30] /Contents <3000> >>";
  struct Case {
    std::string fields;
    std::vector<std::string> more;
    std::vector<std::string> names;  // listed, in order; "-" marks one that does not cover its ranges
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, {}},
           {"<< /FT /Sig /T (empty) >>", {}, {}},
           // Nothing to verify and no ranges: an unsigned field.
           {"<< /FT /Sig /T (bare) /V << /Type /Sig >> >>", {}, {}},
           {"<< /FT /Sig /T (bare0) /V << /Type /Sig /Contents <0000> >> >>", {}, {}},
           // A key without its value takes the next key as its value: a broken signature.
           {"<< /FT /Sig /T (novalue) /V << /Type /Sig /Contents /ByteRange [0 10 20 30] >> >>", {}, {"novalue-"}},
           {"<< /FT /Sig /T (norange) /V << /Type /Sig /ByteRange /Contents <3000> >> >>", {}, {"norange-"}},
           // Ranges with a hollow Contents (zeros, empty, missing): a signature that cannot verify.
           {"<< /FT /Sig /T (zeros) /V << /ByteRange [0 10 20 30] /Contents <0000> >> >>", {}, {"zeros-"}},
           {"<< /FT /Sig /T (hollow) /V << /ByteRange [0 10 20 30] /Contents <> >> >>", {}, {"hollow-"}},
           {"<< /FT /Sig /T (none) /V << /ByteRange [0 10 20 30] >> >>", {}, {"none-"}},
           // Signed, but the ranges are not four numbers in order within the file.
           {"<< /FT /Sig /T (five) /V << /ByteRange [0 10 20 30 40] /Contents <30> >> >>", {}, {"five-"}},
           {"<< /FT /Sig /T (back) /V << /ByteRange [0 100 50 10] >> >>", {}, {"back-"}},
           {"<< /FT /Sig /T (past) /V << /ByteRange [0 10 20 99999999] /Contents <30> >> >>", {}, {"past-"}},
           {"<< /FT /Sig /T (huge) /V << /ByteRange [0 10 9223372036854775807 9223372036854775807] >> >>",
            {},
            {"huge-"}},
           {"<< /FT /Sig /T (ok) /V " + good + " >>", {}, {"ok-"}},
           // The same object twice, and a field whose kids hold itself: listed once.
           {"5 0 R 5 0 R", {"<< /FT /Sig /T (twice) /V " + good + " /Kids [5 0 R] >>"}, {"twice-"}},
           // A kid that only inherits /FT is not listed; the parent that has /FT and /V is.
           {"5 0 R",
            {"<< /FT /Sig /T (parent) /V " + good + " /Kids [6 0 R] >>",
             "<< /T (kid) /V " + good + " /Parent 5 0 R >>"},
            {"parent-"}},
       }) {
    std::string in = file(c.fields, c.more);
    auto sigs = Signatures(in);
    ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
    std::vector<std::string> names;
    for (auto& s : *sigs) {
      names.push_back(s.FieldName + (s.CoversRanges ? "" : "-"));
      EXPECT_EQ(s.Digest.empty(), !s.CoversRanges) << c.fields;
    }
    EXPECT_EQ(names, c.names) << c.fields;
    for (auto& s : *sigs) EXPECT_FALSE(s.Unsound.empty()) << c.fields;
  }
  auto noForm = Signatures(ClassicPDF(OnePageObjects()));
  ASSERT_TRUE(noForm.ok());
  EXPECT_TRUE(noForm->empty());
  EXPECT_FALSE(Signatures("not a pdf").ok());
}

// A signature widget on a page that the form's list does not reach is a field of its own, as
// viewers list it (pdfsig writes its own so into a form dictionary inside the catalog).
TEST(Signatures, ListsSignatureWidgetsThePagesHold) {
  const std::string good = "<< /Type /Sig /ByteRange [0 10 20 30] /Contents <3000> >>";
  const std::string widget = "<< /Type /Annot /Subtype /Widget /FT /Sig /T (%s) /Rect [0 0 0 0] /V " + good + " >>";
  auto named = [&](const std::string& name) {
    std::string w = widget;
    return w.replace(w.find("%s"), 2, name);
  };
  // Objects 1 catalog, 2 page tree, 3 page 1, 4 its content, then `more` from 5.
  auto file = [](const std::string& catalogExtra, const std::string& pageExtra, const std::vector<std::string>& more,
                 const std::string& kids = "3 0 R", int count = 1) {
    std::vector<std::string> objs = OnePageObjects(pageExtra, catalogExtra);
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + pdftest::Num(count) + " >>";
    objs.insert(objs.end(), more.begin(), more.end());
    return ClassicPDF(objs);
  };
  struct Case {
    std::string name, file;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {"a form whose list leaves it out",
            file(" /AcroForm << /Fields [] >>", " /Annots [5 0 R]", {named("trang")}),
            {"trang"}},
           {"no form at all", file("", " /Annots [5 0 R]", {named("trang")}), {"trang"}},
           {"in the form's list and on the page: once",
            file(" /AcroForm << /Fields [5 0 R] >>", " /Annots [5 0 R]", {named("ca hai")}),
            {"ca hai"}},
           {"after the form's own",
            file(" /AcroForm << /Fields [5 0 R] >>", " /Annots [5 0 R 6 0 R]", {named("bieu mau"), named("trang")}),
            {"bieu mau", "trang"}},
           {"written inside the page's list", file("", " /Annots [" + named("truc tiep") + "]", {}), {"truc tiep"}},
           // Only widgets are fields.
           {"a square with a signature's keys",
            file("", " /Annots [5 0 R]",
                 {"<< /Type /Annot /Subtype /Square /FT /Sig /T (vuong) /Rect [0 0 9 9] /V " + good + " >>"}),
            {}},
           // The second page sits under an inner node of the tree, which also lists itself.
           {"a page deeper in the tree",
            file("", "",
                 {"<< /Type /Pages /Parent 2 0 R /Kids [6 0 R 5 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 5 0 R /MediaBox [0 0 595 842] /Annots [7 0 R] >>", named("sau")},
                 "3 0 R 5 0 R", 2),
            {"sau"}},
       }) {
    auto sigs = Signatures(c.file);
    ASSERT_TRUE(sigs.ok()) << c.name << ": " << sigs.error().Message();
    std::vector<std::string> names;
    for (auto& s : *sigs) names.push_back(s.FieldName);
    EXPECT_EQ(names, c.names) << c.name;
  }

  // Taken off the page by a later update: still listed, as the revision that held it.
  const std::string onPage = file(" /AcroForm << /Fields [] >>", " /Annots [5 0 R]", {named("trang")});
  const std::string removed = pdftest::UpdateWith(onPage, [](Reader& r, Update& u) {
    Dict page = r.GetObject(3)->GetDict().Copy();
    page.Del("Annots");
    u.Replace(3, 0, page);
  });
  auto sigs = Signatures(removed);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0].FieldName, "trang");
}

TEST(Signatures, ARangePastTheEndStaysUncoveredWhenTheFileGrows) {
  // The newest signature's ByteRange claims 100 bytes more than the file has (a download cut
  // short, or a forgery). It is listed as not covering its ranges before our signature and after
  // it, although the longer file would hold the range then.
  std::string one = sign(ClassicPDF(OnePageObjects()));
  auto first = Signatures(one);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  auto br = (*first)[0].ByteRange;
  std::string bad = "[0 " + std::to_string(br[1]) + " " + std::to_string(br[2]) + " " + std::to_string(br[3] + 100) +
                    "]";
  std::string cut = one;
  std::size_t at = cut.rfind("/ByteRange [");
  std::size_t close = cut.find(']', at);
  ASSERT_LE(bad.size(), close + 1 - at - 11);
  bad.insert(bad.size() - 1, close + 1 - at - 11 - bad.size(), ' ');
  cut.replace(at + 11, close + 1 - at - 11, bad);
  for (const std::string& file : {cut, sign(cut)}) {
    auto sigs = Signatures(file);
    ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
    ASSERT_EQ(sigs->size(), file.size() == cut.size() ? 1u : 2u);
    EXPECT_FALSE((*sigs)[0].CoversRanges);
    EXPECT_EQ((*sigs)[0].ByteRange[3], br[3] + 100);
    if (sigs->size() == 2) {
      EXPECT_TRUE((*sigs)[1].CoversWholeFile);
    }
  }
}

TEST(Signatures, WholeFileNeedsOneHexStringBetweenTheRanges) {
  std::string in = sign(ClassicPDF(OnePageObjects()));
  auto sigs = Signatures(in);
  ASSERT_TRUE(sigs.ok());
  ASSERT_TRUE((*sigs)[0].CoversWholeFile);
  auto br = (*sigs)[0].ByteRange;
  // Something other than hexadecimal digits hidden inside the unsigned gap.
  std::string forged = in;
  forged.replace(static_cast<std::size_t>(br[1]) + 3, 6, ">(hi)<");
  auto again = Signatures(forged);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_FALSE((*again)[0].CoversWholeFile);
  EXPECT_FALSE((*again)[0].CoversRanges);
  EXPECT_EQ((*again)[0].Unsound, "phần giữa hai vùng không phải đúng giá trị /Contents của chữ ký");
}

// A signature emptied by a later update is listed as it now is; one taken out of its field (or
// the field out of the form) is listed as the revision it signed holds it, before the signatures
// of later revisions. A field that never held a signature stays unsigned.
TEST(Signatures, HollowedOrRemovedByALaterUpdate) {
  const std::string one = sign(ClassicPDF(OnePageObjects()));
  auto first = Signatures(one);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  const SignatureInfo orig = (*first)[0];
  ASSERT_TRUE(orig.CoversRanges);

  // fn changes the signature field (its widget) and its value, as copies.
  auto change = [&](const std::function<void(Dict & field, Dict & sig, Update & u)>& fn) {
    return pdftest::UpdateWith(one, [&](Reader& r, Update& u) {
      Dict form = r.R(r.Catalog()->Get("AcroForm")).GetDict();
      const Ref fieldRef = *form.Get("Fields").GetArray()->back().GetRef();
      const Ref sigRef = *r.R(fieldRef).GetDict().Get("V").GetRef();
      Dict field = r.R(fieldRef).GetDict().Copy(), sig = r.R(sigRef).GetDict().Copy();
      fn(field, sig, u);
      u.Replace(fieldRef.Num, 0, field);
      u.Replace(sigRef.Num, 0, sig);
    });
  };
  const std::string zeros(orig.Contents.size() + 100, '\0');
  const std::string notHere = "phần giữa hai vùng không phải đúng giá trị /Contents của chữ ký";
  struct Case {
    std::string name, file;
    bool asSigned;         // listed as the signed revision holds it
    std::string contents;  // else: what is listed
  };
  std::vector<Case> cases{
      {"contents zeros", change([&](Dict&, Dict& s, Update&) {
         s.Set("Contents", String{zeros, true});
       }),
       false, ""},
      {"contents empty", change([](Dict&, Dict& s, Update&) {
         s.Set("Contents", String{"", true});
       }),
       false, ""},
      {"contents missing", change([](Dict&, Dict& s, Update&) { s.Del("Contents"); }), false, ""},
      {"contents not a CMS", change([](Dict&, Dict& s, Update&) {
         s.Set("Contents", String{"abc", true});
       }),
       false, "abc"},
      {"value removed", change([](Dict& f, Dict&, Update&) { f.Del("V"); }), true, ""},
      {"value replaced", change([](Dict& f, Dict&, Update& u) { f.Set("V", u.Add(NewDict())); }), true, ""},
      {"field taken out of the form",
       pdftest::UpdateWith(one,
                           [](Reader& r, Update& u) {
                             const Ref formRef = *r.Catalog()->Get("AcroForm").GetRef();
                             Dict form = r.R(formRef).GetDict().Copy();
                             form.Set("Fields", Array{});
                             u.Replace(formRef.Num, 0, form);
                           }),
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sigs = Signatures(c.file);
    ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
    ASSERT_EQ(sigs->size(), 1u);
    const SignatureInfo& s = (*sigs)[0];
    EXPECT_EQ(s.FieldName, "Kestrova");
    EXPECT_EQ(s.ByteRange, orig.ByteRange);
    EXPECT_FALSE(s.CoversWholeFile);
    if (c.asSigned) {
      EXPECT_EQ(s.Contents, orig.Contents);
      EXPECT_EQ(s.Digest, orig.Digest);
      EXPECT_TRUE(s.CoversRanges);
      EXPECT_EQ(s.Unsound, "");
    } else {
      // The emptied dictionary lies after the ranges it names, which hold another Contents.
      EXPECT_EQ(s.Contents, c.contents);
      EXPECT_FALSE(s.CoversRanges);
      EXPECT_EQ(s.Unsound, notHere);
    }
  }

  // Signed again after the value was removed: the earlier signature comes first.
  auto again = Signatures(sign(cases[4].file, "Lại"));
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].ByteRange, orig.ByteRange);
  EXPECT_EQ((*again)[1].FieldName, "Lại");
  EXPECT_TRUE((*again)[1].CoversWholeFile);

  // Later updates that leave the form alone, and a /Root re-pointed to an older catalog without
  // the form, still leave it listed.
  std::string later = cases[4].file;
  for (int i = 0; i < 3; ++i) later = pdftest::UpdateWith(later, [](Reader&, Update& u) { u.Add(NewDict()); });
  std::vector<std::string> spare = OnePageObjects();
  spare.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string repointed = pdftest::AppendSection(sign(ClassicPDF(spare)), "", "");
  repointed.replace(repointed.rfind("/Root 1 0 R"), 11, "/Root 5 0 R");
  for (const std::string& file : {later, repointed}) {
    auto sigs = Signatures(file);
    ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
    ASSERT_EQ(sigs->size(), 1u);
    EXPECT_TRUE((*sigs)[0].CoversRanges);
  }

  // An empty signature field that later gets a value with nothing to verify stays unsigned.
  std::vector<std::string> objs = OnePageObjects("", " /AcroForm << /Fields [5 0 R] >>");
  objs.push_back("<< /FT /Sig /T (trống) >>");
  const std::string unsignedField = pdftest::UpdateWith(ClassicPDF(objs), [](Reader& r, Update& u) {
    Dict f = r.GetObject(5)->GetDict().Copy();
    f.Set("V", u.Add(NewDict()));
    u.Replace(5, 0, f);
  });
  auto none = Signatures(unsignedField);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// An earlier revision is read only where it differs from the later ones: a signature emptied in
// a kid field, behind many later revisions that rewrite the form, is still found through the
// parent that did not change.
TEST(Signatures, RemovedBehindManyRevisionsOfTheForm) {
  // 5 the form, 6 a parent field, 7 its kid, a signature field whose value is 8.
  std::vector<std::string> objs = OnePageObjects("", " /AcroForm 5 0 R");
  objs.push_back("<< /Fields [6 0 R] >>");
  objs.push_back("<< /T (cha) /Kids [7 0 R] >>");
  objs.push_back("<< /FT /Sig /T (con) /Parent 6 0 R /V 8 0 R >>");
  objs.push_back("<< /Type /Sig /ByteRange [0 10 20 30] /Contents <3000> >>");
  std::string file = ClassicPDF(objs);
  const std::array<std::int64_t, 4> ranges{0, 10, 20, 30};
  auto touchForm = [&](int n) {
    for (int i = 0; i < n; ++i) {
      file = pdftest::UpdateWith(file, [&](Reader& r, Update& u) {
        Dict form = r.GetObject(5)->GetDict().Copy();
        form.Set("Lan", Object(static_cast<std::int64_t>(i)));
        u.Replace(5, 0, form);
      });
    }
  };
  touchForm(20);
  // The signature dictionary itself rewritten as an empty one: neither field changes.
  file = pdftest::UpdateWith(file, [&](Reader&, Update& u) { u.Replace(8, 0, NewDict()); });
  touchForm(20);
  const std::string emptied = file;
  auto sigs = Signatures(emptied);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0].ByteRange, ranges);
  EXPECT_EQ((*sigs)[0].FieldName, "con");

  // A listing whose context has ended stops with the context's error.
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto stopped = Signatures(ctx, emptied);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(base::Canceled()));
}

}  // namespace
}  // namespace pdf
