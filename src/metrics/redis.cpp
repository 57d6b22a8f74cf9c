// The Redis client's families.
#include "metrics/redis.h"

#include "base/log.h"
#include "metrics/metrics.h"

namespace korvo::metrics {

RedisMetrics::RedisMetrics()
    : redisOperationDuration({"korvo_agent_redis_operation_duration_seconds", "Redis operation latency distribution."},
                             std::vector<double>(kRedisOperationBuckets.begin(), kRedisOperationBuckets.end())),
      redisErrorsTotal({"korvo_agent_redis_errors_total", "Redis operations that failed, by kind."}, {"kind"}),
      redisUp({"korvo_agent_redis_up", "Whether a connection to the Redis primary is up (1) or not (0)."}) {}

Status RedisMetrics::RegisterWith(Registry& registry) {
  const Collector* all[] = {&redisOperationDuration, &redisErrorsTotal, &redisUp};
  for (const Collector* c : all) {
    if (Status st = registry.Register(*c); !st) return st;
  }
  return {};
}

RedisMetrics& AgentRedis() { return Agent().Redis(); }

}  // namespace korvo::metrics
