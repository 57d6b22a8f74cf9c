// A point on the steady clock by which an operation must be finished.
#pragma once

#include <chrono>

#include "base/error.h"

namespace korvo {

// The error every operation bounded by a Deadline wraps when that deadline passed before or
// while it ran, whatever its message says; test for it with Is().
const Error& ErrDeadlineExceeded();

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline that never passes.
  Deadline() : when_(Clock::time_point::max()) {}
  explicit Deadline(Clock::time_point when) : when_(when) {}
  static Deadline After(std::chrono::nanoseconds d) { return Deadline(Clock::now() + d); }

  Clock::time_point When() const { return when_; }
  bool IsSet() const { return when_ != Clock::time_point::max(); }
  bool Expired() const { return Clock::now() >= when_; }
  // Time left, never negative; a very large value when the deadline is not set.
  std::chrono::nanoseconds Remaining() const {
    if (!IsSet()) return std::chrono::nanoseconds::max();
    auto now = Clock::now();
    return now >= when_ ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(when_ - now);
  }
  // The earlier of the two.
  Deadline Min(Deadline other) const { return when_ <= other.when_ ? *this : other; }

 private:
  Clock::time_point when_;
};

}  // namespace korvo
