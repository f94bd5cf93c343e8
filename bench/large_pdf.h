// A large generated PDF for the benchmarks: one page whose content stream is the bulk of the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/pdf_builder.h"

namespace benchsupport {

// Writes a PDF of exactly `bytes` bytes (at least a few KiB, and at least 200 bytes per page) to
// path: `pages` pages that share one content stream, the bulk of the file. Sparse: the stream's
// bytes are a hole of zeros (white space in a content stream) that takes no room on the disk.
inline bool WriteLargePDF(const std::string& path, std::int64_t bytes, int pages = 1, bool sparse = false) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::int64_t> off;
  auto obj = [&](const std::string& body) {
    off.push_back(static_cast<std::int64_t>(head.size()));
    head += pdftest::Num(static_cast<std::int64_t>(off.size())) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::string content = pdftest::Num(pages + 3) + " 0 R";
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += (i ? " " : "") + pdftest::Num(i + 3) + " 0 R";
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [" + kids + "] /Count " + pdftest::Num(pages) + " >>");
  for (int i = 0; i < pages; ++i)
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + content + " /Resources << >> >>");
  std::int64_t n = bytes - 4096 - 200 * static_cast<std::int64_t>(pages);
  off.push_back(static_cast<std::int64_t>(head.size()));
  head += pdftest::Num(pages + 3) + " 0 obj\n<< /Length " + pdftest::Num(n) + " >>\nstream\n";
  std::fwrite(head.data(), 1, head.size(), f);
  if (sparse) {
#ifdef _WIN32
    const int moved = _fseeki64(f, n, SEEK_CUR);
#else
    const int moved = fseeko(f, static_cast<off_t>(n), SEEK_CUR);
#endif
    if (moved != 0) {
      std::fclose(f);
      return false;
    }
  } else {
    // Comment lines: a valid content stream of any length.
    std::string chunk;
    while (chunk.size() < (4u << 20)) chunk += "% kestrova benchmark filler line of sixty-four bytes..........\n";
    std::int64_t left = n;
    while (left > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
      std::fwrite(chunk.data(), 1, k, f);
      left -= static_cast<std::int64_t>(k);
    }
  }
  const std::int64_t pos = static_cast<std::int64_t>(head.size()) + n;
  // What is left of the size goes between the last object and the table, as white space; the
  // table's offset is worked out again until its digits stop changing the length.
  std::string tail;
  std::int64_t pad = 0;
  bool exact = false;
  for (int round = 0; round < 3 && !exact; ++round) {
    tail = "\nendstream\nendobj\n" + std::string(static_cast<std::size_t>(pad), '\n');
    const std::int64_t xref = pos + static_cast<std::int64_t>(tail.size());
    const std::string size = pdftest::Num(pages + 4);
    tail += "xref\n0 " + size + "\n0000000000 65535 f\r\n";
    for (std::int64_t o : off) tail += pdftest::Pad(o, 10) + " 00000 n\r\n";
    tail += "trailer\n<< /Size " + size + " /Root 1 0 R >>\nstartxref\n" + pdftest::Num(xref) + "\n%%EOF\n";
    const std::int64_t used = pos + static_cast<std::int64_t>(tail.size());
    exact = used == bytes;
    pad += bytes - used;
    if (pad < 0) break;
  }
  std::fwrite(tail.data(), 1, tail.size(), f);
  return std::fclose(f) == 0 && exact;
}

}  // namespace benchsupport
