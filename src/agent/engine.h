// The verdict engine as the agent assembles it from its configuration: the verdict cache, the
// reputation lookup client, the DNSBL client, the Checker and the reporter. The entry point builds
// one and both front ends use it; the tests of the front ends build theirs the same way; a
// configuration reload builds a second one beside the running one (Rebuild), sharing its cache,
// while the first still serves. Nothing in it is global, so any number may exist at once (each
// with its own cache file, or sharing one: the file is locked by the first that opens it).
//
// What it owns, made in this order and destroyed in the reverse one:
//   - the Cache, opened at CachePath with CacheTTL, whose writer thread runs the sweep (shared
//     with the engines Rebuild makes from this one: the last of them to stop closes it);
//   - the APIClient for APIURL and APIKey, with no time limit of its own (each lookup is bounded
//     by its check's deadline), at most APIMaxConnections lookups sent at once, trusting
//     APICAFile when set, its breaker shown in the metrics' apiBreakerOpen;
//   - the DNSBLClient for DNSBLZone, only when DNSBLEnabled (otherwise the Checker has none, which
//     is how DNSBL use is switched off);
//   - when the configuration names a shared level (SharedLevel), the fleet's: the Redis client
//     (one connection per loop context, the lookup scripts loaded on each), the shared lookups
//     over it (fleet::SharedCache) and the forget stream's follower, started; their metric
//     families are registered on the agent's registry then, and only then. The Redis client
//     must be destroyed before the loop's contexts: the engine goes before the network stack;
//   - the Checker over them;
//   - the Reporter, started, only when ReportingEnabled and APIKey is not empty (otherwise none,
//     and the front ends report nothing).
// It uses, and does not own, the network stack (whose loop runs the lookups and the reporter's
// worker) and the metric families; both must outlive it, and the loop must run until Stop has
// returned.
//
// Thread safety: the Checker, the Cache and the Reporter are safe for use from any number of
// threads, as their headers say. Open and Stop are the owner's, and Stop (or the destructor) must
// not run on one of the loop's threads: it waits for the reporter's worker, which needs one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "cache/cache.h"
#include "checker/checker.h"

namespace korvo::config {
struct Config;
}
namespace korvo::metrics {
struct AgentMetrics;
}
namespace korvo::net {
class Stack;
}
namespace korvo::checker {
class APIClient;
class DNSBLClient;
}  // namespace korvo::checker
namespace korvo::reporter {
class Reporter;
}
namespace korvo::redis {
class Client;
}
namespace korvo::fleet {
class SharedCache;
class ForgetFollower;
}  // namespace korvo::fleet

namespace korvo::agent {

// How long the reporter may spend sending what is queued at Stop; what is left then is dropped.
// With the HTTP service's shutdown deadline and the running checks (3 s) this keeps the agent's
// whole stop well inside the unit's TimeoutStopSec=, which is what a service manager waits before
// it kills.
inline constexpr std::chrono::seconds kReporterStopDeadline{30};

struct EngineOptions {
  // The cache's clock, sweep and file system (tests); its lock wait stays 2 s unless set here.
  cache::Options Cache{};
  // The check deadline (3 s in the agent).
  checker::CheckerOptions Checker{};
  std::chrono::nanoseconds ReporterStopDeadline = kReporterStopDeadline;
};

class Engine {
 public:
  // Builds everything listed above from cfg. The only failure is the cache's: the file cannot be
  // opened, is locked by another process for more than 2 s, or is not a cache file. Its error is
  // the cache's own wrapped as "cache: open <path>: <cause>", which is exactly the line the entry point logs
  // before it exits with status 1 (the cause's sentinels stay reachable through Is). When Open
  // fails, nothing has been started.
  static StatusOr<Engine> Open(const config::Config& cfg, metrics::AgentMetrics& m, net::Stack& net,
                             EngineOptions opts = {});
  // Builds an engine from cfg beside running, for a reload: the same cache (its file cannot change
  // while the agent runs), new clients, Checker and reporter. The only failure: cfg names another
  // cache file, "cache_path cannot change while the agent runs; restart to apply". Nothing of
  // running changes, not even the cache's time to live: the caller applies cfg.CacheTTL
  // (Cache().SetTTL) once it puts the new engine in force.
  static StatusOr<Engine> Rebuild(const config::Config& cfg, Engine& running, metrics::AgentMetrics& m,
                                net::Stack& net, EngineOptions opts = {});

  Engine(Engine&&) noexcept;
  // Not assignable: replacing a running engine is a new one built beside it, then the old one
  // stopped, in that order.
  Engine& operator=(Engine&&) = delete;
  // Stops what Stop stops, if it has not run.
  ~Engine();

  checker::Checker& Checker() { return *checker_; }
  // Null when reporting is off.
  reporter::Reporter* Reporter() { return reporter_.get(); }
  cache::Cache& Cache() { return *cache_; }

  // The end of an orderly stop, once nothing can start a check with this engine any more (the
  // front ends have stopped, or a reload has put another in force and the checks that took this
  // one have ended): stops the reporter, which sends what is queued within ReporterStopDeadline,
  // and the forget follower, waits (5 s at most) for what the last checks publish to the shared
  // level, then closes the cache (its error is ignored: the file is valid as of its last commit) when no
  // other engine shares it, or else lets go of this engine's share. Checks that still run
  // afterwards find the reporter dropping and the cache failing with "database not open", never
  // freed memory. Safe to call more than once. Engines that share a cache are stopped from one
  // thread.
  void Stop();

 private:
  Engine();

  // Fills everything but the cache from cfg.
  void build(const config::Config& cfg, metrics::AgentMetrics& m, net::Stack& net, const EngineOptions& opts);

  std::shared_ptr<cache::Cache> cache_;
  std::string cachePath_;  // as configured
  std::unique_ptr<checker::APIClient> api_;
  std::unique_ptr<checker::DNSBLClient> dnsbl_;
  // The fleet's shared level, when one is configured: the Redis client, the shared lookups over
  // it and the forget stream's follower (destroyed in the reverse order, after the Checker).
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<fleet::SharedCache> shared_;
  std::unique_ptr<fleet::ForgetFollower> forget_;
  std::unique_ptr<checker::Checker> checker_;
  std::unique_ptr<reporter::Reporter> reporter_;
};

}  // namespace korvo::agent
