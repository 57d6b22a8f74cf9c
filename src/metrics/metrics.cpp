// The agent's own metric families in their registry.
#include "metrics/metrics.h"

#include "base/log.h"

namespace korvo::metrics {

AgentMetrics::AgentMetrics()
    : checksTotal({"korvo_agent_checks_total", "Total IOC checks by source and result."}, {"source", "result"}),
      cacheLookupsTotal({"korvo_agent_cache_lookups_total", "Cache lookups by outcome."}, {"outcome"}),
      apiLookupDuration({"korvo_agent_api_lookup_duration_seconds", "API lookup latency distribution."},
                        std::vector<double>(kAPILookupBuckets.begin(), kAPILookupBuckets.end())),
      apiErrorsTotal(Opts{"korvo_agent_api_errors_total", "Total API lookup errors."}),
      dnsblLookupsTotal({"korvo_agent_dnsbl_lookups_total", "DNSBL lookups by outcome."}, {"outcome"}),
      reporterQueueDepth({"korvo_agent_reporter_queue_depth", "Current number of reports queued for submission."}),
      reporterSubmittedTotal(Opts{"korvo_agent_reporter_submitted_total", "Total individual reports submitted to the API."}),
      reporterDroppedTotal(Opts{"korvo_agent_reporter_dropped_total", "Total reports dropped due to full queue."}),
      policyConnectionsActive({"korvo_agent_policy_connections_active", "Current number of policy connections being served."}),
      policyConnectionsWaitedTotal(Opts{"korvo_agent_policy_connections_waited_total",
                                        "Total policy connections that had to wait for a free slot."}),
      apiBreakerOpen({"korvo_agent_api_breaker_open",
                      "Whether reputation lookups fail at once after repeated time-outs or connection errors (1) or "
                      "are sent (0)."}) {}

Status AgentMetrics::RegisterAll() {
  const Collector* all[] = {&checksTotal,         &cacheLookupsTotal,       &apiLookupDuration,
                            &apiErrorsTotal,      &dnsblLookupsTotal,       &reporterQueueDepth,
                            &reporterSubmittedTotal, &reporterDroppedTotal, &policyConnectionsActive,
                            &policyConnectionsWaitedTotal, &apiBreakerOpen, &runtime, &process};
  for (const Collector* c : all) {
    if (Status st = registry.Register(*c); !st) return st;
  }
  return {};
}

StatusOr<std::unique_ptr<AgentMetrics>> NewAgentMetrics() {
  auto m = std::make_unique<AgentMetrics>();
  if (Status st = m->RegisterAll(); !st) return Fail(st.error());
  return m;
}

AgentMetrics& Agent() {
  // Never freed: updates may still arrive from threads that outlive static destruction.
  static AgentMetrics* agent = [] {
    StatusOr<std::unique_ptr<AgentMetrics>> m = NewAgentMetrics();
    if (!m) Fatalf("{}", m.error());
    return m->release();
  }();
  return *agent;
}

namespace {
// Makes the set while the process starts, so that the families exist before main() reads the
// command line.
[[maybe_unused]] const AgentMetrics& startup = Agent();
}  // namespace

}  // namespace korvo::metrics
