// Fleet-wide forget: an operator drops a wrong verdict from every host while the agents run.
//
// ForgetEverywhere (the operator's tool) deletes the shared verdict and appends the lookup key to
// the forget stream (sealed as keys.h says; the stream keeps about the last 10,000 entries).
// Every agent runs one ForgetFollower, which reads the stream from its last id every 2 s and
// drops each key it finds from the local cache file through the cache's writer. A read that fails
// (Redis away, a reconnect under way) changes nothing, and the next one starts from the same id,
// so what was added meanwhile is read then. A new follower starts one time to live back: an
// older forget has nothing left to drop, since every entry stored before it has expired.
//
// Thread safety: Poll runs on one coroutine at a time; Start and Stop are the owner's, and Stop
// must not run on one of the loop's threads (it waits for the follower's task to end).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "cache/record.h"
#include "fleet/keys.h"
#include "net/asio.h"
#include "redis/reply.h"

namespace korvo::cache {
class Cache;
}

namespace korvo::fleet {

// About how many forget entries the stream keeps; older ones are trimmed as new ones come.
inline constexpr int kForgetStreamLength = 10000;

// Deletes the shared verdict of lookupKey and appends the key to the forget stream, each under
// deadline. The first failure (the call's error, or the server's error reply) is returned.
net::awaitable<Status> ForgetEverywhere(redis::Caller& redis, const KeyScheme& keys, std::string_view lookupKey,
                                        Deadline deadline);

struct ForgetOptions {
  std::chrono::nanoseconds Every = std::chrono::seconds(2);
  // The deadline of one read of the stream.
  std::chrono::nanoseconds Timeout = std::chrono::milliseconds(100);
  // This host's cache time to live: how far back a new follower starts.
  std::chrono::nanoseconds TTL = std::chrono::minutes(10);
  // The wall clock; tests replace it.
  std::function<cache::WallTime()> Now;
};

class ForgetFollower {
 public:
  // redis, keys and c must outlive the follower.
  ForgetFollower(redis::Caller& redis, const KeyScheme& keys, cache::Cache& c, ForgetOptions opts = {});
  ~ForgetFollower();
  ForgetFollower(const ForgetFollower&) = delete;
  ForgetFollower& operator=(const ForgetFollower&) = delete;

  // Reads what the stream holds after the last id read, drops those keys from the cache and
  // returns how many keys it dropped once their deletes are durable. Entries that are not sealed
  // under this fleet's secret are skipped. Errors: the call's, the server's, the cache's.
  net::awaitable<StatusOr<size_t>> Poll();

  // Runs Poll every Every on ex until Stop; a failing read logs one line, and its recovery one.
  void Start(net::asio::any_io_executor ex);
  // Ends the task started by Start and waits for it. Safe without Start and more than once.
  void Stop();

 private:
  net::awaitable<void> run();

  redis::Caller& redis_;
  const KeyScheme& keys_;
  cache::Cache& cache_;
  const ForgetOptions opts_;
  std::string lastId_;  // the last entry read; touched only by Poll
  std::unique_ptr<net::asio::steady_timer> timer_;
  std::atomic<bool> stopping_{false};
  std::promise<void> ended_;
  bool started_ = false;
};

}  // namespace korvo::fleet
