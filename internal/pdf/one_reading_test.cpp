#include "internal/pdf/one_reading.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/pdf/changes.h"
#include "internal/pdf/lexer.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/sign.h"
#include "internal/pdf/writer.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace pdf {
namespace {

using pdftest::Builder;
using pdftest::Num;

// ---- Values as viewers read them ----

// A reading given by hand: number -> value (any generation names it unless `gens` says which).
class MapResolver : public Resolver {
 public:
  std::map<std::int64_t, Object> values;
  std::map<std::int64_t, std::int64_t> gens;
  int asked = 0;
  Object resolve(const Ref& ref) override {
    ++asked;
    auto g = gens.find(ref.Num);
    if (g != gens.end() && g->second != ref.Gen) return Object();
    auto it = values.find(ref.Num);
    return it == values.end() ? Object() : it->second;
  }
};

Object num(double v) { return Object(v); }
Object integer(std::int64_t v) { return Object(v); }

Dict dictOf(std::initializer_list<std::pair<const char*, Object>> entries) {
  Dict d = NewDict();
  for (const auto& [k, v] : entries) d.Set(k, v);
  return d;
}

TEST(EqualObj, ValuesAsViewersReadThem) {
  struct Case {
    const char* name;
    Object a, b;
    bool want;
  };
  const Array box{integer(0), integer(0), integer(595), integer(842)};
  const Array boxReal{integer(0), integer(0), num(595.0), integer(842)};
  const Array boxMoved{integer(0), integer(0), num(595.0000001), integer(842)};
  std::vector<Case> cases{
      {"the same integer", integer(2), integer(2), true},
      {"an integer and a real a ten-millionth away", integer(2), num(2.0000001), false},
      {"two reals a ten-millionth apart", num(90.0), num(90.0000001), false},
      // poppler takes flags, a rotation and a count only from an integer.
      {"/F as integer and as the same real", Object(dictOf({{"F", integer(2)}})), Object(dictOf({{"F", num(2.0)}})),
       false},
      {"/Rotate as integer and as the same real", Object(dictOf({{"Rotate", integer(90)}})),
       Object(dictOf({{"Rotate", num(90.0)}})), false},
      // A box is any number to every viewer.
      {"a box with an integer written as the same real", Object(dictOf({{"MediaBox", box}})),
       Object(dictOf({{"MediaBox", boxReal}})), true},
      {"a box moved by a ten-millionth", Object(dictOf({{"MediaBox", box}})), Object(dictOf({{"MediaBox", boxMoved}})),
       false},
      {"a reference under another generation", Object(Ref{30, 0}), Object(Ref{30, 1}), false},
      {"the same reference", Object(Ref{30, 0}), Object(Ref{30, 0}), true},
      {"a missing key and an explicit null", Object(dictOf({{"A", integer(1)}})),
       Object(dictOf({{"A", integer(1)}, {"B", Object()}})), true},
      {"a name and a string of its letters", Object(Name{"Yes"}), Object(String{"Yes"}), false},
      {"a stream whose /Length alone differs", Object(NewStream(dictOf({{"Length", integer(3)}}), "abc")),
       Object(NewStream(dictOf({{"Length", integer(9)}}), "abc")), true},
      {"a stream whose bytes differ", Object(NewStream(NewDict(), "abc")), Object(NewStream(NewDict(), "abd")), false},
      {"arrays of another length", Object(Array{integer(1)}), Object(Array{integer(1), integer(1)}), false},
      // Without readings a reference stands only for itself.
      {"a direct value and a reference, no readings", Object(dictOf({{"S", Object(Name{"GTS_PDFA1"})}})),
       Object(Ref{35, 0}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalObj(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(equalObj(c.b, c.a), c.want) << c.name << " (turned round)";
  }
}

TEST(EqualObj, ReferencesStandForWhatTheyResolveTo) {
  const Dict intent = dictOf({{"Type", Object(Name{"OutputIntent"})}, {"S", Object(Name{"GTS_PDFA1"})}});
  const Dict other = dictOf({{"Type", Object(Name{"OutputIntent"})}, {"S", Object(Name{"GTS_PDFX"})}});
  MapResolver none, indirect, twin, wrongGen;
  indirect.values[35] = Object(intent.Copy());
  twin.values[35] = Object(other);
  wrongGen.values[35] = Object(intent.Copy());
  wrongGen.gens[35] = 1;
  const Object direct(Array{Object(intent)});
  const Object viaRef(Array{Object(Ref{35, 0})});
  EXPECT_TRUE(equalObj(direct, viaRef, &none, &indirect)) << "a direct value made an equal indirect object";
  EXPECT_FALSE(equalObj(direct, viaRef, &none, &twin)) << "the indirect copy differs";
  EXPECT_FALSE(equalObj(direct, viaRef, &none, &wrongGen)) << "a reference whose generation names nothing is null";
  EXPECT_TRUE(equalObj(Object(), Object(Ref{35, 0}), &none, &wrongGen)) << "null and a reference to nothing";
  // The same reference names the same object in both readings only if it names one in both.
  EXPECT_TRUE(equalObj(Object(Ref{35, 0}), Object(Ref{35, 0}), &indirect, &twin));
  EXPECT_FALSE(equalObj(Object(Ref{35, 0}), Object(Ref{35, 0}), &indirect, &wrongGen));
}

TEST(EqualObj, CyclesAndDepthEnd) {
  // 1 -> 2 -> 1 in one reading against 7 -> 8 -> 7 in the other: a pair met again adds nothing.
  MapResolver a, b;
  a.values[1] = Object(dictOf({{"Next", Object(Ref{2, 0})}, {"V", integer(1)}}));
  a.values[2] = Object(dictOf({{"Next", Object(Ref{1, 0})}, {"V", integer(2)}}));
  b.values[7] = Object(dictOf({{"Next", Object(Ref{8, 0})}, {"V", integer(1)}}));
  b.values[8] = Object(dictOf({{"Next", Object(Ref{7, 0})}, {"V", integer(2)}}));
  EXPECT_TRUE(equalObj(Object(Ref{1, 0}), Object(Ref{7, 0}), &a, &b));
  b.values[8] = Object(dictOf({{"Next", Object(Ref{7, 0})}, {"V", integer(3)}}));
  EXPECT_FALSE(equalObj(Object(Ref{1, 0}), Object(Ref{7, 0}), &a, &b));

  // A chain longer than any comparison follows: each side a fresh reference at every step.
  MapResolver longA, longB;
  for (std::int64_t i = 0; i < 100000; ++i) {
    longA.values[i] = Object(Array{Object(Ref{i + 1, 0})});
    longB.values[i + 200000] = Object(Array{Object(Ref{i + 200001, 0})});
  }
  EXPECT_FALSE(equalObj(Object(Ref{0, 0}), Object(Ref{200000, 0}), &longA, &longB));
  EXPECT_LT(longA.asked, 1000) << "the comparison follows references to a limited depth";

  // Each level names the next twice, 50 levels deep: walked as a tree that is 2^50 comparisons.
  MapResolver dagA, dagB;
  for (std::int64_t i = 0; i < 50; ++i) {
    dagA.values[i] = Object(Array{Object(Ref{i + 1, 0}), Object(Ref{i + 1, 0})});
    dagB.values[i + 1000] = Object(Array{Object(Ref{i + 1001, 0}), Object(Ref{i + 1001, 0})});
  }
  dagA.values[50] = integer(1);
  dagB.values[1050] = integer(1);
  EXPECT_TRUE(equalObj(Object(Ref{0, 0}), Object(Ref{1000, 0}), &dagA, &dagB));
  dagB.values[1050] = integer(2);
  EXPECT_FALSE(equalObj(Object(Ref{0, 0}), Object(Ref{1000, 0}), &dagA, &dagB));
  EXPECT_LT(dagA.asked, 1000) << "a pair of references compared once is not compared again";

  // More distinct references than one comparison resolves: taken for different, after a bounded walk.
  MapResolver wideA, wideB;
  Array manyA, manyB;
  for (std::int64_t i = 0; i < 150000; ++i) {
    wideA.values[i] = integer(1);
    wideB.values[i + 200000] = integer(1);
    manyA.push_back(Object(Ref{i, 0}));
    manyB.push_back(Object(Ref{i + 200000, 0}));
  }
  EXPECT_FALSE(equalObj(Object(manyA), Object(manyB), &wideA, &wideB));
  EXPECT_LE(wideA.asked, 100000);
}

// ---- Signed files ----

std::string text(const std::string& s) { return pdftest::Stream("", "BT /F1 18 Tf 72 720 Td (" + s + ") Tj ET"); }
const char* const kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
std::string page(int contents, const std::string& extra = "") {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + Num(contents) +
         " 0 R /Resources << /Font << /F1 9 0 R >> >>" + extra + " >>";
}

// The two-page purchase agreement: catalog 1, pages 2, pages 3 and 5 with contents 4 and 6,
// font 9, document information 41.
void purchase(Builder& b, const std::string& price = "1,000 EUR") {
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
  b.obj(3, page(4));
  b.obj(4, text("Purchase agreement. Total price: " + price));
  b.obj(5, page(6));
  b.obj(6, text("Purchase agreement, page 2"));
  b.obj(9, kFont);
  b.obj(41, "<< /Title (Purchase agreement) >>");
}

const char* const kID = " /ID [<0102> <0102>]";

// A signature written by hand (as our signer wrote it before it refused such files): a new field
// on the first page; certify 1 to 3 makes it a certification of that DocMDP level.
std::string signByHand(const std::string& in, int certify = 0) {
  Dict extra = NewDict();
  if (certify > 0) {
    Dict params = dictOf(
        {{"Type", Object(Name{"TransformParams"})}, {"P", integer(certify)}, {"V", Object(Name{"1.2"})}});
    Dict ref = dictOf({{"Type", Object(Name{"SigRef"})},
                       {"TransformMethod", Object(Name{"DocMDP"})},
                       {"TransformParams", Object(params)}});
    extra.Set("Reference", Array{Object(ref)});
  }
  return pdftest::SignInto(
      in,
      [&](Reader& r, Update& u, Ref sig) {
        Dict field = dictOf({{"Type", Object(Name{"Annot"})},
                             {"Subtype", Object(Name{"Widget"})},
                             {"Rect", pdftest::RectOf(0, 0, 0, 0)},
                             {"FT", Object(Name{"Sig"})},
                             {"T", Object(String{"Ky"})},
                             {"V", Object(sig)},
                             {"F", integer(132)},
                             {"P", Object(Ref{pdftest::PageNum(r, 0), 0})}});
        Ref f = u.Add(field);
        // A form of the file keeps what it holds, with the field added.
        Dict cat = r.Catalog()->Copy();
        const Object had = r.R(cat.Get("AcroForm"));
        Dict formDict = had.IsDict() ? had.GetDict().Copy() : NewDict();
        const Object fields = r.R(formDict.Get("Fields"));
        Array list = fields.GetArray() ? *fields.GetArray() : Array{};
        list.push_back(Object(f));
        formDict.Set("Fields", list);
        formDict.Set("SigFlags", integer(3));
        cat.Set("AcroForm", u.Add(Object(formDict)));
        if (certify > 0) cat.Set("Perms", dictOf({{"DocMDP", Object(sig)}}));
        u.Replace(r.Trailer.Get("Root").GetRef()->Num, 0, cat);
        pdftest::AddAnnot(r, u, 0, f);
      },
      extra);
}

std::string signedByUs(const std::string& in, int certify = 0) {
  SignOptions o = pdftest::StandInOptions(in);
  o.Certify = certify;
  return pdftest::SignStandIn(o);
}

// A later update without objects: a classic section holding `entries` (after "xref\n") and a
// trailer that adds `trailer` to /Size and /Prev.
std::string emptyUpdate(const std::string& in, const std::string& entries, const std::string& trailer) {
  auto r = Open(in);
  EXPECT_TRUE(r.ok());
  std::string out = in;
  const auto x = static_cast<std::int64_t>(out.size());
  out += "xref\n" + entries + "trailer\n<< /Size " +
         Num((*r)->Trailer.Get("Size").GetInt() ? *(*r)->Trailer.Get("Size").GetInt() : 60) + " /Prev " +
         Num((*r)->StartXref) + trailer + " >>\nstartxref\n" + Num(x) + "\n%%EOF\n";
  return out;
}

// The same as a cross-reference stream (numbered n) whose single entry has the type `type`.
std::string emptyStreamUpdate(const std::string& in, std::int64_t n, int type, const std::string& dict) {
  auto r = Open(in);
  EXPECT_TRUE(r.ok());
  std::string out = in;
  const auto x = static_cast<std::int64_t>(out.size());
  pdftest::XrefRows rows;
  rows.add(type, static_cast<std::uint32_t>(x), 0);
  out += Num(n) + " 0 obj\n" +
         pdftest::Stream(" /Type /XRef /Size " + Num(n + 1) + " /W [1 4 2] /Index [" + Num(n) + " 1] /Prev " +
                             Num((*r)->StartXref) + dict,
                         rows.data) +
         "\nendobj\nstartxref\n" + Num(x) + "\n%%EOF\n";
  return out;
}

// What a viewer that gives up on the chain can be made to read: the triggers of a later update
// that holds no object.
struct Trigger {
  const char* name;
  std::function<std::string(const std::string&)> apply;
};
// root: the catalog's object number.
std::vector<Trigger> triggers(int root = 1) {
  const std::string r = " /Root " + Num(root);
  const std::string info = " /Info 41 0 R" + std::string(kID);
  return {
      {"/Root N 1 R",
       [=](const std::string& s) { return emptyUpdate(s, "0 1\n0000000000 65535 f\r\n", r + " 1 R" + info); }},
      {"/Root N 65535 R",
       [=](const std::string& s) { return emptyUpdate(s, "0 1\n0000000000 65535 f\r\n", r + " 65535 R" + info); }},
      {"/Info 41 1 R",
       [=](const std::string& s) {
         return emptyUpdate(s, "0 1\n0000000000 65535 f\r\n", r + " 0 R /Info 41 1 R" + std::string(kID));
       }},
      {"an entry typed F",
       [=](const std::string& s) { return emptyUpdate(s, "0 1\n0000000000 65535 F\r\n", r + " 0 R" + info); }},
      {"a cross-reference stream with an entry of type 7",
       [=](const std::string& s) { return emptyStreamUpdate(s, 59, 7, r + " 0 R" + info); }},
  };
}

// A second catalog prepared inside the signed bytes: the file's first revision is a one-page loan
// agreement whose trailer (the first in the file, with /ID) names catalog 20; the second revision
// makes the purchase agreement the root. The chain shows the purchase; a viewer that rebuilds
// takes the first trailer whose /Root is a catalog with pages.
std::string preparedCatalog() {
  Builder b;
  b.obj(20, "<< /Type /Catalog /Pages 21 0 R >>");
  b.obj(21, "<< /Type /Pages /Kids [22 0 R] /Count 1 >>");
  b.obj(22,
        "<< /Type /Page /Parent 21 0 R /MediaBox [0 0 595 842] /Contents 23 0 R /Resources << /Font << /F1 9 0 R "
        ">> >> >>");
  b.obj(23, text("Loan agreement. The borrower owes 50,000 EUR"));
  b.obj(9, kFont);
  b.table(" /Root 20 0 R" + std::string(kID), false);
  purchase(b);
  b.table(" /Info 41 0 R" + std::string(kID));
  return b.out;
}

// An orphan copy of the first page's content after an %%EOF, which the next section does not name:
// the chain shows 1,000 EUR; a rebuilt table takes the last copy of object 4.
std::string orphanCopy() {
  Builder b;
  purchase(b);
  b.table(" /Info 41 0 R" + std::string(kID));
  b.raw("4 0 obj\n" + text("Purchase agreement. Total price: 9,000 EUR") + "\nendobj\n");
  b.obj(41, "<< /Title (Purchase agreement) /Author (Seller) >>");
  b.table(" /Info 41 0 R" + std::string(kID));
  return b.out;
}

// An orphan object stream after an %%EOF, which no table names, holding a copy of the first page
// that draws another content (9,000 EUR): MuPDF's rebuild gives every number an object stream
// labels that stream's value, whatever header the number has.
std::string orphanObjectStream() {
  Builder b;
  purchase(b);
  b.table(" /Info 41 0 R" + std::string(kID));
  b.raw("50 0 obj\n" + text("Purchase agreement. Total price: 9,000 EUR") + "\nendobj\n");
  auto [keys, data] = pdftest::ObjStmParts({{3, page(50)}});
  b.raw("51 0 obj\n" + pdftest::Stream(keys, data) + "\nendobj\n");
  b.obj(41, "<< /Title (Purchase agreement) /Author (Seller) >>");
  b.table(" /Info 41 0 R" + std::string(kID));
  return b.out;
}

// The same file without anything prepared.
std::string plainPurchase() {
  Builder b;
  purchase(b);
  b.table(" /Info 41 0 R" + std::string(kID));
  return b.out;
}

std::vector<std::string> problemsAfter(const std::string& file, std::int64_t signedEnd) {
  auto rep = CheckChangesAfter(file, signedEnd);
  EXPECT_TRUE(rep.ok()) << rep.error().Message();
  return rep.ok() ? rep->Problems : std::vector<std::string>{"<error>"};
}

bool anyStarts(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

const char* const kRebuildProblem = "tệp được sửa sau khi ký để trình xem dựng lại bảng tham chiếu chéo";

TEST(OneReading, PreparedInsideTheSignedBytes) {
  struct Prepared {
    const char* name;
    std::string file;
    std::string difference;  // what the signed revision reads differently
  };
  const std::string catalogFile = preparedCatalog(), orphanFile = orphanCopy(), streamFile = orphanObjectStream();
  const std::vector<Prepared> files{
      {"a second catalog named by the first trailer", catalogFile,
       "khi dựng lại bảng tham chiếu chéo, trình xem lấy mục gốc (Root) khác, đối tượng 20 (trailer ở byte " +
           Num(static_cast<std::int64_t>(catalogFile.find("trailer"))) + ")"},
      {"an orphan copy of a page's content after %%EOF", orphanFile,
       "khi dựng lại bảng tham chiếu chéo, trình xem lấy bản khác của đối tượng 4 (byte " +
           Num(static_cast<std::int64_t>(orphanFile.find("4 0 obj", orphanFile.find("%%EOF")))) + ")"},
      {"an orphan object stream holding a copy of a page", streamFile,
       "khi dựng lại bảng tham chiếu chéo, trình xem lấy bản khác của đối tượng 3 (byte " +
           Num(static_cast<std::int64_t>(streamFile.find("51 0 obj"))) + ")"},
  };
  for (const Prepared& p : files) {
    SCOPED_TRACE(p.name);
    // Our signer refuses the file before anything is signed.
    auto signable = CheckSignable(p.file);
    ASSERT_FALSE(signable.ok());
    EXPECT_EQ(signable.error().Message(), AmbiguityRefusal(p.difference));
    for (int certify : {0, 2, 1}) {
      SCOPED_TRACE(certify == 0 ? "approval" : certify == 2 ? "P2" : "P1");
      const std::string s = signByHand(p.file, certify);
      const auto end = static_cast<std::int64_t>(s.size());
      // The signature's row warns that the signed document reads differently.
      FileChanges changes(base::Context::Background(), s);
      EXPECT_EQ(changes.SignedReadings(end), std::vector<std::string>{AmbiguityWarning(p.difference)});
      EXPECT_EQ(problemsAfter(s, end), std::vector<std::string>{}) << "nothing after the signature";
      for (const Trigger& t : triggers()) {
        SCOPED_TRACE(t.name);
        const std::vector<std::string> got = problemsAfter(t.apply(s), end);
        EXPECT_TRUE(anyStarts(got, kRebuildProblem)) << ::testing::PrintToString(got);
      }
    }
  }
}

// The readings of one file share what each revision found of an object that read alike everywhere:
// a revision that asks after another must read as if it were asked alone, whichever comes first.
// Each later revision here changes only what a rebuilt table reads of an unchanged signed object
// (its entry stays): a header of its number appended, an object stream labelling it, both
// prepared inside bytes that a later signature covers.
TEST(OneReading, EachRevisionReadsAsIfAlone) {
  Builder b;
  purchase(b);
  b.table(" /Info 41 0 R" + std::string(kID));
  std::vector<std::size_t> ends{b.out.size()};
  b.raw("4 0 obj\n" + text("Purchase agreement. Total price: 9,000 EUR") + "\nendobj\n");
  b.obj(41, "<< /Title (Purchase agreement) /Author (Seller) >>");
  b.table(" /Info 41 0 R" + std::string(kID));
  ends.push_back(b.out.size());
  b.raw("50 0 obj\n" + text("Purchase agreement. Total price: 9,000 EUR") + "\nendobj\n");
  auto [keys, data] = pdftest::ObjStmParts({{5, page(50)}});
  b.raw("51 0 obj\n" + pdftest::Stream(keys, data) + "\nendobj\n");
  b.obj(41, "<< /Title (Purchase agreement) /Author (Buyer) >>");
  b.table(" /Info 41 0 R" + std::string(kID));
  ends.push_back(b.out.size());
  // A stream whose type is a reference: no object stream while 53 names a picture, one that holds
  // another page 3 once a later revision makes 53 name an object stream.
  b.raw("60 0 obj\n" + text("Purchase agreement. Total price: 9,500 EUR") + "\nendobj\n");
  auto [keys3, data3] = pdftest::ObjStmParts({{3, page(60)}});
  const std::size_t type = keys3.find("/Type /ObjStm");
  ASSERT_NE(type, std::string::npos);
  keys3.replace(type, 13, "/Type 53 0 R");
  b.raw("52 0 obj\n" + pdftest::Stream(keys3, data3) + "\nendobj\n");
  b.obj(53, "/XObject");
  b.table(" /Info 41 0 R" + std::string(kID));
  ends.push_back(b.out.size());
  b.obj(53, "/ObjStm");
  b.table(" /Info 41 0 R" + std::string(kID));
  ends.push_back(b.out.size());
  const std::string& f = b.out;

  std::vector<std::vector<std::string>> alone;
  for (std::size_t end : ends) {
    auto r = Open(std::string_view(f).substr(0, end));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    alone.push_back(FileReadings(base::Context::Background(), f).Ambiguities(**r));
  }
  EXPECT_EQ(alone[0], std::vector<std::string>{});
  EXPECT_EQ(alone[1].size(), 1u);
  EXPECT_EQ(alone[2].size(), 2u);
  EXPECT_EQ(alone[3], alone[2]);
  EXPECT_GT(alone[4].size(), alone[3].size());
  for (bool backwards : {false, true}) {
    FileReadings shared(base::Context::Background(), f);
    for (std::size_t k = 0; k < ends.size(); ++k) {
      const std::size_t i = backwards ? ends.size() - 1 - k : k;
      auto r = Open(std::string_view(f).substr(0, ends[i]));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(shared.Ambiguities(**r), alone[i]) << i << (backwards ? " backwards" : "");
    }
  }
}

// A file whose second revision moved the catalog to object 30 and left the old one, object 1, in
// the table (as editors do): a viewer that rebuilds takes the old one (the first trailer names
// it). The two catalogs are compared as viewers show the document: keys that only describe it make
// no difference; pages, actions, names, labels, layers and the form's drawing do.
std::string movedCatalog(std::string oldCatalog, std::string newCatalog) {
  const bool ownAppearance = oldCatalog.find(" /AP") != std::string::npos ||
                             newCatalog.find(" /AP") != std::string::npos;
  for (std::string* c : {&oldCatalog, &newCatalog}) {
    if (const std::size_t ap = c->find(" /AP"); ap != std::string::npos) c->erase(ap, 4);
  }
  Builder b;
  purchase(b);
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R" + oldCatalog + " >>");
  // A text field on page 1 (without an appearance unless the catalog's keys give one), and an
  // appearance stream for it.
  b.obj(3, page(4, " /Annots [11 0 R]"));
  b.obj(11,
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Amount) /V (1,000 EUR) /Rect [300 600 500 630] /P 3 0 R "
        "/F 4" +
            std::string(ownAppearance ? " /AP << /N 12 0 R >>" : "") + " >>");
  b.stream(12, " /Type /XObject /Subtype /Form /BBox [0 0 200 30]", "BT /F1 12 Tf 2 8 Td (1,000 EUR) Tj ET");
  b.table(" /Info 41 0 R" + std::string(kID));
  b.obj(30, "<< /Type /Catalog /Pages 2 0 R" + newCatalog + " >>");
  b.table(" /Root 30 0 R /Info 41 0 R" + std::string(kID), false);
  return b.out;
}

TEST(OneReading, MovedCatalogComparedAsShown) {
  const std::string form = " /AcroForm << /Fields [11 0 R] /DA (/F1 12 Tf 0 g) /DR << /Font << /F1 9 0 R >> >> >>";
  struct Case {
    const char* name;
    std::string oldKeys, newKeys;  // a key " /AP" marks the field as having its own appearance
    bool alike;
  };
  const std::vector<Case> cases{
      {"keys that only describe the document", "",
       " /PageMode /UseOutlines /PageLayout /OneColumn /Lang (vi) /ViewerPreferences << /DisplayDocTitle true >> "
       "/MarkInfo << /Marked true >> /Version /1.7 /Metadata 41 0 R /OutputIntents [] /PieceInfo << >> /Threads [] "
       "/Perms << >> /DSS << >> /Extensions << >> /PrivateKey (x)",
       true},
      {"the same form, moved from the old catalog", form,
       " /AcroForm << /Fields [11 0 R] /SigFlags 3 /DA (/F1 12 Tf 0 g) /DR << /Font << /F1 9 0 R >> >> >>", true},
      {"the form's /DA changed, the field has its own appearance", form + " /AP",
       " /AcroForm << /Fields [11 0 R] /DA (/F1 12 Tf 1 g) /DR << /Font << /F1 9 0 R >> >> >>", true},
      {"the form added, its fields drawn from their appearances", " /AP", form, true},
      {"the form's /DA changed and the field is drawn from it", form,
       " /AcroForm << /Fields [11 0 R] /DA (/F1 12 Tf 1 g) /DR << /Font << /F1 9 0 R >> >> >>", false},
      {"the form's /DR changed and the field is drawn from it", form,
       " /AcroForm << /Fields [11 0 R] /DA (/F1 12 Tf 0 g) /DR << /Font << /F1 41 0 R >> >> >>", false},
      {"/NeedAppearances set", form + " /AP",
       " /AcroForm << /Fields [11 0 R] /NeedAppearances true /DA (/F1 12 Tf 0 g) /DR << /Font << /F1 9 0 R >> >> >>",
       false},
      {"another page tree", "", " /Pages 5 0 R", false},
      {"an open action", "", " /OpenAction [5 0 R /Fit]", false},
      {"page labels", "", " /PageLabels << /Nums [0 << /S /D >> 1 << /P (Annex, not binding ) >>] >>", false},
      {"a document script", "",
       " /Names << /JavaScript << /Names [(a) << /S /JavaScript /JS (app.alert\\(1\\)) >>] >> >>", false},
      {"layers", "", " /OCProperties << /OCGs [] /D << >> >>", false},
      {"an outline", "", " /Outlines << /Count 0 >>", false},
      {"document actions", "", " /AA << /WC << /S /JavaScript /JS (x) >> >>", false},
      {"a base for relative links", "", " /URI << /Base (https://example.test/) >>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = movedCatalog(c.oldKeys, c.newKeys);
    auto signable = CheckSignable(file);
    EXPECT_EQ(signable.ok(), c.alike) << (signable.ok() ? "" : signable.error().Message());
    if (!c.alike) {
      EXPECT_EQ(signable.error().Message(),
                AmbiguityRefusal("khi dựng lại bảng tham chiếu chéo, trình xem lấy mục gốc (Root) khác, đối tượng 1 "
                                 "(trailer ở byte " +
                                 Num(static_cast<std::int64_t>(file.find("trailer"))) + ")"));
    }
    // Signed (by us where we sign it), its row warns exactly when the catalogs show otherwise, and
    // a later update that makes viewers rebuild is a problem exactly then; a later signature of
    // ours is none.
    const std::string s = c.alike ? signedByUs(file) : signByHand(file);
    ASSERT_FALSE(s.empty());
    const auto end = static_cast<std::int64_t>(s.size());
    FileChanges changes(base::Context::Background(), s);
    EXPECT_EQ(changes.SignedReadings(end).empty(), c.alike);
    if (c.alike) {
      EXPECT_EQ(problemsAfter(signedByUs(s), end), std::vector<std::string>{});
    }
    for (const Trigger& t : triggers(30)) {
      SCOPED_TRACE(t.name);
      const std::vector<std::string> got = problemsAfter(t.apply(s), end);
      EXPECT_EQ(anyStarts(got, kRebuildProblem), !c.alike) << ::testing::PrintToString(got);
    }
  }
}

// The same triggers on a file where nothing was prepared: a rebuild reads what the chain reads.
TEST(OneReading, TriggersWithNothingPrepared) {
  for (int certify : {0, 2, 1}) {
    SCOPED_TRACE(certify);
    const std::string s = signedByUs(plainPurchase(), certify);
    const auto end = static_cast<std::int64_t>(s.size());
    FileChanges changes(base::Context::Background(), s);
    EXPECT_EQ(changes.SignedReadings(end), std::vector<std::string>{});
    for (const Trigger& t : triggers()) {
      SCOPED_TRACE(t.name);
      const std::vector<std::string> got = problemsAfter(t.apply(s), end);
      EXPECT_FALSE(anyStarts(got, kRebuildProblem)) << ::testing::PrintToString(got);
    }
  }
}

// A signed object rewritten with one value changed only as viewers see it.
TEST(OneReading, ValuesChangedOnlyAsViewersSeeThem) {
  Builder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
  b.obj(3, page(4, " /Rotate 90 /Annots [7 0 R]"));
  b.obj(4, text("Purchase agreement. Total price: 1,000 EUR"));
  b.obj(5, page(6));
  b.obj(6, text("Purchase agreement, page 2"));
  b.obj(7, "<< /Type /Annot /Subtype /Square /Rect [72 600 300 700] /F 2 /C [1 0 0] /IC [1 1 1] >>");
  b.obj(9, kFont);
  b.table();
  auto rewrite = [](std::int64_t n, const char* key, const Object& v) {
    return [=](Reader& r, Update& u) {
      Dict d = r.GetObject(n)->GetDict().Copy();
      d.Set(key, v);
      u.Replace(n, 0, d);
    };
  };
  auto box = [](double w) { return Array{integer(0), integer(0), num(w), integer(842)}; };
  // The page written by hand, where the writer would write a whole real as an integer.
  auto rawPage = [](const std::string& rotate, const std::string& width) {
    return [=](const std::string& in) {
      std::string annots;
      auto r = Open(in);
      const Dict p = pdftest::PageDict(**r, 0);
      for (const Object& a : *p.Get("Annots").GetArray()) {
        annots += " " + Num(a.GetRef()->Num) + " " + Num(a.GetRef()->Gen) + " R";
      }
      return pdftest::AppendSection(in,
                                    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width +
                                        " 842] /Contents 4 0 R /Resources << /Font << /F1 9 0 R >> >> /Rotate " +
                                        rotate + " /Annots [" + annots + " ] >>\nendobj\n",
                                    "3 1\n" + pdftest::InUse(static_cast<std::int64_t>(in.size())));
    };
  };
  auto written = [](const std::function<void(Reader&, Update&)>& change) {
    return [=](const std::string& in) { return pdftest::UpdateWith(in, change); };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> update;
    std::vector<std::string> problems;  // under an approval signature
  };
  const std::vector<Case> cases{
      {"the page's /Contents under another generation",
       written(rewrite(3, "Contents", Object(Ref{4, 1}))),
       {"trang bị sửa khóa /Contents"}},
      {"the second page's /Parent under another generation",
       written(rewrite(5, "Parent", Object(Ref{2, 1}))),
       {"trang bị sửa khóa /Parent"}},
      {"/Rotate 90 made 90.0000001", written(rewrite(3, "Rotate", num(90.0000001))), {"trang bị sửa khóa /Rotate"}},
      {"/Rotate 90 made 90.0", rawPage("90.0", "595"), {"trang bị sửa khóa /Rotate"}},
      {"an annotation's /F 2 made 2.0000001", written(rewrite(7, "F", num(2.0000001))), {"đối tượng 7 bị sửa (Annot)"}},
      {"the box 595 made 595.0000001",
       written(rewrite(3, "MediaBox", box(595.0000001))),
       {"trang bị sửa khóa /MediaBox"}},
      {"the box 595 made 595.0, the rotation left", rawPage("90", "595.0"), {}},
  };
  for (int certify : {0, 1}) {
    const std::string s = signedByUs(b.out, certify);
    const auto end = static_cast<std::int64_t>(s.size());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (certify ? " (P1)" : " (approval)"));
      const std::vector<std::string> got = problemsAfter(c.update(s), end);
      if (certify == 0 || c.problems.empty()) {
        EXPECT_EQ(got, c.problems);
      } else {
        // No change at all is allowed: each of these is one, and is reported.
        EXPECT_FALSE(got.empty());
      }
    }
  }
}

// What viewers make of two of those changes: poppler reads no content through a reference of
// another generation, and no rotation from a real.
TEST(OneReading, ViewersReadGenerationsAndIntegersExactly) {
  KX_REQUIRE_TOOLS("pdftotext", "pdfinfo");
  const std::string dir = testsupport::ScratchDir("one-reading-values");
  Builder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, page(4, " /Rotate 90"));
  b.obj(4, text("Purchase agreement. Total price: 1,000 EUR"));
  b.obj(9, kFont);
  b.table();
  const std::string s = signedByUs(b.out);
  auto changed = [&](const char* key, const Object& v) {
    return pdftest::UpdateWith(s, [=](Reader& r, Update& u) {
      Dict d = r.GetObject(3)->GetDict().Copy();
      d.Set(key, v);
      u.Replace(3, 0, d);
    });
  };
  const std::string gen = dir + "/gen.pdf", rot = dir + "/rot.pdf", same = dir + "/signed.pdf";
  testsupport::WriteFile(gen, changed("Contents", Object(Ref{4, 1})));
  testsupport::WriteFile(rot, changed("Rotate", num(90.0000001)));
  testsupport::WriteFile(same, s);
  auto textOf = [](const std::string& p) {
    return testsupport::RunTool("pdftotext " + testsupport::ShellQuote(p) + " - 2>/dev/null").output;
  };
  auto rotationOf = [](const std::string& p) {
    return testsupport::RunTool("pdfinfo -f 1 -l 1 " + testsupport::ShellQuote(p) + " 2>/dev/null | grep 'rot:'")
        .output;
  };
  EXPECT_NE(textOf(same).find("1,000 EUR"), std::string::npos);
  EXPECT_EQ(textOf(gen).find("1,000 EUR"), std::string::npos) << textOf(gen);
  EXPECT_NE(rotationOf(same).find("90"), std::string::npos) << rotationOf(same);
  EXPECT_EQ(rotationOf(rot).find("90"), std::string::npos) << rotationOf(rot);
  EXPECT_FALSE(problemsAfter(testsupport::ReadFile(gen), static_cast<std::int64_t>(s.size())).empty());
  EXPECT_FALSE(problemsAfter(testsupport::ReadFile(rot), static_cast<std::int64_t>(s.size())).empty());
}

// A later signer (PDFBox does so) writes a direct dictionary of the catalog as an equal indirect
// object: no change. The same made different: a change.
TEST(OneReading, DirectValuesMadeIndirect) {
  const std::string intent = "<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB) >>";
  Builder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R /OutputIntents [" + intent +
               "] /PageLabels << /Nums [0 << /S /D >>] >> /OCProperties << /OCGs [8 0 R] /D << /OFF [8 0 R] /AS [<< "
               "/Event /View /OCGs [8 0 R] /Category [/View] >>] >> >> >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, page(4));
  b.obj(4, text("Purchase agreement. Total price: 1,000 EUR"));
  b.obj(8, "<< /Type /OCG /Name (Penalty) >>");
  b.obj(9, kFont);
  b.table();
  const std::string s = signedByUs(b.out, 2);
  const auto end = static_cast<std::int64_t>(s.size());
  auto parsed = [](const std::string& v) { return *Lexer(v, 0).parseObject(0); };
  // key: a catalog key; direct: its new value given the indirect object's reference.
  struct Case {
    const char* name;
    const char* key;
    std::string object;  // the new indirect object
    std::function<Object(Ref)> value;
    std::vector<std::string> problems;
  };
  auto inArray = [](Ref r) { return Object(Array{Object(r)}); };
  const std::vector<Case> cases{
      {"/OutputIntents' dictionary made indirect", "OutputIntents", intent, inArray, {}},
      {"the same with another /S",
       "OutputIntents",
       "<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (sRGB) >>",
       inArray,
       {"mục gốc tài liệu bị sửa khóa /OutputIntents"}},
      {"/PageLabels' /Nums made indirect",
       "PageLabels",
       "[0 << /S /D >>]",
       [](Ref r) {
         return Object(dictOf({{"Nums", Object(r)}}));
       },
       {}},
      {"the same labelled in letters",
       "PageLabels",
       "[0 << /S /A >>]",
       [](Ref r) {
         return Object(dictOf({{"Nums", Object(r)}}));
       },
       {"mục gốc tài liệu bị sửa khóa /PageLabels"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string later = pdftest::UpdateWith(s, [&](Reader& r, Update& u) {
      Dict cat = r.Catalog()->Copy();
      cat.Set(c.key, c.value(u.Add(parsed(c.object))));
      u.Replace(1, 0, cat);
    });
    EXPECT_EQ(problemsAfter(later, end), c.problems);
  }
  // /OCProperties' usage application and the certification's /Perms, made indirect.
  auto indirectInCatalog = [&](const char* key, const std::function<void(Dict&)>& alter) {
    return pdftest::UpdateWith(s, [&](Reader& r, Update& u) {
      Dict cat = r.Catalog()->Copy();
      Dict v = cat.Get(key).GetDict().Copy();
      if (alter) alter(v);
      cat.Set(key, u.Add(Object(v)));
      u.Replace(1, 0, cat);
    });
  };
  EXPECT_EQ(problemsAfter(indirectInCatalog("Perms", nullptr), end), std::vector<std::string>{});
  EXPECT_EQ(problemsAfter(indirectInCatalog("OCProperties", nullptr), end), std::vector<std::string>{});
  EXPECT_EQ(problemsAfter(indirectInCatalog("OCProperties", [](Dict& d) { d.Del("D"); }), end),
            std::vector<std::string>{"mục gốc tài liệu bị sửa khóa /OCProperties"});
}

// Bytes after the last table that every viewer reads as the chain does are no reason to refuse a
// file; a copy that reads otherwise is.
// A hybrid file: the purchase agreement whose page 2 draws a penalty clause from form 50, which
// only the /XRefStm stream of the classic table lists. freed: the table's own lines also mark 50
// free (PDF.js and MuPDF keep that and draw no penalty; poppler takes the stream's entry).
const char* const kPage2 =
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R /Resources << /Font << /F1 9 0 R >> "
    "/XObject << /Fx 50 0 R >> >>";
std::string hybridPenalty(bool freed) {
  Builder b;
  purchase(b);
  b.obj(5, std::string(kPage2) + " >>");
  b.obj(6, pdftest::Stream("", "BT /F1 18 Tf 72 720 Td (Purchase agreement, page 2) Tj ET /Fx Do"));
  b.stream(50, " /Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /Font << /F1 9 0 R >> >>",
           "BT /F1 14 Tf 72 640 Td (Penalty for late payment: 50,000 EUR) Tj ET");
  const std::size_t form = b.offsets[50];
  b.offsets.erase(50);
  if (freed) b.free(50, 0);
  const std::size_t xs = b.out.size();
  pdftest::XrefRows rows;
  rows.add(1, static_cast<std::uint32_t>(form), 0);
  rows.add(1, static_cast<std::uint32_t>(xs), 0);
  b.raw("51 0 obj\n" + pdftest::Stream(" /Type /XRef /Size 52 /W [1 4 2] /Index [50 2]", rows.data) + "\nendobj\n");
  b.table(" /Info 41 0 R /XRefStm " + Num(static_cast<std::int64_t>(xs)) + kID);
  return b.out;
}

TEST(OneReading, HybridTableFreeAgainstItsStream) {
  const std::string difference =
      "bảng tham chiếu chéo đánh dấu đối tượng 50 là trống còn /XRefStm của nó ghi là đang dùng, có trình xem coi "
      "như không có";
  // Only the stream lists the form: every reader reads it.
  const std::string sound = hybridPenalty(false);
  ASSERT_TRUE(CheckSignable(sound).ok());
  const std::string s = signedByUs(sound);
  const auto end = static_cast<std::int64_t>(s.size());
  EXPECT_EQ(FileChanges(base::Context::Background(), s).SignedReadings(end), std::vector<std::string>{});
  EXPECT_EQ(problemsAfter(signedByUs(s), end), std::vector<std::string>{});

  // The table marks it free as well: refused, and a signature over it warns.
  const std::string freed = hybridPenalty(true);
  auto signable = CheckSignable(freed);
  ASSERT_FALSE(signable.ok());
  EXPECT_EQ(signable.error().Message(), AmbiguityRefusal(difference));
  const std::string byHand = signByHand(freed);
  EXPECT_EQ(FileChanges(base::Context::Background(), byHand).SignedReadings(static_cast<std::int64_t>(byHand.size())),
            std::vector<std::string>{AmbiguityWarning(difference)});

  // A later hybrid update that gives page 2 a list of annotations (object 60) only its stream
  // lists, its table marking 60 free: PDF.js reads no list there, poppler one.
  auto r = Open(s);
  ASSERT_TRUE(r.ok());
  std::string later = s;
  const auto at = [&] { return static_cast<std::int64_t>(later.size()); };
  const std::int64_t page = at();
  later += "5 0 obj\n" + std::string(kPage2) + " /Annots 60 0 R >>\nendobj\n";
  const std::int64_t list = at();
  later += "60 0 obj\n[61 0 R]\nendobj\n";
  const std::int64_t square = at();
  later += "61 0 obj\n<< /Type /Annot /Subtype /Square /Rect [400 40 420 60] /F 4 >>\nendobj\n";
  const std::int64_t xs = at();
  pdftest::XrefRows rows;
  rows.add(1, static_cast<std::uint32_t>(list), 0);
  rows.add(0, 0, 0);
  rows.add(1, static_cast<std::uint32_t>(xs), 0);
  later += "62 0 obj\n" + pdftest::Stream(" /Type /XRef /Size 63 /W [1 4 2] /Index [60 3]", rows.data) + "\nendobj\n";
  const std::int64_t table = at();
  later += "xref\n0 1\n0000000000 65535 f\r\n5 1\n" + pdftest::InUse(page) + "60 2\n0000000000 00001 f\r\n" +
           pdftest::InUse(square) + "trailer\n<< /Size 63 /Root 1 0 R /Info 41 0 R /Prev " + Num((*r)->StartXref) +
           " /XRefStm " + Num(xs) + kID + " >>\nstartxref\n" + Num(table) + "\n%%EOF\n";
  const std::vector<std::string> got = problemsAfter(later, end);
  EXPECT_TRUE(anyStarts(got,
                        "tệp được sửa sau khi ký để trình xem PDF đọc khác nhau: bảng tham chiếu chéo đánh dấu "
                        "đối tượng 60 là trống"))
      << ::testing::PrintToString(got);
}

TEST(OneReading, BytesAfterTheLastTable) {
  const std::string plain = plainPurchase();
  const std::string sameCopy = "4 0 obj\n" + text("Purchase agreement. Total price: 1,000 EUR") + "\nendobj\n";
  struct Case {
    const char* name;
    std::string file;
    bool signable;
  };
  const std::vector<Case> cases{
      {"a copy of an object with the same value", plain + sameCopy, true},
      {"the same copy twice, startxref on the last table again",
       plain + sameCopy + sameCopy + "startxref\n" + Num((*Open(plain))->StartXref) + "\n%%EOF\n", true},
      {"an object nothing names", plain + "30 0 obj\n<< /Note (draft) >>\nendobj\n", true},
      {"text and a comment", plain + "% saved by an editor\nsome trailing words\n", true},
      {"a copy with another value", plain + "4 0 obj\n" + text("Total price: 9,000 EUR") + "\nendobj\n", false},
      {"a copy of the page under a higher generation", plain + "3 1 obj\n" + page(6) + "\nendobj\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = CheckSignable(c.file);
    EXPECT_EQ(n.ok(), c.signable) << (n.ok() ? "" : n.error().Message());
    if (!c.signable) continue;
    const std::string s = signedByUs(c.file);
    const auto end = static_cast<std::int64_t>(s.size());
    EXPECT_EQ(FileChanges(base::Context::Background(), s).SignedReadings(end), std::vector<std::string>{});
    // A later signature still reads as the first one signed it.
    const std::string twice = signedByUs(s);
    EXPECT_EQ(problemsAfter(twice, end), std::vector<std::string>{});
  }
}

// Files that real tools wrote (object streams, a linearized file, a cleaned file, metadata written
// as an update) read alike in every viewer: signable, signed twice, every row without a warning.
TEST(OneReading, FilesOfRealToolsReadAlike) {
  KX_REQUIRE_TOOLS("qpdf", "mutool", "exiftool");
  const std::string dir = testsupport::ScratchDir("one-reading-tools");
  const std::string in = dir + "/in.pdf";
  Builder b;
  purchase(b);
  b.table(" /Info 41 0 R" + std::string(kID));
  // An update of our own first, so that the tools read a file of two revisions.
  testsupport::WriteFile(in, pdftest::UpdateWith(b.out, [](Reader&, Update& u) {
                           u.Replace(41, 0, Object(dictOf({{"Title", Object(String{"Purchase agreement, v2"})}})));
                         }));
  const std::vector<std::pair<const char*, std::string>> tools{
      {"qpdf --object-streams=generate", "qpdf --object-streams=generate in.pdf out.pdf"},
      {"qpdf --linearize", "qpdf --linearize in.pdf out.pdf"},
      {"qpdf --linearize --object-streams=generate", "qpdf --linearize --object-streams=generate in.pdf out.pdf"},
      {"mutool clean", "mutool clean in.pdf out.pdf"},
      {"mutool clean -gggg (garbage collected, renumbered)", "mutool clean -gggg in.pdf out.pdf"},
      {"exiftool (an incremental update of the metadata)",
       "cp in.pdf out.pdf && exiftool -q -overwrite_original "
       "-Title=Changed out.pdf"},
  };
  for (const auto& [name, command] : tools) {
    SCOPED_TRACE(name);
    auto ran = testsupport::RunTool("cd " + testsupport::ShellQuote(dir) + " && rm -f out.pdf && " + command + " 2>&1");
    ASSERT_EQ(ran.exitCode, 0) << ran.output;
    const std::string made = testsupport::ReadFile(dir + "/out.pdf");
    auto n = CheckSignable(made);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    const std::string once = signedByUs(made);
    const std::string twice = signedByUs(once);
    const auto end1 = static_cast<std::int64_t>(once.size()), end2 = static_cast<std::int64_t>(twice.size());
    FileChanges changes(base::Context::Background(), twice);
    EXPECT_EQ(changes.SignedReadings(end1), std::vector<std::string>{});
    EXPECT_EQ(changes.SignedReadings(end2), std::vector<std::string>{});
    auto after = changes.After(end1);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Problems, std::vector<std::string>{});
  }
}

// What PDF.js (as the program draws it: pdfjs-dist in node), poppler (pdftotext) and MuPDF (mutool
// draw) show of the prepared files after each trigger, beside our verdict: the rows where a viewer
// shows the prepared content are the ones where it rebuilt its table.
TEST(OneReading, ViewersShowWhatWasPrepared) {
  KX_REQUIRE_TOOLS("node", "pdftotext", "mutool");
  const std::string dir = testsupport::ScratchDir("one-reading");
  const std::string script = dir + "/text.mjs";
  testsupport::WriteFile(script, R"(import { createRequire } from "module";
import { readFileSync } from "fs";
const require = createRequire(process.env.KX_NPM_DIR + "/noop.js");
globalThis.DOMMatrix = class DOMMatrix {};
const pdfjs = require("pdfjs-dist/legacy/build/pdf.js");
const doc = await pdfjs.getDocument({ data: new Uint8Array(readFileSync(process.argv[2])), isEvalSupported: false,
                                      verbosity: 0 }).promise;
const out = [];
for (let i = 1; i <= doc.numPages; ++i) {
  const t = await (await doc.getPage(i)).getTextContent();
  out.push(t.items.map((x) => x.str).join(" "));
}
console.log(out.join("\n"));
)");
  auto show = [&](const std::string& viewer, const std::string& path) {
    const std::string q = testsupport::ShellQuote(path);
    if (viewer == "pdfjs") {
      return testsupport::RunTool("KX_NPM_DIR=" + testsupport::ShellQuote(KX_NPM_DIR) + " node " +
                                  testsupport::ShellQuote(script) + " " + q + " 2>/dev/null")
          .output;
    }
    if (viewer == "pdftotext") return testsupport::RunTool("pdftotext " + q + " - 2>/dev/null").output;
    return testsupport::RunTool("mutool draw -F txt " + q + " 2>/dev/null").output;
  };
  struct Row {
    const char* file;
    int trigger;          // index into triggers(), -1 for the signed file itself
    const char* showing;  // the viewers that show the prepared content
  };
  const std::vector<Row> rows{
      {"catalog", -1, ""},
      {"catalog", 0, "pdfjs pdftotext"},
      {"catalog", 1, "pdfjs pdftotext"},
      // poppler rebuilds and keeps the root; PDF.js does not rebuild for the information
      // dictionary. Nothing shows the loan, but the signed revision is still read two ways.
      {"catalog", 2, ""},
      {"catalog", 3, "pdfjs"},
      {"catalog", 4, "pdfjs"},
      {"orphan", -1, ""},
      {"orphan", 0, "pdfjs pdftotext"},
      {"orphan", 1, "pdfjs pdftotext"},
      {"orphan", 2, "pdftotext"},
      {"orphan", 3, "pdfjs pdftotext mutool"},
      {"orphan", 4, "pdfjs pdftotext"},
      // No rebuild needed: the hybrid table's free line against its stream.
      {"hybrid", -1, "pdftotext"},
      {"objstm", -1, ""},
      {"objstm", 0, ""},
      {"objstm", 3, "mutool"},
  };
  const std::map<std::string, std::pair<std::string, std::string>> prepared{
      {"catalog", {signByHand(preparedCatalog()), "Loan agreement"}},
      {"orphan", {signByHand(orphanCopy()), "9,000 EUR"}},
      {"hybrid", {signByHand(hybridPenalty(true)), "Penalty"}},
      {"objstm", {signByHand(orphanObjectStream()), "9,000 EUR"}},
  };
  const std::vector<Trigger> all = triggers();
  for (const Row& r : rows) {
    const auto& [signedFile, marker] = prepared.at(r.file);
    const std::string file = r.trigger < 0 ? signedFile : all[static_cast<std::size_t>(r.trigger)].apply(signedFile);
    const std::string name = std::string(r.file) + (r.trigger < 0 ? "" : std::string(", ") + all[r.trigger].name);
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + r.file + std::to_string(r.trigger + 1) + ".pdf";
    testsupport::WriteFile(path, file);
    for (const std::string viewer : {"pdfjs", "pdftotext", "mutool"}) {
      const std::string shown = show(viewer, path);
      const bool wanted = (" " + std::string(r.showing) + " ").find(" " + viewer + " ") != std::string::npos;
      EXPECT_EQ(shown.find(marker) != std::string::npos, wanted) << viewer << " shows:\n" << shown;
      if (!wanted) {
        EXPECT_NE(shown.find("Purchase agreement"), std::string::npos) << viewer << " shows:\n" << shown;
      }
    }
    // Our verdict on the whole file: the signed revision read two ways, and after a trigger a
    // problem.
    const auto end = static_cast<std::int64_t>(signedFile.size());
    if (r.trigger >= 0) {
      EXPECT_TRUE(anyStarts(problemsAfter(file, end), kRebuildProblem));
    }
    EXPECT_FALSE(FileChanges(base::Context::Background(), file).SignedReadings(end).empty());
  }
}

}  // namespace
}  // namespace pdf
