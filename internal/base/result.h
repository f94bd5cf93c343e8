// Result<T>: a value or an Error, never both.
#pragma once

#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace base {

// Taking the value of a failed Result is a fault of the calling code: it ends the program with
// the error's text on stderr, in every build, rather than read a value that is not there.
[[noreturn]] void ValueOfFailedResult(const Error& err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // An empty err is a fault of the code that made it: the Result holds EmptyResultError()
  // rather than pass for a success without a value.
  Result(Error err) : err_(err ? std::move(err) : EmptyResultError()) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  void check() const {
    if (err_) ValueOfFailedResult(err_);
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace base

// KX_TAKE(var, expr): evaluates a Result, returns its error from the enclosing function, or
// binds its value to var. Over a Result of a pointer or an optional, var is that pointer or
// optional: read each use.
#define KX_TAKE(var, expr)              \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

// KX_TAKE_OR(var, expr, mapErr): the same, but returns mapErr(error) instead of the error itself;
// mapErr is anything callable with a const base::Error&.
#define KX_TAKE_OR(var, expr, mapErr)             \
  auto var##_r = (expr);                          \
  if (!var##_r) return (mapErr)(var##_r.error()); \
  auto var = std::move(*var##_r)

// Returns the error of a Result (or an Error) from the enclosing function.
#define KX_TRY_ERR(expr)            \
  do {                              \
    ::base::Error kx_err_ = (expr); \
    if (kx_err_) return kx_err_;    \
  } while (0)
