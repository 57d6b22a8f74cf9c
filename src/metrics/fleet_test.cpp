// The fleet's counters beside the agent's own families.
#include "metrics/fleet.h"

#include <gtest/gtest.h>

#include <map>

#include "metrics/metrics.h"

namespace korvo::metrics {
namespace {

TEST(FleetMetrics, RegisterBesideTheAgentsFamiliesWithEveryOutcomeAtZero) {
  auto agent = NewAgentMetrics();
  ASSERT_TRUE(agent);
  FleetMetrics fleet;
  ASSERT_TRUE(fleet.Register((*agent)->registry));
  fleet.sharedHit.Inc();
  auto families = (*agent)->registry.Gather();
  ASSERT_TRUE(families);
  std::map<std::string, size_t> children;
  for (const auto& f : *families) children[f.name()] = static_cast<size_t>(f.metric_size());
  EXPECT_EQ(children["korvo_agent_shared_lookups_total"], 6u);
  EXPECT_EQ(children["korvo_agent_single_flight_total"], 3u);
  EXPECT_EQ(fleet.sharedLookupsTotal.WithLabelValues({"hit"}).Value(), 1);
  FleetMetrics twice;
  EXPECT_FALSE(twice.Register((*agent)->registry));  // one set per registry
}

}  // namespace
}  // namespace korvo::metrics
