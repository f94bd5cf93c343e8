/*
 * Reads a Range header into byte ranges that lie inside a file of the given size. Each
 * comma-separated part is checked and cut to the file on its own; the total is judged only after
 * the last one. Malformed text anywhere refuses the whole header, while a range outside the file
 * is merely dropped.
 */
#include "internal/desktop/server/ranges.h"

#include <charconv>

#include "internal/desktop/server/http_util.h"

namespace desktop {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::int64_t size) {
  RangeRequest whole;
  RangeRequest bad;
  bad.kind = RangeRequest::Unsatisfiable;
  if (header.empty()) return whole;
  constexpr std::string_view prefix = "bytes=";
  if (header.substr(0, prefix.size()) != prefix) return bad;
  std::string_view rest = header.substr(prefix.size());

  RangeRequest out;
  out.kind = RangeRequest::Partial;
  int count = 0;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      // Empty parts, as in "0-1,,2-3", are not counted, but ranges that are dropped later are.
      if (++count > kMaxRanges) return bad;
      const std::size_t dash = part.find('-');
      if (dash == std::string_view::npos) return bad;
      const std::string_view first = trim(part.substr(0, dash));
      const std::string_view last = trim(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The last n bytes.
        std::int64_t n = 0;
        if (!decimalDigits(last, n)) return bad;
        if (n == 0 || size == 0) {
          // no overlap
        } else {
          // Asking for the last 500 bytes of a 200-byte file gives start 0 and length 200.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          out.ranges.push_back(r);
        }
      } else {
        std::int64_t start = 0;
        if (!decimalDigits(first, start)) return bad;
        if (last.empty()) {
          if (start >= size) {
            // no overlap
          } else {
            r.start = start;
            r.length = size - start;
            out.ranges.push_back(r);
          }
        } else {
          std::int64_t end = 0;
          if (!decimalDigits(last, end) || end < start) return bad;
          if (start >= size) {
            // no overlap
          } else {
            // With size 1000, "900-2000" becomes start 900 and length 100. Cutting end first also
            // keeps the length sum from overflowing when end is the largest 64-bit value.
            if (end >= size) end = size - 1;
            r.start = start;
            r.length = end - start + 1;
            out.ranges.push_back(r);
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // "bytes=" with nothing after it ends here too.
  if (out.ranges.empty()) return bad;
  std::int64_t sum = 0;
  for (const auto& r : out.ranges) {
    sum += r.length;  // each length <= size, at most kMaxRanges of them: no overflow
    // Overlaps count twice: "0-599,400-999" of 1000 bytes adds up to 1200, so the whole file is
    // sent.
    if (sum > size) return whole;
  }
  return out;
}

}  // namespace desktop
