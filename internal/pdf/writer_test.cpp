/*
 * Exercises Update by appending to small in-memory files and then either matching the tail's text
 * or reopening the joined bytes with the reader. The inputs cover classic, stream and hybrid
 * cross-references as well as files whose startxref is damaged, since these decide which section
 * write() chooses. A reader keeps a view of its input, so each string here must be a named
 * variable that outlives the reader opened on it.
 */
#include "internal/pdf/writer.h"

#include <gtest/gtest.h>

#include "internal/pdf/file_id.h"
#include "internal/pdf/reader.h"
#include "tests/support/pdf_builder.h"

namespace pdf {
namespace {

using pdftest::ClassicPDF;
using pdftest::OnePageObjects;

// EXPECT is used because ASSERT works only in functions returning void. The message is evaluated
// only on failure, when there is an error to read.
std::unique_ptr<Reader> openOK(const std::string& bytes) {
  auto r = Open(bytes);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Joins both parts so that the absolute offsets in the result can be used as plain string indexes.
std::string full(const WriteResult& w) { return std::string(w.orig) + w.tail; }

TEST(Writer, LineFeedBeforeFirstObjectOnlyWhenMissing) {
  std::string base = ClassicPDF(OnePageObjects());
  // The list's strings live until the loop ends, which keeps the reader's view valid in each pass.
  for (const std::string& in : {base, base.substr(0, base.size() - 1), base.substr(0, base.size() - 1) + "\r"}) {
    auto r = openOK(in);
    Update u(*r);
    u.Add(Object(1));
    auto w = u.write();
    ASSERT_TRUE(w.ok()) << w.error().Message();
    bool ends = in.back() == '\n' || in.back() == '\r';
    // Both expected strings are 8 characters long; the second has the added line feed in place of
    // the one after "obj".
    EXPECT_EQ(w->tail.substr(0, 8), ends ? "5 0 obj\n" : "\n5 0 obj") << in.back();
    EXPECT_EQ(w->orig.data(), in.data());  // the file's bytes, not a copy
    EXPECT_EQ(pdftest::CheckAppendedXref(full(*w), in.size()), "");
  }
}

TEST(Writer, ClassicSubsectionsAndTrailer) {
  std::vector<std::string> objs = OnePageObjects();
  for (int i = 5; i <= 12; ++i) objs.push_back("<< /N " + pdftest::Num(i) + " >>");
  std::string in = ClassicPDF(objs, " /Info 5 0 R /ID [<0102> <0304>]");
  auto r = openOK(in);
  Update u(*r);
  // 12 goes first on purpose: objects must appear in call order while the table must be sorted by
  // number, and ascending calls couldn't tell the two apart.
  for (int n : {12, 7, 8, 9}) u.Replace(n, 0, Object(n));
  auto w = u.write();
  ASSERT_TRUE(w.ok());
  const std::string& t = w->tail;
  std::size_t x = t.find("xref\n");
  ASSERT_NE(x, std::string::npos);
  std::string table = t.substr(x, t.find("trailer") - x);
  EXPECT_EQ(table.substr(0, 9), "xref\n7 3\n");
  // The leading line end belongs to the entry of object 9, so this matches a subsection header and
  // not part of an entry.
  EXPECT_NE(table.find("\r\n12 1\n"), std::string::npos);
  // Two headers of 9 (with "xref") and 5 characters plus four 20-byte entries: 94 in all.
  EXPECT_EQ(table.size(), 9 + 3 * 20 + 5 + 20u);
  // Written in order of first replacement.
  EXPECT_LT(t.find("12 0 obj"), t.find("7 0 obj"));
  std::string written = full(*w);  // the reader keeps a view of it
  auto out = openOK(written);
  const Dict& tr = out->Trailer;
  // The order is that of the Set calls: newTrailer gives Root, Info and ID, then write() adds Prev
  // before Size.
  EXPECT_EQ(tr.Keys(), (std::vector<std::string>{"Root", "Info", "ID", "Prev", "Size"}));
  EXPECT_EQ(AsInt(tr.Get("Prev")).value_or(0), r->StartXref);
  // Replace takes no new number, so the size stays one above the highest object, 12.
  EXPECT_EQ(AsInt(tr.Get("Size")).value_or(0), 13);
  EXPECT_EQ(tr.Get("ID").GetArray()->at(0).GetString()->B, "\x01\x02");
  EXPECT_NE(tr.Get("ID").GetArray()->at(1).GetString()->B, "\x03\x04");
  EXPECT_EQ(pdftest::CheckAppendedXref(full(*w), in.size()), "");
}

TEST(Writer, FreshIdentifiersWhenThereIsNoUsableOne) {
  // No identifier, one that isn't an array, and an array whose first string is empty: each makes
  // newTrailer create the first half as well.
  for (const std::string& extra : {std::string(), std::string(" /ID (abc)"), std::string(" /ID [() <01>]")}) {
    std::string in = ClassicPDF(OnePageObjects(), extra);
    auto r = openOK(in);
    // Must be in place before write(), which is where the identifiers are made.
    ScopedRandomSource fixed(CountingRandomSource(3));
    Update u(*r);
    u.Add(Object(true));
    auto w = u.write();
    ASSERT_TRUE(w.ok());
    std::string written = full(*w);  // the reader keeps a view of it
    auto out = openOK(written);
    const Array* id = out->Trailer.Get("ID").GetArray();
    ASSERT_TRUE(id && id->size() == 2);
    EXPECT_EQ(id->at(0).GetString()->B.size(), 16u) << extra;
    EXPECT_TRUE(id->at(0).GetString()->Hex);
    EXPECT_NE(id->at(0).GetString()->B, id->at(1).GetString()->B);
  }
}

TEST(Writer, StreamSectionWidths) {
  struct Case {
    std::size_t pad;
    int j;
  };
  // The padding pushes the appended offsets over a byte boundary: past 65536 they need 3 bytes,
  // and 17 << 20 = 17825792 is past 16777216, so 4.
  for (const Case& c : std::vector<Case>{{0, 2}, {70000, 3}, {17u << 20, 4}}) {
    std::vector<std::string> objs = OnePageObjects();
    objs.push_back(pdftest::Stream("", std::string(c.pad, 'p')));
    std::string in = pdftest::XrefStreamPDF(objs);
    auto r = openOK(in);
    ASSERT_TRUE(r->XrefIsStream);
    Update u(*r);
    u.Add(Object(1));
    // Leaves a gap in the written numbers 3, 7 and 8, so Index needs two runs: 3 1 and 7 2.
    u.Replace(3, 0, Object(NewDict()));
    auto w = u.write();
    ASSERT_TRUE(w.ok());
    std::string file = full(*w);
    EXPECT_EQ(pdftest::CheckAppendedXref(file, in.size()), "") << c.pad;
    auto out = openOK(file);
    const Array* wa = out->Trailer.Get("W").GetArray();
    ASSERT_TRUE(wa);
    EXPECT_EQ(AsInt(wa->at(1)).value_or(0), c.j) << c.pad;
    EXPECT_EQ(AsInt(out->Trailer.Get("Size")).value_or(0), 9);  // 1..6 old, 7 new, 8 the stream
  }
}

TEST(Writer, HybridFileGetsClassicTable) {
  // A classic table whose trailer points to a cross-reference stream (/XRefStm).
  std::string hybrid = pdftest::HybridPDF(OnePageObjects());
  auto r = openOK(hybrid);
  // write() looks at this flag alone to choose between table and stream, so the extra stream of a
  // hybrid file must not set it.
  ASSERT_FALSE(r->XrefIsStream);
  ASSERT_FALSE(r->Repaired);
  Update u(*r);
  u.Add(Object(1));
  auto w = u.write();
  ASSERT_TRUE(w.ok());
  EXPECT_NE(w->tail.find("\nxref\n6 1\n"), std::string::npos) << w->tail;
}

TEST(Writer, RepairedFileGetsCompleteTable) {
  std::string in = ClassicPDF(OnePageObjects());
  // Overwrites exactly three characters, so it relies on the offset having three digits.
  in.replace(in.rfind("startxref\n") + 10, 3, "999");  // points nowhere
  auto r = openOK(in);
  ASSERT_TRUE(r->Repaired);
  Update u(*r);
  u.Add(Object(1));
  u.Replace(3, 0, Object(2));
  auto w = u.write();
  ASSERT_TRUE(w.ok()) << w.error().Message();
  const std::string& t = w->tail;
  std::size_t x = t.find("xref\n");
  // 9 characters of header plus the 20-byte entry of object 0. Size 6 covers 0, the four old
  // objects and the new 5.
  EXPECT_EQ(t.substr(x, 29), "xref\n0 6\n0000000000 65535 f\r\n");
  // The old startxref is unusable, so a link to it would make the new section unreadable too.
  EXPECT_EQ(t.find("/Prev"), std::string::npos);
  EXPECT_EQ(pdftest::CheckAppendedXref(full(*w), in.size()), "");
  std::string written = full(*w);  // the reader keeps a view of it
  auto out = openOK(written);
  // Opening without a repair shows that the new table suffices on its own.
  EXPECT_FALSE(out->Repaired);
  EXPECT_EQ(AsInt(*out->GetObject(3)).value_or(0), 2);
  EXPECT_TRUE(out->GetObject(4)->IsStream());

  // Objects inside an object stream have no offsets for a classic table: the update ends with a
  // complete cross-reference stream instead.
  std::vector<std::string> objs = OnePageObjects();
  // This is object 5. Its 4-byte header "6 0 " places object 6 at offset 0 after First.
  objs.push_back(pdftest::Stream(" /Type /ObjStm /N 1 /First 4", "6 0 << /Kind /Packed >>"));
  std::string packed = ClassicPDF(objs);
  packed.replace(packed.rfind("startxref\n") + 10, 3, "999");
  auto pr = openOK(packed);
  ASSERT_TRUE(pr->Repaired);
  ASSERT_EQ(pr->xref.get(6).value().typ, 2);
  Update pu(*pr);
  pu.Add(Object(1));
  pu.Replace(3, 0, Object(2));
  auto pw = pu.write();
  ASSERT_TRUE(pw.ok()) << pw.error().Message();
  std::string packedOut = full(*pw);
  EXPECT_EQ(pdftest::CheckAppendedXref(packedOut, packed.size()), "");
  auto po = openOK(packedOut);
  EXPECT_FALSE(po->Repaired);
  EXPECT_TRUE(po->XrefIsStream);
  EXPECT_FALSE(po->Trailer.Has("Prev"));
  EXPECT_EQ(po->Trailer.Get("Index"), Object(Array{Object(0), Object(9)}));  // 0..7 and the stream, 8
  // Offsets in this small file fit 2 bytes; the third field is 2 wide because of the generation
  // 65535 in row 0.
  EXPECT_EQ(po->Trailer.Get("W"), Object(Array{Object(1), Object(2), Object(2)}));
  // Object 6 wasn't rewritten: it is found through its type 2 row, copied from the rebuilt
  // entries.
  EXPECT_EQ(po->GetObject(6)->GetDict().Get("Kind"), Object(Name{"Packed"}));
  EXPECT_EQ(AsInt(*po->GetObject(3)).value_or(0), 2);
  EXPECT_EQ(AsInt(*po->GetObject(7)).value_or(0), 1);
  EXPECT_TRUE(po->GetObject(4)->IsStream());
}

TEST(Writer, UnassignedNumberAndPlaceholderPositions) {
  std::string in = ClassicPDF(OnePageObjects());
  auto r = openOK(in);
  {
    // Pending state belongs to the Update and not to the reader, so this unfinished reservation
    // doesn't affect the second one below.
    Update u(*r);
    u.Reserve();
    auto w = u.write();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), "đối tượng 5 được cấp số nhưng chưa gán");
  }
  Update u(*r);
  Dict d = NewDict();
  d.Set("ByteRange", ByteRangePlaceholder{});
  d.Set("Contents", ContentsPlaceholder{4});
  u.Add(d);
  auto w = u.write();
  ASSERT_TRUE(w.ok());
  std::string file = full(*w);
  // The brackets, the 0, three spaces and three 10-digit fields add up to 36, the room in which
  // real values can later be written without moving anything.
  EXPECT_EQ(file.substr(static_cast<std::size_t>(w->byteRangePos), 36), "[0 0000000000 0000000000 0000000000]");
  EXPECT_EQ(w->byteRangeLen, 36);
  // 4 reserved bytes become 8 hex digits, and the range includes both angle brackets.
  EXPECT_EQ(file.substr(static_cast<std::size_t>(w->contentsStart),
                        static_cast<std::size_t>(w->contentsEnd - w->contentsStart)),
            "<00000000>");
  EXPECT_EQ(w->size(), static_cast<std::int64_t>(file.size()));
}

}  // namespace
}  // namespace pdf
