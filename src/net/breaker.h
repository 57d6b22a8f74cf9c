// A circuit breaker for a remote service that may hang: after Threshold consecutive failed calls
// it opens, and calls are refused at once for OpenFor (less up to Jitter of it, at random, so a
// fleet of agents does not probe in step); then one call goes through as a probe while the others
// are still refused; the probe's success closes the breaker, its failure opens it again.
//
// The caller decides what a failure is (a time-out or a connection error, say, and not an
// answer the service gave) and reports every admitted call's outcome once. Outcomes of calls
// admitted before the breaker opened are ignored while it is open: only the probe decides.
//
// OnChange runs on every change of state, on the thread that caused it and with the breaker's
// lock held, so that the changes reach it one at a time and in the order they happened (a gauge
// it sets ends with the state the breaker is in): the owner logs there and sets its gauge. It may
// call Current, and must not call Allow or Record.
//
// Thread safety: every member may be called from any thread. One breaker is meant to be shared
// by every caller of its service, whatever thread they run on: what it learns from one caller
// (five time-outs) holds for all of them. A small mutex guards the state; while the breaker is
// closed and no failure is pending, Allow and a success's Record read only atomics and take no
// lock, so callers of a healthy service never wait for each other here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <random>

#include "base/thread_safety.h"

namespace korvo::net {

struct BreakerOptions {
  int Threshold = 5;
  std::chrono::nanoseconds OpenFor = std::chrono::seconds(5);
  // The fraction of OpenFor taken off at random each time it opens (0: exactly OpenFor).
  double Jitter = 0;
  // The clock (tests); steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> Now{};
};

class Breaker {
 public:
  enum class State { kClosed, kOpen, kProbing };
  // What Allow grants: a call (closed), the one probe, or nothing (fail at once).
  enum class Admit { kCall, kProbe, kRefused };

  using ChangeFn = std::function<void(State from, State to)>;

  explicit Breaker(BreakerOptions opts = {}, ChangeFn onChange = {});
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Asks to make a call. A probe that has been out for longer than OpenFor without an outcome
  // counts as lost, and the next caller becomes the probe.
  Admit Allow() EXCLUDES(mu_);
  // The outcome of a call Allow admitted (not for kRefused).
  void Record(Admit how, bool ok) EXCLUDES(mu_);
  // The service was seen to work outside the calls (a connection to it was made and answered):
  // closes the breaker and forgets the failures, as a probe's success does, from any state. A
  // probe still out then decides nothing.
  void MarkHealthy() EXCLUDES(mu_);

  // Takes no lock.
  State Current() const { return published_.load(std::memory_order_acquire); }

 private:
  std::chrono::steady_clock::time_point now() const;
  void setLocked(State to) REQUIRES(mu_);
  void setFailuresLocked(int n) REQUIRES(mu_);
  // Opens the breaker from now on.
  void openLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const BreakerOptions opts_;
  const ChangeFn onChange_;
  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::kClosed;
  int failures_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point until_ GUARDED_BY(mu_){};        // open: refuse until
  std::chrono::steady_clock::time_point probeSince_ GUARDED_BY(mu_){};   // probing: sent at
  std::minstd_rand rng_ GUARDED_BY(mu_);
  // Copies of state_ and of failures_ > 0, written under mu_, read without it by the fast paths.
  std::atomic<State> published_{State::kClosed};
  std::atomic<bool> failing_{false};
};

const char* StateName(Breaker::State s);

}  // namespace korvo::net
