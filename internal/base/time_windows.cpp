#include <time.h>

#include "internal/base/time.h"

namespace base {

std::int32_t LocalOffsetAt(std::int64_t unixSeconds) {
  // The CRT's conversion covers 1970 to 3000 only; outside it the offset of the nearest end is used.
  constexpr std::int64_t kLast = 32503679999LL;  // 3000-12-31T23:59:59Z
  __time64_t t = static_cast<__time64_t>(unixSeconds < 0 ? 0 : unixSeconds > kLast ? kLast : unixSeconds);
  struct tm tm {};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  Time local = Time::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0);
  return static_cast<std::int32_t>(local.Unix() - static_cast<std::int64_t>(t));
}

}  // namespace base
