// Small PDF files for tests, written byte by byte so that every offset is known: objects, object
// streams, classic tables and cross-reference streams, and revisions appended one after another,
// so that a test can damage exactly the part it is about. Used by the engine's unit tests, the
// cross-tool tests and the benchmarks alike.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pdftest {

inline std::string Pad(std::int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

inline std::string Num(std::int64_t v) { return Pad(v, 0); }

// The body of a stream object (without "N 0 obj"/"endobj") whose /Length is the data's length.
inline std::string Stream(const std::string& dictExtra, const std::string& data) {
  return "<< /Length " + Num(static_cast<std::int64_t>(data.size())) + dictExtra + " >>\nstream\n" + data +
         "\nendstream";
}

// The dictionary keys (/Type /ObjStm /N /First) and the data of an object stream holding the
// given objects (number, value).
inline std::pair<std::string, std::string> ObjStmParts(const std::vector<std::pair<std::int64_t, std::string>>& objs) {
  std::string head, body;
  for (const auto& [n, s] : objs) {
    head += Num(n) + " " + Num(static_cast<std::int64_t>(body.size())) + " ";
    body += s + " ";
  }
  return {" /Type /ObjStm /N " + Num(static_cast<std::int64_t>(objs.size())) + " /First " +
              Num(static_cast<std::int64_t>(head.size())),
          head + body};
}

// Rows of an uncompressed cross-reference stream with /W [1 4 2].
struct XrefRows {
  std::string data;
  void add(int type, std::uint32_t f2, int f3) {
    data.push_back(static_cast<char>(type));
    for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<char>((f2 >> s) & 0xFF));
    data.push_back(static_cast<char>((f3 >> 8) & 0xFF));
    data.push_back(static_cast<char>(f3 & 0xFF));
  }
};

// A file grown revision by revision. Objects are written with obj/stream/objStm; each table (or
// xrefStream) closes a revision: the first lists every number from 0 to the highest (numbers
// never written are free), each later one only what changed since the section before, with
// /Prev pointing back to it. `offsets` may be changed by hand to make a table lie.
class Builder {
 public:
  std::string out;
  std::map<std::int64_t, std::size_t> offsets;  // number -> offset of the header the tables name

  explicit Builder(std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") : out(std::move(header)) {}

  Builder& raw(const std::string& s) {
    out += s;
    return *this;
  }
  Builder& obj(std::int64_t num, const std::string& body, std::int64_t gen = 0) {
    offsets[num] = out.size();
    gens_[num] = gen;
    packed_.erase(num);
    freed_.erase(num);
    out += Num(num) + " " + Num(gen) + " obj\n" + body + "\nendobj\n";
    return *this;
  }
  // A stream object whose /Length is the data's length (extra holds further keys).
  Builder& stream(std::int64_t num, const std::string& extra, const std::string& data, std::int64_t gen = 0) {
    return obj(num, Stream(extra, data), gen);
  }
  // Object stream num holding the objects; the sections that follow list them as compressed.
  Builder& objStm(std::int64_t num, const std::vector<std::pair<std::int64_t, std::string>>& objs,
                  const std::string& extra = "") {
    auto [keys, data] = ObjStmParts(objs);
    stream(num, keys + extra, data);
    for (std::size_t i = 0; i < objs.size(); ++i) {
      offsets.erase(objs[i].first);
      freed_.erase(objs[i].first);
      packed_[objs[i].first] = {num, static_cast<std::int64_t>(i)};
    }
    return *this;
  }
  // Number num becomes free in the next section (gen: the generation its next use would get).
  Builder& free(std::int64_t num, std::int64_t gen = 1) {
    offsets.erase(num);
    packed_.erase(num);
    freed_[num] = gen;
    return *this;
  }

  // A classic section and its trailer (/Size, /Root 1 0 R unless withRoot is false, /Prev after
  // the first section, then extra), then startxref. Returns the offset of "xref".
  std::size_t table(const std::string& trailerExtra = "", bool withRoot = true) {
    std::vector<std::int64_t> nums = listed(-1);
    std::size_t at = out.size();
    out += "xref\n";
    for (auto [first, count] : runs(nums)) {
      out += Num(first) + " " + Num(count) + "\n";
      for (std::int64_t n = first; n < first + count; ++n) {
        Entry e = entryOf(n);
        if (n == 0) {
          out += "0000000000 65535 f\r\n";
        } else if (e.type == 1) {
          out += Pad(e.a, 10) + " " + Pad(e.b, 5) + " n\r\n";
        } else {
          out += "0000000000 " + Pad(e.type == 0 ? e.b : 0, 5) + " f\r\n";
        }
      }
    }
    out += "trailer\n<< /Size " + Num(size(-1)) + (withRoot ? " /Root 1 0 R" : "") + prevKey() + spaced(trailerExtra) +
           " >>\n";
    close(at);
    return at;
  }

  // The same section as a cross-reference stream numbered num (/W [1 4 2], uncompressed, listing
  // itself); dictExtra goes into its dictionary. Returns the stream's offset.
  std::size_t xrefStream(std::int64_t num, const std::string& dictExtra = "", bool withRoot = true) {
    std::size_t at = out.size();
    offsets[num] = at;
    gens_[num] = 0;
    packed_.erase(num);
    freed_.erase(num);
    std::vector<std::int64_t> nums = listed(num);
    XrefRows rows;
    std::string index;
    for (auto [first, count] : runs(nums)) {
      index += (index.empty() ? "" : " ") + Num(first) + " " + Num(count);
      for (std::int64_t n = first; n < first + count; ++n) {
        Entry e = entryOf(n);
        if (n == 0) {
          rows.add(0, 0, 65535);
        } else if (e.type == 1 || e.type == 2) {
          rows.add(e.type, static_cast<std::uint32_t>(e.a), static_cast<int>(e.b));
        } else {
          rows.add(0, 0, static_cast<int>(e.b));
        }
      }
    }
    out += Num(num) + " 0 obj\n" +
           Stream(" /Type /XRef /Size " + Num(size(num)) + " /W [1 4 2] /Index [" + index + "]" +
                      (withRoot ? " /Root 1 0 R" : "") + prevKey() + spaced(dictExtra),
                  rows.data) +
           "\nendobj\n";
    close(at);
    return at;
  }

 private:
  struct Entry {
    int type =
        -1;  // -1 none, 0 free (b: next generation), 1 in use (a: offset, b: generation), 2 packed (a: stream, b: index)
    std::int64_t a = 0, b = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::map<std::int64_t, std::int64_t> gens_;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> packed_;
  std::map<std::int64_t, std::int64_t> freed_;
  std::map<std::int64_t, Entry> lastListed_;  // every entry as the previous section left it
  std::int64_t prev_ = -1;

  Entry entryOf(std::int64_t n) const {
    if (auto f = freed_.find(n); f != freed_.end()) return {0, 0, f->second};
    if (auto p = packed_.find(n); p != packed_.end()) return {2, p->second.first, p->second.second};
    if (auto o = offsets.find(n); o != offsets.end()) {
      auto g = gens_.find(n);
      return {1, static_cast<std::int64_t>(o->second), g == gens_.end() ? 0 : g->second};
    }
    return {};
  }
  std::map<std::int64_t, Entry> current() const {
    std::map<std::int64_t, Entry> all;
    for (const auto& [n, o] : offsets) all[n] = entryOf(n);
    for (const auto& [n, p] : packed_) all[n] = entryOf(n);
    for (const auto& [n, f] : freed_) all[n] = entryOf(n);
    return all;
  }
  std::int64_t highest(std::int64_t self) const {
    std::int64_t h = self;
    for (const auto& [n, e] : current()) h = std::max(h, n);
    return h;
  }
  std::int64_t size(std::int64_t self) const { return std::max<std::int64_t>(highest(self), 0) + 1; }
  // The numbers a new section lists: all of them the first time, later what changed.
  std::vector<std::int64_t> listed(std::int64_t self) const {
    std::vector<std::int64_t> nums;
    if (prev_ < 0) {
      for (std::int64_t n = 0; n <= std::max<std::int64_t>(highest(self), 0); ++n) nums.push_back(n);
      return nums;
    }
    for (const auto& [n, e] : current()) {
      auto was = lastListed_.find(n);
      if (n == self || was == lastListed_.end() || !(was->second == e)) nums.push_back(n);
    }
    return nums;
  }
  static std::vector<std::pair<std::int64_t, std::int64_t>> runs(const std::vector<std::int64_t>& sorted) {
    std::vector<std::pair<std::int64_t, std::int64_t>> r;
    for (std::int64_t n : sorted) {
      if (!r.empty() && r.back().first + r.back().second == n) {
        ++r.back().second;
      } else {
        r.emplace_back(n, 1);
      }
    }
    return r;
  }
  std::string prevKey() const { return prev_ < 0 ? "" : " /Prev " + Num(prev_); }
  static std::string spaced(const std::string& extra) { return extra.empty() || extra[0] == ' ' ? extra : " " + extra; }
  void close(std::size_t at) {
    out += "startxref\n" + Num(static_cast<std::int64_t>(at)) + "\n%%EOF\n";
    lastListed_ = current();
    prev_ = static_cast<std::int64_t>(at);
  }
};

// A three-object document: catalog 1, page tree 2, one page 3 (no table yet).
inline Builder SimpleDoc() {
  Builder b;
  b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
  b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>");
  b.obj(3, "<</Type /Page /Parent 2 0 R>>");
  return b;
}

// A classic file: objects[i] is the body of object i+1 (without "N 0 obj"/"endobj").
// trailerExtra goes into the trailer after /Size and /Root.
inline std::string ClassicPDF(const std::vector<std::string>& objects, const std::string& trailerExtra = "") {
  Builder b;
  for (std::size_t i = 0; i < objects.size(); ++i) b.obj(static_cast<std::int64_t>(i + 1), objects[i]);
  b.table(trailerExtra);
  return b.out;
}

// A file whose only cross-reference section is an uncompressed stream, numbered after the objects.
inline std::string XrefStreamPDF(const std::vector<std::string>& objects) {
  Builder b;
  for (std::size_t i = 0; i < objects.size(); ++i) b.obj(static_cast<std::int64_t>(i + 1), objects[i]);
  b.xrefStream(static_cast<std::int64_t>(objects.size() + 1));
  return b.out;
}

// A hybrid file: a classic table whose trailer names a cross-reference stream (/XRefStm) that
// lists the stream itself (and only it), as some office suites write them.
inline std::string HybridPDF(const std::vector<std::string>& objects) {
  Builder b;
  for (std::size_t i = 0; i < objects.size(); ++i) b.obj(static_cast<std::int64_t>(i + 1), objects[i]);
  auto x = static_cast<std::int64_t>(objects.size() + 1);
  std::size_t xs = b.out.size();
  XrefRows rows;
  rows.add(1, static_cast<std::uint32_t>(xs), 0);
  b.stream(x, " /Type /XRef /Size " + Num(x + 1) + " /W [1 4 2] /Index [" + Num(x) + " 1]", rows.data);
  b.offsets.erase(x);  // only the stream names it
  b.table(" /XRefStm " + Num(static_cast<std::int64_t>(xs)));
  return b.out;
}

// One A4 page with a blue square (objects 1 catalog, 2 pages, 3 page, 4 content).
inline std::vector<std::string> OnePageObjects(const std::string& pageExtra = "",
                                               const std::string& catalogExtra = "") {
  return {
      "<< /Type /Catalog /Pages 2 0 R" + catalogExtra + " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >>" + pageExtra + " >>",
      Stream("", "0 0 1 rg 100 100 200 200 re f"),
  };
}

// n pages (objects 1 catalog, 2 pages, then page and content per page).
inline std::vector<std::string> PagesObjects(int n) {
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < n; ++i) {
    int page = 3 + 2 * i;
    kids += Num(page) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + Num(page + 1) +
                   " 0 R /Resources << >> >>");
    objs.push_back(Stream("", "0 0 1 rg 100 100 200 200 re f"));
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + Num(n) + " >>";
  return objs;
}

// One page with two text fields ("name", "note") and an empty signature field ("Empty"), the form
// 6 drawing them with Helvetica (9).
inline std::string FormPDF() {
  return ClassicPDF({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> /Annots [5 0 R 7 0 R 8 0 R] >>",
      Stream("", "0 0 1 rg 100 100 200 200 re f"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [100 700 300 730] /P 3 0 R /F 4 /DA (/Helv 12 Tf 0 g) >>",
      "<< /Fields [5 0 R 7 0 R 8 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 9 0 R >> >> >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (note) /Rect [100 650 300 680] /P 3 0 R /F 4 /DA (/Helv 12 Tf 0 g) >>",
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Empty) /Rect [350 50 500 100] /P 3 0 R /F 4 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  });
}

// Checks the cross-reference section that an update appended after origLen: every offset it gives
// starts exactly with "N G obj" of its own number. Handles our classic tables and our
// uncompressed cross-reference streams (/W [1 j k] with single-digit widths). Returns "" when all
// is well, else what is wrong.
inline std::string CheckAppendedXref(const std::string& file, std::size_t origLen) {
  auto startsObj = [&](std::int64_t num, std::int64_t off, std::int64_t gen) -> bool {
    std::string want = Num(num) + " " + Num(gen) + " obj";
    return off >= 0 && static_cast<std::size_t>(off) + want.size() <= file.size() &&
           file.compare(static_cast<std::size_t>(off), want.size(), want) == 0;
  };
  std::size_t sx = file.rfind("startxref\n");
  if (sx == std::string::npos || sx < origLen) return "no startxref in the update";
  std::int64_t xoff = std::stoll(file.substr(sx + 10));
  if (xoff < static_cast<std::int64_t>(origLen)) return "startxref points before the update";
  int checked = 0;
  if (file.compare(static_cast<std::size_t>(xoff), 5, "xref\n") == 0) {
    std::size_t p = static_cast<std::size_t>(xoff) + 5;
    while (file.compare(p, 7, "trailer") != 0) {
      std::size_t nl = file.find('\n', p);
      std::string head = file.substr(p, nl - p);
      std::int64_t first = std::stoll(head), count = std::stoll(head.substr(head.find(' ') + 1));
      p = nl + 1;
      for (std::int64_t i = 0; i < count; ++i, p += 20) {
        std::string e = file.substr(p, 20);
        if (e.size() != 20 || e.substr(18) != "\r\n") return "entry is not 20 bytes: " + e;
        if (e[17] == 'f') continue;
        if (!startsObj(first + i, std::stoll(e.substr(0, 10)), std::stoll(e.substr(11, 5))))
          return "offset of object " + Num(first + i) + " does not start with its header";
        ++checked;
      }
    }
  } else {
    std::size_t hdrEnd = file.find(" 0 obj\n", static_cast<std::size_t>(xoff));
    std::int64_t x = std::stoll(file.substr(static_cast<std::size_t>(xoff), hdrEnd - static_cast<std::size_t>(xoff)));
    std::size_t dictEnd = file.find("\nstream\n", hdrEnd);
    std::string dict = file.substr(hdrEnd, dictEnd - hdrEnd);
    if (dict.find("/Filter") != std::string::npos) return "cross-reference stream is compressed";
    std::size_t w = dict.find("/W [1 ");
    if (w == std::string::npos) return "no /W [1 j k]";
    int j = dict[w + 6] - '0', k = dict[w + 8] - '0';
    std::size_t ix = dict.find("/Index [");
    std::string idx = dict.substr(ix + 8, dict.find(']', ix) - ix - 8);
    std::vector<std::int64_t> nums;
    std::vector<std::int64_t> pairs;
    for (std::size_t q = 0; q < idx.size();) {
      std::size_t sp = idx.find(' ', q);
      if (sp == std::string::npos) sp = idx.size();
      pairs.push_back(std::stoll(idx.substr(q, sp - q)));
      q = sp + 1;
    }
    for (std::size_t p = 0; p + 1 < pairs.size(); p += 2)
      for (std::int64_t n = pairs[p]; n < pairs[p] + pairs[p + 1]; ++n) nums.push_back(n);
    std::size_t d = dictEnd + 8;
    auto field = [&](std::size_t at, int width) {
      std::int64_t v = 0;
      for (int b = 0; b < width; ++b) v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<std::size_t>(b)]);
      return v;
    };
    bool selfListed = false;
    for (std::int64_t n : nums) {
      int type = file[d];
      std::int64_t f2 = field(d + 1, j), f3 = field(d + 1 + static_cast<std::size_t>(j), k);
      d += static_cast<std::size_t>(1 + j + k);
      if (type == 0 || type == 2) continue;  // free, or in an object stream
      if (type != 1) return "entry of object " + Num(n) + " has type " + Num(type);
      if (!startsObj(n, f2, f3)) return "offset of object " + Num(n) + " does not start with its header";
      if (n == x) selfListed = f2 == xoff;
      ++checked;
    }
    if (!selfListed) return "the cross-reference stream does not list itself";
  }
  if (checked == 0) return "no entries";
  return "";
}

}  // namespace pdftest
