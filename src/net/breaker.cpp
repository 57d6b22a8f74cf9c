// The circuit breaker's state machine.
#include "net/breaker.h"

namespace korvo::net {

using Clock = std::chrono::steady_clock;

Breaker::Breaker(BreakerOptions opts, ChangeFn onChange)
    : opts_(std::move(opts)), onChange_(std::move(onChange)), rng_(std::random_device{}()) {}

Clock::time_point Breaker::now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

Breaker::State Breaker::openLocked(Clock::time_point t) {
  auto openFor = opts_.OpenFor;
  if (opts_.Jitter > 0) {
    std::uniform_real_distribution<double> d(0, opts_.Jitter);
    openFor -= std::chrono::duration_cast<std::chrono::nanoseconds>(openFor * d(rng_));
  }
  State from = state_;
  state_ = State::kOpen;
  until_ = t + openFor;
  failures_ = 0;
  return from;
}

Breaker::Admit Breaker::Allow() {
  Admit admit = Admit::kCall;
  bool changed = false;
  State from{};
  {
    MutexLock l(mu_);
    switch (state_) {
      case State::kClosed:
        return Admit::kCall;
      case State::kOpen: {
        auto t = now();
        if (t < until_) return Admit::kRefused;
        from = state_;
        state_ = State::kProbing;
        probeSince_ = t;
        admit = Admit::kProbe;
        changed = true;
        break;
      }
      case State::kProbing: {
        auto t = now();
        if (t - probeSince_ < opts_.OpenFor) return Admit::kRefused;
        probeSince_ = t;  // the last probe is lost; this one replaces it
        return Admit::kProbe;
      }
    }
  }
  if (changed && onChange_) onChange_(from, State::kProbing);
  return admit;
}

void Breaker::Record(Admit how, bool ok) {
  State from{}, to{};
  {
    MutexLock l(mu_);
    if (how == Admit::kRefused) return;
    if (how == Admit::kProbe) {
      if (state_ != State::kProbing) return;
      from = state_;
      if (ok) {
        state_ = to = State::kClosed;
        failures_ = 0;
      } else {
        openLocked(now());
        to = State::kOpen;
      }
    } else {
      if (state_ != State::kClosed) return;
      if (ok) {
        failures_ = 0;
        return;
      }
      if (++failures_ < opts_.Threshold) return;
      from = openLocked(now());
      to = State::kOpen;
    }
  }
  if (onChange_) onChange_(from, to);
}

Breaker::State Breaker::Current() const {
  MutexLock l(mu_);
  return state_;
}

const char* StateName(Breaker::State s) {
  switch (s) {
    case Breaker::State::kClosed: return "closed";
    case Breaker::State::kOpen: return "open";
    case Breaker::State::kProbing: return "probing";
  }
  return "unknown";
}

}  // namespace korvo::net
