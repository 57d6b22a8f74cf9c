// The metrics registry: a set of collectors gathered together for one exposition.
//
// A Collector describes the families it will produce (name, help, type, label names) and, at
// each scrape, appends their current samples as exposition messages. A Registry holds
// collectors that outlive it, refuses a collector whose families clash with ones already held,
// and gathers all of them into one sorted list of families.
//
// Thread safety: Register and Gather may be called from any thread at any time; Gather may run
// concurrently with itself and with updates of the collected values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_safety.h"
#include "metrics/metrics.pb.h"

namespace korvo::metrics {

namespace pb = ::io::prometheus::client;

// What a collector promises to produce for one family.
struct Desc {
  std::string name;
  std::string help;
  pb::MetricType type = pb::UNTYPED;
  std::vector<std::string> labelNames;  // in the order values are given on update
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector may produce. Called once, at registration.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current families. A family may be left out (a labelled family without children,
  // a statistic that cannot be read). An error fails the whole scrape.
  virtual Status Collect(std::vector<pb::MetricFamily>& out) const = 0;
};

// True for [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidMetricName(std::string_view name);
// True for [a-zA-Z_][a-zA-Z0-9_]* not starting with "__" (reserved).
bool ValidLabelName(std::string_view name);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds c, which must outlive the registry. Fails, adding nothing, when a name is not valid,
  // a label name is not valid or repeated, a family has no help text, or a family name is
  // already described by a collector held here.
  Status Register(const Collector& c) EXCLUDES(mu_);

  // Collects every collector: families sorted by name, each family's metrics sorted by their
  // label values, label pairs within a metric sorted by name. Families with no metric are
  // dropped. An error from a collector, two collectors producing one family with different
  // help or type, a metric whose value does not match its family's type, or two metrics of one
  // family with the same labels fail the gathering.
  StatusOr<std::vector<pb::MetricFamily>> Gather() const EXCLUDES(mu_);

 private:
  // Held to add a collector or to copy the list; never while collecting.
  mutable Mutex mu_;
  std::vector<const Collector*> collectors_ GUARDED_BY(mu_);
  std::vector<Desc> descs_ GUARDED_BY(mu_);
};

}  // namespace korvo::metrics
