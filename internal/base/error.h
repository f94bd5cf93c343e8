// Errors as values: an immutable message with an optional cause.
//
// An Error is a shared handle; an empty handle means "no error". Sentinels are Errors made once
// (NewSentinel) and compared by identity through the chain of causes with Is(). Richer errors
// (apperr::Error, pdf::ContentsTooSmall, ...) derive from ErrorBase and are found in a chain with As<T>().
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error;

// What every error is. Derive from it for an error with fields of its own.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's whole text, its cause's text included where the error shows it.
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Unwrap() const;
  // The words of the system or library behind the error (its own text and code, often in
  // English), kept for the log and never shown to the user, whose text is Message(): "" when
  // there are none. By default the cause's.
  virtual std::string SystemText() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool operator!() const { return impl_ == nullptr; }

  // The text; "" for no error.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  // The system's or library's words behind it, for the log; "" for none.
  std::string SystemText() const { return impl_ ? impl_->SystemText() : std::string(); }
  Error Unwrap() const;
  const ErrorBase* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorBase>& shared() const { return impl_; }

  // Identity: true when this error or any cause in its chain is the very same error as target.
  bool Is(const Error& target) const;

  // The first error in the chain (this one first) of dynamic type T, or nullptr.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (auto* p = dynamic_cast<const T*>(e.get())) return p;
    }
    return nullptr;
  }
  // Same, sharing ownership.
  template <class T>
  std::shared_ptr<const T> AsShared() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (auto p = std::dynamic_pointer_cast<const T>(e.shared())) return p;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A plain error with a fixed text.
Error New(std::string message);
// A plain error in the program's own words, with the system's or library's words behind it for
// the log (SystemText).
Error NewWithSystemText(std::string message, std::string systemText);
// A sentinel: the same as New, made once and kept in a static, compared with Is().
inline Error NewSentinel(std::string message) { return New(std::move(message)); }

// "%w": an error whose text is `message` exactly as given (write the cause's text into it when it
// should show, e.g. through Errorf("...: %w", cause)); the cause stays reachable through Unwrap,
// so Is() and As() see it.
Error Wrap(Error cause, std::string message);
// "%v": the same text, but the cause is not kept (its SystemText is).
Error WrapText(const Error& cause, std::string message);

// The internal error that a Result made from an empty Error holds.
const Error& EmptyResultError();

// Is(err, target), for symmetry with As.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace base
