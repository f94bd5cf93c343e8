/*
 * Implements error chains as shared, immutable nodes: a text node ends a chain and a wrapping node
 * points to its cause. Identity checks and the search for system words both follow Unwrap from the
 * outermost error until an empty handle.
 */
#include "internal/base/error.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/result.h"

namespace base {

namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string m, std::string system = "") : message_(std::move(m)), system_(std::move(system)) {}
  std::string Message() const override { return message_; }
  std::string SystemText() const override { return system_; }

 private:
  std::string message_, system_;
};

// Leaves SystemText to the base class, so the cause's words show through the wrapper.
class WrapError final : public ErrorBase {
 public:
  WrapError(std::string m, Error cause) : message_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error ErrorBase::Unwrap() const { return Error(); }

std::string ErrorBase::SystemText() const { return Unwrap().SystemText(); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; the loop stops at an empty handle and could not
  // compare it.
  if (!target) return !impl_;
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.impl_ == target.impl_) return true;
  }
  return false;
}

Error New(std::string message) { return Error(std::make_shared<TextError>(std::move(message))); }

Error NewWithSystemText(std::string message, std::string systemText) {
  return Error(std::make_shared<TextError>(std::move(message), std::move(systemText)));
}

Error Wrap(Error cause, std::string message) {
  return Error(std::make_shared<WrapError>(std::move(message), std::move(cause)));
}

const Error& EmptyResultError() {
  // One static handle gives callers the same object, which comparison by identity needs.
  static const Error e = NewSentinel("internal error: a failed result without an error");
  return e;
}

void ValueOfFailedResult(const Error& err) {
  std::string text = "fatal: the value of a failed result was taken: " + err.Message() + "\n";
  std::fputs(text.c_str(), stderr);
  // Flushes first, since abort need not write out buffered streams.
  std::fflush(stderr);
  std::abort();
}

Error WrapText(const Error& cause, std::string message) {
  // Reads the system words through the whole chain before the cause is dropped.
  return NewWithSystemText(std::move(message), cause.SystemText());
}

}  // namespace base
