// Small pieces of HTTP and URL text handling shared by the routes.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace desktop {

// Only decimal digits, no sign, no overflow: the numbers of headers.
template <class T>
bool decimalDigits(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A URL path with its "%XX" escapes decoded ("+" stays); nullopt for a malformed escape.
std::optional<std::string> pathUnescape(std::string_view path);
// A query component: "%XX" decoded and "+" a blank; nullopt for a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// The first value of key in a query string ("" when missing or malformed).
std::string queryValue(std::string_view query, std::string_view key);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(const base::Time& t);
// The same form back (nullopt for anything else).
std::optional<base::Time> parseHttpDate(std::string_view s);
// A number in decimal.
std::string decimal(std::int64_t v);
// "bytes <first>-<last>/<size>".
std::string contentRange(std::int64_t start, std::int64_t length, std::int64_t size);

}  // namespace desktop
