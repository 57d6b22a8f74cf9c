// The metric values and their labels.
#include "metrics/metric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "metrics/exposition.h"

namespace korvo::metrics {
namespace {

TEST(Counter, GrowsByWholeAndFractionalAmountsAndRefusesToShrink) {
  Counter c(Opts{"c_total", "help"});
  c.Inc();
  c.Add(2);
  c.Add(0.25);
  c.Add(-5);
  // Both the -5 above and this NaN are ignored, leaving 1 + 2 + 0.25 = 3.25.
  c.Add(std::nan(""));
  EXPECT_DOUBLE_EQ(c.Value(), 3.25);
}

TEST(Gauge, SetAndAdd) {
  Gauge g(Opts{"g", "help"});
  g.Set(7);
  g.Dec();
  g.Add(0.5);
  EXPECT_DOUBLE_EQ(g.Value(), 6.5);
}

TEST(Histogram, BoundsAreInclusiveAndOverflowGoesToInf) {
  Histogram h(Opts{"h", "help"}, {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5});
  h.Observe(0.01);         // exactly on the first bound
  h.Observe(0.0100000001);  // just above it
  h.Observe(3);            // beyond every bound
  h.Observe(std::nan(""));  // belongs to no finite bucket
  Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.count, 4u);
  // 0.01 is counted from the first bound on and 0.0100000001 from 0.025 on, hence 1 and then 2
  // throughout. The 3 and the NaN appear only in count.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{1, 2, 2, 2, 2, 2, 2, 2}));
  EXPECT_TRUE(std::isnan(s.sum));
}

TEST(Histogram, RepeatedReadsKeepEarlierObservations) {
  Histogram h(Opts{"h", "help"}, {1, 2});
  h.Observe(0.5);
  EXPECT_EQ(h.Read().count, 1u);
  h.Observe(1.5);
  EXPECT_EQ(h.Read().count, 2u);  // the fold from the first read kept the first observation
  h.Observe(5);
  Histogram::Snapshot s = h.Read();
  // 0.5 falls under bound 1, 1.5 under bound 2, and 5 only in +Inf, which gives {1, 2}, count 3
  // and sum 7.
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{1, 2}));
  EXPECT_DOUBLE_EQ(s.sum, 7);
  // One more read swaps the shards again, so the folded data must come back unchanged from the
  // other shard.
  EXPECT_EQ(h.Read().cumulative, s.cumulative);
}

TEST(Histogram, DropsBoundsThatWouldBreakTheOrder) {
  Histogram h(Opts{"h", "help"}, {1, 1, 0.5, INFINITY, 2});
  EXPECT_EQ(h.Bounds(), (std::vector<double>{1, 2}));
}

TEST(CounterVec, ChildrenAppearOnFirstUseAndStay) {
  CounterVec v(Opts{"v_total", "help"}, {"source", "result"});
  std::vector<pb::MetricFamily> fams;
  ASSERT_TRUE(v.Collect(fams));
  EXPECT_TRUE(fams.empty());

  Counter& a = v.WithLabelValues({"policy", "reject"});
  a.Inc();
  std::string source = "policy", result = "reject";
  // Strings in different storage must lead to the same child: the match is by content, and
  // comparing addresses shows that no second child was made.
  EXPECT_EQ(&v.WithLabelValues({source, result}), &a);
  v.WithLabelValues({"http", "allow"}).Add(2);

  ASSERT_TRUE(v.Collect(fams));
  ASSERT_EQ(fams.size(), 1u);
  ASSERT_EQ(fams[0].metric_size(), 2);
}

TEST(CounterVec, MisuseNeitherCrashesNorShows) {
  std::vector<std::string> logged;
  // The sink refers to logged, so it is reset below before that vector goes out of scope.
  SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  CounterVec v(Opts{"v_total", "help"}, {"outcome"});
  v.WithLabelValues({"a", "b"}).Inc();
  v.WithLabelValues({}).Inc();
  // The first two calls pass the wrong number of values and share one log line. This one has the
  // right number, so it creates the only visible child, with the bad byte replaced.
  v.WithLabelValues({"bad\xff"}).Inc();
  SetLogSink(nullptr);
  EXPECT_EQ(logged.size(), 1u);  // logged once, not per call

  std::vector<pb::MetricFamily> fams;
  ASSERT_TRUE(v.Collect(fams));
  ASSERT_EQ(fams.size(), 1u);
  ASSERT_EQ(fams[0].metric_size(), 1);
  EXPECT_EQ(fams[0].metric(0).label(0).value(), "bad\xef\xbf\xbd");
  // The repaired spelling finds the same child.
  EXPECT_EQ(&v.WithLabelValues({"bad\xef\xbf\xbd"}), &v.WithLabelValues({"bad\xff"}));
}

// Many writers and concurrent scrapes: totals are exact at the end, and every scrape sees a
// histogram whose buckets, sum and count agree.
TEST(Concurrency, UpdatesDuringScrapesAddUpAndHistogramsStayConsistent) {
  Registry reg;
  Counter plain(Opts{"plain_total", "help"});
  CounterVec vec(Opts{"vec_total", "help"}, {"source", "result"});
  Histogram hist(Opts{"hist", "help"}, {0.25, 1});
  Gauge gauge(Opts{"gauge", "help"});
  for (const Collector* c : std::initializer_list<const Collector*>{&plain, &vec, &hist, &gauge}) {
    ASSERT_TRUE(reg.Register(*c));
  }

  constexpr int kWriters = 6, kPerWriter = 20000;
  std::atomic<bool> writing{true};
  std::atomic<int> badScrapes{0}, scrapes{0};
  auto scraper = [&] {
    while (writing.load()) {
      auto fams = reg.Gather();
      if (!fams) {
        ++badScrapes;
        continue;
      }
      std::string out;
      for (const auto& f : *fams) {
        if (!WriteText(out, f)) ++badScrapes;
        if (f.name() != "hist") continue;
        const pb::Histogram& h = f.metric(0).histogram();
        // Every observation is 0.5: it lands in the second bucket and adds exactly 0.5.
        if (h.bucket(0).cumulative_count() != 0 || h.bucket(1).cumulative_count() != h.sample_count() ||
            h.sample_sum() != 0.5 * static_cast<double>(h.sample_count())) {
          ++badScrapes;
        }
      }
      ++scrapes;
    }
  };
  std::vector<std::jthread> scrapers;
  for (int i = 0; i < 2; ++i) scrapers.emplace_back(scraper);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const char* source = (w % 2) ? "policy" : "http";
        for (int i = 0; i < kPerWriter; ++i) {
          plain.Inc();
          vec.WithLabelValues({source, (i % 2) ? "reject" : "allow"}).Inc();
          hist.Observe(0.5);
          gauge.Set(i);
        }
      });
    }
  }
  writing = false;
  // Destroying a jthread joins it; clearing the flag first is what lets the scraper loops end.
  // After this, no thread touches the counts.
  scrapers.clear();

  EXPECT_EQ(badScrapes.load(), 0);
  EXPECT_GT(scrapes.load(), 0);
  EXPECT_EQ(plain.Value(), kWriters * kPerWriter);
  for (const char* source : {"policy", "http"}) {
    for (const char* result : {"reject", "allow"}) {
      // 3 of the 6 writers use each source, and half of their 20000 rounds use each result: 3 *
      // 10000 = 30000 per child.
      EXPECT_EQ(vec.WithLabelValues({source, result}).Value(), kWriters / 2 * kPerWriter / 2) << source << result;
    }
  }
  Histogram::Snapshot s = hist.Read();
  EXPECT_EQ(s.count, uint64_t{kWriters} * kPerWriter);
  EXPECT_EQ(s.cumulative[1], s.count);
  // 120000 observations of 0.5 add up to exactly 60000.
  EXPECT_EQ(s.sum, 0.5 * kWriters * kPerWriter);
}

}  // namespace
}  // namespace korvo::metrics
