// The Redis client's families: on the agent's registry only once asked for, as they are named.
#include "metrics/redis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "metrics/metrics.h"

namespace korvo::metrics {
namespace {

std::vector<std::string> names(const Registry& r) {
  auto fams = r.Gather();
  EXPECT_TRUE(fams);
  std::vector<std::string> out;
  for (const auto& f : *fams) out.push_back(f.name());
  return out;
}

TEST(RedisMetrics, OnTheAgentsRegistryOnlyOnceAskedFor) {
  auto has = [](const std::vector<std::string>& v, const std::string& n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  // An agent without a shared level never calls AgentRedis: its exposition has none of them.
  EXPECT_FALSE(has(names(Agent().registry), "korvo_agent_redis_up"));
  RedisMetrics& m = AgentRedis();
  EXPECT_EQ(&m, &AgentRedis());
  m.redisErrorsTotal.WithLabelValues({"timeout"}).Inc();
  auto fams = Agent().registry.Gather();
  ASSERT_TRUE(fams);
  std::map<std::string, pb::MetricType> types;
  for (const auto& f : *fams) types[f.name()] = f.type();
  EXPECT_EQ(types["korvo_agent_redis_operation_duration_seconds"], pb::HISTOGRAM);
  EXPECT_EQ(types["korvo_agent_redis_errors_total"], pb::COUNTER);
  EXPECT_EQ(types["korvo_agent_redis_up"], pb::GAUGE);
}

}  // namespace
}  // namespace korvo::metrics
