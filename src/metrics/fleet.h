// The counters of the fleet's shared level and of the single flight in front of it: how the
// lookups that miss the local cache went. They are registered only when a shared level is
// configured, so that an agent without one exposes exactly what it always did; the single flight
// runs in every agent, and is counted only where these are registered.
//
// Every outcome's child exists from construction (at 0 until it happens), so a rate over an
// outcome that has not happened yet reads 0 rather than nothing. Updates are atomic and may come
// from any thread.
#pragma once

#include "metrics/metric.h"
#include "metrics/registry.h"

namespace korvo::metrics {

struct FleetMetrics {
  FleetMetrics();
  FleetMetrics(const FleetMetrics&) = delete;
  FleetMetrics& operator=(const FleetMetrics&) = delete;

  // Registers both families with r (the agent's registry, beside its own families).
  Status Register(Registry& r);

  // korvo_agent_shared_lookups_total{outcome}: one per lookup of the shared level.
  CounterVec sharedLookupsTotal;
  Counter& sharedHit;      // a verdict another host learned, fresh here, was used
  Counter& sharedMiss;     // none there (the service was asked, under the lock or not)
  Counter& sharedStale;    // one there but too old, or stamped too far ahead, on this host's clock
  Counter& sharedInvalid;  // one there but unreadable, or its signature missing or wrong
  Counter& sharedError;    // Redis did not answer in time, or answered with an error
  Counter& sharedSkipped;  // not asked: the client refused at once (breaker open) or no time left

  // korvo_agent_single_flight_total{outcome}: one per local miss.
  CounterVec singleFlightTotal;
  Counter& flightLed;       // no lookup of the key was running here: this check made it
  Counter& flightWaited;    // took the result of the lookup another check here was making
  Counter& flightTimedOut;  // the check's deadline passed while it waited
};

}  // namespace korvo::metrics
