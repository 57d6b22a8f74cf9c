// Costs of metric updates (one thread and two threads hitting the same value) and of whole
// scrapes of a populated agent registry in each format.
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace korvo::metrics {
namespace {

// Built on first use; initialization of a local static is thread-safe, so benchmark threads may
// arrive together. The released pointer is not freed, so the registry lasts until the process ends
// and is shared by all benchmarks here.
AgentMetrics& shared() {
  static AgentMetrics* m = [] {
    auto r = NewAgentMetrics();
    if (!r) std::abort();
    return r->release();
  }();
  return *m;
}

void BM_CounterInc(benchmark::State& state) {
  // The counter is fetched before the loop, so only Inc is timed.
  Counter& c = shared().apiErrorsTotal;
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2)->UseRealTime();

void BM_LabelledCounterInc(benchmark::State& state) {
  CounterVec& v = shared().checksTotal;
  // The label lookup is inside the loop on purpose of the figure: it is part of each update.
  for (auto _ : state) v.WithLabelValues({"policy", "reject"}).Inc();
}
BENCHMARK(BM_LabelledCounterInc)->Threads(1)->Threads(2)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  Histogram& h = shared().apiLookupDuration;
  double v = 0.003;
  for (auto _ : state) {
    h.Observe(v);
    // Runs through 14 values from 0.003 to about 2.97 and starts over, so observations spread over
    // a range of sizes.
    v = v > 2 ? 0.003 : v * 1.7;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2)->UseRealTime();

// Gives the label combinations a first sample. Repeated calls raise values but add no new series.
void populate(AgentMetrics& m) {
  for (const char* s : {"policy", "http"}) {
    for (const char* r : {"reject", "allow"}) m.checksTotal.WithLabelValues({s, r}).Inc();
  }
  for (const char* o : {"hit", "miss"}) m.cacheLookupsTotal.WithLabelValues({o}).Inc();
  for (const char* o : {"listed", "clean", "error"}) m.dnsblLookupsTotal.WithLabelValues({o}).Inc();
  m.apiLookupDuration.Observe(0.02);
}

void scrape(benchmark::State& state, std::vector<std::pair<std::string, std::string>> headers) {
  AgentMetrics& m = shared();
  populate(m);
  HandlerFunc h = HandlerFor(m.registry);
  Request req{"GET", std::move(headers)};
  size_t bytes = 0;
  for (auto _ : state) {
    Response r = h(req);
    // Keeps the size of the last body, reported as body_bytes.
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ScrapeText(benchmark::State& state) { scrape(state, {}); }
BENCHMARK(BM_ScrapeText);

void BM_ScrapeTextGzip(benchmark::State& state) { scrape(state, {{"Accept-Encoding", "gzip"}}); }
BENCHMARK(BM_ScrapeTextGzip);

void BM_ScrapeProtoDelimited(benchmark::State& state) {
  scrape(state, {{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"}});
}
BENCHMARK(BM_ScrapeProtoDelimited);

}  // namespace
}  // namespace korvo::metrics

BENCHMARK_MAIN();
