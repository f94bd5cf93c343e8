// The one checked path from numbers found in a file to offsets, lengths and counts: nothing wraps,
// nothing overflows, and a value out of range is refused rather than cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace pdf {

// a + b, or nothing on overflow.
inline std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a + b, the largest (or smallest) value where it would overflow.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (std::optional<std::int64_t> r = checkedAdd(a, b)) return *r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
inline std::optional<std::int64_t> checkedMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// An offset into data of size n: 0 <= v < n. (v == n is allowed when atEnd is true.)
inline std::optional<std::size_t> offsetIn(std::int64_t v, std::size_t n, bool atEnd = false) {
  if (v < 0) return std::nullopt;
  auto u = static_cast<std::uint64_t>(v);
  if (u > n || (u == n && !atEnd)) return std::nullopt;
  return static_cast<std::size_t>(u);
}

// [start, start+len) lies within data of size n.
inline bool rangeIn(std::int64_t start, std::int64_t len, std::size_t n) {
  if (start < 0 || len < 0) return false;
  auto end = checkedAdd(start, len);
  return end && static_cast<std::uint64_t>(*end) <= n;
}

// A size_t as int64 (sizes of in-memory data always fit; saturates for safety).
inline std::int64_t toI64(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

}  // namespace pdf
