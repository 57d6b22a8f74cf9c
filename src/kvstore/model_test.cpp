// Randomized model test: random operations in random transactions (some rolled back) against a
// std::map, with readers holding old snapshots open across many commits. After every commit the
// store must equal the model, the checker must find nothing, and every open reader must still
// see exactly its snapshot, which fails as soon as a page it can see is reused. A second test
// races readers on other threads against a writer that reuses every page and moves the image.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "kvstore/db.h"
#include "kvstore/db_impl.h"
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

// State g holds entries(g) keys, every value naming g: a reader that meets a value of another
// state has read a page the writer reused under it.
size_t entries(uint64_t g) { return 20 + g * 3; }
std::string valueOf(uint64_t g, size_t i) { return fmt::format("{}:{}:{}", g, i, std::string(200 + i % 7 * 50, char('a' + g % 26))); }

// Writes state g in tx, rewriting every entry: all pages of the state before are released.
Status writeGen(Tx& tx, uint64_t g) {
  auto b = tx.CreateBucketIfNotExists("b");
  if (!b) return Fail(b.error());
  if (auto st = (*b)->Put("gen", std::to_string(g)); !st) return st;
  for (size_t i = 0; i < entries(g); ++i) {
    if (auto st = (*b)->Put(fmt::format("k{:05d}", i), valueOf(g, i)); !st) return st;
  }
  return {};
}

// The whole state of tx, checked against its own generation; the error names what differed.
Status verifyGen(Tx& tx) {
  Bucket* b = tx.GetBucket("b");
  if (!b) return Fail("bucket missing");
  uint64_t g = std::stoull(std::string(b->Get("gen").value_or("0")));
  size_t n = 0;
  auto st = b->ForEach([&](std::string_view k, std::string_view v) -> Status {
    if (k == "gen") return {};
    if (v != valueOf(g, n)) return Fail(fmt::format("state {}: {} holds {:.20}", g, k, v));
    ++n;
    return {};
  });
  if (!st) return st;
  if (n != entries(g)) return Fail(fmt::format("state {} holds {} entries", g, n));
  return tx.Damage();
}

// Every commit rewrites every entry, so each one releases all pages of the state before it and
// the next reuses them once no reader is left on that state; the state grows all the while, so
// the image moves several times. Readers on three threads begin transactions in a tight loop
// (most as the writer commits or moves the image) and some hold theirs across many commits.
// On the in-memory file system a page the writer reuses is overwritten in place and a replaced
// image is freed, so a reader left unprotected reads changed values here, and the sanitizers
// report the race or the read of freed memory.
TEST(Model, ThreadedReadersRaceReuseAndRemaps) {
  MemFS fs;
  auto opened = testutil::OpenMem(fs);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  auto commit = [&](uint64_t g) { return db.Update([&](Tx& tx) { return writeGen(tx, g); }); };
  auto verify = verifyGen;
  ASSERT_TRUE(commit(0));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, held{0};
  auto reader = [&](int id) {
    std::mt19937 rng{uint32_t(id)};
    while (!stop) {
      auto tx = db.Begin(false);
      if (!tx) {
        ADD_FAILURE() << tx.error().Message();
        ++failures;
        return;
      }
      Status st = verify(**tx);
      if (st && rng() % 8 == 0) {
        // Hold this state while the writer commits on, then read it again.
        ++held;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
        st = verify(**tx);
      }
      if (!st) {
        ADD_FAILURE() << "reader of tx " << (*tx)->ID() << ": " << st.error().Message();
        ++failures;
        return;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader, i);
  for (uint64_t g = 1; g <= 300 && failures == 0; ++g) ASSERT_TRUE(commit(g));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(held.load(), 10);
  EXPECT_GE(db.GetStats().MapSize, 1u << 20);  // the image moved at least five times
  // With the readers gone, the next writer drops every replaced image.
  ASSERT_TRUE(commit(301));
  EXPECT_EQ(static_cast<DBImpl&>(db).RetiredImages(), 0u);
  testutil::ExpectSound(db);
}

// A reader that loaded the current id just before a commit, and registers it only after the
// next writer has looked for readers, holds an id whose pages that writer reuses: it must find
// the newer state and read that instead.
TEST(Model, ReaderOvertakenBeforeRegistering) {
  MemFS fs;
  auto opened = testutil::OpenMem(fs);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(db.Update([](Tx& tx) { return writeGen(tx, 0); }));
  std::unique_ptr<Tx> writer;
  bool once = false;
  static_cast<DBImpl&>(db).beforeRegister = [&] {
    if (std::exchange(once, true)) return;
    ASSERT_TRUE(db.Update([](Tx& tx) { return writeGen(tx, 1); }));
    auto w = db.Begin(true);  // finds no reader, so the pages only state 0 had are free again
    ASSERT_TRUE(w);
    writer = std::move(*w);
  };
  auto reader = db.Begin(false);
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(writeGen(*writer, 2));
  ASSERT_TRUE(writer->Commit());
  auto st = verifyGen(**reader);
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace korvo::kvstore
