// Blocking writes of the verdict cache, for tests, tools' tests and benchmarks that prepare a
// cache file or measure a durable write. The agent itself never waits for a write: a check
// resumes when the cache's writer calls back (Cache::SetAllAsync). Header only: a test that
// includes it links the cache itself.
#pragma once

#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "cache/cache.h"

namespace korvo::testing {

// Stores the entries as SetAllAsync does and returns once all are durable or failed, with each
// entry's outcome in order. Must not be called on the cache's writer thread.
inline std::vector<Status> SetAllNow(cache::Cache& c, std::vector<cache::Cache::Entry> entries) {
  // The callback owns the promise with the caller, so the writer never touches a promise that
  // the returning caller has already destroyed.
  auto done = std::make_shared<std::promise<std::vector<Status>>>();
  auto outcome = done->get_future();
  c.SetAllAsync(std::move(entries), [done](std::vector<Status> st) { done->set_value(std::move(st)); });
  return outcome.get();
}

// Stores r under key, stamped with the current time; durable when it returns. The store's errors
// ("key required", "key too large", a failed commit).
inline Status SetNow(cache::Cache& c, std::string_view key, cache::Result r) {
  std::vector<Status> out = SetAllNow(c, {cache::Cache::Entry{.key = key, .result = std::move(r)}});
  return std::move(out.front());
}

}  // namespace korvo::testing
