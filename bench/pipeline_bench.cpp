// Check with a sender domain and a client IP that are both in the cache: two key hashes, two
// cache reads with their decodes, the metric updates and the verdict choice, as one coroutine
// run to its end on the benchmark's own thread. No network.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "cache/cache.h"
#include "checker/checker.h"
#include "metrics/metrics.h"
#include "checker/ioc.h"
#include "net/stack.h"
#include "testing/cache_writes.h"

using korvo::testing::SetNow;

namespace korvo::checker {
namespace {

void BM_CheckTwoCached(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  cache::Options o;
  o.Cleanup = false;
  auto c = cache::Cache::Open(dir + "/cache.db", std::chrono::hours(1), o);
  if (!c) std::abort();
  cache::Result benign;
  benign.verdict.Verdict = "benign";
  benign.verdict.AlreadyKnown = true;
  benign.verdict.DecisionSource = "scoring";
  benign.verdict.Score = "3";
  if (!SetNow(**c, hashIOC("shop.example"), benign) || !SetNow(**c, hashIOC("192.0.2.1"), cache::Result{})) std::abort();
  // Nothing listens here: a lookup would fail, and the benchmark would show it.
  net::Stack stack({.threads = 2});
  auto api = NewAPIClient(stack.http, "http://127.0.0.1:9", "");
  Checker checker(**c, *api, nullptr, metrics::Agent());
  net::asio::io_context here;
  for (auto _ : state) {
    Decision d;
    net::asio::co_spawn(here, checker.Check("shop.example", "192.0.2.1", {}),
                        [&d](std::exception_ptr, Decision r) { d = std::move(r); });
    here.run();
    here.restart();
    if (d.verdict.Verdict != "benign") state.SkipWithError("not answered from the cache");
    benchmark::DoNotOptimize(d);
  }
  (*c)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheckTwoCached);

}  // namespace
}  // namespace korvo::checker

BENCHMARK_MAIN();
