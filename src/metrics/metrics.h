// The agent's metrics: eight process-wide families, their registry and the exposition handler.
//
// The families, the run-time collector and the process collector are made and registered while
// the process starts, before main() runs, and live until the process ends; they are never reset
// or replaced. Other modules update them directly through the accessors below and never
// register anything themselves. Every update is atomic, cannot fail and may be made from any
// thread:
//
//   metrics::ChecksTotal().WithLabelValues({"policy", "reject"}).Inc();   // "policy"|"http", "reject"|"allow"
//   metrics::CacheLookupsTotal().WithLabelValues({"hit"}).Inc();          // "hit"|"miss"
//   metrics::APILookupDuration().Observe(seconds);                        // every lookup, failed or not
//   metrics::APIErrorsTotal().Inc();                                      // every failed lookup
//   metrics::DNSBLLookupsTotal().WithLabelValues({"listed"}).Inc();       // "listed"|"clean"|"error"
//   metrics::ReporterQueueDepth().Set(depth);
//   metrics::ReporterSubmittedTotal().Add(batchSize);
//   metrics::ReporterDroppedTotal().Inc();   // or .Add(batchSize) for a lost batch
//
// A labelled counter exposes a label combination only once it has been used; the child it
// returns stays valid for the life of the process and may be kept by the caller.
//
// The HTTP check service serves metrics::Handler() (handler.h) on "/metrics".
#pragma once

#include <array>
#include <memory>

#include "metrics/collectors.h"
#include "metrics/handler.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace korvo::metrics {

// The upper bounds of the API lookup latency histogram, in seconds.
// (constexpr, so it is ready even for code that runs while the process starts.)
inline constexpr std::array<double, 8> kAPILookupBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

// One complete set of the agent's metrics in a registry of its own: the eight families in this
// order, then the run-time and the process collectors. The process-wide set is one of these;
// tests make fresh ones.
struct AgentMetrics {
  AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // Registers the ten collectors with registry, in order; the first failure is returned.
  Status RegisterAll();

  Registry registry;
  CounterVec checksTotal;
  CounterVec cacheLookupsTotal;
  Histogram apiLookupDuration;
  Counter apiErrorsTotal;
  CounterVec dnsblLookupsTotal;
  Gauge reporterQueueDepth;
  Counter reporterSubmittedTotal;
  Counter reporterDroppedTotal;
  RuntimeCollector runtime;
  ProcessCollector process;
};

// A fresh, registered set, or the registration error.
Result<std::unique_ptr<AgentMetrics>> NewAgentMetrics();

// The process-wide set (made at start-up; a registration failure ends the process).
AgentMetrics& Agent();
Registry& AgentRegistry();

// korvo_agent_checks_total{source, result}
CounterVec& ChecksTotal();
// korvo_agent_cache_lookups_total{outcome}
CounterVec& CacheLookupsTotal();
// korvo_agent_api_lookup_duration_seconds
Histogram& APILookupDuration();
// korvo_agent_api_errors_total
Counter& APIErrorsTotal();
// korvo_agent_dnsbl_lookups_total{outcome}
CounterVec& DNSBLLookupsTotal();
// korvo_agent_reporter_queue_depth
Gauge& ReporterQueueDepth();
// korvo_agent_reporter_submitted_total
Counter& ReporterSubmittedTotal();
// korvo_agent_reporter_dropped_total (counts reports refused by a full queue and those of a
// batch that failed twice)
Counter& ReporterDroppedTotal();

}  // namespace korvo::metrics
