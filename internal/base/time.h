// Time: an instant (seconds and nanoseconds since 1970-01-01T00:00:00Z) with the UTC offset it was
// read or made with. The zero value is 0001-01-01T00:00:00Z ("no time"), as in the records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace base {

// Durations are int64 nanoseconds.
constexpr std::int64_t kNanosecond = 1;
constexpr std::int64_t kMicrosecond = 1000;
constexpr std::int64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::int64_t kSecond = 1000 * kMillisecond;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
};

class Time {
 public:
  Time() = default;  // the zero time, year 1
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offsetSeconds = 0);
  // From civil fields meant in the given offset (seconds east of UTC). Fields out of range are
  // normalised, as Go's time.Date does (month 13 is January of the next year, second 60 the next
  // minute).
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second, int nanos,
                        std::int32_t offsetSeconds);

  bool IsZero() const;
  std::int64_t Unix() const { return unix_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t Offset() const { return offset_; }
  // The same instant shown in another offset.
  Time In(std::int32_t offsetSeconds) const;
  Time UTC() const { return In(0); }
  // The same instant in the system's local offset for that instant.
  Time Local() const;
  // The civil fields in this time's own offset.
  CivilTime Civil() const;

  Time AddNanos(std::int64_t ns) const;
  Time AddSeconds(std::int64_t s) const { return AddNanos(s * 1000000000LL); }
  // a - b in nanoseconds (saturating).
  friend std::int64_t NanosBetween(const Time& a, const Time& b);

  // RFC 3339: "2006-01-02T15:04:05Z" or "...+07:00", fractional seconds only when non-zero
  // (as Go's RFC3339Nano trims them). The zero time is "0001-01-01T00:00:00Z".
  std::string RFC3339() const;
  // Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" ('t' and 'z' also accepted), keeping
  // the offset. Fields out of range (month 13, 31 April, hour 24, second 60, offset 24:00) fail
  // with ErrInvalidTime. More than nine fraction digits are cut, not rounded.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Go-style layout with the reference time "Mon Jan 2 15:04:05 2006 -0700", in this time's own
  // offset: 2006 06 01 1 Jan January 02 2 Mon Monday 15 03 3 04 4 05 5 PM pm, fractions .000 /
  // .999 (trailing zeros dropped), zones Z07:00 Z0700 Z07 -07:00 -0700 -07; everything else is
  // literal text. Used for the texts' "15:04", "02/01/2006", "20060102150405" ...
  std::string Format(std::string_view layout) const;

  // Same instant (the offset does not matter), as Go's Time.Equal.
  friend bool operator==(const Time& a, const Time& b) { return a.unix_ == b.unix_ && a.nanos_ == b.nanos_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.unix_ < b.unix_ || (a.unix_ == b.unix_ && a.nanos_ < b.nanos_);
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }

 private:
  std::int64_t unix_ = -62135596800LL;  // 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

const Error& ErrInvalidTime();  // "invalid time"

// The local UTC offset in seconds at the given instant (the system's time zone).
std::int32_t LocalOffsetAt(std::int64_t unixSeconds);

}  // namespace base
