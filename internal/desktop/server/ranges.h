// The "Range" header of a preview request, read against the file's size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace desktop {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

struct RangeRequest {
  enum Kind {
    Whole,          // no usable range: the whole file with 200
    Partial,        // one range or more, each inside the file: 206
    Unsatisfiable,  // malformed, or no range overlaps the file: 416
  };
  Kind kind = Whole;
  std::vector<ByteRange> ranges;
};

// More ranges than this in one header are refused as unsatisfiable.
constexpr int kMaxRanges = 64;

// header: the Range value ("" when absent); size: the file's size. "bytes=a-b", "bytes=a-" and
// "bytes=-n" (the last n bytes), several separated by commas. A range starting at or past the
// end is skipped; when all are skipped, or the text is malformed, the request is unsatisfiable.
// Ranges that add up to more than the file are ignored (the whole file is cheaper).
RangeRequest parseRange(std::string_view header, std::int64_t size);

}  // namespace desktop
