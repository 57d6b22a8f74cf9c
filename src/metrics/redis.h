// The Redis client's own families, for an agent that shares a cache level over Redis: made and
// registered only when one is configured, so that an agent without it exposes exactly the
// families it always did. (The fleet's outcome counters are a set of their own beside these.)
//
//   m.redisOperationDuration.Observe(seconds);   // every command sent, answered or not
//   m.redisErrorsTotal.WithLabelValues({"timeout"}).Inc();
//       // "timeout" | "connection" (lost while waiting) | "unavailable" (no connection) |
//       // "busy" (too many in flight) | "breaker" (skipped while open) | "server" (an error reply)
//   m.redisUp.Set(1);   // 1 while a connection to the primary is up, else 0
//
// Every update is atomic and may be made from any thread.
#pragma once

#include <array>

#include "metrics/metric.h"
#include "metrics/registry.h"

namespace korvo::metrics {

// The upper bounds of the Redis operation latency histogram, in seconds: a healthy operation
// takes well under a millisecond on a LAN, a slow one is cut off by its deadline (100 ms by
// default).
inline constexpr std::array<double, 9> kRedisOperationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                                  0.025,  0.05,  0.1,    0.25};

struct RedisMetrics {
  RedisMetrics();
  RedisMetrics(const RedisMetrics&) = delete;
  RedisMetrics& operator=(const RedisMetrics&) = delete;

  // Registers the three families with registry (which they must outlive).
  Status RegisterWith(Registry& registry);

  Histogram redisOperationDuration;
  CounterVec redisErrorsTotal;
  Gauge redisUp;
};

// The process-wide set: Agent().Redis(), registered with the agent's registry on the first call,
// made only then: call it only when a shared level is configured.
RedisMetrics& AgentRedis();

}  // namespace korvo::metrics
