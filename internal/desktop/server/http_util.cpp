/*
 * Converts between HTTP or URL text and plain values: escapes, query values, dates, numbers and
 * Content-Range. The functions share no state, and malformed input comes back as nullopt or an
 * empty string rather than an exception. Both unescape forms run the same loop and differ only in
 * how they take "+".
 */
#include "internal/desktop/server/http_util.h"

#include <charconv>

#include "internal/base/encoding.h"

namespace desktop {

namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two digits must follow the "%": in "%4" i + 2 equals the size and the text is refused,
      // while "%41" passes and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = base::HexDigitValue(static_cast<unsigned char>(s[i + 1]));
      const int lo = base::HexDigitValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string decimal(std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, p);
}

namespace {

std::string two(int v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<std::string> pathUnescape(std::string_view path) { return unescape(path, false); }
std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Without "=" the whole pair is the key. A key with a malformed escape matches nothing and the
    // search goes on.
    auto k = queryUnescape(pair.substr(0, eq));
    if (k && *k == key) {
      auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // The first match settles the answer even when its value is malformed: "a=%zz&a=1" gives "",
      // not "1".
      return v ? *v : std::string();
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string httpDate(const base::Time& t) {
  // The text ends in "GMT", so the fields must be taken in UTC. Months count from 1 and the table
  // from 0.
  const base::CivilTime c = t.UTC().Civil();
  return std::string(kDays[c.weekday]) + ", " + two(c.day) + " " + kMonths[c.month - 1] + " " + decimal(c.year) + " " +
         two(c.hour) + ":" + two(c.minute) + ":" + two(c.second) + " GMT";
}

std::optional<base::Time> parseHttpDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, month = 0;
  for (int m = 0; m < 12; ++m) {
    if (s.substr(8, 3) == kMonths[m]) month = m + 1;
  }
  if (month == 0 || !decimalDigits(s.substr(5, 2), day) || !decimalDigits(s.substr(12, 4), year) ||
      !decimalDigits(s.substr(17, 2), hour) || !decimalDigits(s.substr(20, 2), minute) ||
      !decimalDigits(s.substr(23, 2), second)) {
    return std::nullopt;
  }
  // Second 60 is let through because a leap second is written that way.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return base::Time::FromCivil(year, month, day, hour, minute, second, 0, 0);
}

std::string contentRange(std::int64_t start, std::int64_t length, std::int64_t size) {
  // The last position is inclusive: start 100 and length 50 of 1000 give "bytes 100-149/1000".
  return "bytes " + decimal(start) + "-" + decimal(start + length - 1) + "/" + decimal(size);
}

}  // namespace desktop
