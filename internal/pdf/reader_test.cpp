#include "internal/pdf/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/pdf_builder.h"
#include "tests/support/pdf_print.h"

namespace pdf {
namespace {

using pdftest::Builder;

std::string errOf(const base::Result<std::unique_ptr<Reader>>& r) { return r ? "" : r.error().Message(); }

using pdftest::ObjStmParts;
using pdftest::XrefRows;

// A document whose objects 1 to 3 live in object stream 4, found through a cross-reference stream
// (object 5) with /Index [0 6].
std::string xrefStreamDoc(const std::string& extraTrailer = "", bool cutRows = false) {
  Builder b;
  auto [keys, data] = ObjStmParts({{1, "<</Type /Catalog /Pages 2 0 R>>"},
                                   {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
                                   {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 400]>>"}});
  b.stream(4, keys, data);
  std::size_t xrefAt = b.out.size();
  XrefRows rows;
  rows.add(0, 0, 65535);
  rows.add(2, 4, 0);
  rows.add(2, 4, 1);
  rows.add(2, 4, 2);
  rows.add(1, static_cast<std::uint32_t>(b.offsets[4]), 0);
  rows.add(1, static_cast<std::uint32_t>(xrefAt), 0);
  std::string d = cutRows ? rows.data.substr(0, 7 * 3 + 4) : rows.data;
  b.stream(5, "/Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R" + extraTrailer, d);
  b.raw("startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n");
  return b.out;
}

// The table keeps what it is given, whatever part of it holds the entry: dense numbers, numbers
// far beyond the rest, values too wide to pack, and replacements between them.
TEST(XrefTable, KeepsEveryEntryExactly) {
  const std::vector<std::pair<std::int64_t, XrefEntry>> cases = {
      {0, {0, 0, 65535, 0, 0}},
      {1, {1, 1234, 0, 0, 0}},
      {2, {2, 0, 0, 8388607, 274877906943}},
      {3, {1, -1, 0, 0, 0}},                      // an offset the shift overflowed
      {4, {1, 17, 65536, 0, 0}},                  // a generation beyond 16 bits
      {5, {2, 0, 0, 12, std::int64_t{1} << 40}},  // an index beyond the packing
      {6, {0, 0, 0, 0, 0}},
      {7, {1, std::int64_t{1} << 50, 3, 0, 0}},
      {8388607, {1, 99, 0, 0, 0}},  // far beyond the others
      {-5, {1, 5, 0, 0, 0}},
  };
  XrefTable t;
  for (const auto& [n, e] : cases) EXPECT_TRUE(t.emplace(n, e));
  EXPECT_FALSE(t.emplace(1, XrefEntry{1, 1, 1, 0, 0}));  // the first one stays
  EXPECT_EQ(t.size(), cases.size());
  for (const auto& [n, e] : cases) {
    ASSERT_TRUE(t.get(n)) << n;
    EXPECT_EQ(*t.get(n), e) << n;
  }
  EXPECT_FALSE(t.get(9));
  EXPECT_EQ(t.count(100), 0u);
  EXPECT_EQ(t.highest(), 8388607);
  std::vector<std::pair<std::int64_t, XrefEntry>> seen(t.begin(), t.end());
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto want = cases;
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(seen, want);

  // Replacing a packed entry with a wide one and back, and numbers that later become dense.
  t.set(1, XrefEntry{1, -1, 0, 0, 0});
  EXPECT_EQ(t.get(1), (XrefEntry{1, -1, 0, 0, 0}));
  t.set(3, XrefEntry{1, 40, 2, 0, 0});
  EXPECT_EQ(t.get(3), (XrefEntry{1, 40, 2, 0, 0}));
  for (std::int64_t n = 20000; n > 8; --n) t.set(n, XrefEntry{1, n * 10, 0, 0, 0});
  EXPECT_EQ(t.size(), cases.size() + 19992);
  std::size_t count = 0;
  for (const auto& [n, e] : t) {
    ++count;
    if (n > 8 && n <= 20000) {
      EXPECT_EQ(e, (XrefEntry{1, n * 10, 0, 0, 0})) << n;
    }
  }
  EXPECT_EQ(count, t.size());
  EXPECT_EQ(t.get(30000), std::nullopt);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
  EXPECT_EQ(t.highest(), -1);
}

TEST(Open, HeaderTest) {
  Builder ok = pdftest::SimpleDoc();
  ok.table();
  struct Case {
    const char* name;
    std::string data;
    std::string err;
  } cases[] = {
      {"plain", ok.out, ""},
      {"leading white space", "\r\n \t" + ok.out, ""},
      {"junk of 1000 bytes first", std::string(1000, 'j') + ok.out, ""},
      {"starts at byte 1020", std::string(1020, 'j') + ok.out, "tệp không phải PDF"},
      {"empty", "", "tệp không phải PDF"},
      {"no objects", "%PDF-1.4\nhello\n", "không đọc được cấu trúc PDF: không thấy startxref"},
  };
  for (auto& c : cases) EXPECT_EQ(errOf(Open(c.data)), c.err) << c.name;
}

TEST(Open, BytesBeforeTheHeader) {
  // Junk before "%PDF-", with the offsets counting from the file's start or from the header:
  // both read without a rebuild, with the objects at their true places.
  const std::string junk = std::string(300, 'j') + "\r\n";
  Builder fromHeader = pdftest::SimpleDoc();
  fromHeader.obj(4, "(four)");
  fromHeader.table();
  Builder fromStart(junk + "%PDF-1.7\n");
  fromStart.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
  fromStart.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
  fromStart.obj(3, "<</Type /Page /Parent 2 0 R>>");
  fromStart.obj(4, "(four)");
  fromStart.table();
  for (const std::string& data : {junk + fromHeader.out, fromStart.out}) {
    auto r = Open(data);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE((*r)->Repaired);
    EXPECT_EQ((*r)->HeaderAt, static_cast<std::int64_t>(junk.size()));
    EXPECT_EQ(*(*r)->GetObject(4), Object(String{"four", false}));
    EXPECT_EQ(data.compare(static_cast<std::size_t>((*r)->xref.get(4).value().offset), 7, "4 0 obj"), 0);
    EXPECT_EQ((*r)->Pages()->size(), 1u);
  }
}

TEST(Open, ClassicTableAndObjects) {
  Builder b = pdftest::SimpleDoc();
  b.obj(4, "<</Text (hi)>>");
  b.obj(5, "");
  b.raw("6 0 obj endobj\n");
  b.offsets[6] = b.out.size() - 15;
  b.obj(7, "stream\nabc\nendstream");
  std::size_t at = b.table("/Info 4 0 R");
  auto r = Open(b.out);
  ASSERT_TRUE(r) << r.error().Message();
  Reader& rd = **r;
  EXPECT_FALSE(rd.Repaired);
  EXPECT_FALSE(rd.XrefIsStream);
  EXPECT_EQ(rd.StartXref, static_cast<std::int64_t>(at));
  EXPECT_EQ(rd.Data.data(), b.out.data());
  EXPECT_EQ(rd.Size(), 8);
  EXPECT_EQ(rd.Gen(3), 0);
  EXPECT_EQ(rd.xref.get(3).value().offset, static_cast<std::int64_t>(b.offsets[3]));
  EXPECT_EQ(rd.R(rd.Trailer.Get("Info")).GetDict().Get("Text"), Object(String{"hi", false}));
  EXPECT_TRUE(rd.GetObject(5)->IsNull());  // "obj" directly followed by "endobj"
  EXPECT_TRUE(rd.GetObject(6)->IsNull());
  auto bad = rd.GetObject(7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "không đọc được đối tượng 7");
  EXPECT_EQ(rd.parseIndirectAt(static_cast<std::int64_t>(b.offsets[7]), 7).error().Message(), "đối tượng 7 rỗng");
  EXPECT_TRUE(rd.GetObject(0)->IsNull());
  EXPECT_TRUE(rd.GetObject(99)->IsNull());
  EXPECT_EQ(rd.GetDict(Object(Ref{4, 0}))->Len(), 1u);
  EXPECT_EQ(rd.GetDict(Object(5)).error().Message(), "không phải từ điển");
  EXPECT_EQ(rd.GetDict(Object(Ref{99, 0})).error().Message(), "thiếu từ điển");
  EXPECT_EQ(rd.Catalog()->Get("Type"), Object(Name{"Catalog"}));
}

TEST(Open, XrefSectionPlacement) {
  // startxref names an offset a little off the "xref" keyword.
  for (int delta : {-40, 40}) {
    Builder b = pdftest::SimpleDoc();
    if (delta > 0) b.raw(std::string(60, ' ') + "\n");
    std::size_t at = b.table();
    std::string data = b.out;
    std::string wrong = std::to_string(static_cast<long long>(at) + delta);
    data.replace(data.rfind(std::to_string(at) + "\n%%EOF"), std::to_string(at).size(), wrong);
    auto r = Open(data);
    ASSERT_TRUE(r) << delta << r.error().Message();
    EXPECT_FALSE((*r)->Repaired) << delta;
    // Found by the search around the offset, which the change analysis reports after a signature.
    EXPECT_FALSE((*r)->ReadChain().at(0).atOffset) << delta;
  }
  {
    Builder exact = pdftest::SimpleDoc();
    exact.table();
    auto r = Open(exact.out);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->ReadChain().at(0).atOffset);
  }
  // startxref pointing into the word "startxref" itself does not take that "xref".
  Builder b = pdftest::SimpleDoc();
  b.table();
  std::string data = b.out;
  std::size_t sx = data.rfind("startxref");
  std::string pos = std::to_string(sx + 3);
  data.replace(sx + 10, data.find('\n', sx + 10) - (sx + 10), pos);
  auto r = Open(data);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Repaired);

  // Off by a few bytes with a false "xref" nearer the offset than the real one (a comment), and a
  // cross-reference stream whose startxref lands before its "N G obj": both read without a rebuild.
  {
    Builder c = pdftest::SimpleDoc();
    c.raw("% xref \n");
    std::size_t at = c.table();
    std::string d = c.out;
    d.replace(d.rfind(std::to_string(at) + "\n%%EOF"), std::to_string(at).size(), std::to_string(at - 10));
    auto cr = Open(d);
    ASSERT_TRUE(cr) << cr.error().Message();
    EXPECT_FALSE((*cr)->Repaired);
    EXPECT_FALSE((*cr)->XrefIsStream);

    std::string xs = xrefStreamDoc();
    std::size_t sx = xs.rfind("startxref\n") + 10;
    std::size_t end = xs.find('\n', sx);
    std::size_t real = std::stoul(xs.substr(sx, end - sx));
    xs.replace(sx, end - sx, std::to_string(real - 20));
    auto xr = Open(xs);
    ASSERT_TRUE(xr) << xr.error().Message();
    EXPECT_FALSE((*xr)->Repaired);
    EXPECT_TRUE((*xr)->XrefIsStream);
    EXPECT_FALSE((*xr)->ReadChain().at(0).atOffset);
  }

  // startxref further than 4096 bytes from the end is not found.
  Builder far = pdftest::SimpleDoc();
  far.table();
  far.raw("%" + std::string(5000, 'x') + "\n");
  auto fr = Open(far.out);
  ASSERT_TRUE(fr);
  EXPECT_TRUE((*fr)->Repaired);
}

// Two revisions: the update rewrites objects 1 and 3 and frees object 4.
TEST(Open, RevisionChains) {
  auto twoRevisions = [](const std::string& prevValue, bool breakOld, bool rewritePages = false) {
    Builder b = pdftest::SimpleDoc();
    b.obj(4, "(old four)");
    std::size_t first = b.table();
    if (breakOld) b.out.replace(first, 4, "xxxx");
    std::string o1 = std::to_string(b.out.size());
    b.raw("1 0 obj\n<</Type /Catalog /Pages 2 0 R /Version /1.7>>\nendobj\n");
    std::string o2 = std::to_string(b.out.size());
    if (rewritePages) b.raw("2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n");
    std::string o3 = std::to_string(b.out.size());
    b.raw("3 0 obj\n<</Type /Page /Parent 2 0 R /Rotate 90>>\nendobj\n");
    std::size_t second = b.out.size();
    auto pad = [](const std::string& o) { return std::string(10 - o.size(), '0') + o; };
    b.raw("xref\n0 2\n0000000000 65535 f\r\n" + pad(o1) + " 00000 n\r\n" +
          (rewritePages ? "2 1\n" + pad(o2) + " 00000 n\r\n" : std::string()) + "3 2\n" + pad(o3) +
          " 00000 n\r\n0000000000 00001 f\r\ntrailer\n<</Size 5 /Root 1 0 R /Prev " +
          (prevValue.empty() ? std::to_string(first) : prevValue) + ">>\nstartxref\n" + std::to_string(second) +
          "\n%%EOF\n");
    return b.out;
  };
  {
    std::string data = twoRevisions("", false);
    auto r = Open(data);
    ASSERT_TRUE(r);
    Reader& rd = **r;
    EXPECT_FALSE(rd.Repaired);
    EXPECT_EQ(rd.R(Object(Ref{3, 0})).GetDict().Get("Rotate"), Object(90));
    EXPECT_TRUE(rd.GetObject(4)->IsNull());  // freed by the newer revision
    EXPECT_EQ(rd.xref.get(4).value().typ, 0);
    EXPECT_EQ(rd.xref.get(2).value().typ, 1);  // from the older section
    EXPECT_EQ(rd.Pages()->size(), 1u);
  }
  {
    // An older section that cannot be read ends the chain; here it took the page tree with it,
    // so the table is rebuilt (the newest header of each object wins).
    std::string data = twoRevisions("", true);
    auto r = Open(data);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->Repaired);
    EXPECT_EQ((*r)->R(Object(Ref{3, 0})).GetDict().Get("Rotate"), Object(90));
    EXPECT_EQ((*r)->Pages()->size(), 1u);
    // When the page tree survives in the newer revision, the broken older one is simply ignored.
    std::string kept = twoRevisions("", true, true);
    auto k = Open(kept);
    ASSERT_TRUE(k);
    EXPECT_FALSE((*k)->Repaired);
    EXPECT_EQ((*k)->xref.count(4), 1u);  // freed by the update, nothing from the old table
    EXPECT_EQ((*k)->Pages()->size(), 1u);
  }
  // Chains that point nowhere or back to themselves are broken: when the page tree (object 2,
  // only in the older revision) is lost with them, the table is rebuilt; when the newest revision
  // still holds it, the chain simply ends.
  for (std::string prev : {"0", "self"}) {
    for (bool pagesKept : {false, true}) {
      SCOPED_TRACE("prev " + prev + (pagesKept ? ", page tree kept" : ", page tree lost"));
      std::string data = twoRevisions("PREV", false, pagesKept);
      std::size_t second = data.rfind("xref\n0 2");
      data.replace(data.find("PREV"), 4, prev == "self" ? std::to_string(second) : prev);
      auto r = Open(data);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Repaired, !pagesKept);
      auto pages = (*r)->Pages();
      ASSERT_TRUE(pages) << pages.error().Message();
      ASSERT_EQ(pages->size(), 1u);
      EXPECT_EQ((*pages)[0].Dict.Get("Rotate"), Object(90));
    }
  }
}

TEST(Open, ObjectNumbersBeyondAnyObject) {
  // The update lists the page tree under a subsection that starts at 2^62: the entry is ignored
  // (no object number near 2^62 reaches Size), and the chain counts as broken, so the lost page
  // tree is found by rebuilding.
  Builder b;
  b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
  b.obj(3, "<</Type /Page /Parent 2 0 R>>");
  b.table();
  b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
  std::size_t at = b.table();
  b.out.replace(at, 9, "xref\n4611686018427387904 1\n");
  auto r = Open(b.out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)->Repaired);
  EXPECT_EQ((*r)->Size(), 4);
  EXPECT_EQ((*r)->Pages()->size(), 1u);

  // Beyond the cap without damage elsewhere: ignored, and nothing else changes.
  Builder c = pdftest::SimpleDoc();
  c.table();
  c.obj(5, "(five)");
  std::size_t at2 = c.table();
  c.out.replace(at2, 9, "xref\n9000000000 1\n");
  auto rc = Open(c.out);
  ASSERT_TRUE(rc);
  EXPECT_FALSE((*rc)->Repaired);
  EXPECT_EQ((*rc)->Size(), 6);  // the trailer's /Size
}

TEST(Open, StreamLengths) {
  struct Case {
    const char* name;
    std::string length;
    std::string data;
    std::string want;
  } cases[] = {
      {"exact", "5", "hello", "hello"},
      {"too small", "2", "hello", "hello"},
      {"too large", "50", "hello", "hello"},
      {"negative", "-3", "hello", "hello"},
      {"own object", "6 0 R", "hello", "hello"},
      {"indirect", "8 0 R", "hello", "hello"},
      {"indirect wrong", "9 0 R", "hello", "hello"},
      {"CRLF data end", "1", "hello\r", "hello"},
  };
  for (auto& c : cases) {
    Builder b = pdftest::SimpleDoc();
    b.obj(6, "<</Length " + c.length + ">>\nstream\r\n" + c.data + "\nendstream");
    b.obj(8, "5");
    b.obj(9, "2");
    b.table();
    auto r = Open(b.out);
    ASSERT_TRUE(r) << c.name;
    auto s = (*r)->GetObject(6);
    ASSERT_TRUE(s && s->IsStream()) << c.name;
    EXPECT_EQ(s->GetStream()->Data, c.want) << c.name;
  }
  // No "endstream" at all.
  Builder b = pdftest::SimpleDoc();
  b.raw("6 0 obj <</Length 3>> stream\nabc");
  b.offsets[6] = b.out.rfind("6 0 obj");
  b.table();
  auto r = Open(b.out);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->parseIndirectAt(static_cast<std::int64_t>(b.offsets[6]), 6).error().Message(),
            "stream không có endstream");
}

TEST(Open, CrossReferenceStreamsAndObjectStreams) {
  std::string doc = xrefStreamDoc();
  auto r = Open(doc);
  ASSERT_TRUE(r) << r.error().Message();
  Reader& rd = **r;
  EXPECT_FALSE(rd.Repaired);
  EXPECT_TRUE(rd.XrefIsStream);
  EXPECT_EQ(rd.xref.get(2).value(), (XrefEntry{2, 0, 0, 4, 1}));
  auto pages = rd.Pages();
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].MediaBox, (Rect{0, 0, 300, 400}));

  // Cut short: the entries that fit, no failure (here the catalog then comes from the scan).
  std::string cutDoc = xrefStreamDoc("", true);
  auto cut = Open(cutDoc);
  ASSERT_TRUE(cut) << cut.error().Message();

  std::string encDoc = xrefStreamDoc(" /Encrypt <</Filter /Standard>>");
  auto enc = Open(encDoc);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(enc.error().Is(ErrEncrypted()));
}

TEST(Open, XrefStreamWidths) {
  for (const char* w : {"[1 9 2]", "[1 -1 2]", "[0 0 0]", "[1 2]"}) {
    std::string data = xrefStreamDoc();
    data.replace(data.find("[1 4 2]"), 7, w);
    auto r = Open(data);
    ASSERT_TRUE(r) << w;
    EXPECT_TRUE((*r)->Repaired) << w;  // the newest section is broken: rebuilt by scanning
  }
}

TEST(Open, HybridFile) {
  // Classic table marks 10 free; the /XRefStm stream lists it in object stream 11.
  Builder b = pdftest::SimpleDoc();
  auto [keys, data] = ObjStmParts({{10, "(from the object stream)"}});
  b.stream(11, keys, data);
  std::size_t xs = b.out.size();
  XrefRows rows;
  rows.add(2, 11, 0);
  b.stream(12, "/Type /XRef /Size 13 /W [1 4 2] /Index [10 1]", rows.data);
  b.table(" /XRefStm " + std::to_string(xs));
  auto r = Open(b.out);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->XrefIsStream);
  EXPECT_EQ(*(*r)->GetObject(10), Object(String{"from the object stream", false}));
}

// A number listed twice in one section: the first entry wins (as viewers take it), and the
// section records the number when the two entries differ.
TEST(Open, NumberListedTwiceInOneSection) {
  struct Case {
    std::string name;
    bool stream;      // a cross-reference stream with overlapping /Index, else a classic table
    bool sameOffset;  // both entries name the first copy
  };
  for (const Case& c : {Case{"table", false, false}, Case{"table, same entry", false, true},
                        Case{"stream", true, false}, Case{"stream, same entry", true, true}}) {
    SCOPED_TRACE(c.name);
    Builder b = pdftest::SimpleDoc();
    b.table();
    auto signedR = Open(b.out);
    ASSERT_TRUE(signedR);
    const std::int64_t prevX = (*signedR)->StartXref;
    const auto first = static_cast<std::uint32_t>(b.out.size());
    b.raw("4 0 obj\n(first)\nendobj\n");
    const auto second = static_cast<std::uint32_t>(b.out.size());
    b.raw("4 0 obj\n(second)\nendobj\n");
    const std::uint32_t other = c.sameOffset ? first : second;
    const auto x = static_cast<std::uint32_t>(b.out.size());
    if (c.stream) {
      XrefRows rows;
      rows.add(1, first, 0);
      rows.add(1, other, 0);
      rows.add(1, x, 0);
      b.raw("5 0 obj\n" +
            pdftest::Stream(
                " /Type /XRef /Size 6 /W [1 4 2] /Index [4 1 4 1 5 1] /Root 1 0 R /Prev " + pdftest::Num(prevX),
                rows.data) +
            "\nendobj\n");
    } else {
      auto line = [](std::uint32_t at) { return pdftest::Pad(at, 10) + " 00000 n\r\n"; };
      b.raw("xref\n4 1\n" + line(first) + "4 1\n" + line(other) + "trailer\n<< /Size 5 /Root 1 0 R /Prev " +
            pdftest::Num(prevX) + " >>\n");
    }
    b.raw("startxref\n" + pdftest::Num(x) + "\n%%EOF\n");
    auto r = Open(b.out);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE((*r)->Repaired);
    EXPECT_EQ(*(*r)->GetObject(4), Object(String{"first", false}));
    std::vector<Reader::ChainSection> chain = (*r)->ReadChain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].repeated, c.sameOffset ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{4});
    EXPECT_TRUE(chain[1].repeated.empty());
  }
}

// A compressed object is the value at the index its entry gives, and only when that value's label
// is its number (here object 10, in object stream 11 of a hybrid file's /XRefStm stream).
TEST(Open, ObjectStreamValueAtTheEntrysIndex) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, std::string>> values;
    int idx;
    std::string want;  // empty: unreadable
  } cases[] = {
      {"first of two labels", {{10, "(a)"}, {10, "(b)"}}, 0, "a"},
      {"second of two labels", {{10, "(a)"}, {10, "(b)"}}, 1, "b"},
      {"index labelled with another number", {{10, "(a)"}, {99, "(b)"}}, 1, ""},
      {"index beyond the stream", {{10, "(a)"}}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b = pdftest::SimpleDoc();
    auto [keys, data] = ObjStmParts(c.values);
    b.stream(11, keys, data);
    std::size_t xs = b.out.size();
    XrefRows rows;
    rows.add(2, 11, c.idx);
    b.stream(12, "/Type /XRef /Size 13 /W [1 4 2] /Index [10 1]", rows.data);
    b.table(" /XRefStm " + std::to_string(xs));
    auto r = Open(b.out);
    ASSERT_TRUE(r) << r.error().Message();
    auto v = (*r)->GetObject(10);
    if (c.want.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), "đối tượng 10 không có trong object stream 11");
    } else {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(*v, Object(String{c.want, false}));
    }
  }
}

TEST(Open, LengthInsideTheObjectStreamItNeeds) {
  // Object stream 4's /Length is object 5, which lives in object stream 4 itself.
  Builder b;
  auto [keys, data] = ObjStmParts({{1, "<</Type /Catalog /Pages 2 0 R>>"},
                                   {2, "<</Type /Pages /Kids [3 0 R]>>"},
                                   {3, "<</Type /Page>>"},
                                   {5, "999"}});
  b.obj(4, "<<" + keys + " /Length 5 0 R>>\nstream\n" + data + "\nendstream");
  std::size_t xrefAt = b.out.size();
  XrefRows rows;
  rows.add(0, 0, 65535);
  for (int i = 0; i < 3; ++i) rows.add(2, 4, i);
  rows.add(1, static_cast<std::uint32_t>(b.offsets[4]), 0);
  rows.add(2, 4, 3);
  rows.add(1, static_cast<std::uint32_t>(xrefAt), 0);
  b.stream(6, "/Type /XRef /Size 7 /W [1 4 2] /Root 1 0 R", rows.data);
  b.raw("startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n");
  auto r = Open(b.out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->Repaired);
  EXPECT_EQ(*(*r)->GetObject(5), Object(999));
  EXPECT_EQ((*r)->Pages()->size(), 1u);
}

TEST(Open, LengthChainsAreCapped) {
  // Object stream 100+i has /Length (4000+i) 0 R, and object 4000+i lives in object stream
  // 100+i+1: reading object 7000 (in stream 100) would nest thousands of reads deep. (The runs of
  // numbers do not overlap: a number listed twice keeps its first entry.)
  const int n = 3000;
  Builder b;
  b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
  b.obj(2, "<</Type /Pages /Kids [3 0 R]>>");
  b.obj(3, "<</Type /Page>>");
  std::vector<std::string> datas;
  for (int i = 0; i < n; ++i) {
    auto [keys, data] = i == 0 ? ObjStmParts({{7000, "1"}})
                               : ObjStmParts({{4000 + i - 1, std::to_string(datas.back().size())}});
    datas.push_back(data);
    std::string len = i + 1 < n ? std::to_string(4000 + i) + " 0 R" : std::to_string(data.size());
    b.obj(100 + i, "<<" + keys + " /Length " + len + ">>\nstream\n" + data + "\nendstream");
  }
  std::size_t xrefAt = b.out.size();
  XrefRows rows;
  rows.add(0, 0, 65535);
  for (int k = 1; k <= 3; ++k) rows.add(1, static_cast<std::uint32_t>(b.offsets[k]), 0);
  for (int i = 0; i < n; ++i) rows.add(1, static_cast<std::uint32_t>(b.offsets[100 + i]), 0);
  for (int i = 0; i + 1 < n; ++i) rows.add(2, static_cast<std::uint32_t>(100 + i + 1), 0);
  rows.add(2, 100, 0);
  b.stream(4,
           "/Type /XRef /Size 7001 /W [1 4 2] /Root 1 0 R /Index [0 4 100 " + std::to_string(n) + " 4000 " +
               std::to_string(n - 1) + " 7000 1]",
           rows.data);
  b.raw("startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n");
  auto r = Open(b.out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->Repaired);
  EXPECT_EQ(*(*r)->GetObject(7000), Object(1));
  auto s = (*r)->GetObject(100);
  ASSERT_TRUE(s && s->IsStream());
  EXPECT_EQ(s->GetStream()->Data, datas[0]);
}

TEST(Open, SizeSanity) {
  struct Case {
    const char* size;
    std::int64_t want;
  } cases[] = {{"4", 4}, {"2", 4}, {"10", 10}, {"2000000000", 4}, {"8388609", 4}, {"-5", 4}, {"1e3", 1000}};
  for (auto& c : cases) {
    Builder b = pdftest::SimpleDoc();
    b.table();
    std::string data = b.out;
    data.replace(data.find("/Size 4"), 7, std::string("/Size ") + c.size);
    auto r = Open(data);
    ASSERT_TRUE(r) << c.size;
    EXPECT_EQ((*r)->Size(), c.want) << c.size;
  }
}

TEST(Open, EncryptedAndRootless) {
  Builder b = pdftest::SimpleDoc();
  b.table(" /Encrypt <</Filter /Standard /V 2>>");
  auto r = Open(b.out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEncrypted()));
  EXPECT_EQ(r.error().Message(), "PDF đang được đặt mật khẩu hoặc mã hóa, không ký được");

  Builder nr;
  nr.obj(1, "<</Foo 1>>");
  nr.table("", false);
  EXPECT_EQ(errOf(Open(nr.out)), "PDF thiếu /Root");

  Builder badRoot;
  badRoot.obj(1, "5");
  badRoot.table();
  EXPECT_EQ(errOf(Open(badRoot.out)), "không đọc được /Root: không phải từ điển");
}

TEST(GetObject, LargeArraysAreNotCopied) {
  // A font's widths array read once and handed out many times: every copy shares the parsed one.
  std::string widths = "[";
  for (int i = 0; i < 65549; ++i) widths += std::to_string(i % 1000) + " ";
  widths += "]";
  Builder b = pdftest::SimpleDoc();
  b.obj(4, widths);
  b.objStm(6, {{5, "<</Widths " + widths + ">>"}});
  b.xrefStream(7);
  auto r = Open(b.out);
  ASSERT_TRUE(r) << r.error().Message();
  auto first = (*r)->GetObject(4), again = (*r)->GetObject(4);
  ASSERT_TRUE(first && again && first->IsArray());
  EXPECT_EQ(first->GetArray()->size(), 65549u);
  EXPECT_EQ(first->GetArray(), again->GetArray());
  auto d1 = (*r)->GetDict(Object(Ref{5, 0})), d2 = (*r)->GetDict(Object(Ref{5, 0}));
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->Get("Widths").GetArray(), d2->Get("Widths").GetArray());
  EXPECT_EQ(d1->Get("Widths"), *first);
}

TEST(GetObject, FailuresAreNotCached) {
  Builder b = pdftest::SimpleDoc();
  b.obj(4, "(four)");
  b.table();
  std::string data = b.out;
  // Point entry 4 into nowhere: the near search finds it; entry 3 at a bogus offset far away
  // and with its header destroyed fails every time.
  auto r = Open(data);
  ASSERT_TRUE(r);
  Reader& rd = **r;
  XrefEntry four = rd.xref.get(4).value();
  four.offset += 100;
  rd.xref.set(4, four);
  EXPECT_EQ(*rd.GetObject(4), Object(String{"four", false}));
  rd.xref.set(9, XrefEntry{1, 3, 0, 0, 0});
  EXPECT_FALSE(rd.GetObject(9));
  EXPECT_FALSE(rd.GetObject(9));  // tried again, fails again
}

}  // namespace
}  // namespace pdf
