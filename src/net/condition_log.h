// A bound on the log lines about a lasting condition of a service (accept running out of
// descriptors, every connection slot taken, the request memory spent): the first line is logged,
// and then at most one per interval, however often the condition is met.
//
//   if (busyLog_.Allow()) Logf("policy: all {} connection slots are busy; new connections wait", n);
//
// (Per-request error lines, which are counted rather than dropped, go through base/log_limit.h.)
// Thread safety: Allow may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace korvo::net {

class ConditionLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConditionLog(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}

  // True when a line may be logged now: the first time, then once the interval has passed since
  // the last line let through.
  bool Allow() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = last_.load(std::memory_order_relaxed);
    if (last != kNever && Clock::duration(now - last) < interval_) return false;
    return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  const Clock::duration interval_;
  std::atomic<Clock::rep> last_{kNever};
};

}  // namespace korvo::net
