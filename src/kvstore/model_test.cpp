// Randomized model test: random operations in random transactions (some rolled back) against a
// std::map, with readers holding old snapshots open across many commits. After every commit the
// store must equal the model, the checker must find nothing, and every open reader must still
// see exactly its snapshot, which fails as soon as a page it can see is reused.
#include <gtest/gtest.h>

#include <random>

#include "kvstore/db.h"
#include "kvstore/mem_io.h"
#include "kvstore/store_test_util.h"

namespace korvo::kvstore {
namespace {

using testutil::Flat;

struct Reader {
  std::unique_ptr<Tx> tx;
  Flat snapshot;
};

void runModel(uint32_t seed, int transactions, uint32_t pageSize) {
  SCOPED_TRACE(fmt::format("seed {} page size {}", seed, pageSize));
  std::mt19937 rng(seed);
  MemFS fs(pageSize);
  auto opened = testutil::OpenMem(fs);
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  ASSERT_TRUE(db.Update([](Tx& tx) -> Status { return tx.CreateBucketIfNotExists("m") ? Status{} : Fail("create"); }));
  Flat model = {{"m/", ""}};
  std::vector<Reader> readers;
  int keySpace = 300 + int(rng() % 3000);

  for (int t = 0; t < transactions; ++t) {
    // Readers come and go; some stay open for many commits.
    if (rng() % 4 == 0 && readers.size() < 4) {
      auto tx = db.Begin(false);
      ASSERT_TRUE(tx);
      readers.push_back({std::move(*tx), model});
    }
    if (!readers.empty() && rng() % 5 == 0) {
      size_t i = rng() % readers.size();
      ASSERT_TRUE(readers[i].tx->Rollback());
      readers.erase(readers.begin() + long(i));
    }

    Flat next = model;
    bool rollback = rng() % 10 == 0;
    int ops = 1 + int(rng() % (rng() % 8 == 0 ? 400 : 40));
    auto st = db.Update([&](Tx& tx) -> Status {
      Bucket* m = tx.GetBucket("m");
      if (!m) return Fail("bucket m missing");
      for (int i = 0; i < ops; ++i) {
        std::string key = fmt::format("{:08x}", uint32_t(rng() % keySpace) * 2654435761u);
        uint32_t r = rng() % 100;
        if (r < 55) {
          size_t len = rng() % 50 == 0 ? 3000 + rng() % 9000 : rng() % 300;
          std::string v(len, char('a' + rng() % 26));
          if (auto s = m->Put(key, v); !s) return s;
          next["m/" + key] = v;
        } else if (r < 95) {
          if (auto s = m->Delete(key); !s) return s;
          next.erase("m/" + key);
        } else if (r < 98) {
          // A nested bucket with a few entries: inline, then maybe out of line.
          auto nb = m->CreateBucketIfNotExists("nest-" + key.substr(0, 2));
          if (!nb && nb.error().Is(ErrIncompatibleValue)) continue;
          if (!nb) return Fail(nb.error());
          std::string prefix = "m/nest-" + key.substr(0, 2) + "/";
          next[prefix] = "";
          for (int j = 0; j < int(rng() % 20); ++j) {
            std::string k2 = fmt::format("{}", rng() % 40);
            std::string v2(rng() % 120, 'n');
            if (auto s = (*nb)->Put(k2, v2); !s) return s;
            next[prefix + k2] = v2;
          }
        } else {
          auto got = m->Get(key);
          auto it = next.find("m/" + key);
          if (got.has_value() != (it != next.end()) || (got && *got != it->second)) return Fail("read inside the writer differs from the model: " + key);
        }
      }
      if (rollback) return Fail("rolled back on purpose");
      return {};
    });
    if (rollback) {
      ASSERT_FALSE(st);
    } else {
      ASSERT_TRUE(st) << "transaction " << t << ": " << st.error().Message();
      model = std::move(next);
    }

    auto got = testutil::Flatten(db);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(*got == model) << "transaction " << t;
    auto problems = testutil::CheckDB(db);
    for (const auto& p : problems) ADD_FAILURE() << "transaction " << t << ": " << p;
    ASSERT_TRUE(problems.empty());
    for (auto& r : readers) {
      auto seen = testutil::Flatten(*r.tx);
      ASSERT_TRUE(seen) << "reader of tx " << r.tx->ID() << ": " << seen.error().Message();
      ASSERT_TRUE(*seen == r.snapshot) << "reader of tx " << r.tx->ID() << " sees a changed page after tx " << t;
    }
  }
  for (auto& r : readers) {
    for (const auto& p : Check(*r.tx)) ADD_FAILURE() << "reader " << r.tx->ID() << ": " << p;
  }
  readers.clear();
  // Reopening gives the same state.
  ASSERT_TRUE(db.Close());
  auto again = testutil::OpenMem(fs);
  ASSERT_TRUE(again);
  auto got = testutil::Flatten(**again);
  ASSERT_TRUE(got && *got == model);
}

TEST(Model, RandomTransactionsWithOldReaders) {
  for (uint32_t seed = 1; seed <= 3; ++seed) runModel(seed, 250, 4096);
}

TEST(Model, SmallPages) { runModel(99, 200, 1024); }

}  // namespace
}  // namespace korvo::kvstore
