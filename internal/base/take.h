// KX_TAKE(var, expr): evaluates a Result, returns its error from the enclosing function, or
// binds its value to var.
#pragma once

#include <utility>

#define KX_TAKE(var, expr)              \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)
