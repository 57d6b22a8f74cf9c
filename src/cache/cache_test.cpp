// The verdict cache: entries, expiry, the sweep, errors and the file lock.
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/log.h"
#include "kvstore/check.h"
#include "kvstore/db.h"
#include "metrics/metric.h"
#include "testing/cache_writes.h"
#include "testing/process.h"

using korvo::testing::SetNow;

namespace korvo::cache {
namespace {

using namespace std::chrono_literals;

// A wall clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{1700000000'000000000};
  WallTime now() const { return WallTime(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

std::unique_ptr<Cache> open(const std::string& path, std::chrono::nanoseconds ttl, FakeClock* clock = nullptr,
                            bool cleanup = false) {
  Options o;
  o.Cleanup = cleanup;
  if (clock != nullptr) o.Now = [clock] { return clock->now(); };
  auto c = Cache::Open(path, ttl, o);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Writes raw bytes under key, bypassing the record encoding.
void putRaw(Cache& c, std::string_view key, std::string_view value) {
  Status st = c.Store().Update([&](kvstore::Tx& tx) -> Status { return tx.GetBucket(kBucket)->Put(key, value); });
  ASSERT_TRUE(st) << st.error().Message();
}

size_t entries(Cache& c) {
  size_t n = 0;
  Status st = c.Store().View([&](kvstore::Tx& tx) -> Status {
    return tx.GetBucket(kBucket)->ForEach([&](std::string_view, std::string_view) -> Status {
      ++n;
      return {};
    });
  });
  EXPECT_TRUE(st);
  return n;
}

TEST(Cache, CreatesFileAndKeepsEntriesAcrossReopen) {
  testing::TempDir dir;
  std::string path = dir.file("cache.db");
  mode_t old = umask(022);
  FakeClock clock;
  {
    auto c = open(path, 10min, &clock);
    Result r;
    r.verdict.Malicious = true;
    r.verdict.Reason = "listed";
    ASSERT_TRUE(SetNow(*c, "k1", r));
    clock.advance(1min);
    r.verdict.Reason = "replaced";
    ASSERT_TRUE(SetNow(*c, "k1", r));  // replaces and restamps
    ASSERT_TRUE(c->Close());
    EXPECT_TRUE(c->Get("k1").error().Is(kvstore::ErrDatabaseNotOpen));
    EXPECT_TRUE(SetNow(*c, "k1", r).error().Is(kvstore::ErrDatabaseNotOpen));
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = open(path, 10min, &clock);
  auto got = c->Get("k1");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->verdict.Reason, "replaced");
  EXPECT_EQ((*got)->CachedAt, clock.now());
  EXPECT_FALSE(c->Get("other")->has_value());
}

TEST(Cache, TimeToLiveBoundaries) {
  testing::TempDir dir;
  FakeClock clock;
  auto c = open(dir.file("c.db"), 10min, &clock);
  ASSERT_TRUE(SetNow(*c, "old", Result{}));
  clock.advance(1h);
  ASSERT_TRUE(SetNow(*c, "future", Result{}));  // stamped an hour after "now" below
  clock.advance(-1h);
  ASSERT_TRUE(SetNow(*c, "edge", Result{}));

  clock.advance(10min);  // edge is exactly ttl old
  EXPECT_TRUE(c->Get("edge")->has_value());
  clock.advance(1ns);
  auto expired = c->Get("edge");
  ASSERT_TRUE(expired);  // expiry is not an error
  EXPECT_FALSE(expired->has_value());
  EXPECT_TRUE(c->Get("future")->has_value());

  auto swept = c->Sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 2u);  // old and edge; the future entry stays
  EXPECT_EQ(entries(*c), 1u);
  EXPECT_TRUE(c->Get("future")->has_value());
}

TEST(Cache, DamagedAndStampLessValues) {
  testing::TempDir dir;
  FakeClock clock;
  auto c = open(dir.file("c.db"), 10min, &clock);
  putRaw(*c, "garbage", "not json");
  putRaw(*c, "nostamp", R"({"malicious":true,"reason":"x"})");
  ASSERT_TRUE(SetNow(*c, "good", Result{}));

  EXPECT_FALSE(c->Get("garbage"));  // a decoding error
  auto nostamp = c->Get("nostamp");
  ASSERT_TRUE(nostamp);
  EXPECT_FALSE(nostamp->has_value());  // the zero time is long expired

  auto swept = c->Sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(entries(*c), 1u);
}

// A file cut short while the cache has it open (by an admin, by a full disk's cleanup) loses
// pages the cache still maps: touching one would kill the process. It is damage instead, as a
// file overwritten with garbage is: reads and writes fail from then on, and nothing crashes.
TEST(Cache, AFileCutShortUnderTheCacheIsDamage) {
  for (off_t cut : {off_t{8192}, off_t{0}}) {
    SCOPED_TRACE(cut);
    testing::TempDir dir;
    std::string path = dir.file("c.db");
    auto c = open(path, 10min);
    Result bad;
    bad.verdict.Malicious = true;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(SetNow(*c, "key" + std::to_string(i), bad));
    ASSERT_TRUE(c->Get("key1"));
    ASSERT_EQ(::truncate(path.c_str(), cut), 0);

    // A request reads first: the page it needs is past the new end.
    auto got = c->Get("key1");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kvstore::ErrCorrupted)) << got.error().Message();
    auto set = SetNow(*c, "new", Result{});
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(kvstore::ErrCorrupted)) << set.error().Message();
    EXPECT_FALSE(c->Get("key2"));
    EXPECT_FALSE(c->Sweep());
    EXPECT_TRUE(c->Close());
  }
}

// The cache never makes nested buckets, but a file written by another program may hold one in
// the cache's bucket: it is no entry, and the sweep goes on around it.
TEST(Cache, NestedBucketIsNoEntry) {
  testing::TempDir dir;
  FakeClock clock;
  auto c = open(dir.file("c.db"), 10min, &clock);
  Status st = c->Store().Update([](kvstore::Tx& tx) -> Status {
    auto nested = tx.GetBucket(kBucket)->CreateBucketIfNotExists("nested");
    if (!nested) return Fail(nested.error());
    return (*nested)->Put("k", "v");
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(SetNow(*c, "old", Result{}));
  clock.advance(11min);

  auto got = c->Get("nested");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  auto swept = c->Sweep();
  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(entries(*c), 1u);  // the nested bucket stays
}

TEST(Cache, KeyLimitsComeFromTheStore) {
  testing::TempDir dir;
  auto c = open(dir.file("c.db"), 10min);
  EXPECT_TRUE(SetNow(*c, "", Result{}).error().Is(kvstore::ErrKeyRequired));
  EXPECT_TRUE(SetNow(*c, std::string(32769, 'k'), Result{}).error().Is(kvstore::ErrKeyTooLarge));
  EXPECT_TRUE(SetNow(*c, std::string(32768, 'k'), Result{}));
  EXPECT_EQ(entries(*c), 1u);
}

TEST(Cache, SecondProcessTimesOut) {
  testing::TempDir dir;
  std::string path = dir.file("c.db");
  auto c = open(path, 10min);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto start = std::chrono::steady_clock::now();
    auto other = Cache::Open(path, 10min);
    auto took = std::chrono::steady_clock::now() - start;
    bool ok = !other && other.error().Is(kvstore::ErrTimeout) && other.error().Message() == "timeout" &&
              took >= 1500ms && took < 10s;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Cache, CleanupTaskSweepsEveryTTL) {
  testing::TempDir dir;
  auto c = open(dir.file("c.db"), 300ms, nullptr, /*cleanup=*/true);
  ASSERT_TRUE(SetNow(*c, "k", Result{}));
  // Expired after 300 ms, deleted by the sweep at 600 ms at the latest.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (entries(*c) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entries(*c), 0u);
  EXPECT_TRUE(c->Close());
}

// A reload changes the time to live of an open cache: entries are judged by the new one at once,
// and the sweep takes its period from it (the next one due one new ttl later, not one old ttl).
TEST(Cache, TimeToLiveChangedWhileOpen) {
  testing::TempDir dir;
  FakeClock clock;
  auto c = open(dir.file("c.db"), 10min, &clock);
  ASSERT_TRUE(SetNow(*c, "k", Result{}));
  clock.advance(20min);
  EXPECT_FALSE(c->Get("k")->has_value());
  c->SetTTL(1h);
  EXPECT_TRUE(c->Get("k")->has_value());
  c->SetTTL(0ns);  // ignored
  EXPECT_EQ(c->TTL(), 1h);

  auto swept = open(dir.file("swept.db"), 1h, nullptr, /*cleanup=*/true);
  ASSERT_TRUE(SetNow(*swept, "k", Result{}));
  swept->SetTTL(200ms);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (entries(*swept) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entries(*swept), 0u);
}

TEST(Cache, FailedReadsAndWritesAreCounted) {
  testing::TempDir dir;
  metrics::Counter reads, writes;
  Options o;
  o.Cleanup = false;
  o.ReadErrors = &reads;
  o.WriteErrors = &writes;
  auto c = Cache::Open(dir.file("c.db"), 10min, o);
  ASSERT_TRUE(c);
  putRaw(**c, "garbage", "not json");
  EXPECT_FALSE((*c)->Get("garbage"));
  EXPECT_TRUE((*c)->Get("absent"));  // a miss is no error
  ASSERT_TRUE(SetNow(**c, "good", Result{}));
  EXPECT_FALSE(SetNow(**c, "", Result{}));  // the store refuses an empty key
  ASSERT_TRUE((*c)->Close());
  EXPECT_FALSE(SetNow(**c, "late", Result{}));
  EXPECT_FALSE((*c)->Get("good"));
  EXPECT_EQ(reads.Value(), 2);
  EXPECT_EQ(writes.Value(), 2);
}

TEST(Cache, SweepAlongsideConcurrentWriters) {
  testing::TempDir dir;
  FakeClock clock;
  auto c = open(dir.file("c.db"), 10min, &clock);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(SetNow(*c, "stale" + std::to_string(i), Result{}));
  clock.advance(11min);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(SetNow(*c, "fresh" + std::to_string(t) + "-" + std::to_string(i), Result{}));
        EXPECT_TRUE(c->Get("fresh" + std::to_string(t) + "-0"));
      }
    });
  }
  size_t deleted = 0;
  for (int i = 0; i < 5; ++i) {
    auto s = c->Sweep();
    ASSERT_TRUE(s) << s.error().Message();
    deleted += *s;
  }
  writers.clear();
  EXPECT_EQ(deleted, 100u);
  EXPECT_EQ(entries(*c), 100u);
  Status st = c->Store().View([](kvstore::Tx& tx) -> Status {
    auto problems = kvstore::Check(tx);
    EXPECT_TRUE(problems.empty()) << problems.front();
    return {};
  });
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace korvo::cache
