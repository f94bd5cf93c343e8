// Small hand-built PDF files for the reader's tests: objects with their offsets recorded, then a
// classic table (or none), so a test can damage exactly the part it is about.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "internal/pdf/objects.h"
#include "internal/pdf/serialize.h"

namespace pdf::testpdf {

struct Builder {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::size_t> offsets;

  Builder& raw(const std::string& s) {
    out += s;
    return *this;
  }
  Builder& obj(int num, const std::string& body, int gen = 0) {
    offsets[num] = out.size();
    out += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
    return *this;
  }
  // A stream object whose /Length is the data's length (extra holds further keys).
  Builder& stream(int num, const std::string& extra, const std::string& data) {
    return obj(num, "<<" + extra + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream");
  }
  // The classic table over objects 0..max, the trailer (Size and Root 1 0 R unless given) and
  // startxref; returns the offset of "xref".
  std::size_t table(const std::string& trailerExtra = "", bool withRoot = true) {
    int max = offsets.empty() ? 0 : offsets.rbegin()->first;
    std::size_t at = out.size();
    out += "xref\n0 " + std::to_string(max + 1) + "\n0000000000 65535 f\r\n";
    for (int n = 1; n <= max; ++n) {
      auto it = offsets.find(n);
      std::string off = std::to_string(it == offsets.end() ? 0 : it->second);
      out += std::string(10 - off.size(), '0') + off + (it == offsets.end() ? " 00000 f\r\n" : " 00000 n\r\n");
    }
    out += "trailer\n<</Size " + std::to_string(max + 1) + (withRoot ? " /Root 1 0 R" : "") + trailerExtra + ">>\n";
    out += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
    return at;
  }
};

// A three-object document: catalog, page tree, one page.
inline Builder simpleDoc() {
  Builder b;
  b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
  b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>");
  b.obj(3, "<</Type /Page /Parent 2 0 R>>");
  return b;
}

}  // namespace pdf::testpdf

namespace pdf {
// GoogleTest shows values in their PDF form.
inline void PrintTo(const Object& o, std::ostream* os) {
  if (auto* k = o.GetKeyword()) {
    *os << "keyword " << k->V;
    return;
  }
  serializer s;
  (void)s.write(o);
  *os << s.buf;
}
}  // namespace pdf
