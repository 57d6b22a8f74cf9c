// Error values. An Error carries a message and, when it wraps another error, that cause.
//
// Errors are values: StatusOr<T> holds a T or an Error. Wrapping adds a prefix naming the step
// that failed ("api lookup: connection refused") and keeps the cause reachable through
// Cause(). Sentinel errors ("timeout", "database not open", ...) are created once with
// Error::Sentinel and compared by identity through the chain with Is(), never by text.
//
// Error is a cheap handle (one shared pointer) and is immutable, so it may be copied freely
// and passed between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace korvo {

class Error {
 public:
  // An error with the given message and no cause. Two errors made this way are never Is()
  // each other, even with equal text.
  explicit Error(std::string message);
  // The default error has the message "error"; it exists so containers and StatusOr<void> work.
  Error();

  // A sentinel: keep it in a function-local static or a global and return copies of it.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // The full text, prefixes included.
  const std::string& Message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }
  // True when this error or any error in its cause chain is the same error as target.
  bool Is(const Error& target) const;

  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error WithCause(std::string message, const Error& cause);

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "prefix: <cause message>", with cause reachable.
Error Wrap(std::string_view prefix, const Error& cause);

// An error with its own full message that still Is() cause: for a failure whose text is fixed
// but that must stay recognisable by the sentinel behind it.
Error WithCause(std::string message, const Error& cause);

// A new error from a format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class T>
using StatusOr = expected<T, Error>;
using Status = expected<void, Error>;

// Shorthand for returning an error from a function that returns StatusOr<T> or Status.
inline unexpected<Error> Fail(Error e) { return unexpected<Error>(std::move(e)); }
inline unexpected<Error> Fail(std::string message) { return unexpected<Error>(Error(std::move(message))); }
inline unexpected<Error> Fail(const char* message) { return unexpected<Error>(Error(std::string(message))); }

// The text of errno value err ("no such file or directory" style as the C library prints it).
std::string ErrnoText(int err);

}  // namespace korvo

template <>
struct fmt::formatter<korvo::Error> : fmt::formatter<std::string_view> {
  auto format(const korvo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
