// The shared level of the verdict cache: verdicts that any host of the fleet learned, in Redis,
// asked only when the local cache has nothing and never needed for a verdict. Every failure of
// it means: ask the service as a host without a shared level would.
//
// One lookup (Find) is one atomic script (scripts.h) that gives the shared verdict, or takes a
// short lock for this host and says "ask", or says that another host holds the lock and is
// asking. Find then:
//   - with a verdict: checks its age on this host's wall clock against this host's time to live
//     (older is stale, and so is one stamped more than 5 s ahead) and, when fresh, returns it
//     with its first stamp, to be stored locally as it is (so every copy on every host expires by
//     that stamp plus the time to live: a verdict read here is never written back, and no read
//     extends a time to live);
//   - "ask": returns a ticket holding the lock;
//   - "another host is asking": asks again every 20 ms, for at most 1 s and never past the
//     point where the check would have less than 1.5 s left for the service; then gives up and
//     returns a ticket without the lock.
// Each Redis operation runs under the earlier of the operation time-out and the check's deadline.
//
// After the service has answered (and the caller has answered its own caller), Finish publishes
// what the service said with a time to live of what is left of this host's (skipped under 1 s)
// and releases the lock if it is still this host's. A lookup that failed publishes nothing and
// only releases the lock. Read-only (a canary host): Find reads, never locks, and Finish does
// nothing.
//
// Outcomes are counted in FleetMetrics: one per Find (hit, miss, stale, invalid, error, skipped).
//
// Thread safety: Find and Finish may run on any of the loop's contexts at once; the SharedCache
// holds no mutable state but its counters. Call is made on the context of the check that asked,
// and Finish's publication runs as a task of its own on the executor it is given: the Caller
// and the SharedCache must outlive every such task (the owner stops the loop first, or waits for
// Pending() to reach 0).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "cache/record.h"
#include "fleet/keys.h"
#include "net/asio.h"
#include "redis/reply.h"

namespace korvo::metrics {
struct FleetMetrics;
}

namespace korvo::fleet {

struct SharedOptions {
  std::string Prefix = std::string(kDefaultPrefix);
  // The fleet secret's bytes; empty: plain names and unsigned values.
  std::string Secret;
  // Read, never lock or write.
  bool ReadOnly = false;
  // The deadline of one Redis operation (redis_timeout).
  std::chrono::nanoseconds Timeout = std::chrono::milliseconds(100);
  // This host's cache time to live (cache_ttl): the age limit of a shared verdict, and the time
  // to live of one published from here. Must be positive.
  std::chrono::nanoseconds TTL = std::chrono::minutes(10);
  // How long the lock holds when its host never releases it.
  std::chrono::milliseconds LockFor{2000};
  // While another host asks: how often to look again, for how long at most, and how much of the
  // check's time to leave for asking the service when that host never answers.
  std::chrono::milliseconds PollEvery{20};
  std::chrono::milliseconds PollFor{1000};
  std::chrono::milliseconds LeaveForService{1500};
  // How far ahead of this host's clock a stamp may be.
  std::chrono::seconds MaxAhead{5};
  // Errors of Call that mean the client did not send the command at all (its breaker is open):
  // counted "skipped" rather than "error". None: every error is an error.
  std::function<bool(const Error&)> NotSent;
  // The wall clock; tests replace it.
  std::function<cache::WallTime()> Now;
};

class SharedCache {
 public:
  // redis and m must outlive the SharedCache; m may be null (nothing counted).
  SharedCache(redis::Caller& redis, metrics::FleetMetrics* m, SharedOptions opts);
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  // What Find learned of a key, and what this host owes the shared level afterwards.
  struct Found {
    // A verdict another host learned, fresh here, with its first stamp.
    std::optional<cache::Result> Shared;
    std::string Key;    // the lookup key
    std::string Token;  // the lock's token while this host holds the lock, else empty
    bool Publish = false;  // what the service says is to be published
  };

  // Looks the lookup key up under the check's deadline; never fails (a failure is a Found with
  // nothing to use or publish, counted).
  net::awaitable<Found> Find(std::string key, Deadline check);

  // Publishes learned (the verdict the service gave, as stored locally; none when the lookup
  // failed) as found says and releases the lock, on ex, as a task of its own: the caller does not
  // wait. Its failures are not counted as lookups and change nothing here.
  void Finish(const net::asio::any_io_executor& ex, Found found, std::optional<verdict::Fields> learned);

  // Finish's tasks that have not ended. For tests and an orderly stop.
  size_t Pending() const { return pending_.load(); }

  const KeyScheme& Keys() const { return keys_; }

 private:
  net::awaitable<void> finish(Found found, std::optional<verdict::Fields> learned);
  cache::WallTime now() const;

  redis::Caller& redis_;
  metrics::FleetMetrics* metrics_;
  const SharedOptions opts_;
  const KeyScheme keys_;
  std::atomic<size_t> pending_{0};
};

}  // namespace korvo::fleet
