// Small PDF files for tests, written byte by byte so that every offset is known.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace pdftest {

// Pads on the left and never shortens: Pad(17, 10) gives "0000000017", while a number already
// longer than width comes back whole. Values are expected to be non-negative, since zeros would go
// in front of a minus sign.
inline std::string Pad(std::int64_t v, int width) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

inline std::string Num(std::int64_t v) { return Pad(v, 0); }

// A classic file: objects[i] is the body of object i+1 (without "N 0 obj"/"endobj").
// trailerExtra goes into the trailer after /Size and /Root.
inline std::string ClassicPDF(const std::vector<std::string>& objects, const std::string& trailerExtra = "") {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::int64_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the header is appended, so the offset points at the first digit of the object
    // number. The first two lines take 15 bytes, so object 1 starts at 15.
    offsets.push_back(static_cast<std::int64_t>(out.size()));
    out += Num(static_cast<std::int64_t>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::int64_t xref = static_cast<std::int64_t>(out.size());
  // The count includes entry 0, the head of the free list, hence size() + 1.
  out += "xref\n0 " + Num(static_cast<std::int64_t>(objects.size() + 1)) + "\n0000000000 65535 f\r\n";
  // Ten digits, a space, five digits, a space, a letter and CR LF make exactly 20 bytes, the fixed
  // entry size by which readers find an entry.
  for (std::int64_t off : offsets) out += Pad(off, 10) + " 00000 n\r\n";
  // /Root is fixed, so objects[0] has to be the catalog. trailerExtra is joined on as it is and
  // brings its own leading space.
  out += "trailer\n<< /Size " + Num(static_cast<std::int64_t>(objects.size() + 1)) + " /Root 1 0 R" + trailerExtra +
         " >>\nstartxref\n" + Num(xref) + "\n%%EOF\n";
  return out;
}

inline std::string Stream(const std::string& dictExtra, const std::string& data) {
  // /Length counts data alone; the newline before endstream is not part of it.
  return "<< /Length " + Num(static_cast<std::int64_t>(data.size())) + dictExtra + " >>\nstream\n" + data +
         "\nendstream";
}

// One A4 page with a blue square (objects 1 catalog, 2 pages, 3 page, 4 content).
inline std::vector<std::string> OnePageObjects(const std::string& pageExtra = "", const std::string& catalogExtra = "") {
  // The references between these bodies are literal numbers, so their order is fixed. A caller may
  // append more bodies, which become object 5 and up.
  return {
      "<< /Type /Catalog /Pages 2 0 R" + catalogExtra + " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >>" + pageExtra + " >>",
      Stream("", "0 0 1 rg 100 100 200 200 re f"),
  };
}

// n pages (objects 1 catalog, 2 pages, then page and content per page).
inline std::vector<std::string> PagesObjects(int n) {
  // The empty second slot holds object 2's place until the loop has collected the kids; without it
  // every page number would shift by one.
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < n; ++i) {
    // Page i takes two numbers: i = 0 gives page 3 with content 4, i = 1 gives page 5 with content
    // 6.
    int page = 3 + 2 * i;
    kids += Num(page) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + Num(page + 1) +
                   " 0 R /Resources << >> >>");
    objs.push_back(Stream("", "0 0 1 rg 100 100 200 200 re f"));
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + Num(n) + " >>";
  return objs;
}

}  // namespace pdftest

namespace pdftest {

// A file whose only cross-reference section is an uncompressed stream (/W [1 2 2]).
inline std::string XrefStreamPDF(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::int64_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(static_cast<std::int64_t>(out.size()));
    out += Num(static_cast<std::int64_t>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::int64_t x = static_cast<std::int64_t>(objects.size() + 1);
  std::int64_t xoff = static_cast<std::int64_t>(out.size());
  // The stream lists itself too. Its offset is already known here, because nothing written later
  // moves its start.
  offsets.push_back(xoff);
  std::string body;
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  body += std::string("\x00\x00\x00\xFF\xFF", 5);  // object 0: free
  for (std::int64_t off : offsets) {
    body.push_back('\x01');
    // High byte first: offset 300 is stored as 01 2C. Two bytes hold offsets only up to 65535, so
    // the file has to stay below that size.
    body.push_back(static_cast<char>((off >> 8) & 0xFF));
    body.push_back(static_cast<char>(off & 0xFF));
    body.append(2, '\0');
  }
  // Without /Index the entries cover 0 to /Size - 1, which is why body begins with object 0 and
  // ends with x.
  out += Num(x) + " 0 obj\n" + Stream(" /Type /XRef /Size " + Num(x + 1) + " /W [1 2 2] /Root 1 0 R", body) +
         "\nendobj\nstartxref\n" + Num(xoff) + "\n%%EOF\n";
  return out;
}

}  // namespace pdftest

namespace pdftest {

// Checks the cross-reference section that an update appended after origLen: every offset it gives
// starts exactly with "N G obj" of its own number. Handles our classic tables and our
// uncompressed cross-reference streams. Returns "" when all is well, else what is wrong.
inline std::string CheckAppendedXref(const std::string& file, std::size_t origLen) {
  auto startsObj = [&](std::int64_t num, std::int64_t off, std::int64_t gen) -> bool {
    std::string want = Num(num) + " " + Num(gen) + " obj";
    // The length is tested first because compare throws when its start lies past the end of the
    // string.
    return off >= 0 && static_cast<std::size_t>(off) + want.size() <= file.size() &&
           file.compare(static_cast<std::size_t>(off), want.size(), want) == 0;
  };
  std::size_t sx = file.rfind("startxref\n");
  // The last startxref lying inside the original bytes means the update wrote none of its own.
  if (sx == std::string::npos || sx < origLen) return "no startxref in the update";
  std::int64_t xoff = std::stoll(file.substr(sx + 10));
  if (xoff < static_cast<std::int64_t>(origLen)) return "startxref points before the update";
  int checked = 0;
  if (file.compare(static_cast<std::size_t>(xoff), 5, "xref\n") == 0) {
    std::size_t p = static_cast<std::size_t>(xoff) + 5;
    while (file.compare(p, 7, "trailer") != 0) {
      std::size_t nl = file.find('\n', p);
      std::string head = file.substr(p, nl - p);
      // A subsection head "5 2" gives first = 5 and count = 2; stoll stops at the space.
      std::int64_t first = std::stoll(head), count = std::stoll(head.substr(head.find(' ') + 1));
      p = nl + 1;
      for (std::int64_t i = 0; i < count; ++i, p += 20) {
        std::string e = file.substr(p, 20);
        if (e.size() != 20 || e.substr(18) != "\r\n") return "entry is not 20 bytes: " + e;
        // Free entries have no object to look at and do not count as checked, so a table of free
        // entries alone ends in "no entries".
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
    if (w == std::string::npos) return "no /W [1 j 2]";
    // The offset width is read as a single digit; j = 2 makes each entry 1 + 2 + 2 = 5 bytes.
    int j = dict[w + 6] - '0';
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
    // /Index holds pairs of first number and count: "5 2 9 1" expands to 5, 6, 9, in the order of
    // the entries.
    for (std::size_t k = 0; k + 1 < pairs.size(); k += 2)
      for (std::int64_t n = pairs[k]; n < pairs[k] + pairs[k + 1]; ++n) nums.push_back(n);
    std::size_t d = dictEnd + 8;
    bool selfListed = false;
    for (std::int64_t n : nums) {
      if (file[d] != '\x01') return "entry type is not 1";
      std::int64_t off = 0;
      // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling
      // the higher bits.
      for (int b = 0; b < j; ++b) off = (off << 8) | static_cast<unsigned char>(file[d + 1 + static_cast<std::size_t>(b)]);
      std::int64_t gen = (static_cast<unsigned char>(file[d + 1 + static_cast<std::size_t>(j)]) << 8) |
                         static_cast<unsigned char>(file[d + 2 + static_cast<std::size_t>(j)]);
      if (!startsObj(n, off, gen)) return "offset of object " + Num(n) + " does not start with its header";
      if (n == x) selfListed = off == xoff;
      d += static_cast<std::size_t>(3 + j);
      ++checked;
    }
    if (!selfListed) return "the cross-reference stream does not list itself";
  }
  if (checked == 0) return "no entries";
  return "";
}

// A hybrid file: a classic table whose trailer names a cross-reference stream (/XRefStm) that
// lists the stream itself, as some office suites write them.
inline std::string HybridPDF(const std::vector<std::string>& objects) {
  std::string in = ClassicPDF(objects);
  // The leading newline keeps the search off the end of "startxref"; the + 1 then steps over it to
  // the keyword.
  std::size_t xsAt = in.find("\nxref\n") + 1;
  std::size_t sx = in.rfind("startxref");
  std::int64_t x = static_cast<std::int64_t>(objects.size() + 1);
  // The objects keep their positions, so the offsets in the copied table stay valid.
  std::string hybrid = in.substr(0, xsAt);
  std::size_t xsOff = hybrid.size();
  hybrid += Num(x) + " 0 obj\n" +
            Stream(" /Type /XRef /Size " + Num(x + 1) + " /W [1 2 2] /Index [" + Num(x) + " 1]",
                   std::string("\x01\x00\x00\x00\x00", 5)) +
            "\nendobj\n";
  std::size_t entry = hybrid.find("stream\n", xsOff) + 7;
  // The entry was written with a zero offset; overwriting two bytes in place leaves /Length and
  // all positions unchanged.
  hybrid[entry + 1] = static_cast<char>((xsOff >> 8) & 0xFF);
  hybrid[entry + 2] = static_cast<char>(xsOff & 0xFF);
  std::size_t tableOff = hybrid.size();
  std::string table = in.substr(xsAt, sx - xsAt);
  std::string size = "/Size " + Num(x);
  // /Size grows by one for the stream, but the table gains no entry: with four objects it lists 0
  // to 4, and object 5 is found only through /XRefStm.
  table.replace(table.find(size), size.size(), "/Size " + Num(x + 1) + " /XRefStm " + Num(static_cast<std::int64_t>(xsOff)));
  hybrid += table + "startxref\n" + Num(static_cast<std::int64_t>(tableOff)) + "\n%%EOF\n";
  return hybrid;
}

}  // namespace pdftest
