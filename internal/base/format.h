// The message formatter for the program's texts, which use Go-style verbs:
//   %s %v  text of the value (an Error gives its message)
//   %d     integer            %x %X  hexadecimal (of an integer, or of a text's bytes)
//   %08X   zero-padded width  %q     double-quoted, escaped text
//   %.1f %.2f  fixed decimals (locale-independent)   %%  a percent sign
//   %w     like %v; with Errorf the Error argument becomes the new error's cause
// A verb with no value left writes "%!d(MISSING)"; values left over are appended as
// "%!(EXTRA <type>=<value>, ...)"; a verb that does not fit its value writes "%!d(<type>=<value>)".
// Runtime text is never a format string: pass it as a value to "%s".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace base {

class Arg {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, Error>;

  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const std::string& s) : v_(s) {}
  Arg(const char* s) : v_(std::string(s ? s : "")) {}
  Arg(bool b) : v_(b) {}
  Arg(double d) : v_(d) {}
  Arg(float d) : v_(static_cast<double>(d)) {}
  Arg(const Error& e) : v_(e) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Arg(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Arg(I i) : v_(static_cast<std::uint64_t>(i)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string FormatArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<Arg>{Arg(args)...});
}

// An Error with the formatted text; the Error given to the first %w is kept as its cause.
Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, std::vector<Arg>{Arg(args)...});
}

// Go's %q of a text: double quotes, with \" \\ \n \r \t, other control bytes as \x.., invalid
// UTF-8 bytes as \x.., and the rest of UTF-8 as it is.
std::string Quote(std::string_view s);

// A number with exactly `decimals` digits after the point, rounded correctly from the double's
// exact value (as glibc's printf and Go do), the same bytes on every target and locale.
std::string FormatFixed(double value, int decimals);

// A size as the users read it: from 1 GiB "%.2f GB", from 1 MiB "%.1f MB" (both with a decimal
// comma: "1,5 MB"), from 1024 whole "KB" rounded, else "<n> byte".
std::string HumanSize(std::int64_t bytes);

}  // namespace base
