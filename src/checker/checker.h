// The check pipeline: one verdict for a sender domain, a client IP and URLs, from the verdict
// cache, else the reputation service, else the DNS blocklist.
//
// Check is a coroutine: a check that waits for the network holds no thread. It may run in any
// number of coroutines at once, on any of the loop's contexts. The Checker's settings never
// change after New. What it shares between checks of different contexts is the table of keys
// being looked up (fleet::SingleFlight, which says how) and the brief lock of a log limiter when
// it logs a failure; the cache, the clients, the shared level and the metrics are safe for
// concurrent use by their own means.
//
// Two levels stand in front of the service: the local cache file, whose hit runs nothing else
// (no single flight, no shared level, no network), and on a local miss the single flight (a
// check that finds the same key already being looked up on this host waits for that lookup) and
// then, when one is configured, the fleet's shared level (fleet::SharedCache), whose every
// failure means asking the service as before.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/log_limit.h"
#include "checker/api_client.h"
#include "checker/dnsbl_client.h"
#include "checker/ioc.h"
#include "checker/verdict.h"
#include "fleet/single_flight.h"
#include "metrics/metric.h"
#include "net/asio.h"

namespace korvo::cache {
class Cache;
}
namespace korvo::metrics {
struct AgentMetrics;
struct FleetMetrics;
}
namespace korvo::fleet {
class SharedCache;
}

namespace korvo::checker {

// The agent's deadline for the whole of one check, shared by every lookup it makes.
inline constexpr std::chrono::seconds kCheckDeadline{3};

struct CheckerOptions {
  // The time one Check may spend on lookups; the agent uses kCheckDeadline.
  std::chrono::nanoseconds CheckDeadline = kCheckDeadline;
  // The fleet's shared level, asked on a local miss; none: there is none. Must outlive the
  // Checker.
  fleet::SharedCache* Shared = nullptr;
  // Where the single flight's outcomes are counted; none: not counted. An agent registers these
  // only with a shared level, so that one without exposes what it always did.
  metrics::FleetMetrics* Fleet = nullptr;
};

class Checker {
 public:
  // cache, api and m must outlive the Checker; a null dnsbl means DNSBL use is switched off.
  // Cache lookups, reputation lookups and DNSBL outcomes are counted in m (the agent passes the
  // process-wide set, tests a fresh one).
  Checker(cache::Cache& cache, APIClient& api, DNSBLClient* dnsbl, metrics::AgentMetrics& m, CheckerOptions opts = {});

  // The first malicious verdict among the indicators, else the strongest verdict with a signal
  // (the earlier one on equal strength), else the empty Decision. Never fails: lookup failures
  // are logged (a few lines of each kind, then a count every 10 s), counted and count as no
  // opinion.
  // Returns within about the check deadline (3 seconds in the agent).
  // A local miss whose key another check on this host is already looking up waits for that
  // lookup's verdict (within its own deadline) rather than asking again; a verdict from the
  // shared level is stored with the stamp of the host that learned it.
  // The verdicts a check learns are stored in the cache together, before it returns (so before
  // its caller can answer anybody), in one write where they fit. A later indicator of the same
  // check with the same lookup key first has the verdicts learned so far written, and then reads
  // as a cache hit when its key's write succeeded, or as a miss (and asks the service) when not.
  // Cache reads happen inline (a read of the mapped file); writes go to the cache's writer thread
  // and the check resumes when they are durable, so no I/O thread ever waits for a sync.
  // The texts are viewed, not copied: they must live until the check has returned, as they do
  // where a caller awaits the check at once (both front ends).
  net::awaitable<Decision> Check(std::string_view senderDomain, std::string_view clientIP,
                                 std::span<const std::string> urls) const;
  // The same, answered into out: what the front ends await, so that the frame of a check that
  // waits holds no second copy of its decision.
  net::awaitable<void> Check(std::string_view senderDomain, std::string_view clientIP,
                             std::span<const std::string> urls, Decision& out) const;

  // Check's answer when the cache alone gives it, at once and with no coroutine: every
  // indicator's verdict is there, or a malicious one comes before any that is not. Nothing, and
  // nothing counted, when an indicator must be looked up, and for a check with URLs (their hosts
  // are parsed once, by Check): the caller then awaits Check. What the front ends try first.
  std::optional<Decision> Cached(std::string_view senderDomain, std::string_view clientIP,
                                 std::span<const std::string> urls) const;

 private:
  struct Learned;
  class picker;
  using Flights = fleet::SingleFlight<verdict::Fields>;
  // The cached verdict for key into out, counted as a hit; false (and nothing counted) on a miss
  // or a read error.
  bool cached(std::string_view key, verdict::Fields& out) const;
  // One indicator's verdict past the cache, into out (which comes empty): what this check
  // learned, the cache (unless cacheAsked says it missed already), then the single flight and
  // the lookups.
  net::awaitable<void> checkOne(Deadline deadline, const Indicator& ioc, std::string_view key,
                                std::vector<Learned>& learned, bool cacheAsked, Decision& out) const;
  // The key's verdict from the service and DNSBL (after the shared level, when there is one), as
  // the leader of its flight; the flight is handed its result and kept, with what is to be
  // stored, in learned.
  net::awaitable<void> lookUp(Deadline deadline, const Indicator& ioc, const std::string& key,
                              std::vector<Learned>& learned, Flights::Lead lead, Decision& out) const;
  net::awaitable<void> lookUpShared(Deadline deadline, const Indicator& ioc, const std::string& key,
                                    std::vector<Learned>& learned, Flights::Lead lead, Decision& out) const;
  // The service, then the DNSBL; stored is what is to be cached for the key (none after a failure).
  net::awaitable<void> askService(Deadline deadline, const Indicator& ioc, const std::string& key,
                                  std::optional<verdict::Fields>& stored, Decision& out) const;
  // Writes the learned verdicts and empties the list; true when key's verdict was stored.
  net::awaitable<bool> storeAll(std::vector<Learned>& learned, std::string_view key = {}) const;
  net::awaitable<StatusOr<DNSBLAnswer>> lookupDNSBL(Deadline deadline, std::string_view text) const;

  cache::Cache& cache_;
  APIClient& api_;
  DNSBLClient* dnsbl_;  // null: DNSBL use is off
  metrics::AgentMetrics& metrics_;
  const std::chrono::nanoseconds checkDeadline_;
  fleet::SharedCache* shared_;        // null: no shared level
  metrics::FleetMetrics* fleetMetrics_;  // null: single flight not counted
  mutable Flights flights_;
  // Counted on every check: kept handles, not a search of the family per event.
  struct counters {
    explicit counters(metrics::AgentMetrics& m);
    metrics::CounterHandle cacheHit, cacheMiss, dnsblListed, dnsblClean, dnsblError;
  };
  mutable counters counted_;
  // A failure that every check meets (a service down, a full disk) logs a few lines of each kind
  // and then a count, not a line per check.
  mutable LogLimiter apiErrors_{"checker", "api lookup errors"};
  mutable LogLimiter dnsblErrors_{"checker", "dnsbl errors"};
  mutable LogLimiter cacheWriteErrors_{"checker", "cache write errors", {.Level = Priority::kError}};
  mutable LogLimiter invalidURLs_{"checker", "invalid URLs skipped"};
};

std::unique_ptr<Checker> New(cache::Cache& cache, APIClient& api, DNSBLClient* dnsbl, metrics::AgentMetrics& m,
                             CheckerOptions opts = {});


}  // namespace korvo::checker
