// A schedule of periodic ticks that holds at most one pending tick: ticks fall every period after
// the first, whatever happens in between, and when the work of a tick runs past the next ones
// (a flush or a sweep that takes long), the next tick is due at once and the ticks missed
// meanwhile are dropped. It only keeps the time; its owner waits for Next on a timer or a
// condition variable. Not thread-safe: one owner.
#pragma once

#include <chrono>

namespace korvo::net {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick falls at first, the others every period after it; period must be positive.
  Ticker(Clock::time_point first, Clock::duration period) : next_(first), period_(period) {}

  // When the next tick falls due (time_point::max once no further tick fits on the clock).
  Clock::time_point Next() const { return next_; }
  bool Due(Clock::time_point now) const { return now >= next_; }

  // Takes the due tick; the next falls one period later, or, when that has passed already, at the
  // latest tick of the schedule not after now (so that one, and only one, is due at once).
  void Take(Clock::time_point now) {
    if (next_ > Clock::time_point::max() - period_) {
      next_ = Clock::time_point::max();  // never due again
      return;
    }
    next_ += period_;
    if (now >= next_) next_ += ((now - next_) / period_) * period_;
  }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace korvo::net
