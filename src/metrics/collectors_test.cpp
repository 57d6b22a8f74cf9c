// The process collectors read this test process.
#include "metrics/collectors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>

#include "testing/process.h"

namespace korvo::metrics {
namespace {

// Runs one scrape, which must succeed, and indexes the result by name; a later family of the same
// name would replace an earlier one.
std::map<std::string, pb::MetricFamily> collect(const Collector& c) {
  std::vector<pb::MetricFamily> fams;
  EXPECT_TRUE(c.Collect(fams));
  std::map<std::string, pb::MetricFamily> byName;
  for (auto& f : fams) byName[f.name()] = f;
  return byName;
}

// Falls back to the gauge when the first metric has no counter. f must hold at least one metric.
double value(const pb::MetricFamily& f) {
  const pb::Metric& m = f.metric(0);
  return m.has_counter() ? m.counter().value() : m.gauge().value();
}

TEST(ProcessCollector, ReadsThisProcess) {
  ProcessCollector pc;
  auto fams = collect(pc);
  for (const Desc& d : pc.Describe()) EXPECT_TRUE(fams.count(d.name)) << d.name;
  EXPECT_GT(value(fams["process_open_fds"]), 2);
  EXPECT_GE(value(fams["process_max_fds"]), value(fams["process_open_fds"]));
  EXPECT_GT(value(fams["process_resident_memory_bytes"]), 1 << 20);
  EXPECT_GE(value(fams["process_virtual_memory_bytes"]), value(fams["process_resident_memory_bytes"]));
  double start = value(fams["process_start_time_seconds"]);
  double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a process started within the current second can seem
  // to start after now; one second of slack covers that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
  EXPECT_EQ(fams["process_cpu_seconds_total"].type(), pb::COUNTER);
}

TEST(ProcessCollector, UnreadableSourcesLeaveFamiliesOutWithoutError) {
  korvo::testing::TempDir dir;
  // A command name with spaces and parentheses must not shift the fields.
  dir.write("stat",
            "42 (a) b (c) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 500 123456789 1000 "
            "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  dir.write("limits",
            "Limit                     Soft Limit           Hard Limit           Units     \n"
            "Max open files            1024                 4096                 files     \n"
            "Max address space         unlimited            unlimited            bytes     \n");
  dir.write("procstat", "cpu  1 2 3\nbtime 1700000000\nprocesses 10\n");
  ProcessCollector pc(dir.path(), dir.file("procstat"));
  auto fams = collect(pc);
  // The fake stat holds 250 and 150 ticks of CPU time and a start 500 ticks after boot. At 100
  // ticks a second that makes 4 seconds and a start at 1700000005; asking sysconf keeps the test
  // right at other rates.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(value(fams["process_cpu_seconds_total"]), 400 / ticks);
  EXPECT_DOUBLE_EQ(value(fams["process_start_time_seconds"]), 1700000000 + 500 / ticks);
  EXPECT_DOUBLE_EQ(value(fams["process_virtual_memory_bytes"]), 123456789);
  EXPECT_DOUBLE_EQ(value(fams["process_resident_memory_bytes"]), 1000.0 * static_cast<double>(sysconf(_SC_PAGESIZE)));
  // The soft limit is the one reported, not the hard limit of 4096.
  EXPECT_DOUBLE_EQ(value(fams["process_max_fds"]), 1024);
  EXPECT_DOUBLE_EQ(value(fams["process_virtual_memory_max_bytes"]), 18446744073709551615.0);
  // No fd directory and no network statistics in this fake process.
  EXPECT_FALSE(fams.count("process_open_fds"));
  EXPECT_FALSE(fams.count("process_network_receive_bytes_total"));

  ProcessCollector nothing(dir.file("missing"), dir.file("missing"));
  EXPECT_TRUE(collect(nothing).empty());

  // The boot time in procstat is readable here, but without a usable stat no start time may be
  // derived from it.
  ASSERT_EQ(mkdir(dir.file("bad").c_str(), 0700), 0);
  dir.write("bad/stat", "garbage");
  ProcessCollector garbage(dir.file("bad"), dir.file("procstat"));
  EXPECT_TRUE(collect(garbage).empty());
}

TEST(RuntimeCollector, ThreadsHeapAndBuildInfo) {
  RuntimeCollector rc;
  auto fams = collect(rc);
  for (const Desc& d : rc.Describe()) EXPECT_TRUE(fams.count(d.name)) << d.name;
  EXPECT_GE(value(fams["runtime_threads"]), 1);
  const pb::Metric& info = fams["runtime_info"].metric(0);
  EXPECT_EQ(info.gauge().value(), 1);
  ASSERT_EQ(info.label_size(), 2);
  EXPECT_EQ(info.label(0).value() + " " + info.label(1).value(), CompilerVersion());
}

}  // namespace
}  // namespace korvo::metrics
