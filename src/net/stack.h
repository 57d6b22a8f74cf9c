// The network plumbing assembled as the agent uses it: the loop, the one resolver and the one
// HTTP client on it, started together and ended in the right order (the loop stops before what
// runs on it goes). The entry point makes one; tools, benchmarks and tests make their own.
#pragma once

#include <cstddef>

#include "net/http_client.h"
#include "net/loop.h"
#include "net/resolver.h"

namespace korvo::net {

struct StackOptions {
  size_t threads = Loop::DefaultThreads();
  ResolverOptions resolver{};
};

class Stack {
 public:
  // Starts the loop's threads.
  explicit Stack(StackOptions opts = {})
      : loop(opts.threads), resolver(loop.Executors(), std::move(opts.resolver)),
        http(loop.Executors(), resolver) {
    loop.Start();
  }
  ~Stack() { loop.Stop(); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Runs a coroutine on the loop and waits for it (see RunSync).
  template <class T>
  T Run(awaitable<T> a) {
    return RunSync(loop.Executor(), std::move(a));
  }

  Loop loop;
  Resolver resolver;
  HTTPClient http;
};

}  // namespace korvo::net
