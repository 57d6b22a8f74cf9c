// The agent's own metric families in their registry.
#include "metrics/metrics.h"

#include "base/log.h"
#include "base/product.h"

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
      policyConnectionsLimit({"korvo_agent_policy_connections_limit",
                              "Policy connections served at once before new ones wait (policy_connections)."}),
      cacheErrorsTotal({"korvo_agent_cache_errors_total", "Cache reads and writes that failed, by operation."}, {"operation"}),
      configReloadsTotal({"korvo_agent_config_reloads_total", "Configuration reloads by result."}, {"result"}),
      configLastReloadSuccess({"korvo_agent_config_last_reload_success_timestamp_seconds",
                               "Time the configuration in force was loaded, since unix epoch in seconds."}),
      buildInfo({"korvo_agent_build_info", "The agent's build; the value is always 1."},
                {{"version", std::string(kVersion)}}),
      apiBreakerOpen({"korvo_agent_api_breaker_open",
                      "Whether reputation lookups fail at once after repeated time-outs or connection errors (1) or "
                      "are sent (0)."}) {
  for (const char* op : {"read", "write"}) cacheErrorsTotal.WithLabelValues({op});
  for (const char* result : {"success", "failure"}) configReloadsTotal.WithLabelValues({result});
}

Status AgentMetrics::RegisterAll() {
  const Collector* all[] = {&checksTotal,         &cacheLookupsTotal,       &apiLookupDuration,
                            &apiErrorsTotal,      &dnsblLookupsTotal,       &reporterQueueDepth,
                            &reporterSubmittedTotal, &reporterDroppedTotal, &policyConnectionsActive,
                            &policyConnectionsWaitedTotal, &policyConnectionsLimit, &cacheErrorsTotal,
                            &configReloadsTotal, &configLastReloadSuccess, &buildInfo, &apiBreakerOpen, &runtime, &process};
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

RedisMetrics& AgentMetrics::Redis() {
  MutexLock lock(sharedMu_);
  if (!redis_) {
    auto made = std::make_unique<RedisMetrics>();
    if (Status st = made->RegisterWith(registry); !st) Fatalf("{}", st.error());
    redis_ = std::move(made);
  }
  return *redis_;
}

FleetMetrics& AgentMetrics::Fleet() {
  MutexLock lock(sharedMu_);
  if (!fleet_) {
    auto made = std::make_unique<FleetMetrics>();
    if (Status st = made->Register(registry); !st) Fatalf("{}", st.error());
    fleet_ = std::move(made);
  }
  return *fleet_;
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
