// A running loop with the agent's resolver and HTTP client on it, for the tests of this folder.
#pragma once

#include "net/http_client.h"
#include "net/loop.h"
#include "net/resolver.h"

namespace korvo::net {

struct TestNet {
  explicit TestNet(ResolverOptions r = {}, HTTPClientOptions h = {})
      : resolver(loop.Executor(), std::move(r)), http(loop.Executor(), resolver, std::move(h)) {
    loop.Start();
  }
  // The loop stops before what runs on it goes.
  ~TestNet() { loop.Stop(); }

  template <class T>
  T Run(awaitable<T> a) {
    return RunSync(loop.Executor(), std::move(a));
  }

  Loop loop{2};
  Resolver resolver;
  HTTPClient http;
};

}  // namespace korvo::net
