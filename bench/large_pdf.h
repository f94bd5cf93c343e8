// A large generated PDF for the benchmarks: one page whose content stream is the bulk of the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/pdf_builder.h"

namespace benchsupport {

// Writes a PDF of exactly `bytes` bytes (at least a few KiB) to path.
inline bool WriteLargePDF(const std::string& path, std::int64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::int64_t> off;
  auto obj = [&](const std::string& body) {
    off.push_back(static_cast<std::int64_t>(head.size()));
    head += pdftest::Num(static_cast<std::int64_t>(off.size())) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> >>");
  std::int64_t n = bytes - 4096;
  off.push_back(static_cast<std::int64_t>(head.size()));
  head += "4 0 obj\n<< /Length " + pdftest::Num(n) + " >>\nstream\n";
  std::fwrite(head.data(), 1, head.size(), f);
  // Comment lines: a valid content stream of any length.
  std::string chunk;
  while (chunk.size() < (4u << 20)) chunk += "% kestrova benchmark filler line of sixty-four bytes..........\n";
  std::int64_t left = n;
  while (left > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    std::fwrite(chunk.data(), 1, k, f);
    left -= static_cast<std::int64_t>(k);
  }
  std::int64_t pos = static_cast<std::int64_t>(head.size()) + n;
  std::string tail = "\nendstream\nendobj\n";
  std::int64_t xref = pos + static_cast<std::int64_t>(tail.size());
  tail += "xref\n0 5\n0000000000 65535 f\r\n";
  for (std::int64_t o : off) tail += pdftest::Pad(o, 10) + " 00000 n\r\n";
  tail += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + pdftest::Num(xref) + "\n%%EOF\n";
  std::fwrite(tail.data(), 1, tail.size(), f);
  return std::fclose(f) == 0;
}

}  // namespace benchsupport
