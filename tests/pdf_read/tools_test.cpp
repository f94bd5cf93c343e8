// The reader against files written by real producers, checked object by object with qpdf and page
// by page with pdfinfo; encrypted files; damaged variants against qpdf's own recovery.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/pdf/reader.h"
#include "internal/pdf/serialize.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

std::string q(const std::string& s) { return ShellQuote(s); }

// Leading blanks are skipped by hand because std::from_chars does not skip them. Parsing stops at
// the first character that is not a digit, so " 17 kids" gives 17. Text without a number, or with
// one too large for 64 bits, leaves the -1, which callers then see as a mismatch.
std::int64_t toInt(std::string_view s) {
  std::int64_t v = -1;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A final newline adds no empty last line, while empty lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t e = s.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(start, e - start));
    start = e + 1;
  }
  return out;
}

// The three pages differ in size, crop box and rotation, so that a box or angle taken from the
// wrong page shows up in the comparison with pdfinfo.
const char kPostScript[] = R"(%!PS
/Helvetica findfont 20 scalefont setfont
[/CropBox [36 36 500 700] /PAGE pdfmark
72 720 moveto (Page one, portrait with a crop box) show showpage
<< /PageSize [842 595] >> setpagedevice
72 500 moveto (Page two, landscape) show showpage
<< /PageSize [400 300] >> setpagedevice
[/Rotate 90 /PAGE pdfmark
20 150 moveto (Page three, small and turned) show showpage
)";

// name -> path of every producer's file, made once per run.
const std::map<std::string, std::string>& producerFiles() {
  // The static's initializer runs once, on the first call, and later tests share the result. A
  // producer that fails is left out of the map, so callers look a name up before they use its
  // file.
  static std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> f;
    std::string dir = testsupport::ScratchDir("pdf_read");
    WriteFile(dir + "/doc.ps", kPostScript);
    std::string gs = dir + "/gs.pdf";
    auto r = RunTool("ps2pdf " + q(dir + "/doc.ps") + " " + q(gs));
    // The qpdf variants are all made from this file, so without it there is nothing to go on with.
    // The map returned here is empty, and tests that need the file check for "ghostscript" first.
    if (r.exitCode != 0) return f;
    f["ghostscript"] = gs;
    struct Mode {
      const char* name;
      const char* args;
    } modes[] = {{"qpdf-objstm", "--object-streams=generate"},
                 {"qpdf-linearized", "--linearize"},
                 {"qpdf-linearized-objstm", "--linearize --object-streams=generate"},
                 {"qpdf-qdf", "--qdf"},
                 {"qpdf-rotated", "--rotate=+90:2 --object-streams=generate"}};
    for (auto& m : modes) {
      std::string out = dir + "/" + m.name + ".pdf";
      // Exit code 3: done with warnings (Ghostscript writes /Rotate twice in a page for pdfmark).
      int rc = RunTool(std::string("qpdf ") + m.args + " " + q(gs) + " " + q(out)).exitCode;
      if (rc == 0 || rc == 3) f[m.name] = out;
    }
    WriteFile(dir + "/note.txt", "Văn bản thử\nSecond line\n");
    // LibreOffice's first start in a fresh profile takes minutes on a loaded machine.
    auto lo = RunTool("cd " + q(dir) + " && HOME=" + q(dir) +
                      " timeout 900 soffice --headless --norestore --convert-to pdf " + "--outdir " + q(dir) +
                      " note.txt");
    // Exit code 0 is not taken as enough: the converted file must also have content before it
    // enters the map.
    if (lo.exitCode == 0 && !ReadFile(dir + "/note.pdf").empty()) f["libreoffice"] = dir + "/note.pdf";
    std::string im = dir + "/magick.pdf";
    if (RunTool("convert -size 120x80 xc:blue -density 72 " + q(im)).exitCode == 0 && !ReadFile(im).empty()) {
      f["imagemagick"] = im;
    }
    return f;
  }();
  return files;
}

// Our value in the form of qpdf's JSON (version 2).
nlohmann::json asQpdfJson(const pdf::Object& o) {
  using nlohmann::json;
  const auto& v = o.value();
  // The cases are positions of the alternatives in the value's variant. If the alternatives are
  // reordered, these numbers must change with them, or a case would call the getter of another
  // type.
  switch (v.index()) {
    case 0: return nullptr;
    case 1: return *o.GetBool();
    case 2: return *o.GetInt();
    case 3: return *o.GetReal();
    case 4: {
      std::string s;
      pdf::writeName(s, o.GetName()->V);
      return s;
    }
    case 5: return "string";  // compared separately
    case 6: {
      json a = json::array();
      for (auto& e : *o.GetArray()) a.push_back(asQpdfJson(e));
      return a;
    }
    case 7: {
      // Keys go through writeName, as name values do, so both sides spell a name alike.
      // sameStrings builds its keys in the same way and must stay in step with this.
      json d = json::object();
      for (auto& [k, e] : o.GetDict().Entries()) {
        std::string name;
        pdf::writeName(name, k);
        d[name] = asQpdfJson(e);
      }
      return d;
    }
    // A reference becomes its text and is not followed. This keeps the recursion finite where
    // /Parent and /Kids point at each other, and it matches qpdf, which writes a reference as "5 0
    // R".
    case 8: return o.GetRef()->String();
    // Streams have no case here; checkAgainstQpdf wraps the stream's dictionary in an Object of
    // its own and passes that instead.
    default: return "other";
  }
}

// qpdf's strings ("u:text", "b:hex") replaced by "string", so that structures compare; the strings
// themselves are compared by sameStrings.
nlohmann::json maskStrings(const nlohmann::json& j) {
  if (j.is_string()) {
    auto s = j.get<std::string>();
    // rfind with position 0 tests for a prefix. Names such as "/Type" and references such as "5 0
    // R" have neither prefix, so they stay as they are and are still compared by numbersClose.
    if (s.rfind("u:", 0) == 0 || s.rfind("b:", 0) == 0) return "string";
    return j;
  }
  if (j.is_array()) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& e : j) a.push_back(maskStrings(e));
    return a;
  }
  if (j.is_object()) {
    nlohmann::json d = nlohmann::json::object();
    for (auto& [k, e] : j.items()) d[k] = maskStrings(e);
    return d;
  }
  return j;
}

// Structural equality, except that numbers may differ by less than 1e-9, since a real can pass
// through decimal text on one side. Object keys may come in any order; array elements may not.
bool numbersClose(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) < 1e-9;
  // This test must come after the numeric one: the JSON library has separate types for signed,
  // unsigned and floating numbers. A parsed 5 is unsigned and our 5 is signed, so comparing types
  // first would reject equal values.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!numbersClose(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding all keys of a in b is enough to show that the key sets are the
    // same.
    if (a.size() != b.size()) return false;
    for (auto& [k, e] : a.items()) {
      if (!b.contains(k) || !numbersClose(e, b[k])) return false;
    }
    return true;
  }
  return a == b;
}

std::string hexOf(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char so that those from 0x80 up do not become negative indexes
  // into the digit table. Byte 0xE9 gives "e9": 0xE9 >> 4 is 14 and 0xE9 & 15 is 9.
  for (unsigned char c : b) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}

// Every string inside qpdf's value equals ours ("b:" as lower-case hex, "u:" as decoded text).
void sameStrings(const pdf::Object& ours, const nlohmann::json& theirs, const std::string& where) {
  // Walks both values side by side and checks what maskStrings hid. A failed ASSERT leaves just
  // this call, so the strings elsewhere in the object are still compared.
  if (auto* s = ours.GetString()) {
    ASSERT_TRUE(theirs.is_string()) << where;
    auto t = theirs.get<std::string>();
    if (t.rfind("b:", 0) == 0) {
      EXPECT_EQ(hexOf(s->B), t.substr(2)) << where;
    } else {
      EXPECT_EQ(pdf::DecodeTextString(s->B), t.substr(2)) << where;
    }
  } else if (auto* a = ours.GetArray()) {
    // Stopping at the shorter array loses nothing, because numbersClose has already compared the
    // lengths. The same holds for a key that qpdf lacks, skipped below.
    for (std::size_t i = 0; i < a->size() && i < theirs.size(); ++i) sameStrings((*a)[i], theirs[i], where);
  } else if (ours.IsDict()) {
    for (auto& [k, e] : ours.GetDict().Entries()) {
      std::string name;
      pdf::writeName(name, k);
      if (theirs.contains(name)) sameStrings(e, theirs[name], where + name);
    }
  }
}

void checkAgainstQpdf(const std::string& name, const std::string& path) {
  SCOPED_TRACE(name);
  // The reader's stream data are views into this string, so it has to outlive the reader and must
  // not be changed while the reader is in use.
  std::string data = ReadFile(path);
  auto opened = pdf::Open(data);
  ASSERT_TRUE(opened) << opened.error().Message();
  pdf::Reader& r = **opened;
  // These files are intact, so their own tables must be enough. A rebuild here would mean that a
  // valid table was rejected, even if the objects came out right.
  EXPECT_FALSE(r.Repaired);

  // The merged table, entry by entry.
  auto xref = RunTool("qpdf --show-xref " + q(path) + " 2>/dev/null");
  ASSERT_TRUE(xref.exitCode == 0 || xref.exitCode == 3) << xref.output;
  int entries = 0;
  for (const std::string& l : lines(xref.output)) {
    // A line such as "12/0: uncompressed; offset = 345" gives object 12, generation 0 and offset
    // 345. Output without both a slash and a colon is not an entry and is passed over.
    auto slash = l.find('/'), colon = l.find(':');
    if (slash == std::string::npos || colon == std::string::npos) continue;
    std::int64_t num = toInt(l.substr(0, slash)), gen = toInt(l.substr(slash + 1, colon - slash - 1));
    auto e = r.Entry(num);
    ASSERT_TRUE(e) << l;
    // The search has to be for "uncompressed", since "compressed" is part of that word and would
    // match both kinds of line.
    if (l.find("uncompressed") != std::string::npos) {
      // Type 1 is an object at a byte offset in the file; type 2, below, is one held in an object
      // stream, found by the stream's number and its index there.
      EXPECT_EQ(e->typ, 1) << l;
      EXPECT_EQ(e->offset, toInt(l.substr(l.find("offset = ") + 9))) << l;
      EXPECT_EQ(e->gen, gen) << l;
    } else {
      EXPECT_EQ(e->typ, 2) << l;
      EXPECT_EQ(e->stm, toInt(l.substr(l.find("stream = ") + 9))) << l;
      EXPECT_EQ(e->idx, toInt(l.substr(l.find("index = ") + 8))) << l;
    }
    ++entries;
  }
  // Guards against an empty pass: if qpdf's output had another form, the loop would skip all its
  // lines and compare nothing. The object count further down has the same purpose.
  EXPECT_GT(entries, 3);

  // Every object's value.
  auto js = RunTool("qpdf --json=2 --json-key=qpdf " + q(path) + " 2>/dev/null");
  ASSERT_TRUE(js.exitCode == 0 || js.exitCode == 3) << js.output;
  // The final false turns off exceptions, so malformed JSON comes back as a discarded value and
  // fails the next assertion instead of throwing.
  auto j = nlohmann::json::parse(js.output.substr(js.output.find('{')), nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  int objects = 0;
  // In version 2 of qpdf's JSON, "qpdf" is an array of two: a header, then the map of objects. Its
  // keys look like "obj:5 0 R", from which substr(4) and toInt take 5; the trailer's key has no
  // "obj:" and is skipped.
  for (auto& [key, val] : j["qpdf"][1].items()) {
    if (key.rfind("obj:", 0) != 0) continue;
    std::int64_t num = toInt(key.substr(4));
    auto got = r.GetObject(num);
    ASSERT_TRUE(got) << key << ": " << got.error().Message();
    if (val.contains("stream")) {
      ASSERT_TRUE(got->IsStream()) << key;
      pdf::Object d(got->GetStream()->Dict);
      EXPECT_TRUE(numbersClose(asQpdfJson(d), maskStrings(val["stream"]["dict"]))) << key << " " << val.dump();
      sameStrings(d, val["stream"]["dict"], key);
      // The raw data is a view into the file, and decodes where we decode.
      auto s = got->GetStream();
      EXPECT_GE(s->Data.data(), data.data());
      EXPECT_LE(s->Data.data() + s->Data.size(), data.data() + data.size());
      // /Length may be a reference to another object, so it is resolved before it is compared with
      // the size of the raw data.
      auto len = r.R(s->Dict.Get("Length"));
      if (len.IsInt()) {
        EXPECT_EQ(static_cast<std::int64_t>(s->Data.size()), *len.GetInt()) << key;
      }
    } else {
      EXPECT_TRUE(numbersClose(asQpdfJson(*got), maskStrings(val["value"])))
          << key << " ours " << asQpdfJson(*got).dump() << " qpdf " << val["value"].dump();
      sameStrings(*got, val["value"], key);
    }
    ++objects;
  }
  EXPECT_GT(objects, 3);

  // Pages: count and each page's boxes and rotation as pdfinfo sees them.
  auto pages = r.Pages();
  ASSERT_TRUE(pages) << pages.error().Message();
  auto np = RunTool("qpdf --show-npages " + q(path) + " 2>/dev/null");
  EXPECT_EQ(static_cast<std::int64_t>(pages->size()), toInt(np.output));
  auto info = RunTool("pdfinfo -box -f 1 -l " + std::to_string(pages->size()) + " " + q(path));
  ASSERT_EQ(info.exitCode, 0) << info.output;
  int boxes = 0;
  for (const std::string& l : lines(info.output)) {
    if (l.rfind("Pages:", 0) == 0) {
      EXPECT_EQ(toInt(l.substr(6)), static_cast<std::int64_t>(pages->size()));
    }
    if (l.rfind("Page ", 0) != 0) continue;
    std::istringstream in(l.substr(5));
    std::size_t n = 0;
    std::string what;
    in >> n >> what;
    // If no page number follows "Page ", the extraction fails and n is 0, so the line is skipped.
    // The upper bound keeps the index below inside our page list.
    if (n < 1 || n > pages->size()) continue;
    const pdf::Page& p = (*pages)[n - 1];
    if (what == "rot:") {
      int rot = -1;
      in >> rot;
      EXPECT_EQ(p.Rotate, rot) << l;
    } else if (what == "MediaBox:" || what == "CropBox:") {
      double b[4];
      in >> b[0] >> b[1] >> b[2] >> b[3];
      const pdf::Rect& ours = what == "MediaBox:" ? p.MediaBox : p.CropBox;
      // pdfinfo prints two decimals, which can be off by up to 0.005; the tolerance of 0.006 is
      // just above that.
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(ours[static_cast<std::size_t>(i)], b[i], 0.006) << l;
      ++boxes;
    }
  }
  // Two boxes for each page, MediaBox and CropBox. Without this count, lines that failed to parse
  // would go unnoticed.
  EXPECT_EQ(boxes, static_cast<int>(pages->size()) * 2);
}

#define REQUIRE_PRODUCERS() KX_REQUIRE_TOOLS("qpdf", "pdfinfo", "ps2pdf")

TEST(ReaderAgainstProducers, ObjectsTablesAndPages) {
  REQUIRE_PRODUCERS();
  KX_REQUIRE_TOOLS("soffice", "convert");
  const auto& files = producerFiles();
  ASSERT_TRUE(files.count("ghostscript"));
  for (const char* must : {"qpdf-objstm", "qpdf-linearized", "qpdf-qdf", "qpdf-rotated"}) {
    EXPECT_TRUE(files.count(must)) << must;
  }
  EXPECT_TRUE(files.count("libreoffice"));
  EXPECT_TRUE(files.count("imagemagick"));
  for (auto& [name, path] : files) checkAgainstQpdf(name, path);
}

TEST(ReaderAgainstProducers, EncryptedFilesAreRefused) {
  REQUIRE_PRODUCERS();
  const auto& files = producerFiles();
  ASSERT_TRUE(files.count("ghostscript"));
  std::string src = files.at("ghostscript");
  // The modes differ in what opening needs: a user password with 256-bit keys, an empty user
  // password, where just the owner's is set, and 40-bit keys with object streams. Open must report
  // ErrEncrypted for all three, also where the empty password would do.
  struct Mode {
    const char* name;
    const char* args;
  } modes[] = {{"aes256", "--encrypt user owner 256 --"},
               {"owner-only aes128", "--encrypt '' owner 128 --use-aes=y --"},
               {"rc4 40 with object streams", "--allow-weak-crypto --encrypt u o 40 -- --object-streams=generate"}};
  for (auto& m : modes) {
    std::string out = src + "." + std::to_string(&m - modes) + ".enc.pdf";
    auto r = RunTool(std::string("qpdf ") + m.args + " " + q(src) + " " + q(out));
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << m.name << r.output;
    std::string data = ReadFile(out);
    auto opened = pdf::Open(data);
    ASSERT_FALSE(opened) << m.name;
    EXPECT_TRUE(opened.error().Is(pdf::ErrEncrypted())) << m.name << opened.error().Message();
  }
}

TEST(ReaderAgainstProducers, DamagedFilesAreRebuilt) {
  REQUIRE_PRODUCERS();
  const auto& files = producerFiles();
  for (const char* name : {"ghostscript", "qpdf-objstm", "qpdf-qdf", "libreoffice", "qpdf-linearized"}) {
    if (!files.count(name)) continue;
    std::string path = files.at(name);
    std::string data = ReadFile(path);
    // The last startxref is the one that counts; linearized or updated files hold earlier ones
    // too.
    std::size_t sx = data.rfind("startxref");
    ASSERT_NE(sx, std::string::npos);
    std::size_t numAt = data.find_first_of("0123456789", sx);
    std::size_t numEnd = data.find_first_not_of("0123456789", numAt);
    std::int64_t xrefAt = toInt(data.substr(numAt, numEnd - numAt));

    std::map<std::string, std::string> damaged;
    // Cuts ten bytes into the table that startxref names, so the rest of that table and the final
    // startxref are gone.
    damaged["truncated"] = data.substr(0, static_cast<std::size_t>(xrefAt) + 10);
    {
      std::string d = data;
      d.replace(numAt, numEnd - numAt, std::to_string(xrefAt - 300));
      damaged["startxref-off"] = d;
    }
    {
      std::string d = data;
      // Up to 200 bytes of the table are overwritten, stopping before "startxref". The pointer
      // stays readable and correct, but what it points at is no table.
      for (std::size_t i = static_cast<std::size_t>(xrefAt); i < sx && i < static_cast<std::size_t>(xrefAt) + 200;
           ++i) {
        d[i] = 'x';
      }
      damaged["table-overwritten"] = d;
    }
    {
      std::string d = data;
      // The insertion follows a line end near the middle and adds 318 bytes: 300 spaces and an
      // 18-byte comment with its newlines. Offsets to anything after that point are then short by
      // 318, while those before it still hold.
      std::size_t mid = d.find('\n', d.size() / 2) + 1;
      d.insert(mid, std::string(300, ' ') + "\n% inserted bytes\n");
      damaged["bytes-inserted"] = d;
    }
    for (auto& [what, bytes] : damaged) {
      SCOPED_TRACE(std::string(name) + " " + what);
      std::string file = path + "." + what + ".pdf";
      WriteFile(file, bytes);
      auto opened = pdf::Open(bytes);
      auto qp = RunTool("qpdf --show-npages " + q(file) + " 2>/dev/null");
      // qpdf exits 0 or 3 (warnings) when it recovers the file; where it cannot, neither need we
      // (a table of objects all in object streams, with the stream holding /Root destroyed).
      bool qpdfRecovers = qp.exitCode == 0 || qp.exitCode == 3;
      if (!qpdfRecovers && !opened) continue;
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_TRUE((*opened)->Repaired);
      // The rebuilt table stands for the whole file, so a /Prev left in the trailer would point
      // back into the chain that was given up.
      EXPECT_FALSE((*opened)->Trailer.Has("Prev"));
      auto pages = (*opened)->Pages();
      if (qpdfRecovers) {
        ASSERT_TRUE(pages) << pages.error().Message();
        EXPECT_EQ(static_cast<std::int64_t>(pages->size()), toInt(qp.output));
      }
    }
  }
}

// Files that a reader can easily misread: broken revision chains, offsets that count from a
// header after byte 0, a startxref a little off, pages listed twice or written directly in /Kids,
// object streams newer than an object's own header. Each is compared with the readers that read
// it (the others give up, or keep the older objects of a rebuilt file). Every page is as wide as
// 100 plus ten times its number (counted from 1), so the page lists compare page by page.
std::string pageBody(int n, const std::string& extra = "") {
  return "<</Type /Page /MediaBox [0 0 " + std::to_string(100 + 10 * n) + " 500]" + extra + ">>";
}

// Flags to be combined with |. The Count flags compare the number of pages; the Pages flags
// compare the widths in order, and popplerPages checks pdfinfo's count as well.
enum Witness { qpdfCount = 1, popplerCount = 2, popplerPages = 4, mupdfPages = 8 };

struct Misread {
  std::string name;
  std::string bytes;
  int witnesses;
};

std::vector<Misread> misreadFixtures() {
  using pdftest::Builder;
  std::vector<Misread> f;
  // A newer revision rewrites the catalog and page 1; the page tree is only in the older one,
  // which the chain loses.
  auto lostTree = [](const std::string& prev) {
    Builder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>");
    // Width 190 marks an outdated copy: the newer revision gives page 1 the width 110, so a reader
    // that took the old object is caught by its first page.
    b.obj(3, pageBody(9));
    b.obj(4, pageBody(2));
    b.table();
    b.obj(1, "<</Type /Catalog /Pages 2 0 R /Lang (vi)>>");
    b.obj(3, pageBody(1));
    std::size_t at = b.table();
    // The last "/Prev " belongs to the newest trailer. Its number, from p + 6 to the next space,
    // is replaced; with "self" it becomes the offset of that same table, which closes the loop.
    // The table starts before this spot, so a number of another length does not move it.
    std::size_t p = b.out.rfind("/Prev ");
    std::size_t e = b.out.find(' ', p + 6);
    b.out.replace(p + 6, e - p - 6, prev == "self" ? std::to_string(at) : prev);
    return b.out;
  };
  f.push_back({"prev 0", lostTree("0"), popplerPages | mupdfPages});       // qpdf finds no pages
  f.push_back({"prev loop", lostTree("self"), qpdfCount | popplerPages});  // mupdf loses object 2
  {
    Builder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.obj(3, pageBody(1));
    b.table();
    b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    std::size_t at = b.table();
    // The nine bytes replaced are "xref\n" and a four-byte subsection header such as "2 1\n". The
    // entry that follows then counts for a number no object here has, and object 2, the page tree,
    // has no usable entry.
    b.out.replace(at, 9, "xref\n4611686018427387904 1\n");
    f.push_back({"subsection beyond any object", b.out, qpdfCount | popplerPages});  // mupdf gives up
  }
  auto twoPages = [](Builder b) {
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>");
    b.obj(3, pageBody(1));
    b.obj(4, pageBody(2));
    return b;
  };
  const std::string junk = "Content-Type: application/pdf\r\n\r\n";
  {
    Builder b = twoPages(Builder());
    b.table();
    // The junk is put in front after the offsets were fixed, so they all fall short by its 33
    // bytes. In the next fixture the junk is there when the Builder starts, so its offsets count
    // from byte 0.
    f.push_back(
        {"junk before the header, offsets from the header", junk + b.out, qpdfCount | popplerPages | mupdfPages});
    Builder a = twoPages(Builder(junk + "%PDF-1.7\n"));
    a.table();
    f.push_back({"junk before the header, offsets from the start", a.out, qpdfCount | popplerPages | mupdfPages});
  }
  {
    Builder b = twoPages(Builder());
    std::size_t at = b.xrefStream(5);
    std::string d = b.out;
    // Searching for the number together with "%%EOF" finds the one after startxref and not the
    // same digits elsewhere in the file.
    d.replace(d.rfind(std::to_string(at) + "\n%%EOF"), std::to_string(at).size(), std::to_string(at - 12));
    f.push_back({"startxref a few bytes before a cross-reference stream", d, mupdfPages});  // qpdf, poppler give up
  }
  {
    Builder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    // Expected widths are 110, 120 and 110: the repeated reference is a page of its own and must
    // not be dropped as a duplicate or taken for a loop.
    b.obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R] /Count 3>>");
    b.obj(3, pageBody(1));
    b.obj(4, pageBody(2));
    b.table();
    f.push_back({"a page listed twice", b.out, qpdfCount | popplerPages | mupdfPages});
  }
  {
    Builder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    // The first and third pages have no object number; the second is object 3. In order the widths
    // are 110, 120 and 130.
    b.obj(2, "<</Type /Pages /Kids [" + pageBody(1, " /Parent 2 0 R") + " 3 0 R " + pageBody(3, " /Parent 2 0 R") +
                 "] /Count 3>>");
    b.obj(3, pageBody(2, " /Parent 2 0 R"));
    b.table();
    f.push_back({"pages written directly in /Kids", b.out, qpdfCount | popplerCount | mupdfPages});
  }
  {
    // The update moves the page tree and its pages into an object stream; its table is lost, so
    // the file is rebuilt, and the stream's copies are newer than the headers before it.
    Builder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    b.obj(3, pageBody(9));
    b.table();
    b.objStm(5, {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"}, {3, pageBody(1)}, {4, pageBody(2)}});
    std::size_t at = b.xrefStream(6);
    b.out.replace(b.out.rfind(std::to_string(at) + "\n%%EOF"), std::to_string(at).size(), "9");
    f.push_back({"object stream newer than the headers before it", b.out, mupdfPages});  // qpdf, poppler keep page 9
  }
  return f;
}

// Reads the number directly after each occurrence of tag: a tag ending in r=" followed by 110"
// gives 110. std::stod throws if no number follows, so the tag must end right before the digits.
std::vector<int> widthsFrom(const std::string& text, const std::string& tag) {
  std::vector<int> out;
  for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    out.push_back(static_cast<int>(std::lround(std::stod(text.substr(at + tag.size())))));
  }
  return out;
}

TEST(ReaderAgainstProducers, FilesOtherReadersReadAlike) {
  KX_REQUIRE_TOOLS("qpdf", "pdfinfo", "mutool");
  const std::string dir = testsupport::ScratchDir("pdf_read_misread");
  int n = 0;
  for (const Misread& c : misreadFixtures()) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/f" + std::to_string(n++) + ".pdf";
    WriteFile(path, c.bytes);
    auto opened = pdf::Open(c.bytes);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto pages = (*opened)->Pages();
    ASSERT_TRUE(pages) << pages.error().Message();
    std::vector<int> ours;
    for (const pdf::Page& p : *pages) ours.push_back(static_cast<int>(std::lround(p.MediaBox[2])));
    ASSERT_FALSE(ours.empty());
    // Page 1 is 110 wide in all fixtures. This check needs no other reader, so it still holds
    // where the witnesses compare just the count.
    EXPECT_EQ(ours.front(), 110);

    if (c.witnesses & qpdfCount) {
      auto np = RunTool("qpdf --show-npages " + q(path) + " 2>/dev/null");
      EXPECT_EQ(static_cast<std::int64_t>(ours.size()), toInt(np.output)) << "qpdf: " << np.output;
    }
    if (c.witnesses & (popplerCount | popplerPages)) {
      auto info = RunTool("pdfinfo -box -f 1 -l " + std::to_string(ours.size()) + " " + q(path) + " 2>&1");
      std::vector<int> poppler;
      // Stays -1 if pdfinfo prints no "Pages:" line, which cannot equal our page count, so a
      // failed run does not pass.
      std::int64_t count = -1;
      for (const std::string& l : lines(info.output)) {
        if (l.rfind("Pages:", 0) == 0) count = toInt(l.substr(6));
        std::size_t m = l.find("MediaBox:");
        if (l.rfind("Page ", 0) == 0 && m != std::string::npos) {
          std::istringstream in(l.substr(m + 9));
          double b[4] = {};
          in >> b[0] >> b[1] >> b[2] >> b[3];
          poppler.push_back(static_cast<int>(std::lround(b[2])));
        }
      }
      EXPECT_EQ(static_cast<std::int64_t>(ours.size()), count) << "pdfinfo\n" << info.output;
      if (c.witnesses & popplerPages) {
        EXPECT_EQ(ours, poppler) << "pdfinfo\n" << info.output;
      }
    }
    if (c.witnesses & mupdfPages) {
      auto mu = RunTool("mutool pages " + q(path) + " 2>&1");
      EXPECT_EQ(ours, widthsFrom(mu.output, "<MediaBox l=\"0\" b=\"0\" r=\"")) << "mutool\n" << mu.output;
    }
  }
}

}  // namespace

namespace {

// The signature fields of the form whose value is a signature dictionary (one with /ByteRange).
int signedFields(pdf::Reader& r) {
  // -1 means that the catalog or the /Fields array could not be read, as distinct from 0 for a
  // form with no signed field. Fields below another field's /Kids are not visited.
  auto cat = r.Catalog();
  if (!cat) return -1;
  int n = 0;
  pdf::Dict form = r.R(cat->Get("AcroForm")).GetDict();
  pdf::Object fields = r.R(form.Get("Fields"));
  if (!fields.IsArray()) return -1;
  for (const pdf::Object& f : *fields.GetArray()) {
    pdf::Dict v = r.R(r.R(f).GetDict().Get("V")).GetDict();
    if (v.Has("ByteRange")) ++n;
  }
  return n;
}

// Counts the lines that open a signature's report. -nocert leaves out certificate validation,
// which has no bearing on how many signatures are found.
int pdfsigCount(const std::string& path) {
  auto out = RunTool("pdfsig -nocert " + q(path) + " 2>&1");
  int n = 0;
  for (const std::string& l : lines(out.output)) n += l.rfind("Signature #", 0) == 0;
  return n;
}

// value is pasted in as it stands, so it needs its leading space; an empty one makes an unsigned
// field. /P names object 3, so the fixtures must keep their page there.
std::string sigField(int n, const std::string& value) {
  return "<</FT /Sig /T (Sig" + std::to_string(n) + ")" + value +
         " /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P 3 0 R>>";
}

// /Contents is 64 hex digits, or 32 bytes. The tests count signatures and do not verify them;
// signedFields looks just for the presence of /ByteRange.
const std::string kSigDict =
    "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 10 20 30] "
    "/Contents <" +
    std::string(64, '3') + ">>>";

}  // namespace

// A signing update moved a few bytes further into the file (the shape signature wrapping leaves):
// every offset of its table misses, and the field must be read from the update's copy, the newest
// in the file, not from the unsigned copy of the revision before.
TEST(ReaderAgainstProducers, MissedOffsetsReadTheNewestCopy) {
  KX_REQUIRE_TOOLS("qpdf", "pdfsig");
  using pdftest::Builder;
  Builder b;
  b.obj(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R] /SigFlags 3>>>>");
  b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
  b.obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [5 0 R]>>");
  b.obj(5, sigField(1, ""));
  b.table();
  // The end of the first revision. Bytes inserted here leave that revision's offsets right and
  // shift the whole update, so the old unsigned object 5 is still easy to reach by mistake.
  std::size_t update = b.out.size();
  b.obj(6, kSigDict);
  b.obj(5, sigField(1, " /V 6 0 R"));
  b.table();
  const std::string dir = testsupport::ScratchDir("pdf_read_newest");
  for (std::size_t moved : {0u, 20u, 60u}) {
    SCOPED_TRACE(moved);
    std::string data = b.out;
    // moved - 1 letters and a newline make exactly moved bytes, and the newline lets the update
    // begin on a fresh line. With 0 the file is left intact, as the control case.
    if (moved > 0) data.insert(update, std::string(moved - 1, 'x') + "\n");
    std::string path = dir + "/moved" + std::to_string(moved) + ".pdf";
    WriteFile(path, data);
    auto r = pdf::Open(data);
    ASSERT_TRUE(r) << r.error().Message();
    auto field = (*r)->GetDict(pdf::Object(pdf::Ref{5, 0}));
    ASSERT_TRUE(field) << field.error().Message();
    EXPECT_EQ(field->Get("V"), pdf::Object(pdf::Ref{6, 0}));
    EXPECT_EQ(signedFields(**r), 1);
    // The witnesses read the same copy.
    auto shown = RunTool("qpdf --show-object=5 " + q(path) + " 2>/dev/null");
    EXPECT_NE(shown.output.find("/V 6 0 R"), std::string::npos) << shown.output;
    EXPECT_EQ(pdfsigCount(path), 1);
  }
}

// Bytes before the header, offsets counted from the header, the fields and their signatures in an
// object stream: whether or not the unshifted chain is found a few bytes off, every signature is
// read, as qpdf and poppler read them.
TEST(ReaderAgainstProducers, JunkBeforeTheHeaderWithObjectStreams) {
  KX_REQUIRE_TOOLS("qpdf", "pdfsig");
  using pdftest::Builder;
  Builder b;
  b.obj(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [5 0 R 6 0 R 7 0 R] /SigFlags 3>>>>");
  b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
  b.obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [5 0 R 6 0 R 7 0 R]>>");
  b.objStm(4, {{5, sigField(1, " /V 8 0 R")},
               {6, sigField(2, " /V 9 0 R")},
               {7, sigField(3, " /V 10 0 R")},
               {8, kSigDict},
               {9, kSigDict},
               {10, kSigDict}});
  // Objects 5 to 10 sit inside object stream 4, which a classic table cannot express, so the file
  // needs a cross-reference stream.
  b.xrefStream(11);
  const std::string dir = testsupport::ScratchDir("pdf_read_junk_objstm");
  for (std::size_t junk : {0u, 10u, 40u, 63u, 70u, 100u}) {
    SCOPED_TRACE(junk);
    // The prefix goes in after the offsets were written, so they are all short by junk bytes. It
    // has no newline, so the header does not start a line either.
    std::string data = std::string(junk, 'j') + b.out;
    std::string path = dir + "/junk" + std::to_string(junk) + ".pdf";
    WriteFile(path, data);
    auto r = pdf::Open(data);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(signedFields(**r), 3);
    auto pages = (*r)->Pages();
    ASSERT_TRUE(pages) << pages.error().Message();
    EXPECT_EQ(pages->size(), 1u);
    auto check = RunTool("qpdf --check " + q(path) + " 2>&1");
    // qpdf exits with 2 on errors and 3 on warnings. Warnings are accepted, since the bytes before
    // the header may cause them.
    EXPECT_NE(check.exitCode, 2) << check.output;
    auto shown = RunTool("qpdf --show-object=7 " + q(path) + " 2>/dev/null");
    EXPECT_NE(shown.output.find("/V 10 0 R"), std::string::npos) << shown.output;
    EXPECT_EQ(pdfsigCount(path), 3);
  }
}
