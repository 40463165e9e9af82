// Errors as values.
//
// An Error is either ok (the default) or a chain of messages: each layer that
// passes an error upward wraps it with a short lower-case prefix naming its
// step, so Text() reads "load config: read config file: open x: no such file".
// The innermost cause keeps its std::error_code (when it came from the system
// or from this library's own codes) so that callers can test what happened
// without parsing text. A kind tag marks the few errors that callers must tell
// apart by kind alone; wrapping hides the kind, as it should.
#ifndef VORN_UTIL_ERROR_H_
#define VORN_UTIL_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace util {

// Codes of this project's own leaf errors, in the util error category.
enum class Errc {
  kEof = 1,        // the stream ended before the first byte asked for: "EOF"
  kUnexpectedEof,  // the stream ended part-way through: "unexpected EOF"
  kCanceled,       // a CancelContext was cancelled: "context canceled"
  kTimeout,        // a deadline passed: "i/o timeout"
};
const std::error_category& ErrorCategory();
std::error_code MakeErrorCode(Errc e);

class Error {
 public:
  Error() = default;  // ok

  // A leaf error with a text of its own and an optional kind tag (0 = none).
  static Error New(std::string text, int kind = 0);
  // A leaf error from a system or library code; its text is the code's message
  // (with "EOF", "unexpected EOF" and the other util texts for util codes).
  static Error FromCode(std::error_code code);
  static Error FromCode(Errc code) { return FromCode(MakeErrorCode(code)); }
  // errno at the call site, as a leaf error.
  static Error FromErrno(int err);

  // A new error "prefix: <this>" that keeps this one as its cause.
  Error Wrap(std::string_view prefix) const;

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true = failed

  // The whole text, prefixes and causes joined with ": ". Empty when ok.
  std::string Text() const;
  // The code of the innermost cause that has one (empty when none has).
  std::error_code Code() const;
  // True when any error in the chain carries this code.
  bool Is(std::error_code code) const;
  bool Is(Errc code) const { return Is(MakeErrorCode(code)); }
  // The kind tag of this error itself, not of its causes.
  int Kind() const { return rep_ ? rep_->kind : 0; }
  // The wrapped cause, or an ok Error for a leaf.
  Error Cause() const;

 private:
  struct Rep {
    std::string message;
    std::error_code code;
    int kind = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error. Small on purpose: what std::expected will be in C++23.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}        // NOLINT: implicit by design
  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace util

namespace std {
template <>
struct is_error_code_enum<util::Errc> : true_type {};
}  // namespace std

#endif  // VORN_UTIL_ERROR_H_
