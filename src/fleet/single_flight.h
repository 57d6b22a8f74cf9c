// One lookup per key at a time on this host: the first check that misses the local cache for a
// key leads (it looks the key up); every check that misses it for the same key while the lookup
// runs waits for the leader's result instead of asking again, and one that comes after the
// result but before the leader has stored it takes the result at once. So 64 connections asking
// about one new sender at the same moment cause one lookup.
//
// A waiter obeys its own deadline: when it passes first, the waiter gives up (and the lookup goes
// on for the others). A leader whose Lead goes without a result (its coroutine was destroyed)
// wakes its waiters with nothing, and one of them leads next.
//
// Thread safety: the table is shared by the checks of every loop context. Join, Done and a Lead's
// end may run on any thread; one Mutex guards the table and is held only to find, add or remove
// an entry and to take its waiters, never while anybody is woken or waits. A waiter resumes on
// its own executor (OneShot posts there), never on the leader's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/thread_safety.h"
#include "net/asio.h"
#include "net/one_shot.h"

namespace korvo::fleet {

template <class T>
class SingleFlight {
  struct Woken {
    std::optional<T> value;  // none: the leader went without a result, or the deadline passed
    bool timedOut = false;
  };
  using Waiter = net::OneShot<Woken>;
  struct Flight {
    bool done = false;
    std::optional<T> value;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The leader's hold on its key. The key stays in the table (so that later checks wait, or take
  // the result) until the Lead is destroyed: keep it until the result is stored locally.
  class Lead {
   public:
    Lead() = default;
    Lead(Lead&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), f_(std::move(o.f_)) {}
    Lead& operator=(Lead&& o) noexcept {
      if (this != &o) {
        end();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = std::move(o.key_);
        f_ = std::move(o.f_);
      }
      return *this;
    }
    ~Lead() { end(); }

    explicit operator bool() const { return owner_ != nullptr; }

    // The result: every waiter resumes with it, and every check that joins until the Lead ends
    // takes it. Once.
    void Done(const T& value) {
      if (owner_ == nullptr) return;
      std::vector<std::shared_ptr<Waiter>> w;
      {
        MutexLock lock(owner_->mu_);
        if (f_->done) return;
        f_->done = true;
        f_->value = value;
        w.swap(f_->waiters);
      }
      for (auto& one : w) one->Set(Woken{.value = value, .timedOut = false});
    }

   private:
    friend class SingleFlight;
    Lead(SingleFlight* owner, std::string key, std::shared_ptr<Flight> f)
        : owner_(owner), key_(std::move(key)), f_(std::move(f)) {}
    void end() {
      if (owner_ == nullptr) return;
      std::vector<std::shared_ptr<Waiter>> w;
      {
        MutexLock lock(owner_->mu_);
        if (!f_->done) w.swap(f_->waiters);
        auto it = owner_->flights_.find(key_);
        if (it != owner_->flights_.end() && it->second == f_) owner_->flights_.erase(it);
      }
      for (auto& one : w) one->Set(Woken{});
      owner_ = nullptr;
    }

    SingleFlight* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<Flight> f_;
  };

  // What Join gives: the lead, or the result of a finished lookup, or a wait for a running one.
  struct Turn {
    Lead lead;
    std::optional<T> ready;
    std::shared_ptr<Waiter> wait;
  };

  Turn Join(std::string_view key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto [it, fresh] = flights_.try_emplace(std::string(key));
    if (fresh) {
      it->second = std::make_shared<Flight>();
      return Turn{.lead = Lead(this, it->first, it->second), .ready = {}, .wait = {}};
    }
    if (it->second->done) return Turn{.lead = {}, .ready = it->second->value, .wait = {}};
    auto w = std::make_shared<Waiter>();
    it->second->waiters.push_back(w);
    return Turn{.lead = {}, .ready = {}, .wait = std::move(w)};
  }

  struct Waited {
    std::optional<T> value;
    bool timedOut = false;  // deadline passed first; otherwise no value means: join again
  };
  // Waits for a Turn's wait until the leader's result or the deadline, whichever comes first.
  static net::awaitable<Waited> Wait(std::shared_ptr<Waiter> w, Deadline deadline) {
    net::asio::steady_timer timer(co_await net::asio::this_coro::executor, deadline.When());
    timer.async_wait([w](const boost::system::error_code& ec) {
      if (!ec) w->Set(Woken{.value = {}, .timedOut = true});
    });
    Woken got = co_await w->Wait();
    timer.cancel();
    co_return Waited{.value = std::move(got.value), .timedOut = got.timedOut};
  }

  // Keys in the table (running or finished but not yet released). For tests.
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return flights_.size();
  }

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
};

}  // namespace korvo::fleet
