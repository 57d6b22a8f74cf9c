// A value that is set once, from any thread, and awaited by one coroutine: the bridge from a
// callback (a resolver's answer, a finished transfer, a durable cache write, a timer) back into
// the coroutine that asked. Whichever party sets it first wins, so an answer and a deadline can
// race for it. Its mutex is held only to hand the value or the waiter over, never while either
// runs.
//
//   auto done = std::make_shared<OneShot<int>>();
//   startSomething([done](int v) { done->Set(v); });
//   int v = co_await done->Wait();
#pragma once

#include <memory>
#include <optional>

#include "base/thread_safety.h"
#include "net/asio.h"

namespace korvo::net {

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Sets the value and resumes the waiter, if one waits, on the waiter's own executor. True when
  // this call set it; false when it had been set before (this value is dropped).
  bool Set(T value) {
    std::unique_ptr<waiter> w;
    {
      MutexLock lock(mu_);
      if (set_) return false;
      set_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return true;
      }
      w = std::move(waiter_);
    }
    w->Resume(std::move(value));
    return true;
  }

  bool IsSet() const {
    MutexLock lock(mu_);
    return set_;
  }

  // The value, once set. Await it at most once.
  awaitable<T> Wait() {
    return asio::async_initiate<decltype(use_awaitable), void(T)>(
        [this](auto handler) {
          std::optional<T> v;
          {
            MutexLock lock(mu_);
            if (!value_) {
              waiter_ = std::make_unique<holder<decltype(handler)>>(std::move(handler));
              return;
            }
            v.emplace(std::move(*value_));
            value_.reset();
          }
          holder<decltype(handler)>(std::move(handler)).Resume(std::move(*v));
        },
        use_awaitable);
  }

 private:
  struct waiter {
    virtual ~waiter() = default;
    virtual void Resume(T value) = 0;
  };
  template <class Handler>
  struct holder final : waiter {
    explicit holder(Handler h) : handler(std::move(h)) {}
    // Never resumes the coroutine on the setter's thread (which may be a resolver's callback or
    // the cache's writer): the handler goes to the coroutine's executor.
    void Resume(T value) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }
    Handler handler;
  };

  mutable Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
  std::optional<T> value_ GUARDED_BY(mu_);
  std::unique_ptr<waiter> waiter_ GUARDED_BY(mu_);
};

}  // namespace korvo::net
