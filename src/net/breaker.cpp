// The circuit breaker's state machine.
#include "net/breaker.h"

namespace korvo::net {

using Clock = std::chrono::steady_clock;

Breaker::Breaker(BreakerOptions opts, ChangeFn onChange)
    : opts_(std::move(opts)), onChange_(std::move(onChange)), rng_(std::random_device{}()) {}

Clock::time_point Breaker::now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

void Breaker::setLocked(State to) {
  State from = state_;
  state_ = to;
  published_.store(to, std::memory_order_release);
  if (from != to && onChange_) onChange_(from, to);
}

void Breaker::setFailuresLocked(int n) {
  failures_ = n;
  failing_.store(n > 0, std::memory_order_release);
}

void Breaker::openLocked(Clock::time_point t) {
  auto openFor = opts_.OpenFor;
  if (opts_.Jitter > 0) {
    std::uniform_real_distribution<double> d(0, opts_.Jitter);
    openFor -= std::chrono::duration_cast<std::chrono::nanoseconds>(openFor * d(rng_));
  }
  until_ = t + openFor;
  setFailuresLocked(0);
  setLocked(State::kOpen);
}

Breaker::Admit Breaker::Allow() {
  if (published_.load(std::memory_order_acquire) == State::kClosed) return Admit::kCall;
  MutexLock l(mu_);
  switch (state_) {
    case State::kClosed:
      return Admit::kCall;
    case State::kOpen: {
      auto t = now();
      if (t < until_) return Admit::kRefused;
      probeSince_ = t;
      setLocked(State::kProbing);
      return Admit::kProbe;
    }
    case State::kProbing: {
      auto t = now();
      if (t - probeSince_ < opts_.OpenFor) return Admit::kRefused;
      probeSince_ = t;  // the last probe is lost; this one replaces it
      return Admit::kProbe;
    }
  }
  return Admit::kRefused;
}

void Breaker::Record(Admit how, bool ok) {
  if (how == Admit::kRefused) return;
  // A healthy service's calls: nothing to change, and no lock to take.
  if (how == Admit::kCall && ok && published_.load(std::memory_order_acquire) == State::kClosed &&
      !failing_.load(std::memory_order_acquire))
    return;
  MutexLock l(mu_);
  if (how == Admit::kProbe) {
    if (state_ != State::kProbing) return;
    if (ok) {
      setFailuresLocked(0);
      setLocked(State::kClosed);
    } else {
      openLocked(now());
    }
    return;
  }
  if (state_ != State::kClosed) return;
  if (ok) {
    setFailuresLocked(0);
    return;
  }
  setFailuresLocked(failures_ + 1);
  if (failures_ >= opts_.Threshold) openLocked(now());
}

void Breaker::MarkHealthy() {
  if (published_.load(std::memory_order_acquire) == State::kClosed && !failing_.load(std::memory_order_acquire)) return;
  MutexLock l(mu_);
  setFailuresLocked(0);
  setLocked(State::kClosed);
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
