// The shared level's and the single flight's counters.
#include "metrics/fleet.h"

namespace korvo::metrics {

FleetMetrics::FleetMetrics()
    : sharedLookupsTotal({"korvo_agent_shared_lookups_total", "Shared cache lookups by outcome."}, {"outcome"}),
      sharedHit(sharedLookupsTotal.WithLabelValues({"hit"})),
      sharedMiss(sharedLookupsTotal.WithLabelValues({"miss"})),
      sharedStale(sharedLookupsTotal.WithLabelValues({"stale"})),
      sharedInvalid(sharedLookupsTotal.WithLabelValues({"invalid"})),
      sharedError(sharedLookupsTotal.WithLabelValues({"error"})),
      sharedSkipped(sharedLookupsTotal.WithLabelValues({"skipped"})),
      singleFlightTotal({"korvo_agent_single_flight_total",
                         "Local cache misses by whether the check looked up or waited for a lookup of the same key."},
                        {"outcome"}),
      flightLed(singleFlightTotal.WithLabelValues({"led"})),
      flightWaited(singleFlightTotal.WithLabelValues({"waited"})),
      flightTimedOut(singleFlightTotal.WithLabelValues({"timed_out"})) {}

Status FleetMetrics::Register(Registry& r) {
  if (Status st = r.Register(sharedLookupsTotal); !st) return st;
  return r.Register(singleFlightTotal);
}

}  // namespace korvo::metrics
