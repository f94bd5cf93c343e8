/*
 * Converts between seconds since 1970 and calendar fields, and writes and reads times as text. An
 * instant is stored in UTC with its offset beside it: the offset is subtracted when civil fields
 * come in and added back when they go out. FromCivil and ParseRFC3339 end in FromUnix, which
 * brings the nanoseconds into 0..999999999, and the two text writers start from Civil. The day
 * arithmetic rounds down rather than towards zero, so that instants before 1970 land on the right
 * day.
 */
#include "internal/base/time.h"

#include <charconv>

#include "internal/base/format.h"

namespace base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Division rounded down; b must not be zero. C++ rounds towards zero, so -1 / 86400 is 0, while
// the day of second -1 is day -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result is in 0..b-1, also when a is negative: floorMod(-1, 12) is 11.
std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  std::int64_t era = floorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, through the same March-based year.
void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  std::int64_t era = floorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. Day 1460, the leap day ending
  // the fourth year, becomes 1459 / 365 = 3 and stays in year 3 instead of opening year 4.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
int daysIn(std::int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// width is the least number of digits, without the sign: -5 at width 2 gives "-05". Longer numbers
// are not cut.
void appendInt(std::string& out, std::int64_t v, int width) {
  char buf[32];
  bool neg = v < 0;
  // Negated as unsigned, since the lowest int64 has no positive counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  int n = static_cast<int>(r.ptr - buf);
  if (neg) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  out.append(buf, r.ptr);
}

// Fraction digits of ns: `digits` of them, or trimmed of trailing zeros (nothing when zero) when
// trim is set.
void appendFraction(std::string& out, std::int32_t ns, int digits, bool trim, char point) {
  // Filled from the right so that leading zeros are kept: 5000000 ns becomes "005000000". ns must
  // be 0..999999999 and digits at most 9.
  char buf[9];
  std::int32_t v = ns;
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // Returns before the point is written, so a whole second leaves no trailing point.
    if (n == 0) return;
  }
  out.push_back(point);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendOffset(std::string& out, std::int32_t offset, bool zForUTC, bool colon, bool minutes) {
  if (zForUTC && offset == 0) {
    out.push_back('Z');
    return;
  }
  std::int32_t m = offset / 60;  // whole minutes, towards zero
  // The sign comes from the whole minutes, so an offset of -30 seconds prints as +00:00. -12600
  // seconds is -210 minutes and prints as -03:30.
  out.push_back(m < 0 ? '-' : '+');
  if (m < 0) m = -m;
  appendInt(out, m / 60, 2);
  if (minutes) {
    if (colon) out.push_back(':');
    appendInt(out, m % 60, 2);
  }
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// at must not be past the end of s, or substr throws. Near the end substr gives a shorter piece,
// which then does not match.
bool startsWith(std::string_view s, std::size_t at, std::string_view p) { return s.substr(at, p.size()) == p; }

}  // namespace

const Error& ErrInvalidTime() {
  static const Error e = NewSentinel("invalid time");
  return e;
}

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  Time t;
  // Nanoseconds outside one second carry into the seconds: -1 becomes one second less and
  // 999999999.
  t.unix_ = seconds + floorDiv(nanos, kSecond);
  t.nanos_ = static_cast<std::int32_t>(floorMod(nanos, kSecond));
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int nanos,
                     std::int32_t offsetSeconds) {
  std::int64_t y = year;
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  // Month 0 gives m0 = -1, which is December of the year before.
  y += floorDiv(m0, 12);
  int m = static_cast<int>(floorMod(m0, 12)) + 1;
  // The days are added to the first of the month, so 31 April runs on to 1 May and day 0 is the
  // last day of the month before.
  std::int64_t days = daysFromCivil(y, m, 1) + (static_cast<std::int64_t>(day) - 1);
  std::int64_t secs = days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                      static_cast<std::int64_t>(minute) * 60 + second - offsetSeconds;
  return FromUnix(secs, nanos, offsetSeconds);
}

// The offset is not compared, so the zero time shown in another offset is still zero.
bool Time::IsZero() const { return unix_ == Time().unix_ && nanos_ == 0; }

Time Time::In(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(unix_)); }

CivilTime Time::Civil() const {
  std::int64_t local = unix_ + offset_;
  std::int64_t days = floorDiv(local, kSecondsPerDay);
  // Always 0..86399: at offset 0, second -1 is day -1 with 86399 left, 23:59:59 on 1969-12-31.
  std::int64_t secs = local - days * kSecondsPerDay;
  CivilTime c;
  std::int64_t y;
  civilFromDays(days, y, c.month, c.day);
  c.year = static_cast<int>(y);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nanos_;
  c.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return c;
}

Time Time::AddNanos(std::int64_t ns) const {
  Time t = *this;
  // Both parts are below one second and not negative, so the sum carries at most one second, and
  // subtracting needs no case of its own.
  std::int64_t total = static_cast<std::int64_t>(nanos_) + floorMod(ns, kSecond);
  t.unix_ = unix_ + floorDiv(ns, kSecond) + total / kSecond;
  t.nanos_ = static_cast<std::int32_t>(total % kSecond);
  return t;
}

std::int64_t NanosBetween(const Time& a, const Time& b) {
  // 64 bits of nanoseconds span only about 292 years, so the product is made in 128 bits and then
  // clamped.
  __int128 d = static_cast<__int128>(a.unix_ - b.unix_) * kSecond + (a.nanos_ - b.nanos_);
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

std::string Time::RFC3339() const {
  CivilTime c = Civil();
  std::string out;
  out.reserve(36);
  appendInt(out, c.year, 4);
  out.push_back('-');
  appendInt(out, c.month, 2);
  out.push_back('-');
  appendInt(out, c.day, 2);
  out.push_back('T');
  appendInt(out, c.hour, 2);
  out.push_back(':');
  appendInt(out, c.minute, 2);
  out.push_back(':');
  appendInt(out, c.second, 2);
  appendFraction(out, nanos_, 9, true, '.');
  appendOffset(out, offset_, true, true, true);
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  // At most 64 bytes of the input are quoted, which keeps the error short for long input.
  auto bad = [&] { return Wrap(ErrInvalidTime(), Sprintf("invalid RFC 3339 time %q", text.substr(0, 64))); };
  std::size_t i = 0;
  // Reads exactly n digits, with no sign or space, and moves i only on success.
  auto digits = [&](int n, int& out) {
    if (i + static_cast<std::size_t>(n) > text.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char ch = text[i + static_cast<std::size_t>(k)];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  };
  auto lit = [&](char a, char b = 0) {
    // b is tested first, so that without a second choice a NUL byte in the text does not match.
    if (i < text.size() && (text[i] == a || (b && text[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day) || !lit('T', 't') ||
      !digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') || !digits(2, second)) {
    return bad();
  }
  int nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are read but not stored, which also keeps nanos from overflowing.
      if (n < 9) nanos = nanos * 10 + (text[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" is 5, then eight more zeros make it 500000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (lit('Z', 'z')) {
    offset = 0;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    bool neg = text[i] == '-';
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  if (i != text.size()) return bad();
  // Checked here because FromCivil would quietly turn 31 April into 1 May. The month test comes
  // before daysIn, which needs a valid month.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

// Walks the layout once. A matched token writes its field and continues the loop; a break leaves
// only the switch and reaches the literal copy at the end. Longer tokens are tried before their
// own beginnings: with "2" before "2006", the year would print as the day followed by "006".
std::string Time::Format(std::string_view layout) const {
  CivilTime c = Civil();
  std::string out;
  std::size_t i = 0;
  while (i < layout.size()) {
    auto take = [&](std::string_view token) {
      if (!startsWith(layout, i, token)) return false;
      i += token.size();
      return true;
    };
    char ch = layout[i];
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch) {
      case 'J':
        if (take("January")) {
          out += kMonths[c.month - 1];
          continue;
        }
        if (take("Jan")) {
          out.append(kMonths[c.month - 1], 3);
          continue;
        }
        break;
      case 'M':
        if (take("Monday")) {
          out += kDays[c.weekday];
          continue;
        }
        if (take("Mon")) {
          out.append(kDays[c.weekday], 3);
          continue;
        }
        break;
      case '0':
        if (take("01")) {
          appendInt(out, c.month, 2);
          continue;
        }
        if (take("02")) {
          appendInt(out, c.day, 2);
          continue;
        }
        if (take("03")) {
          appendInt(out, hour12, 2);
          continue;
        }
        if (take("04")) {
          appendInt(out, c.minute, 2);
          continue;
        }
        if (take("05")) {
          appendInt(out, c.second, 2);
          continue;
        }
        if (take("06")) {
          appendInt(out, floorMod(c.year, 100), 2);
          continue;
        }
        break;
      case '1':
        if (take("15")) {
          appendInt(out, c.hour, 2);
          continue;
        }
        if (take("1")) {
          appendInt(out, c.month, 1);
          continue;
        }
        break;
      case '2':
        if (take("2006")) {
          appendInt(out, c.year, 4);
          continue;
        }
        if (take("2")) {
          appendInt(out, c.day, 1);
          continue;
        }
        break;
      case '3':
        // A 3, 4 or 5 that starts a token is a field by itself, so these digits cannot be literal
        // text there.
        ++i;
        appendInt(out, hour12, 1);
        continue;
      case '4':
        ++i;
        appendInt(out, c.minute, 1);
        continue;
      case '5':
        ++i;
        appendInt(out, c.second, 1);
        continue;
      case 'P':
        if (take("PM")) {
          out += c.hour >= 12 ? "PM" : "AM";
          continue;
        }
        break;
      case 'p':
        if (take("pm")) {
          out += c.hour >= 12 ? "pm" : "am";
          continue;
        }
        break;
      case 'Z':
        // Longest first, or "Z07" would match and leave ":00" as literal text.
        if (take("Z07:00")) {
          appendOffset(out, offset_, true, true, true);
          continue;
        }
        if (take("Z0700")) {
          appendOffset(out, offset_, true, false, true);
          continue;
        }
        if (take("Z07")) {
          appendOffset(out, offset_, true, false, false);
          continue;
        }
        break;
      case '-':
        if (take("-07:00")) {
          appendOffset(out, offset_, false, true, true);
          continue;
        }
        if (take("-0700")) {
          appendOffset(out, offset_, false, false, true);
          continue;
        }
        if (take("-07")) {
          appendOffset(out, offset_, false, false, false);
          continue;
        }
        break;
      case '.':
      case ',': {
        // ".000" (fixed digits) or ".999" (trailing zeros dropped), not followed by a digit.
        std::size_t j = i + 1;
        char d = j < layout.size() ? layout[j] : 0;
        if (d == '0' || d == '9') {
          while (j < layout.size() && layout[j] == d) ++j;
          // Keeps "02.01.2006" a date: the 0 after the first point is followed by 1, so the point
          // is literal and "01" is read as the month.
          bool digitAfter = j < layout.size() && layout[j] >= '0' && layout[j] <= '9';
          int n = static_cast<int>(j - i - 1);
          if (!digitAfter && n <= 9) {
            // For 120000000 ns, ".000" writes ".120" and ".999" writes ".12". The layout's own
            // point or comma is kept.
            appendFraction(out, nanos_, n, d == '9', ch);
            i = j;
            continue;
          }
        }
        break;
      }
      default: break;
    }
    // Bytes that start no token are copied one at a time, so UTF-8 text in a layout comes through
    // whole.
    out.push_back(ch);
    ++i;
  }
  return out;
}

}  // namespace base
