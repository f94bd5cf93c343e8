/*
 * Signs small PDFs built in memory and checks what comes out: the appended bytes, the
 * cross-reference data, the ByteRange and digest, the annotations, and the errors that must come
 * before any output. Most tests go through signData or signWith, which run SignTo with a string as
 * the sink and collect the output, the digest, the number of sign calls and the progress in a
 * SignedFile. The result is then compared as text after the original length, or reopened with
 * openOK and read as objects. SignOptions.Data is a view, so each input string has to stay alive
 * until its signing returns. A sign count of zero together with empty output is how the tests show
 * that a refusal came early.
 */
#include "internal/pdf/sign.h"

#include <gtest/gtest.h>

#include <charconv>

#include "internal/pdf/file_id.h"
#include "internal/pdf/reader.h"
#include "internal/sys/hash.h"
#include "tests/pdf_changes/later_updates.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"

namespace pdf {
namespace {

using pdftest::ClassicPDF;
using pdftest::OnePageObjects;

// The epoch value with the +7 hour offset reads 2026-09-21 21:13:20, which the expected /M strings
// show as D:20260921211320+07'00'.
base::Time fixedTime() { return base::Time::FromUnix(1790000000, 0, 7 * 3600); }
// SignTo writes these bytes as hex and fills the reserved space with zeros: with 8 bytes reserved,
// the golden text holds <3003020107000000>.
const std::string kTinyCMS("\x30\x03\x02\x01\x07", 5);

// Holds what one run left behind. A refused run may still leave bytes empty and signCalls at 0, so
// tests check those along with res.Err. digest is the argument of the latest sign call and stays
// empty if there was none.
struct SignedFile {
  std::string bytes;
  SignResult res;
  std::string digest;
  int signCalls = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

// Takes the options by value so that a zero Time can be replaced without touching the caller's
// copy; otherwise SignTo would use the current time and dates could not be compared. Data is still
// the caller's view. A test that needs a failing writer, or a failing sign callback, calls SignTo
// itself.
SignedFile signWith(SignOptions opts, const std::string& cms = kTinyCMS) {
  SignedFile f;
  if (opts.Time.IsZero()) opts.Time = fixedTime();
  f.res = SignTo(
      StringWriter(&f.bytes), opts,
      [&](std::string_view d) -> base::Result<std::string> {
        // Counting inside the callback lets a test tell a refusal during preparation (0 calls)
        // from a CMS that came back too long (1 call).
        ++f.signCalls;
        f.digest = std::string(d);
        return cms;
      },
      [&](std::int64_t done, std::int64_t total) { f.progress.emplace_back(done, total); });
  return f;
}

// Reserves 64 bytes in place of the default 16384, which keeps the output short when a test prints
// it. An empty placement list gives one invisible signature.
SignedFile signData(const std::string& in, std::vector<Placement> placements = {}) {
  SignOptions o;
  o.Data = in;
  o.Placements = std::move(placements);
  o.ContentsSize = 64;
  return signWith(o);
}

// A failed open records a test failure and returns null instead of ending the test, so callers
// that want to stop there add ASSERT_TRUE on the pointer.
std::unique_ptr<Reader> openOK(const std::string& bytes) {
  auto r = Open(bytes);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(SignTo, GoldenInvisibleSignatureOnClassicFile) {
  std::string in = ClassicPDF(OnePageObjects());
  // The expected text is compared byte for byte, /ID included, so random bytes must repeat from
  // run to run. The source is scoped and has to be in force while signWith runs.
  ScopedRandomSource fixed(CountingRandomSource(1));
  SignOptions o;
  o.Data = in;
  o.Time = fixedTime();
  // 8 bytes become 16 hex digits, and with the two angle brackets the gap is 18 bytes: exactly 619
  // - 601 in the expected ByteRange.
  o.ContentsSize = 8;
  o.Name = "Nguyễn Văn A";
  o.Reason = "Phê duyệt";
  o.AppName = "Kestrova Desktop";
  SignedFile f = signWith(o);
  ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
  // An incremental update must leave the original bytes as they were, since earlier offsets, and
  // earlier signatures in a signed file, depend on them.
  ASSERT_EQ(f.bytes.substr(0, in.size()), in);
  // The original is 467 bytes long, so object 5 starts there. The signed ranges are 0 to 601 and
  // 619 to 619 + 951 = 1570, the end of the file. Spaces pad the ByteRange to a fixed width, so
  // filling in the numbers moves nothing behind it. Objects 5 to 8 are new, while 3 and 1 are
  // rewritten under their old numbers; /Size 9 is the highest number plus one. Any change in
  // spacing or object order shifts the offsets listed in the table.
  const std::string want =
      "5 0 obj\n"
      "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 601 619 951                     ] /Contents <3003020107000000> /M (D:20260921211320+07'00') /Name <FEFF004E0067007500791EC5006E002000560103006E00200041> /Reason <FEFF0050006800EA00200064007500791EC70074> /Prop_Build <</App <</Name /KestrovaDesktop >> >> >>\n"
      "endobj\n"
      "6 0 obj\n"
      "<</Type /XObject /Subtype /Form /BBox [0 0 0 0] /Resources <<>> /Length 0 >>\n"
      "stream\n"
      "\n"
      "endstream\n"
      "endobj\n"
      "7 0 obj\n"
      "<</Type /Annot /Subtype /Widget /FT /Sig /T (Kestrova) /V 5 0 R /F 132 /Rect [0 0 0 0] /P 3 0 R /AP <</N 6 0 R >> >>\n"
      "endobj\n"
      "3 0 obj\n"
      "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources <<>> /Annots [7 0 R] >>\n"
      "endobj\n"
      "8 0 obj\n"
      "<</SigFlags 3 /Fields [7 0 R] >>\n"
      "endobj\n"
      "1 0 obj\n"
      "<</Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>\n"
      "endobj\n"
      "xref\n"
      "1 1\n"
      "0000001229 00000 n\r\n"
      "3 1\n"
      "0000001063 00000 n\r\n"
      "5 4\n"
      "0000000467 00000 n\r\n"
      "0000000821 00000 n\r\n"
      "0000000931 00000 n\r\n"
      "0000001181 00000 n\r\n"
      "trailer\n"
      "<</Root 1 0 R /ID [<85A3B1F3109E4D6F6105967A356BD6D8> <6F6C32A0F78DD5D142950BA458CE92A1>] /Prev 304 /Size 9 >>\n"
      "startxref\n"
      "1293\n"
      "%%EOF\n";
  EXPECT_EQ(f.bytes.substr(in.size()), want);
  EXPECT_EQ(pdftest::CheckAppendedXref(f.bytes, in.size()), "");
  // The digest covers everything but the Contents string.
  std::string ranges = f.bytes.substr(0, 601) + f.bytes.substr(619);
  // Hashing the two ranges separately from SignTo proves that the callback got the digest of the
  // final file, although the ByteRange numbers are themselves part of the hashed bytes.
  EXPECT_EQ(f.digest, sys::SHA256(ranges));
  EXPECT_EQ(f.res.Written, static_cast<std::int64_t>(f.bytes.size()));
}

TEST(SignTo, CrossReferenceStreamUpdateDecodes) {
  std::string in = pdftest::XrefStreamPDF(OnePageObjects());
  SignedFile f = signData(in);
  ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
  EXPECT_EQ(pdftest::CheckAppendedXref(f.bytes, in.size()), "");
  auto r = openOK(f.bytes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->XrefIsStream);
  const Dict& t = r->Trailer;
  EXPECT_TRUE(t.Get("Type").IsName("XRef"));
  EXPECT_EQ(AsInt(t.Get("Size")).value_or(0), 11);  // objects 1..5, new 6..9 and the stream 10
  ASSERT_TRUE(t.Get("W").IsArray());
  EXPECT_EQ(AsInt(t.Get("W").GetArray()->at(1)).value_or(0), 2);  // all offsets below 65,536
  EXPECT_FALSE(t.Has("Filter"));
  // The input's own cross-reference stream is object 5, so the last "5 0 obj" in the input is
  // where /Prev has to lead.
  EXPECT_EQ(AsInt(t.Get("Prev")).value_or(0), static_cast<std::int64_t>(in.rfind("5 0 obj")));
  // Index: the page and catalog replaced, the four new objects and the stream (runs).
  std::string idx;
  // /Index holds pairs of first number and count: 1 1 is the catalog, 3 1 the page, and 6 5 covers
  // objects 6 to 10.
  for (const Object& o : *t.Get("Index").GetArray()) idx += pdftest::Num(AsInt(o).value_or(-1)) + " ";
  EXPECT_EQ(idx, "1 1 3 1 6 5 ");
  EXPECT_EQ(t.Keys(), (std::vector<std::string>{"Root", "ID", "Type", "Size", "W", "Index", "Prev", "Length"}));
  auto sigs = r->Catalog();
  ASSERT_TRUE(sigs.ok());
}

TEST(SignTo, FieldNameAvoidsNamesInUse) {
  struct Case {
    std::string fields;
    std::string want;
  };
  // The expected names show the search: the bare prefix if it is free, otherwise the prefix with
  // the first free number from 1. In the last case the name sits on a child of another field, and
  // it still counts as taken.
  for (const Case& c : std::vector<Case>{
           {"", "Kestrova"},
           {"<< /T (Kestrova) >> << /T (Kestrova1) >>", "Kestrova2"},
           {"<< /T (Parent) /Kids [<< /T (Kestrova) >>] >>", "Kestrova1"},
       }) {
    std::string in = ClassicPDF(OnePageObjects("", " /AcroForm << /Fields [" + c.fields + "] >>"));
    SignedFile f = signData(in);
    ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
    auto r = openOK(f.bytes);
    auto cat = r->Catalog();
    Dict form = r->R(cat->Get("AcroForm")).GetDict();
    const Array* fields = form.Get("Fields").GetArray();
    ASSERT_TRUE(fields);
    // The new field is appended to /Fields, so the last entry is the one just made.
    Dict w = r->R(fields->back()).GetDict();
    EXPECT_EQ(w.Get("T").GetString()->B, c.want) << c.fields;
  }
}

// A certified document: a DocMDP signature whose transform parameters carry /P.
std::string certified(const std::string& sigRefExtra) {
  // sigRefExtra lands inside the reference dictionary, after /TransformMethod. The 99 in front of
  // it is an array entry that is not a dictionary; the level has to be found past it.
  return ClassicPDF(OnePageObjects("", " /Perms << /DocMDP << /Type /Sig /Reference [ 99 << /TransformMethod /DocMDP" +
                                           sigRefExtra + " >> ] >> >>"));
}

TEST(SignTo, CertifiedDocuments) {
  Placement p;
  p.Rect = {10, 10, 100, 50};
  p.DispW = 90;
  p.DispH = 40;
  struct Case {
    std::string extra;
    int placements;
    base::Error want;  // empty: signs
  };
  // Level 1 refuses any signature, and 1.9 is cut down to 1. Level 2 accepts one placement but not
  // two; a missing level and the out-of-range 7 are treated like 2. Level 3 accepts several.
  for (const Case& c : std::vector<Case>{
           {" /TransformParams << /P 1 >>", 0, ErrCertified()},
           {" /TransformParams << /P 1.9 >>", 1, ErrCertified()},
           {" /TransformParams << /P 2 >>", 1, nullptr},
           {" /TransformParams << /P 2 >>", 2, ErrSingleAppearance()},
           {"", 2, ErrSingleAppearance()},  // no parameters: level 2
           {" /TransformParams << /P 7 >>", 2, ErrSingleAppearance()},
           {" /TransformParams << /P 3 >>", 3, nullptr},
       }) {
    std::string in = certified(c.extra);
    auto n = CheckSignable(in);
    // CheckSignable sees the file but not the placements, so it reports ErrCertified and lets the
    // single-appearance cases through with their page count of 1. That limit shows up in SignTo.
    if (c.want == ErrCertified()) {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(n.error().Is(ErrCertified()));
    } else {
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(*n, 1);
    }
    SignedFile f = signData(in, std::vector<Placement>(static_cast<std::size_t>(c.placements), p));
    if (c.want) {
      EXPECT_TRUE(f.res.Err.Is(c.want)) << c.extra << ": " << f.res.Err.Message();
      EXPECT_TRUE(f.bytes.empty());
      EXPECT_EQ(f.signCalls, 0);
    } else {
      EXPECT_FALSE(f.res.Err) << c.extra << ": " << f.res.Err.Message();
    }
  }
}

TEST(SignTo, RefusesBeforeWriting) {
  std::string in = ClassicPDF(OnePageObjects());
  Placement p;
  // Page counts from zero, so 1 asks for the second page of a one-page file; the message names it
  // as page 2.
  p.Page = 1;
  SignedFile f = signData(in, {p});
  EXPECT_EQ(f.res.Err.Message(), "trang 2 không tồn tại (tệp có 1 trang)");
  EXPECT_TRUE(f.bytes.empty());

  SignOptions o;
  o.Data = in;
  o.Time = fixedTime();
  // The sign callback runs after hashing and before the first write, so its error comes back
  // unchanged with Written at 0. The null progress function shows that progress reports are
  // optional.
  SignResult r = SignTo(
      [](std::string_view b) -> base::Result<std::int64_t> { return static_cast<std::int64_t>(b.size()); }, o,
      [](std::string_view) -> base::Result<std::string> { return base::New("thẻ bị rút"); }, nullptr);
  EXPECT_EQ(r.Err.Message(), "thẻ bị rút");
  EXPECT_EQ(r.Written, 0);

  base::Error drawErr = base::New("không vẽ được");
  Placement q;
  q.DispW = 10;
  q.DispH = 10;
  // Appearances are drawn while the update is being prepared, ahead of the sign callback, so a
  // drawing error ends the run with no sign call.
  q.Appearance = [&](double, double) -> base::Result<Picture> { return drawErr; };
  f = signData(in, {q});
  EXPECT_EQ(f.res.Err, drawErr);
  EXPECT_EQ(f.signCalls, 0);

  std::string enc = ClassicPDF(OnePageObjects(), " /Encrypt << /Filter /Standard >>");
  f = signData(enc);
  EXPECT_TRUE(f.res.Err.Is(ErrEncrypted()));
  EXPECT_TRUE(CheckSignable(enc).error().Is(ErrEncrypted()));
}

// Whatever keeps SignTo from signing, CheckSignable says first (before anyone is asked for a PIN),
// with the same error; what CheckSignable lets through, SignTo signs.
TEST(CheckSignable, AgreesWithSignTo) {
  std::vector<std::string> packedObjs = OnePageObjects();
  // Object 5 is an object stream holding object 6. /First 4 is the length of its header "6 0 ",
  // after which the packed dictionary begins.
  packedObjs.push_back(pdftest::Stream(" /Type /ObjStm /N 1 /First 4", "6 0 << /Kind /Packed >>"));
  std::string repairedPacked = ClassicPDF(packedObjs);
  // The 10 skips "startxref\n" itself. The three digits of the offset are overwritten with 999, so
  // the reader cannot find the table there and has to rebuild it.
  repairedPacked.replace(repairedPacked.rfind("startxref\n") + 10, 3, "999");
  std::string directRoot = ClassicPDF(OnePageObjects());
  // The trailer follows the objects and the table, so the longer text moves no object and the
  // offsets stay right. What remains to refuse is the root: an update must replace the catalog by
  // its object number, and a direct one has none.
  directRoot.replace(directRoot.find("/Root 1 0 R"), 11, "/Root << /Type /Catalog /Pages 2 0 R >>");
  const std::string junk = "junk\r\n";
  // The builder starts with the junk already in place, so its offsets count from the first byte of
  // the file. Putting junk in front of a finished ClassicPDF leaves offsets that are 6 too small
  // from there and right from the header.
  pdftest::Builder fromStart(junk + "%PDF-1.7\n");
  std::vector<std::string> objs = OnePageObjects();
  for (std::size_t i = 0; i < objs.size(); ++i) fromStart.obj(static_cast<std::int64_t>(i + 1), objs[i]);
  fromStart.table();
  const std::string headerErr = "tệp có dữ liệu lạ trước phần đầu %PDF-, không ký được";
  // A new page content appended after the last table without one of its own.
  const std::string plain = ClassicPDF(OnePageObjects());
  const std::string oldTable = pdftest::Num((*Open(plain))->StartXref);
  // This is a second copy of object 4, the page's content, which the old table does not know. A
  // reader that trusts the table shows the old content, while one that scans the file shows the
  // new.
  const std::string appended = plain + "4 0 obj\n" + pdftest::Stream("", "1 0 0 rg 0 0 595 842 re f") + "\nendobj\n";
  // The rebuilt table of every viewer takes the appended copy of the page's content.
  const std::string afterErr =
      "tệp được các trình xem PDF đọc khác nhau (khi dựng lại bảng tham chiếu chéo, trình xem lấy bản khác của đối "
      "tượng 4 (byte " +
      pdftest::Num(static_cast<std::int64_t>(plain.size())) + ")), không ký được";
  // err is the exact message expected from both CheckSignable and SignTo; empty means that both
  // must succeed.
  struct Case {
    const char* name;
    std::string file;
    std::string err;
  } cases[] = {
      {"plain", ClassicPDF(OnePageObjects()), ""},
      {"repaired, objects in an object stream", repairedPacked, ""},
      {"direct /Root", directRoot, "PDF thiếu tham chiếu /Root"},
      {"junk before the header, offsets from the header", junk + ClassicPDF(OnePageObjects()), headerErr},
      {"junk before the header, offsets from the start", fromStart.out, headerErr},
      {"white space before the header", "\n" + ClassicPDF(OnePageObjects()), headerErr},
      {"objects after the last table", appended, afterErr},
      {"objects after the last table, startxref on it again", appended + "startxref\n" + oldTable + "\n%%EOF\n",
       afterErr},
      // Other readers rebuild this one and show the new page; we keep to the table a few bytes off.
      {"objects after the last table, startxref a little off it",
       appended + "startxref\n" + pdftest::Num(std::stoll(oldTable) + 3) + "\n%%EOF\n", afterErr},
      // startxref on the new object: every reader rebuilds, ours too, and signs what it found.
      {"objects after the last table, startxref on them (rebuilt)",
       appended + "startxref\n" + pdftest::Num(static_cast<std::int64_t>(plain.size())) + "\n%%EOF\n", ""},
      {"an update with its own table", pdftest::UpdateWith(plain, [](Reader&, Update& u) { u.Add(NewDict()); }), ""},
      {"an update with its own cross-reference stream",
       pdftest::UpdateWith(pdftest::XrefStreamPDF(OnePageObjects()), [](Reader&, Update& u) { u.Add(NewDict()); }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = CheckSignable(c.file);
    EXPECT_EQ(n.ok() ? "" : n.error().Message(), c.err);
    SignedFile f = signData(c.file);
    EXPECT_EQ(f.res.Err ? f.res.Err.Message() : "", c.err);
    if (!c.err.empty()) {
      // The refusal has to come before the callback, which is where a user would be asked for a
      // PIN.
      EXPECT_EQ(f.signCalls, 0);
      continue;
    }
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(pdftest::CheckAppendedXref(f.bytes, c.file.size()), "");
    auto out = openOK(f.bytes);
    ASSERT_TRUE(out);
    // Holds for the inputs with a broken startxref too: the signed output must open through its
    // own table, without another rebuild.
    EXPECT_FALSE(out->Repaired);
  }
}

TEST(SignTo, ContentsSizeAndByteRange) {
  std::string in = ClassicPDF(OnePageObjects());
  SignOptions o;
  o.Data = in;
  // ContentsSize stays 0 here, so 16384 bytes are reserved, and this CMS fills them to the last
  // byte.
  std::string exact(16384, '\x11');
  exact[0] = '\x30';
  SignedFile f = signWith(o, exact);
  ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
  std::size_t lt = f.bytes.find("/Contents <");
  ASSERT_NE(lt, std::string::npos);
  // "/Contents <" is 11 characters long, so lt + 11 is the first hex digit; 16384 bytes take 32768
  // digits, and the closing bracket comes right after them. The page's own /Contents is a
  // reference without the bracket and does not match the search.
  EXPECT_EQ(f.bytes[lt + 11 + 32768], '>');
  EXPECT_EQ(f.bytes.substr(lt + 11 + 32766, 2), "11");  // filled to the end, no padding
  auto br = f.bytes.find("/ByteRange [");
  // Offset 11 is the opening bracket. The array takes 36 characters with both brackets and the
  // padding, whatever the numbers are.
  std::string range = f.bytes.substr(br + 11, 36);
  EXPECT_EQ(range.back(), ']');
  std::int64_t v[4];
  const char* q = range.data() + 1;
  for (auto& x : v) {
    while (*q == ' ') ++q;
    q = std::from_chars(q, range.data() + range.size(), x).ptr;
  }
  auto [a, b, c, d] = v;
  EXPECT_EQ(a, 0);
  EXPECT_EQ(c + d, static_cast<std::int64_t>(f.bytes.size()));
  // The gap between the ranges is the hex digits plus both angle brackets: 32768 + 2 = 32770.
  EXPECT_EQ(c - b, 2 * 16384 + 2);
  EXPECT_EQ(f.bytes[static_cast<std::size_t>(b)], '<');

  // One byte more than the reserve. The length is known once the callback has returned, but that
  // is still before the first write, so the output stays empty.
  f = signWith(o, exact + "x");
  auto* small = f.res.Err.As<ContentsTooSmall>();
  ASSERT_TRUE(small) << f.res.Err.Message();
  EXPECT_EQ(small->Needed, 16385);
  EXPECT_EQ(f.res.Err.Message(), "vùng chữ ký quá nhỏ, cần 16385 byte");
  EXPECT_TRUE(f.bytes.empty());
}

TEST(SignTo, StreamsInChunksWithProgress) {
  // A file of a little more than 8 MiB: three 4 MiB chunks of original bytes.
  std::string big(9u << 20, 'x');
  std::string in = ClassicPDF({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                               "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", pdftest::Stream("", big)});
  SignOptions o;
  o.Data = in;
  SignedFile ok = signWith(o);
  ASSERT_FALSE(ok.res.Err);
  std::int64_t size = static_cast<std::int64_t>(ok.bytes.size()), len = static_cast<std::int64_t>(in.size());
  // The input is 9 MiB and a little, so each pass over it goes 4 MiB, 4 MiB and the rest, followed
  // by the update as one more piece. Each pass counts the full output size, Contents gap included,
  // which makes the total 2 * size and starts the writing half at size.
  std::vector<std::pair<std::int64_t, std::int64_t>> want{
      {4 << 20, 2 * size},          {8 << 20, 2 * size},          {len, 2 * size},        {size, 2 * size},
      {size + (4 << 20), 2 * size}, {size + (8 << 20), 2 * size}, {size + len, 2 * size}, {2 * size, 2 * size}};
  EXPECT_EQ(ok.progress, want);

  // A writer that refuses the third chunk.
  int calls = 0;
  std::vector<std::int64_t> seen;
  base::Error full = base::New("ổ đĩa đầy");
  SignResult r = SignTo(
      [&](std::string_view b) -> base::Result<std::int64_t> {
        if (++calls == 3) return full;
        return static_cast<std::int64_t>(b.size());
      },
      o, [](std::string_view) -> base::Result<std::string> { return kTinyCMS; },
      [&](std::int64_t done, std::int64_t) { seen.push_back(done); });
  EXPECT_EQ(r.Err, full);
  // Two chunks of 4 MiB were accepted and the third was refused, so it is not counted. Progress
  // likewise stops at size + 8 MiB, since a piece is reported after it was written.
  EXPECT_EQ(r.Written, 8 << 20);
  EXPECT_EQ(seen.back(), size + (8 << 20));

  // A writer that takes less than it was given without saying why is a failure too.
  r = SignTo([](std::string_view b) -> base::Result<std::int64_t> { return static_cast<std::int64_t>(b.size()) - 1; },
             o, [](std::string_view) -> base::Result<std::string> { return kTinyCMS; }, nullptr);
  EXPECT_TRUE(r.Err);
  // The short count is added before the run stops, so Written tells what the writer really took of
  // the first chunk.
  EXPECT_EQ(r.Written, (4 << 20) - 1);
}

TEST(SignTo, FormAndAnnotationObjects) {
  // Direct form: moves to a new object, catalog rewritten.
  {
    std::string in = ClassicPDF(OnePageObjects("", " /AcroForm << /Fields [] /DA (/Helv 0 Tf 0 g) >>"));
    SignedFile f = signData(in);
    ASSERT_FALSE(f.res.Err);
    std::string tail = f.bytes.substr(in.size());
    // With four objects in the input, the new ones are 5 for the signature, 6 for its appearance,
    // 7 for the widget and 8 for the form. Existing form keys such as /DA must survive the move.
    EXPECT_NE(tail.find("1 0 obj\n<</Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>"), std::string::npos) << tail;
    EXPECT_NE(tail.find("8 0 obj\n<</Fields [7 0 R] /DA (/Helv 0 Tf 0 g) /SigFlags 3 >>"), std::string::npos) << tail;
  }
  // Indirect form and indirect annotation list: only those objects are rewritten.
  {
    std::vector<std::string> objs = OnePageObjects(" /Annots 6 0 R", " /AcroForm 5 0 R");
    objs.push_back("<< /Fields [] >>");
    objs.push_back("[]");
    std::string in = ClassicPDF(objs);
    SignedFile f = signData(in);
    ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
    std::string tail = f.bytes.substr(in.size());
    // The leading newline keeps a number such as 11 from matching. Neither catalog nor page is
    // rewritten, because their references to the form and the list stay valid.
    EXPECT_EQ(tail.find("\n1 0 obj"), std::string::npos);
    EXPECT_EQ(tail.find("\n3 0 obj"), std::string::npos);
    EXPECT_NE(tail.find("6 0 obj\n[9 0 R]"), std::string::npos) << tail;
    EXPECT_NE(tail.find("5 0 obj\n<</Fields [9 0 R] /SigFlags 3 >>"), std::string::npos) << tail;
    EXPECT_EQ(pdftest::CheckAppendedXref(f.bytes, in.size()), "");
  }
  // Indirect form and list that do not resolve count as absent: new objects, never the old
  // numbers (which lie beyond the table and could be handed out again).
  {
    // Objects 40 and 41 do not exist. The page gets a direct list with the widget, and the catalog
    // points to a new form, object 8.
    std::string in = ClassicPDF(OnePageObjects(" /Annots 40 0 R", " /AcroForm 41 0 R"));
    SignedFile f = signData(in);
    ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
    std::string tail = f.bytes.substr(in.size());
    EXPECT_EQ(tail.find("40 0 obj"), std::string::npos);
    EXPECT_EQ(tail.find("41 0 obj"), std::string::npos);
    EXPECT_NE(tail.find("/Annots [7 0 R]"), std::string::npos) << tail;
    EXPECT_NE(tail.find("/AcroForm 8 0 R"), std::string::npos) << tail;
  }
}

// A placed box without a picture: the page, its rectangle and the displayed size that matches it.
Placement boxOn(int page, std::array<double, 4> rect) {
  Placement p;
  p.Page = page;
  p.Rect = rect;
  // For example, {10, 20, 110.5, 60} gives a displayed size of 100.5 by 40.
  p.DispW = rect[2] - rect[0];
  p.DispH = rect[3] - rect[1];
  return p;
}

TEST(SignTo, StampsOnSeveralPages) {
  std::string in = ClassicPDF(pdftest::PagesObjects(3));
  auto mk = [](int page) { return boxOn(page, {10, 20, 110.5, 60}); };
  SignOptions o;
  o.Data = in;
  o.ContentsSize = 64;
  o.Name = "Trần B";
  // The first placement carries the signature's widget, and the others become stamp annotations.
  // The page order is mixed on purpose to tell order of use from page order.
  o.Placements = {mk(2), mk(2), mk(0), mk(1)};
  SignedFile f = signWith(o);
  ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
  auto r = openOK(f.bytes);
  auto pages = r->Pages();
  ASSERT_TRUE(pages.ok());
  auto annots = [&](int i) { return *(*pages)[static_cast<std::size_t>(i)].Dict.Get("Annots").GetArray(); };
  ASSERT_EQ(annots(2).size(), 2u);
  ASSERT_EQ(annots(0).size(), 1u);
  Dict widget = r->R(annots(2)[0]).GetDict();
  EXPECT_TRUE(widget.Get("Subtype").IsName("Widget"));
  Dict stamp = r->R(annots(2)[1]).GetDict();
  EXPECT_TRUE(stamp.Get("Subtype").IsName("Stamp"));
  // 644 is 4 + 128 + 512, the annotation flags for print, locked and locked contents; the golden
  // widget has 132, without the last.
  EXPECT_EQ(AsInt(stamp.Get("F")).value_or(0), 644);
  EXPECT_EQ(DecodeTextString(stamp.Get("Contents").GetString()->B), "Chữ ký số: Trần B");
  EXPECT_EQ(stamp.Get("NM").GetString()->B, "Kestrova-1");
  EXPECT_EQ(stamp.Get("M").GetString()->B, "D:20260921211320+07'00'");
  // Stamps are numbered across the whole signature, not per page: this is the third placement and
  // the second stamp.
  EXPECT_EQ(r->R(annots(0)[0]).GetDict().Get("NM").GetString()->B, "Kestrova-2");
  // Pages rewritten in the order of first use: 2, 0, 1 (object numbers 7, 3, 5).
  std::string tail = f.bytes.substr(in.size());
  std::size_t p7 = tail.find("\n7 0 obj"), p3 = tail.find("\n3 0 obj"), p5 = tail.find("\n5 0 obj");
  EXPECT_LT(p7, p3);
  EXPECT_LT(p3, p5);
  // Only the widget is a field.
  Dict form = r->R(r->Catalog()->Get("AcroForm")).GetDict();
  EXPECT_EQ(form.Get("Fields").GetArray()->size(), 1u);
}

TEST(SignTo, CertifyingSignature) {
  const std::string in = ClassicPDF(OnePageObjects());
  for (int level : {1, 2, 3}) {
    SignOptions o;
    o.Data = in;
    o.ContentsSize = 64;
    o.Certify = level;
    SignedFile f = signWith(o);
    ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
    // The catalog's /Perms names the new signature, whose reference carries the level.
    std::unique_ptr<Reader> r = openOK(f.bytes);
    Dict cat = *r->Catalog();
    EXPECT_EQ(docMDP(*r, cat), level);
    Dict sig = r->R(r->R(cat.Get("Perms")).GetDict().Get("DocMDP")).GetDict();
    EXPECT_TRUE(r->R(sig.Get("Reference")).GetArray()->front().GetDict().Get("TransformMethod").IsName("DocMDP"));
    EXPECT_TRUE(sig.Get("ByteRange").IsArray());
    // Only the first signature of a document certifies.
    o.Data = f.bytes;
    // The output is signed again with Certify still set. At level 1 the ban on further changes is
    // reported first; at levels 2 and 3 the error is that a certifying signature has to be the
    // first one.
    EXPECT_TRUE(signWith(o).res.Err.Is(level == 1 ? ErrCertified() : ErrCertifyFirst())) << level;
  }
  SignOptions bad;
  bad.Data = in;
  // The range is 0 to 3, so 4 must give an error rather than be treated as one of the levels.
  bad.Certify = 4;
  EXPECT_TRUE(signWith(bad).res.Err);
  // An ordinary approval signature is enough to rule out a later certifying one. The bytes get a
  // name of their own because Data is a view of them.
  const std::string signedOnce = signData(in).bytes;
  SignOptions approved;
  approved.Data = signedOnce;
  approved.Certify = 2;
  EXPECT_TRUE(signWith(approved).res.Err.Is(ErrCertifyFirst()));
}

TEST(SignTo, PagesWrittenDirectlyInKids) {
  // Page 1 is a dictionary inside the root's /Kids, page 2 one inside a kids array of its own
  // (object 5), page 3 an object of its own. Each gets its annotation by a rewrite of the object
  // that holds it; the direct pages' annotations go without /P, which must be a reference.
  std::string in = ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [<< /Type /Page /MediaBox [0 0 100 100] >> 3 0 R 4 0 R] /Count 3 >>",
      "<< /Type /Pages /Kids 5 0 R /Count 1 >>",
      "<< /Type /Page /MediaBox [0 0 300 300] >>",
      "[<< /Type /Page /MediaBox [0 0 200 200] >>]",
  });
  auto mk = [](int page) { return boxOn(page, {10, 20, 50, 60}); };
  SignOptions o;
  o.Data = in;
  o.ContentsSize = 64;
  o.Placements = {mk(0), mk(1), mk(2)};
  SignedFile f = signWith(o);
  ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
  EXPECT_EQ(pdftest::CheckAppendedXref(f.bytes, in.size()), "");
  auto r = openOK(f.bytes);
  auto pages = r->Pages();
  ASSERT_TRUE(pages.ok()) << pages.error().Message();
  ASSERT_EQ(pages->size(), 3u);
  // Each page has its own width, so the widths show that the rewritten tree still lists the pages
  // in order and that each kept its box.
  const double widths[] = {100, 200, 300};
  const char* subtypes[] = {"Widget", "Stamp", "Stamp"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Page& pg = (*pages)[i];
    EXPECT_EQ(pg.MediaBox[2], widths[i]);
    const Array* annots = pg.Dict.Get("Annots").GetArray();
    ASSERT_TRUE(annots) << i;
    ASSERT_EQ(annots->size(), 1u);
    Dict a = r->R((*annots)[0]).GetDict();
    EXPECT_TRUE(a.Get("Subtype").IsName(subtypes[i])) << i;
    EXPECT_EQ(a.Has("P"), !pg.Direct()) << i;
  }
  std::string tail = f.bytes.substr(in.size());
  // Object 2 holds page 1 inside its /Kids, object 5 is the array that holds page 2, and object 4
  // is page 3 itself.
  EXPECT_NE(tail.find("\n2 0 obj"), std::string::npos);
  EXPECT_NE(tail.find("\n5 0 obj"), std::string::npos);
  EXPECT_NE(tail.find("\n4 0 obj"), std::string::npos);
  EXPECT_EQ(tail.find("\n3 0 obj"), std::string::npos);  // the inner node itself is not touched
}

// A number spelt with a stray minus ("595.-") is read as viewers read it, so the page the signature
// rewrites keeps its size rather than an empty box.
TEST(SignTo, PageRewrittenWithItsNumbersAsViewersReadThem) {
  std::vector<std::string> objs = OnePageObjects();
  // Index 2 is object 3, the page, as object numbers start at 1. Signing rewrites it to add the
  // annotation, and its numbers are then written out afresh as 595 and 842.
  objs[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.- 842.-] /Contents 4 0 R >>";
  const std::string in = ClassicPDF(objs);
  SignedFile f = signData(in);
  ASSERT_FALSE(f.res.Err) << f.res.Err.Message();
  std::string tail = f.bytes.substr(in.size());
  EXPECT_NE(tail.find("3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "), std::string::npos) << tail;
}

TEST(SignTo, Helpers) {
  // The expected sizes are multiples of 1024. A timestamp adds 9216 to the base of 5120, and a
  // certificate of 1200 bytes adds 2048, more than its own length.
  EXPECT_EQ(EstimateContentsSize({}, false), 5120);
  EXPECT_EQ(EstimateContentsSize({}, true), 14336);
  EXPECT_EQ(EstimateContentsSize({std::string(1200, 'c')}, false), 7168);

  struct Case {
    base::Time t;
    std::string want;
  };
  // The date fields are local to the offset given and must appear unshifted. A zero offset is
  // written as +00'00', and a negative one with a half hour keeps its minutes positive: -05'30'.
  for (const Case& c : std::vector<Case>{
           {base::Time::FromCivil(2026, 9, 30, 14, 30, 5, 0, 7 * 3600), "D:20260930143005+07'00'"},
           {base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0), "D:20260102030405+00'00'"},
           {base::Time::FromCivil(1999, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)), "D:19991231235959-05'30'"},
       }) {
    EXPECT_EQ(PDFDate(c.t), c.want);
  }
}

}  // namespace
}  // namespace pdf
