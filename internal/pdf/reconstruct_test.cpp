#include <gtest/gtest.h>

#include "internal/pdf/lexer.h"
#include "internal/pdf/reader.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/pdf_print.h"

namespace pdf {
namespace {

using pdftest::Builder;

TEST(ScanObjectHeaders, Matches) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::int64_t, std::int64_t>> want;  // (num, gen)
  } cases[] = {
      {"1 0 obj", {{1, 0}}},
      {"12  3\r\n\tobj<<", {{12, 3}}},
      {std::string("7\0"
                   "0\f"
                   "obj",
                   7),
       {{7, 0}}},
      {"1 0 objx 2 0 obj_ 3 0 obj", {{3, 0}}},
      {"1 0obj", {}},
      {"10 0 obj 11 0 obj", {{10, 0}, {11, 0}}},
      {"x5 0 obj", {{5, 0}}},  // found by the scan; reconstruction then checks the byte before
      {"99999999999999999999 0 obj 4 0 obj", {{4, 0}}},
      {"1 2 3 obj", {{2, 3}}},
      {"obj 0 obj", {}},
      // Comments count as white space between the parts, as a lexer reads them; one that runs
      // over "obj" hides it.
      {"4 0 %x\nobj", {{4, 0}}},
      {"4 0 %x \t\r\n obj", {{4, 0}}},
      {"4 %a\r\n0%b\r%c\nobj", {{4, 0}}},
      {"4 0 %x obj", {}},
      {"5 0 %3 0 obj\nobj 6 0 obj", {{5, 0}, {6, 0}}},
      {"% 1 0 obj\n2 0 obj", {{1, 0}, {2, 0}}},
      {"4 0 %\nobj", {{4, 0}}},
      {"4 0%x\nobj", {{4, 0}}},
      {"40%x\nobj", {}},
  };
  for (auto& c : cases) {
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (auto& h : scanObjectHeaders(c.in)) got.emplace_back(h.num, h.gen);
    EXPECT_EQ(got, c.want) << c.in;
  }
  auto hs = scanObjectHeaders("ab 12 0 obj");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].start, 3u);
  EXPECT_EQ(hs[0].end, 11u);
  hs = scanObjectHeaders("x\n12 7 %c\nobj");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].start, 2u);
  EXPECT_EQ(hs[0].end, 13u);
}

// The index finds what the scan finds, whether it is fed in pieces (as a hash reads the file, with
// gaps and pieces that go back) or reads the rest itself in parts side by side: the tricky cases
// above, repeated with a period that puts every part boundary somewhere else in them.
TEST(KeywordIndex, FindsWhatTheScanFinds) {
  const std::string unit =
      "12  3\r\n\tobj<< >> 5 0 %3 0 obj\nobj 6 0 obj % 1 0 obj\n2 0 obj 4 0 %x obj\ntrailer\n<< >>"
      " xtrailer trailerx 4 %a\r\n0%b\r%c\nobj\n%%EOF\n7 0 obj << /Length 3 >>\nstream\nabc\nendstream\nendobj streams"
      " xstream stream%\n";
  std::string data;
  for (std::size_t i = 0; data.size() < (80u << 20); ++i) {
    data += unit;
    data.append(i % 7, ' ');
  }
  std::vector<ObjectHeader> want = scanObjectHeaders(data);
  std::vector<std::size_t> trailers;
  for (std::size_t p = data.find("trailer"); p != std::string::npos; p = data.find("trailer", p + 1)) {
    const bool alone = (p == 0 || !isRegular(static_cast<unsigned char>(data[p - 1]))) &&
                       (p + 7 >= data.size() || !isRegular(static_cast<unsigned char>(data[p + 7])));
    if (alone) trailers.push_back(p);
  }
  std::vector<std::size_t> streams;
  for (std::size_t p = data.find("stream"); p != std::string::npos; p = data.find("stream", p + 1)) {
    const bool alone = (p == 0 || !isRegular(static_cast<unsigned char>(data[p - 1]))) &&
                       (p + 6 >= data.size() || !isRegular(static_cast<unsigned char>(data[p + 6])));
    if (alone) streams.push_back(p);
  }
  ASSERT_EQ(streams.size() % 2, 0u);  // two a unit: the keyword and the word before "%"
  auto same = [&](KeywordIndex& index, const char* how) {
    const auto& got = index.Headers();
    ASSERT_EQ(got.size(), want.size()) << how;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].start(), want[i].start) << how << " header " << i;
      ASSERT_EQ(got[i].num(), want[i].num) << how << " header " << i;
    }
    EXPECT_EQ(index.Trailers(), trailers) << how;
    EXPECT_EQ(index.Streams(), streams) << how;
  };
  KeywordIndex whole(data);
  same(whole, "read at once");
  // Fed the first half in uneven pieces, with a gap and a piece that goes back; the rest read at
  // the end.
  KeywordIndex fed(data);
  const std::size_t half = data.size() / 2;
  for (std::size_t at = 0; at < half;) {
    const std::size_t n = std::min<std::size_t>(1000003, half - at);
    fed.Feed(data.data() + at, at, n);
    if (at > 5000) fed.Feed(data.data() + at - 5000, at - 5000, 4000);
    at += n + (at % 3 == 0 ? 17 : 0);
  }
  same(fed, "fed in pieces");
  EXPECT_EQ(whole.GenAt(want[0].start), want[0].gen);
  EXPECT_EQ(whole.EndAt(want[0].start), want[0].end);
}

std::unique_ptr<Reader> mustOpen(const std::string& data) {
  auto r = Open(data);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : nullptr;
}

TEST(Reconstruct, DamagedFiles) {
  {
    // No startxref at all: rebuilt from the headers, last revision of an object wins.
    Builder b = pdftest::SimpleDoc();
    b.obj(5, "(first)");
    b.obj(5, "(second)");
    b.raw("trailer\n<</Root 1 0 R /Size 3 /Prev 77 /XRefStm 12>>\n");
    auto r = mustOpen(b.out);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Repaired);
    EXPECT_FALSE(r->XrefIsStream);
    EXPECT_EQ(*r->GetObject(5), Object(String{"second", false}));
    EXPECT_EQ(r->xref.get(3).value().offset, static_cast<std::int64_t>(b.offsets[3]));
    EXPECT_EQ(r->Trailer.Get("Size"), Object(6));
    EXPECT_FALSE(r->Trailer.Has("Prev"));
    EXPECT_FALSE(r->Trailer.Has("XRefStm"));
    EXPECT_EQ(r->Pages()->size(), 1u);
  }
  {
    // Headers after a letter are not taken; after ">>" or a line feed they are.
    Builder b = pdftest::SimpleDoc();
    // The rebuilt entries keep their headers' generations, small or wide.
    b.raw("x6 0 obj (letter) endobj\n<<>>7 0 obj (brackets) endobj\n8 0 obj (line) endobj\n");
    b.raw("9\r\n 3 obj (three) endobj\n10 70000 obj (wide) endobj\n11 %c\n4 %d\nobj (split) endobj\n");
    b.raw("trailer <</Root 1 0 R>>");
    auto r = mustOpen(b.out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->xref.count(6), 0u);
    EXPECT_EQ(*r->GetObject(7), Object(String{"brackets", false}));
    EXPECT_EQ(*r->GetObject(8), Object(String{"line", false}));
    EXPECT_EQ(r->Gen(8), 0);
    EXPECT_EQ(r->Gen(9), 3);
    EXPECT_EQ(r->Gen(10), 70000);
    EXPECT_EQ(*r->GetObject(10), Object(String{"wide", false}));
    EXPECT_EQ(r->Gen(11), 4);
    EXPECT_EQ(*r->GetObject(11), Object(String{"split", false}));
  }
  {
    // Trailer keyword followed by garbage, a catalog present: /Root and /Size only.
    Builder b = pdftest::SimpleDoc();
    b.raw("trailer\ngarbage here\n%%EOF\n");
    auto r = mustOpen(b.out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Trailer.Keys(), (std::vector<std::string>{"Root", "Size"}));
    EXPECT_EQ(r->Trailer.Get("Root"), Object(Ref{1, 0}));
    EXPECT_EQ(r->Trailer.Get("Size"), Object(4));
  }
  {
    // A damaged huge /Size does not survive: it becomes the highest number plus one.
    Builder b = pdftest::SimpleDoc();
    b.raw("trailer\n<</Root 1 0 R /Size 2000000000>>\n");
    auto r = mustOpen(b.out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Trailer.Get("Size"), Object(4));
    EXPECT_EQ(r->Size(), 4);
  }
  {
    // Object numbers beyond the PDF limit are not recorded.
    Builder b = pdftest::SimpleDoc();
    b.raw("99999999999 0 obj (far) endobj\ntrailer <</Root 1 0 R>>");
    auto r = mustOpen(b.out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Size(), 4);
  }
  {
    // Nothing that looks like an object.
    auto r = Open("%PDF-1.4\nno objects here\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "không đọc được cấu trúc PDF: không thấy startxref");
  }
  {
    // The rebuilt trailer names /Encrypt: still refused.
    Builder b = pdftest::SimpleDoc();
    b.raw("trailer\n<</Root 1 0 R /Encrypt 9 0 R>>\n");
    auto r = Open(b.out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEncrypted()));
  }
}

TEST(Reconstruct, ObjectStreamsByFilePosition) {
  // Object 2 has a header of its own and, later in the file, a copy in object stream 9: the copy
  // belongs to the newer revision and wins. Object 4 is in stream 9 and again after it with a
  // header of its own, which wins. Object 3 is in stream 9 and in the later stream 10, whose copy
  // wins. No trailer anywhere: the catalog is found by its /Type.
  Builder b;
  b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
  b.obj(2, "<</Type /Pages /Kids [] /Old true>>");
  b.objStm(9, {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "(packed)"}});
  b.obj(4, "(own)");
  b.objStm(10, {{3, "<</Type /Page /Parent 2 0 R /Newer true>>"}});
  auto r = mustOpen(b.out);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Repaired);
  EXPECT_EQ(r->xref.get(2).value(), (XrefEntry{2, 0, 0, 9, 0}));
  EXPECT_EQ(r->xref.get(3).value(), (XrefEntry{2, 0, 0, 10, 0}));
  EXPECT_EQ(r->xref.get(4).value().typ, 1);
  EXPECT_EQ(*r->GetObject(4), Object(String{"own", false}));
  EXPECT_EQ(r->Trailer.Get("Root"), Object(Ref{1, 0}));
  auto pages = r->Pages();
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].Dict.Get("Newer"), Object(true));

  // A catalog that only an object stream holds is found too.
  Builder c;
  c.objStm(5, {{1, "<</Type /Catalog /Pages 2 0 R>>"}, {2, "<</Type /Pages /Kids [3 0 R]>>"}, {3, "<</Type /Page>>"}});
  auto rc = mustOpen(c.out);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Trailer.Get("Root"), Object(Ref{1, 0}));
  EXPECT_EQ(rc->Pages()->size(), 1u);
}

TEST(SearchNear, MisplacedEntries) {
  Builder b = pdftest::SimpleDoc();
  b.obj(4, "(four)");
  b.obj(5, "(five)");
  b.raw(std::string(2000, ' ') + "\n");
  b.obj(6, "(six)");
  b.table();
  std::string data = b.out;
  auto r = mustOpen(data);
  ASSERT_TRUE(r);
  // 100 bytes off: the near search.
  XrefEntry four = r->xref.get(4).value();
  four.offset -= 100;
  r->xref.set(4, four);
  EXPECT_EQ(*r->GetObject(4), Object(String{"four", false}));
  // Pointing at another object, far from its own header: the whole-file search.
  XrefEntry six = r->xref.get(6).value();
  six.offset = static_cast<std::int64_t>(b.offsets[1]);
  r->xref.set(6, six);
  EXPECT_EQ(*r->GetObject(6), Object(String{"six", false}));

  // Every header of the number unreadable.
  Builder u = pdftest::SimpleDoc();
  u.raw("7 0 obj stream\nendobj\n7 0 obj\n");
  u.offsets[7] = u.out.find("7 0 obj");
  u.table();
  auto ur = mustOpen(u.out);
  ASSERT_TRUE(ur);
  auto bad = ur->GetObject(7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "không đọc được đối tượng 7");
}

}  // namespace
}  // namespace pdf
