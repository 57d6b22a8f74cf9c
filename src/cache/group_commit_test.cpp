// Grouped writes: Sets that queue while the store's writer is busy share one transaction. Each
// caller still sees its own outcome, nothing acknowledged is lost at a crash, and the file stays
// sound whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <random>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "kvstore/db.h"
#include "kvstore/mem_io.h"
#include "kvstore/store_test_util.h"
#include "testing/cache_writes.h"

using korvo::testing::SetNow;
using korvo::testing::SetAllNow;

namespace korvo::cache {
namespace {

using namespace std::chrono_literals;
using kvstore::MemFS;

constexpr int64_t kBase = 1700000000'000000000;
// Each thread has its own wall clock, so a test can stamp some entries as long expired while
// the sweep measures against the present.
thread_local int64_t tlsNow = kBase;

std::unique_ptr<Cache> openOn(MemFS& fs, std::chrono::nanoseconds ttl = 10min) {
  Options o;
  o.Cleanup = false;
  o.IO = &fs;
  o.Now = [] { return WallTime(std::chrono::nanoseconds(tlsNow)); };
  auto c = Cache::Open("db", ttl, o);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

Result tagged(const std::string& reason) {
  Result r;
  r.verdict.Reason = reason;
  return r;
}

// The entries of the cache's bucket after a clean reopen, key -> Reason; checks the file.
std::map<std::string, std::string> reopenAndRead(MemFS& fs, const std::string& where) {
  auto db = kvstore::testutil::OpenMem(fs);
  if (!db) {
    ADD_FAILURE() << where << ": reopen: " << db.error().Message();
    return {};
  }
  kvstore::testutil::ExpectSound(**db, where);
  auto flat = kvstore::testutil::Flatten(**db);
  EXPECT_TRUE(flat) << where;
  std::map<std::string, std::string> out;
  const std::string prefix = std::string(kBucket) + "/";
  for (const auto& [k, v] : flat ? *flat : kvstore::testutil::Flat{}) {
    if (!k.starts_with(prefix) || k == prefix) continue;
    auto r = DecodeResult(v);
    EXPECT_TRUE(r) << where << ": " << k;
    out[k.substr(prefix.size())] = r ? r->verdict.Reason : "";
  }
  return out;
}

uint64_t txID(Cache& c) { return c.Store().GetStats().TxID; }

// Holds the store's writer turn until released, so that Sets pile up in the queue.
struct WriterHold {
  std::unique_ptr<kvstore::Tx> tx;
  explicit WriterHold(Cache& c) {
    auto t = c.Store().Begin(true);
    EXPECT_TRUE(t);
    tx = std::move(*t);
  }
  void release() { EXPECT_TRUE(tx->Rollback()); }
};

bool waitForQueue(Cache& c, size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (c.QueuedSets() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct Attempt {
  std::string key;
  Status result;
};

// Runs one Set per key on threads of their own while the writer's turn is held, and releases it
// once every Set has queued: the Sets meet in one group.
std::vector<Attempt> setAsOneGroup(Cache& c, const std::vector<std::string>& keys) {
  std::vector<Attempt> out(keys.size());
  WriterHold hold(c);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] { out[i] = {keys[i], SetNow(c, keys[i], tagged("v-" + keys[i].substr(0, 8)))}; });
    }
    EXPECT_TRUE(waitForQueue(c, keys.size()));
    hold.release();
  }
  return out;
}

TEST(GroupCommit, QueuedSetsShareOneCommitAndKeepTheirOwnErrors) {
  MemFS fs;
  auto c = openOn(fs);
  uint64_t before = txID(*c);
  std::vector<std::string> keys = {"k1", "k2", "", "k3", std::string(32769, 'x'), "k4", "k5", "k6"};
  auto got = setAsOneGroup(*c, keys);
  EXPECT_EQ(txID(*c), before + 1);  // one commit carried them all
  for (const auto& a : got) {
    if (a.key.empty()) {
      EXPECT_TRUE(a.result.error().Is(kvstore::ErrKeyRequired));
    } else if (a.key.size() > 32768) {
      EXPECT_TRUE(a.result.error().Is(kvstore::ErrKeyTooLarge));
    } else {
      EXPECT_TRUE(a.result) << a.key << ": " << a.result.error().Message();
      auto r = c->Get(a.key);
      ASSERT_TRUE(r && r->has_value()) << a.key;
      EXPECT_EQ((*r)->verdict.Reason, "v-" + a.key);
    }
  }
  // A group of failing puts alone commits nothing.
  got = setAsOneGroup(*c, {"", ""});
  EXPECT_EQ(txID(*c), before + 1);
  for (const auto& a : got) EXPECT_TRUE(a.result.error().Is(kvstore::ErrKeyRequired));
}

TEST(GroupCommit, SetAllWritesItsEntriesTogether) {
  MemFS fs;
  auto c = openOn(fs);
  uint64_t before = txID(*c);
  auto got = SetAllNow(*c, {{"a", tagged("first")}, {"", tagged("refused")}, {"a", tagged("second")}, {"b", tagged("b")}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0] && got[2] && got[3]);
  EXPECT_TRUE(got[1].error().Is(kvstore::ErrKeyRequired));
  EXPECT_EQ(txID(*c), before + 1);
  EXPECT_EQ((*c->Get("a"))->verdict.Reason, "second");  // the later entry for a key wins
  EXPECT_EQ((*c->Get("b"))->verdict.Reason, "b");
}

TEST(GroupCommit, FailedCommitFailsEveryCallerOfTheGroup) {
  MemFS fs;
  auto c = openOn(fs);
  ASSERT_TRUE(SetNow(*c, "before", tagged("kept")));
  fs.FailAt(1);  // the group's first page write
  auto got = setAsOneGroup(*c, {"g1", "g2", "", "g3"});
  for (const auto& a : got) {
    ASSERT_FALSE(a.result) << a.key;
    EXPECT_EQ(a.result.error().Message(), a.key.empty() ? "key required" : "input/output error") << a.key;
  }
  ASSERT_TRUE(SetNow(*c, "after", tagged("stored")));  // the store goes on
  ASSERT_TRUE(c->Close());
  auto stored = reopenAndRead(fs, "after the failed group");
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"after", "stored"}, {"before", "kept"}}));
}

// A verdict learned elsewhere keeps its first stamp; deletes ride the queue in order with the
// writes around them, in one transaction.
TEST(GroupCommit, KeptStampsAndDeletesKeepTheirPlaceInTheQueue) {
  MemFS fs;
  auto c = openOn(fs);
  Result old = tagged("elsewhere");
  old.CachedAt = WallTime(std::chrono::nanoseconds(kBase) - 9min);
  auto got = SetAllNow(*c, {{.key = "kept", .result = old, .KeepStamp = true}, {.key = "stamped", .result = old},
                            {.key = "b", .result = tagged("b1")}});
  ASSERT_TRUE(got[0] && got[1] && got[2]);
  EXPECT_EQ((*c->Get("kept"))->CachedAt, old.CachedAt);
  EXPECT_EQ((*c->Get("stamped"))->CachedAt, WallTime(std::chrono::nanoseconds(kBase)));

  uint64_t before = txID(*c);
  std::vector<std::promise<std::vector<Status>>> done(3);
  {
    WriterHold hold(*c);
    c->SetAllAsync({{.key = "a", .result = tagged("a")}}, [&](std::vector<Status> st) { done[0].set_value(st); });
    c->DeleteAllAsync({"a", "b", "missing"}, [&](std::vector<Status> st) { done[1].set_value(st); });
    c->SetAllAsync({{.key = "b", .result = tagged("b2")}}, [&](std::vector<Status> st) { done[2].set_value(st); });
    ASSERT_TRUE(waitForQueue(*c, 5));
    hold.release();
  }
  for (auto& d : done) {
    for (const Status& st : d.get_future().get()) EXPECT_TRUE(st);
  }
  EXPECT_EQ(txID(*c), before + 1);
  EXPECT_FALSE(c->Get("a")->has_value());  // deleted after it was put
  EXPECT_EQ((*c->Get("b"))->verdict.Reason, "b2");  // put again after the delete
}

// A Set on its own writes the very bytes of a transaction of its own, as before grouping.
TEST(GroupCommit, LoneSetWritesWhatItsOwnTransactionWould) {
  MemFS viaCache, direct;
  auto c = openOn(viaCache);
  ASSERT_TRUE(SetNow(*c, "k", tagged("r")));
  ASSERT_TRUE(c->Close());

  auto db = kvstore::testutil::OpenMem(direct);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Update([](kvstore::Tx& tx) -> Status { return tx.CreateBucketIfNotExists(kBucket) ? Status{} : Fail("create"); }));
  Result r = tagged("r");
  r.CachedAt = WallTime(std::chrono::nanoseconds(kBase));
  ASSERT_TRUE((*db)->Update([&](kvstore::Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists(kBucket);
    return b ? (*b)->Put("k", EncodeResult(r)) : Fail(b.error());
  }));
  ASSERT_TRUE((*db)->Close());
  EXPECT_TRUE(viaCache.Contents("db") == direct.Contents("db"));
}

// Concurrent Sets with every write, sync and resize failing in turn and the power lost after:
// whatever a Set acknowledged is in the reopened file, which is sound and holds nothing that was
// never set.
TEST(GroupCommit, PowerLossUnderConcurrentSetsLosesNothingAcknowledged) {
  constexpr int kThreads = 4, kPerThread = 8;
  auto run = [&](MemFS& fs, uint64_t failAt, std::map<std::string, std::string>& acked,
                 std::set<std::string>& tried) {
    auto c = openOn(fs);
    ASSERT_TRUE(c);
    fs.FailAt(failAt);
    std::mutex mu;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            std::string key = fmt::format("t{}-{}", t, i), reason = fmt::format("r{}-{}", t, i);
            {
              std::lock_guard l(mu);
              tried.insert(key);
            }
            if (!SetNow(*c, key, tagged(reason))) return;  // this writer gives up at its first failure
            std::lock_guard l(mu);
            acked[key] = reason;
          }
        });
      }
    }
    c.reset();
  };
  uint64_t total;
  {
    MemFS fs;
    std::map<std::string, std::string> acked;
    std::set<std::string> tried;
    run(fs, 0, acked, tried);
    ASSERT_EQ(acked.size(), size_t(kThreads * kPerThread));
    total = fs.Ops();
  }
  for (uint64_t k = 1; k <= total + 10; ++k) {
    auto mode = k % 2 ? MemFS::Crash::kDrop : MemFS::Crash::kTear;
    std::string where = fmt::format("op {} fails, then power loss ({})", k, k % 2 ? "drop" : "tear");
    MemFS fs;
    std::map<std::string, std::string> acked;
    std::set<std::string> tried;
    run(fs, k, acked, tried);
    fs.PowerLoss(mode, uint32_t(k));
    auto stored = reopenAndRead(fs, where);
    for (const auto& [key, reason] : acked) {
      auto it = stored.find(key);
      EXPECT_TRUE(it != stored.end() && it->second == reason) << where << ": lost " << key;
    }
    for (const auto& [key, reason] : stored) {
      EXPECT_TRUE(tried.contains(key)) << where << ": never set " << key;
      EXPECT_EQ(reason, "r" + key.substr(1)) << where;
    }
  }
}

// Random Sets (fresh, long expired, refused) from several threads against sweeps running all
// the while, compared with a model: every writer reads its own writes at once, and the final
// file, after a last sweep and a power loss, holds exactly the fresh entries last set.
TEST(GroupCommit, RandomSetsAndSweepsMatchTheModel) {
  constexpr int kWriters = 4, kOps = 300;
  constexpr auto kTTL = 10min;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    MemFS fs;
    auto c = openOn(fs, kTTL);
    ASSERT_TRUE(c);
    // Per key, the last acknowledged Set: its Reason, or "" when it was stamped expired.
    std::vector<std::map<std::string, std::string>> models(kWriters);
    std::atomic<int> running{kWriters};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
          std::mt19937 rng(seed * 100 + uint32_t(t));
          auto& model = models[size_t(t)];
          for (int i = 0; i < kOps; ++i) {
            std::string key = fmt::format("w{}-{}", t, rng() % 40);
            uint32_t r = rng() % 100;
            if (r < 60) {
              bool expired = r < 15;
              tlsNow = expired ? kBase - 2 * std::chrono::nanoseconds(kTTL).count() : kBase;
              std::string reason = fmt::format("{}-{}", key, i);
              Status st = SetNow(*c, key, tagged(reason));
              tlsNow = kBase;
              ASSERT_TRUE(st) << st.error().Message();
              model[key] = expired ? "" : reason;
            } else if (r < 65) {
              ASSERT_TRUE(SetNow(*c, "", tagged("refused")).error().Is(kvstore::ErrKeyRequired));
            } else {
              auto got = c->Get(key);
              ASSERT_TRUE(got) << got.error().Message();
              auto it = model.find(key);
              std::string want = it == model.end() ? "" : it->second;
              ASSERT_EQ(got->has_value() ? (*got)->verdict.Reason : "", want) << key;
            }
          }
          --running;
        });
      }
      threads.emplace_back([&] {
        while (running > 0) {
          auto s = c->Sweep();
          ASSERT_TRUE(s) << s.error().Message();
        }
      });
    }
    ASSERT_TRUE(c->Sweep());
    ASSERT_TRUE(c->Close());
    fs.PowerLoss(MemFS::Crash::kDrop, seed);
    std::map<std::string, std::string> want;
    for (const auto& m : models) {
      for (const auto& [k, v] : m) {
        if (!v.empty()) want[k] = v;
      }
    }
    EXPECT_EQ(reopenAndRead(fs, "final"), want);
  }
}

}  // namespace
}  // namespace korvo::cache
