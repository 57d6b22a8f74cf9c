// The agent's metrics: the sixteen families of the agent in a registry of their own, with the
// run-time and process collectors.
//
// The process-wide set (Agent()) is made and registered while the process starts, before main()
// runs, and lives until the process ends; it is never reset or replaced. The entry point hands it
// to every module that counts (the checker, the reporter, both front ends), which keep a
// reference to an AgentMetrics and never register anything themselves; tests hand them a fresh
// set of their own (NewAgentMetrics). Every update is atomic, cannot fail and may be made from
// any thread:
//
//   m.checksTotal.WithLabelValues({"policy", "reject"}).Inc();   // "policy"|"http", "reject"|"allow"
//   m.cacheLookupsTotal.WithLabelValues({"hit"}).Inc();          // "hit"|"miss"
//   m.apiLookupDuration.Observe(seconds);                        // every lookup, failed or not
//   m.apiErrorsTotal.Inc();                                      // every failed lookup
//   m.dnsblLookupsTotal.WithLabelValues({"listed"}).Inc();       // "listed"|"clean"|"error"
//   m.reporterQueueDepth.Set(depth);
//   m.reporterSubmittedTotal.Add(batchSize);
//   m.reporterDroppedTotal.Inc();   // or .Add(batchSize) for a lost batch
//   m.policyConnectionsActive.Set(served);   // policy connections holding a slot
//   m.policyConnectionsWaitedTotal.Inc();    // a policy connection found every slot taken
//   m.policyConnectionsLimit.Set(slots);     // policy_connections, as in force
//   m.cacheErrorsTotal.WithLabelValues({"read"}).Inc();     // "read"|"write": a cache call that failed
//   m.configReloadsTotal.WithLabelValues({"success"}).Inc(); // "success"|"failure"
//   m.configLastReloadSuccess.Set(unixSeconds);              // at start, and at each good reload
//   m.apiBreakerOpen.Set(1);                 // lookups fail at once (0: they are sent)
//
// A labelled counter exposes a label combination only once it has been used; the child it
// returns stays valid for the life of the set and may be kept by the caller. The cache's errors
// and the reloads are the exception: both of their combinations exist from the start, at 0, so
// that an alert on their increase sees the first one.
//
// The HTTP check service serves its set's registry on "/metrics" (HandlerFor, handler.h).
#pragma once

#include <array>
#include <memory>

#include "base/thread_safety.h"
#include "metrics/collectors.h"
#include "metrics/fleet.h"
#include "metrics/handler.h"
#include "metrics/metric.h"
#include "metrics/redis.h"
#include "metrics/registry.h"

namespace korvo::metrics {

// The upper bounds of the API lookup latency histogram, in seconds.
// (constexpr, so it is ready even for code that runs while the process starts.)
inline constexpr std::array<double, 8> kAPILookupBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

// One complete set of the agent's metrics in a registry of its own: the sixteen families in this
// order, then the run-time and the process collectors. The process-wide set is one of these;
// tests make fresh ones.
struct AgentMetrics {
  AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // Registers the eighteen collectors with registry, in order; the first failure is returned.
  Status RegisterAll();

  Registry registry;
  CounterVec checksTotal;
  CounterVec cacheLookupsTotal;
  Histogram apiLookupDuration;
  Counter apiErrorsTotal;
  CounterVec dnsblLookupsTotal;
  Gauge reporterQueueDepth;
  Counter reporterSubmittedTotal;
  Counter reporterDroppedTotal;  // reports refused by a full queue and those of a batch that failed twice
  Gauge policyConnectionsActive;         // policy connections served at once
  Counter policyConnectionsWaitedTotal;  // policy connections accepted while every slot was taken
  Gauge policyConnectionsLimit;          // policy connections served at once before others wait
  CounterVec cacheErrorsTotal;           // "read": a lookup that failed; "write": a verdict not stored, a sweep that failed
  CounterVec configReloadsTotal;         // "success", "failure"
  Gauge configLastReloadSuccess;         // unix time of the last configuration that took effect
  InfoGauge buildInfo;                   // {version}
  // 1 while the reputation client's breaker is open (after repeated time-outs or connection
  // errors lookups fail at once, one probe at a time), 0 while lookups are sent.
  Gauge apiBreakerOpen;
  RuntimeCollector runtime;
  ProcessCollector process;

  // The families of the fleet's shared level (the Redis client's, and the shared lookups' with
  // the single flight's), made and registered on this registry on the first call only, so that
  // an agent without a shared level exposes exactly the families above. A registration failure
  // ends the process (the names are fixed, so it cannot happen but by a programming error).
  RedisMetrics& Redis() EXCLUDES(sharedMu_);
  FleetMetrics& Fleet() EXCLUDES(sharedMu_);

 private:
  Mutex sharedMu_;
  std::unique_ptr<RedisMetrics> redis_ GUARDED_BY(sharedMu_);
  std::unique_ptr<FleetMetrics> fleet_ GUARDED_BY(sharedMu_);
};

// A fresh, registered set, or the registration error.
StatusOr<std::unique_ptr<AgentMetrics>> NewAgentMetrics();

// The process-wide set (made at start-up; a registration failure ends the process).
AgentMetrics& Agent();

}  // namespace korvo::metrics
