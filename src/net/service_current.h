// What a service answers with (its checker, reporter, texts), replaceable while it serves: a
// configuration reload puts a new one in force, and every request read after that uses it, on a
// connection old or new, while a request already being handled finishes with the one it took.
//
//   net::Current<Handling> current(loop, first);
//   auto h = current.Get(ex);        // at the start of a request, on the connection's context
//   ... h->checker ...               // h keeps this one alive until the request ends
//   co_await current.Set(next);      // a reload
//
// Each context holds its own reference, through a holder of its own, so taking one per request
// changes a count that only that context's thread touches: requests on different threads never
// share a cache line for it. What is replaced is released on the thread of the last request that
// held it; its owner learns that through the pointer's own deleter or an aliasing owner.
//
// Thread safety: Get on the thread of the context ex names (a coroutine's own); Set from any
// executor, one at a time.
#pragma once

#include <memory>
#include <utility>

#include "net/asio.h"
#include "net/loop.h"
#include "net/per_context.h"

namespace korvo::net {

template <class T>
class Current {
 public:
  Current(Loop& loop, std::shared_ptr<const T> first)
      : parts_(loop.Executors(), [&first](const asio::any_io_executor&, size_t) {
          return std::make_unique<std::shared_ptr<const T>>(localTo(first));
        }) {}
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

  // The one in force on the context ex runs on.
  std::shared_ptr<const T> Get(const asio::any_io_executor& ex) { return parts_.Mine(ex); }

  // Puts next in force on every context; returns once each has it. A null next releases the
  // current one (for a service that will not take requests any more).
  awaitable<void> Set(std::shared_ptr<const T> next) {
    for (size_t i = 0; i < parts_.Size(); ++i)
      co_await asio::co_spawn(parts_.ExecutorOf(i), put(parts_[i], localTo(next)), use_awaitable);
  }

 private:
  // A reference of its own to p, with a count of its own.
  static std::shared_ptr<const T> localTo(const std::shared_ptr<const T>& p) {
    if (!p) return nullptr;
    auto holder = std::make_shared<std::shared_ptr<const T>>(p);
    return std::shared_ptr<const T>(holder, p.get());
  }
  // On the part's own context. (A function rather than a lambda: g++ 12 destroys a coroutine
  // lambda's captures twice.)
  static awaitable<void> put(std::shared_ptr<const T>& part, std::shared_ptr<const T> next) {
    part = std::move(next);
    co_return;
  }

  PerContext<std::shared_ptr<const T>> parts_;
};

}  // namespace korvo::net
