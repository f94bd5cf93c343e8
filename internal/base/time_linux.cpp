/*
 * Takes the local zone's offset at one instant, in seconds, from localtime_r, or 0 when the
 * conversion fails.
 */
#include <time.h>

#include "internal/base/time.h"

namespace base {

std::int32_t LocalOffsetAt(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace base
