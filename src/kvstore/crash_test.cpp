// Crash safety: every write, sync and resize of a workload fails in turn, and power is lost at
// every point with unsynced writes dropped or torn. After each, the reopened file holds exactly
// the last committed state or the one in flight, and the checker finds nothing.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kvstore/db.h"
#include "kvstore/mem_io.h"
#include "kvstore/store_test_util.h"

namespace korvo::kvstore {
namespace {

using testutil::Flat;

struct Op {
  enum Kind { kPut, kDelete, kBucket } kind;
  std::string bucket;  // "a" or "a/sub"
  std::string key, value;
};
using TxOps = std::vector<Op>;

// A workload that creates top-level and nested buckets, grows the file through several image
// sizes, splits and merges nodes, uses overflow pages, writes a transaction larger than the
// writer's page buffer and deletes much of what it wrote.
std::vector<TxOps> workload() {
  std::mt19937 rng(7);
  std::vector<TxOps> txs;
  std::vector<std::string> buckets = {"a", "b", "a/sub"};
  txs.push_back({});
  for (int t = 0; t < 10; ++t) {
    TxOps ops;
    int n = 5 + int(rng() % 45);
    for (int i = 0; i < n; ++i) {
      const std::string& b = buckets[rng() % buckets.size()];
      std::string key = fmt::format("k{:03d}", rng() % 150);
      if (t >= 6 && rng() % 3 != 0) {
        ops.push_back({Op::kDelete, b, key, ""});
      } else {
        size_t len = rng() % 10 == 0 ? 6000 : rng() % 400;
        ops.push_back({Op::kPut, b, key, std::string(len, char('a' + rng() % 26))});
      }
    }
    txs.push_back(std::move(ops));
  }
  // More pages than the writer buffers at once (so some go out before the commit's last writes),
  // one value larger than that buffer, then most of it deleted again.
  TxOps big, shrink;
  for (int i = 0; i < 120; ++i) {
    big.push_back({Op::kPut, "b", fmt::format("big{:03d}", i), std::string(i == 7 ? 300000 : 2500, char('A' + i % 26))});
    if (i % 4 != 0) shrink.push_back({Op::kDelete, "b", fmt::format("big{:03d}", i), ""});
  }
  txs.push_back(std::move(big));
  txs.push_back(std::move(shrink));
  return txs;
}

Bucket* bucketAt(Tx& tx, const std::string& path) {
  auto slash = path.find('/');
  Bucket* b = tx.GetBucket(path.substr(0, slash));
  if (b && slash != std::string::npos) b = b->GetBucket(path.substr(slash + 1));
  return b;
}

// Every transaction makes sure its buckets exist, so that later ones do not depend on an earlier
// one that failed.
const TxOps kBuckets = {{Op::kBucket, "", "a", ""}, {Op::kBucket, "", "b", ""}, {Op::kBucket, "a", "sub", ""}};

Status apply(Tx& tx, const TxOps& txOps) {
  TxOps ops = kBuckets;
  ops.insert(ops.end(), txOps.begin(), txOps.end());
  for (const auto& op : ops) {
    if (op.kind == Op::kBucket) {
      auto b = op.bucket.empty() ? tx.CreateBucketIfNotExists(op.key) : bucketAt(tx, op.bucket)->CreateBucketIfNotExists(op.key);
      if (!b) return Fail(b.error());
      continue;
    }
    Bucket* b = bucketAt(tx, op.bucket);
    if (!b) return Fail("missing bucket " + op.bucket);
    auto st = op.kind == Op::kPut ? b->Put(op.key, op.value) : b->Delete(op.key);
    if (!st) return st;
  }
  return {};
}

void applyModel(Flat& m, const TxOps& txOps) {
  TxOps ops = kBuckets;
  ops.insert(ops.end(), txOps.begin(), txOps.end());
  for (const auto& op : ops) {
    std::string prefix = op.bucket.empty() ? "" : op.bucket + "/";
    if (op.kind == Op::kBucket) {
      m[prefix + op.key + "/"] = "";
    } else if (op.kind == Op::kPut) {
      m[prefix + op.key] = op.value;
    } else {
      m.erase(prefix + op.key);
    }
  }
}

std::unique_ptr<DB> open(MemFS& fs) {
  auto db = testutil::OpenMem(fs);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

// Reopens after power loss and returns what the file holds; checks it.
Flat reopenAndCheck(MemFS& fs, const std::string& where) {
  auto db = open(fs);
  if (!db) {
    ADD_FAILURE() << where << ": reopen failed";
    return {};
  }
  testutil::ExpectSound(*db, where);
  auto f = testutil::Flatten(*db);
  EXPECT_TRUE(f) << where;
  return f ? *f : Flat{};
}

uint64_t countOps(const std::vector<TxOps>& txs) {
  MemFS fs;
  auto db = open(fs);
  fs.FailAt(0);
  for (const auto& ops : txs) EXPECT_TRUE(db->Update([&](Tx& tx) { return apply(tx, ops); }));
  return fs.Ops();
}

TEST(Crash, EveryFailingOperationRollsBackCleanly) {
  auto txs = workload();
  uint64_t total = countOps(txs);
  ASSERT_GT(total, 40u);
  RecordProperty("operations", int(total));
  for (uint64_t k = 1; k <= total; ++k) {
    std::string where = fmt::format("failing op {}", k);
    MemFS fs;
    auto db = open(fs);
    ASSERT_TRUE(db);
    fs.FailAt(k);
    Flat model, inFlight;
    bool failed = false, refused = false;
    for (const auto& ops : txs) {
      Flat next = model;
      applyModel(next, ops);
      auto st = db->Update([&](Tx& tx) { return apply(tx, ops); });
      if (st) {
        model = std::move(next);
        continue;
      }
      if (st.error().Is(ErrWriteFailed)) {
        refused = true;
        break;
      }
      EXPECT_FALSE(failed) << where << ": a second failure: " << st.error().Message();
      failed = true;
      inFlight = std::move(next);
      // The store still holds the previous state and keeps working.
      auto now = testutil::Flatten(*db);
      EXPECT_TRUE(now && *now == model) << where;
    }
    EXPECT_TRUE(failed) << where;
    testutil::ExpectSound(*db, where);
    db.reset();
    fs.PowerLoss(MemFS::Crash::kDrop, 0);
    Flat got = reopenAndCheck(fs, where);
    if (refused) {
      // A failure while writing the meta page: the store took no more writes, and the file holds
      // the state before that commit or the one it was writing.
      EXPECT_TRUE(got == model || got == inFlight) << where;
    } else {
      EXPECT_TRUE(got == model) << where;
    }
  }
}

TEST(Crash, PowerLossAtEveryPoint) {
  auto txs = workload();
  uint64_t total = countOps(txs);
  for (uint64_t k = 1; k <= total; ++k) {
    for (auto mode : {MemFS::Crash::kDrop, MemFS::Crash::kTear}) {
      for (uint32_t seed = 0; seed < 1; ++seed) {
        std::string where = fmt::format("power loss at op {} ({} seed {})", k, mode == MemFS::Crash::kDrop ? "drop" : "tear", seed);
        MemFS fs;
        auto db = open(fs);
        ASSERT_TRUE(db);
        fs.FailAt(k);
        Flat model, inFlight;
        for (const auto& ops : txs) {
          Flat next = model;
          applyModel(next, ops);
          if (!db->Update([&](Tx& tx) { return apply(tx, ops); })) {
            inFlight = std::move(next);
            break;  // the machine dies here
          }
          model = std::move(next);
        }
        db.reset();
        fs.PowerLoss(mode, k * 31 + seed);
        Flat got = reopenAndCheck(fs, where);
        EXPECT_TRUE(got == model || got == inFlight) << where;
      }
    }
  }
}

}  // namespace
}  // namespace korvo::kvstore

namespace korvo::kvstore {
namespace {

// When writing or syncing the meta page fails, the new state may be on disk already; the store
// then refuses further writes (so it never reuses pages that state holds) but keeps reading.
TEST(Crash, FailedMetaWriteStopsWrites) {
  auto setup = [](MemFS& fs) {
    auto db = open(fs);
    EXPECT_TRUE(db->Update([](Tx& tx) -> Status { return (*tx.CreateBucketIfNotExists("b"))->Put("k", "1"); }));
    return db;
  };
  auto change = [](Tx& tx) -> Status { return tx.GetBucket("b")->Put("k", "2"); };
  uint64_t ops;
  {
    MemFS fs;
    auto db = setup(fs);
    fs.FailAt(0);
    ASSERT_TRUE(db->Update(change));
    ops = fs.Ops();  // the last two: write the meta page, sync
  }
  for (uint64_t failing : {ops - 1, ops}) {
    SCOPED_TRACE(failing == ops - 1 ? "meta write" : "meta sync");
    MemFS fs;
    auto db = setup(fs);
    ASSERT_TRUE(db);
    fs.FailAt(failing);
    auto st = db->Update(change);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "input/output error");
    st = db->Update([](Tx&) -> Status { return {}; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrWriteFailed)) << st.error().Message();
    EXPECT_TRUE(db->View([](Tx& tx) -> Status {
      return tx.GetBucket("b")->Get("k").value_or("") == "1" ? Status{} : Fail("reads changed");
    }));
    ASSERT_TRUE(db->Close());
    db.reset();
    auto again = open(fs);
    ASSERT_TRUE(again);
    auto v = testutil::Flatten(*again);
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["b/k"] == "1" || (*v)["b/k"] == "2");
    EXPECT_TRUE(again->Update([](Tx& tx) -> Status { return tx.GetBucket("b")->Put("k", "3"); }));
    testutil::ExpectSound(*again);
  }
}

}  // namespace
}  // namespace korvo::kvstore
