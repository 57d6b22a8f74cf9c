// Collectors of the process's own statistics, read afresh at each scrape.
//
// ProcessCollector: the operating system's view of this process (from /proc and the resource
// limits): CPU time, open and maximum file descriptors, virtual and resident memory, the
// address-space limit, the start time and the network traffic. A family whose source cannot be
// read is left out of that scrape; it never fails a scrape.
//
// RuntimeCollector: this program's run time: its operating-system threads, the C allocator's
// statistics and a build-information gauge labelled with the compiler and its version.
//
// Both are stateless and safe to collect from many threads at once.
#pragma once

#include <string>

#include "metrics/registry.h"

namespace korvo::metrics {

class ProcessCollector : public Collector {
 public:
  // procSelf is the /proc directory of the process to read, procStat the system-wide statistics
  // file (for the boot time); tests point them elsewhere. The limits are read from
  // procSelf + "/limits".
  explicit ProcessCollector(std::string procSelf = "/proc/self", std::string procStat = "/proc/stat")
      : self_(std::move(procSelf)), stat_(std::move(procStat)) {}
  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<pb::MetricFamily>& out) const override;

 private:
  std::string self_, stat_;
};

class RuntimeCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<pb::MetricFamily>& out) const override;
};

// The compiler that built this program, e.g. "gcc 12.2.0".
std::string CompilerVersion();

}  // namespace korvo::metrics
