// Cache Get on a warm file of 100,000 entries (one read transaction and one record decode per
// call, as on every policy request), durable Set (one commit each), and a Set's wait behind a
// sweep of that file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "kvstore/db.h"
#include "kvstore/file_io.h"
#include "testing/cache_writes.h"
#include <filesystem>

using korvo::testing::SetNow;

namespace korvo::cache {
namespace {

constexpr int kEntries = 100000;

std::string keyOf(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i * 2654435761u);
  return buf;
}

Result typical() {
  Result r;
  r.verdict.Malicious = true;
  r.verdict.Reason = "Korvo Intel: phishing";
  r.verdict.Category = "phishing";
  r.verdict.AlreadyKnown = true;
  r.verdict.DecisionSource = "effective_decision";
  r.verdict.Verdict = "malicious";
  r.verdict.Listed = true;
  r.verdict.Score = "92.5";
  r.verdict.Confidence = "0.97";
  r.verdict.ReasonSummary = "credential phishing kit";
  return r;
}

// A scratch directory for the benchmark's files, removed at exit.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

Options noSweep() {
  Options o;
  o.Cleanup = false;
  return o;
}

struct Warm {
  ScratchDir dir;
  std::unique_ptr<Cache> cache;
  std::vector<std::string> keys;  // made beforehand, so that the loops time lookups only
  Warm() {
    for (int i = 0; i < kEntries; ++i) keys.push_back(keyOf(i));
    auto c = Cache::Open(dir.file("bench.db"), std::chrono::hours(1), noSweep());
    if (!c) std::abort();
    cache = std::move(*c);
    // Filled in a few large transactions rather than 100,000 commits.
    std::string value = EncodeResult([] {
      Result r = typical();
      r.CachedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      return r;
    }());
    for (int base = 0; base < kEntries; base += 10000) {
      Status st = cache->Store().Update([&](kvstore::Tx& tx) -> Status {
        kvstore::Bucket* b = tx.GetBucket(kBucket);
        for (int i = base; i < base + 10000; ++i) {
          if (Status p = b->Put(keyOf(i), value); !p) return p;
        }
        return {};
      });
      if (!st) std::abort();
    }
  }
};

Warm& warm() {
  static Warm w;
  return w;
}

void BM_GetWarm(benchmark::State& state) {
  Cache& c = *warm().cache;
  const auto& keys = warm().keys;
  std::mt19937 rng(42 + state.thread_index());
  std::uniform_int_distribution<int> pick(0, kEntries - 1);
  for (auto _ : state) {
    auto r = c.Get(keys[size_t(pick(rng))]);
    if (!r || !r->has_value()) state.SkipWithError("miss");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetWarm)->Threads(1)->Threads(2)->UseRealTime();

// The store's share of a Get: one read transaction and one key lookup, no decode.
void BM_StoreGetOnly(benchmark::State& state) {
  Cache& c = *warm().cache;
  const auto& keys = warm().keys;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kEntries - 1);
  for (auto _ : state) {
    const std::string& key = keys[size_t(pick(rng))];
    size_t n = 0;
    Status st = c.Store().View([&](kvstore::Tx& tx) -> Status {
      if (auto v = tx.GetBucket(kBucket)->Get(key)) n = v->size();
      return {};
    });
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_StoreGetOnly);

// The size check a write transaction makes when it begins (a file cut short under the store is
// damage, noticed before any page past the new end is touched), made here on the warm file:
// set beside BM_StoreGetOnly and BM_SetDurable it is the share a read or a write would pay.
void BM_FileSizeCheck(benchmark::State& state) {
  auto f = kvstore::DefaultFileIO()->OpenReadOnly(warm().dir.file("bench.db"));
  if (!f) std::abort();
  for (auto _ : state) {
    auto size = (*f)->Size();
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_FileSizeCheck);

void BM_DecodeOnly(benchmark::State& state) {
  Result r = typical();
  r.CachedAt = WallTime(std::chrono::seconds(1700000000));
  std::string json = EncodeResult(r);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeResult(json));
}
BENCHMARK(BM_DecodeOnly);

void BM_SetDurable(benchmark::State& state) {
  ScratchDir dir;
  auto c = Cache::Open(dir.file("set.db"), std::chrono::hours(1), noSweep());
  if (!c) std::abort();
  int i = 0;
  for (auto _ : state) {
    if (!SetNow(**c, keyOf(i++), typical())) state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_SetDurable)->Unit(benchmark::kMicrosecond)->UseRealTime();

// How long a Set waits behind a sweep: a file of 100,000 entries, half of them expired, is swept
// while another thread keeps calling Set. Reports the longest Set over all runs and the last
// sweep's duration.
void BM_SetBehindSweep(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double longestMs = 0, sweepMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto opened = Cache::Open(dir.file("sweep.db"), std::chrono::hours(1), noSweep());
    if (!opened) std::abort();
    std::unique_ptr<Cache> c = std::move(*opened);
    auto value = [](std::chrono::hours age) {
      Result r = typical();
      r.CachedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - age);
      return EncodeResult(r);
    };
    const std::string fresh = value(std::chrono::hours(0)), expired = value(std::chrono::hours(2));
    for (int base = 0; base < kEntries; base += 10000) {
      Status st = c->Store().Update([&](kvstore::Tx& tx) -> Status {
        kvstore::Bucket* b = tx.GetBucket(kBucket);
        for (int i = base; i < base + 10000; ++i) {
          if (Status p = b->Put(keyOf(i), i % 2 ? expired : fresh); !p) return p;
        }
        return {};
      });
      if (!st) std::abort();
    }
    state.ResumeTiming();

    std::atomic<bool> swept{false};
    Clock::time_point t0 = Clock::now();
    std::thread sweeper([&] {
      auto n = c->Sweep();
      if (!n || *n != size_t(kEntries / 2)) std::abort();
      sweepMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      swept = true;
    });
    for (int i = 0; !swept.load(); ++i) {
      Clock::time_point s = Clock::now();
      if (!SetNow(*c, keyOf(kEntries + i), typical())) state.SkipWithError("set failed");
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    sweeper.join();
  }
  state.counters["sweep_ms"] = sweepMs;
  state.counters["set_longest_ms"] = longestMs;
}
BENCHMARK(BM_SetBehindSweep)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvo::cache

BENCHMARK_MAIN();
