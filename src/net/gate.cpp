// The gate's entries, its closers and the wake-up of the closers by the last one out.
#include "net/gate.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>

namespace korvo::net {

Gate::~Gate() { std::lock_guard lock(mu_); }

bool Gate::TryEnter() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  do {
    if (s & kClosed) return false;
  } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

void Gate::Leave() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (s == (kClosed | 1)) break;  // the last one out of a closed gate: below
    if (state_.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
  // Nothing can enter any more and nobody else is inside, so the state changes only here. The lock
  // is taken before the count reaches zero: a closer that sees zero then waits for the lock before
  // it may destroy the gate.
  std::lock_guard lock(mu_);
  state_.fetch_sub(1, std::memory_order_acq_rel);
  for (auto& t : waiters_) asio::post(t->get_executor(), [t] { t->cancel(); });
  waiters_.clear();
  state_.notify_all();
}

awaitable<bool> Gate::Close(Deadline deadline) {
  uint64_t s = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  if (s == kClosed) {
    std::lock_guard lock(mu_);  // a last Leave may still be waking
    co_return true;
  }
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_at(deadline.When());
  {
    std::lock_guard lock(mu_);
    if (state_.load(std::memory_order_acquire) == kClosed) co_return true;
    waiters_.push_back(timer);
  }
  // The wake-up is posted to this coroutine's own executor, so it cannot run before the wait has begun.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  std::lock_guard lock(mu_);
  std::erase(waiters_, timer);
  co_return state_.load(std::memory_order_acquire) == kClosed;
}

void Gate::WaitEmpty() {
  for (uint64_t s = state_.load(std::memory_order_acquire); (s & ~kClosed) != 0; s = state_.load(std::memory_order_acquire))
    state_.wait(s, std::memory_order_acquire);
  std::lock_guard lock(mu_);
}

}  // namespace korvo::net
