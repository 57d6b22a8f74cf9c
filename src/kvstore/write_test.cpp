// Write transactions: the exact bytes of the first commits, splitting, overflow pages, inline
// buckets, the API's errors and the life of a store.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kvstore/db.h"
#include "kvstore/db_impl.h"
#include "kvstore/fixture_test_util.h"
#include "kvstore/format.h"
#include "kvstore/mem_io.h"
#include "kvstore/store_test_util.h"
#include "testing/process.h"

namespace korvo::kvstore {
namespace {

using testutil::CheckDB;
using testutil::ExpectSound;
using testutil::OpenMem;

// A path that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison with the expected bytes.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Serves as the body of an Update. The bucket pointer is dropped and only success or the error is
// passed on, which lets the bucket itself stay empty for the byte comparison.
Status createCache(Tx& tx) {
  auto b = tx.CreateBucketIfNotExists("ioc_cache");
  if (!b) return Fail(b.error());
  return {};
}

// Compares whole files, so a change to page allocation order, header layout or padding fails here
// even when the store still reads its own files. The page size is fixed at 4096 because the
// expected images are built with it.
TEST(Write, FirstCommitsAreByteExact) {
  testing::TempDir dir;
  std::string path = dir.file("cache.db");
  Options o;
  o.PageSize = 4096;
  {
    auto db = DB::Open(path, 0600, o);
    ASSERT_TRUE(db) << db.error().Message();
    fixture::FileBuilder init(4096, 4);
    // Arguments are the meta slot, transaction id, root page, free list page and high-water mark.
    // Both slots describe the same empty state, with ids 0 and 1: pages 0 and 1 hold the metas, 2
    // the empty free list and 3 the empty root leaf.
    init.meta(0, 0, 3, 2, 4);
    init.meta(1, 1, 3, 2, 4);
    init.freelist(2, {});
    init.leaf(3, {});
    EXPECT_EQ(readFile(path), init.bytes) << "the initial file";
    ASSERT_TRUE((*db)->Update(createCache));
    EXPECT_EQ(readFile(path), fixture::CacheFile()) << "after creating the bucket";
    ASSERT_TRUE((*db)->Close());
  }
  {
    auto db = DB::Open(path, 0600, o);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Update([](Tx&) -> Status { return {}; }));
    fixture::FileBuilder want(4096, 8);
    want.bytes = fixture::CacheFile();
    // A commit that changes nothing still writes a new free list and meta page. Transaction 3 goes
    // to slot 3 % 2 = 1. The old list's page 5 is released first, then the new list takes free
    // page 2, which leaves 3 and 5 as its ids; the root stays on page 4 and the mark at 6.
    want.meta(1, 3, 4, 2, 6);
    // allocate() hands out zeroed pages and the commit writes them whole, so nothing that page 2
    // held earlier may remain behind the new list. Blanking it here gives the same result.
    want.bytes.replace(2 * 4096, 4096, std::string(4096, '\0'));
    want.freelist(2, {3, 5});
    EXPECT_EQ(readFile(path), want.bytes) << "after an empty commit";
    ExpectSound(**db);
  }
}

// Checks the permission bits of a created file, and that a file of zero length is initialised
// instead of being refused as damaged.
TEST(Write, NewFileModeAndEmptyFile) {
  testing::TempDir dir;
  std::string path = dir.file("c.db");
  // The umask takes bits away from the mode given at creation. Fixing it at 022 makes the result
  // independent of the environment: 0640 has none of those bits, so it comes through unchanged,
  // where an inherited 077 would have left 0600.
  mode_t old = umask(022);
  {
    auto db = DB::Open(path, 0640, Options{});
    ASSERT_TRUE(db);
  }
  // The umask belongs to the whole process, so it is put back before other tests create files.
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // An existing empty file is a new store too.
  std::string empty = dir.write("empty.db", "");
  auto db = DB::Open(empty, 0600, Options{});
  ASSERT_TRUE(db) << db.error().Message();
  // Two meta pages, the free list and the root leaf make four pages. The size is taken from the
  // store because these options do not set one.
  EXPECT_EQ((*db)->GetStats().FileSize, 4u * (*db)->PageSize());
}

// A leaf of 15 elements of 280 bytes (16 + key + value) splits 7/8 at 4096-byte pages.
TEST(Write, SplitRule) {
  // With the 16-byte page header the full leaf would take 16 + 15 * 280 = 4216 bytes, just over a
  // page. Seven elements take 1976 bytes, under half a page, and an eighth would bring that to
  // 2256, over half.
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return Fail(b.error());
    for (int i = 0; i < 15; ++i) {
      std::string key = fmt::format("key{:02d}", i);  // 5 bytes
      if (auto st = (*b)->Put(key, std::string(280 - 16 - 5, 'v')); !st) return st;
    }
    return {};
  }));
  auto st = (*db)->View([](Tx& tx) -> Status {
    Bucket* b = tx.GetBucket("b");
    // ReadPage gives the page as committed, beneath the bucket interface, so the test sees the
    // tree's shape and not just its contents. The root has become a branch whose two children are
    // the halves of the leaf.
    auto root = Internal(tx).ReadPage(b->RootPage());
    EXPECT_TRUE(root);
    EXPECT_EQ(root->type(), kBranchPage);
    EXPECT_EQ(root->count(), 2);
    std::vector<int> counts;
    for (int i = 0; i < 2; ++i) {
      BranchElem e;
      EXPECT_TRUE(root->branch(i, e));
      counts.push_back(Internal(tx).ReadPage(e.child)->count());
    }
    EXPECT_EQ(counts, (std::vector<int>{7, 8}));
    return {};
  });
  EXPECT_TRUE(st);
  ExpectSound(**db);
}

// Four elements are never split, however large: the leaf takes overflow pages.
TEST(Write, FourElementLeafOverflows) {
  // The values are far larger than a quarter page, so the leaf as a whole cannot fit in one page
  // and only the rule on element count keeps it together.
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return Fail(b.error());
    for (int i = 0; i < 4; ++i) {
      if (auto st = (*b)->Put(std::string(1, char('a' + i)), std::string(3000, char('0' + i))); !st) return st;
    }
    return {};
  }));
  auto st = (*db)->View([](Tx& tx) -> Status {
    Bucket* b = tx.GetBucket("b");
    auto root = Internal(tx).ReadPage(b->RootPage());
    EXPECT_TRUE(root);
    EXPECT_EQ(root->type(), kLeafPage);
    EXPECT_EQ(root->count(), 4);
    // The page header is 16 bytes, and each element adds a 16-byte header, a 1-byte key and 3000
    // bytes of value: 12084 in all. Rounded up that is 3 pages, and overflow counts those after
    // the first, so 2 is expected.
    size_t size = 16 + 4 * (16 + 1 + 3000);
    EXPECT_EQ(root->overflow(), (size + 4095) / 4096 - 1);
    EXPECT_EQ(b->Get("c").value_or(""), std::string(3000, '2'));
    return {};
  });
  EXPECT_TRUE(st);
  ExpectSound(**db);
}

// A nested bucket lives inline in its parent's leaf while it fits in a quarter page, moves to
// pages of its own when it grows, and comes back when it shrinks again.
TEST(Write, InlineBucketGrowsOutAndBack) {
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  // Walks the root bucket's raw elements, because the stored value of a nested bucket is what
  // tells the inline form from the other. The value is copied into a string of its own, so it can
  // be examined after the View has ended.
  auto valueOfB = [&]() {
    std::string v;
    (void)(*db)->View([&](Tx& tx) -> Status {
      return tx.Root().ForEachElem([&](std::string_view k, std::string_view val, bool nested) -> Status {
        if (k == "b") {
          EXPECT_TRUE(nested);
          v = val;
        }
        return {};
      });
    });
    return v;
  };
  // Writes keys k000 onwards for the half-open range from..to, in one transaction. The bucket is
  // made by the first call and found again by the second, so successive calls grow the same
  // bucket.
  auto put = [&](int from, int to) {
    return (*db)->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return Fail(b.error());
      for (int i = from; i < to; ++i) {
        if (auto st = (*b)->Put(fmt::format("k{:03d}", i), std::string(100, 'x')); !st) return st;
      }
      return {};
    });
  };
  // 16 + 8 * (16 + 4 + 100) = 976 <= 1024: inline.
  ASSERT_TRUE(put(0, 8));
  // The stored value is a 16-byte bucket header, followed for an inline bucket by its whole
  // 976-byte page. The header's first 8 bytes hold the root page id, and 0 there marks the inline
  // form.
  std::string v = valueOfB();
  EXPECT_EQ(v.size(), 16u + 976u);
  EXPECT_EQ(Load64(reinterpret_cast<const uint8_t*>(v.data())), 0u);
  ExpectSound(**db);
  // One more element: 1096 bytes, out of line with a 16-byte value.
  ASSERT_TRUE(put(8, 9));
  v = valueOfB();
  ASSERT_EQ(v.size(), 16u);
  uint64_t page = Load64(reinterpret_cast<const uint8_t*>(v.data()));
  // Pages 0 and 1 hold the metas, so a bucket with pages of its own has a root id of at least 2.
  EXPECT_GE(page, 2u);
  ExpectSound(**db);
  // Delete until it fits: inline again, its page released.
  uint64_t freeBefore = (*db)->GetStats().FreePages + (*db)->GetStats().PendingPages;
  // Removing the ninth element leaves k000 to k007, the same 976 bytes as before, so the value
  // must return to the size seen after the first put.
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Status { return tx.GetBucket("b")->Delete("k008"); }));
  v = valueOfB();
  EXPECT_EQ(v.size(), 16u + 976u);
  EXPECT_EQ(Load64(reinterpret_cast<const uint8_t*>(v.data())), 0u);
  // Free and pending pages are added together because a page released by a commit can still be
  // pending, held back from reuse. The sum has to rise whichever of the two lists the bucket's old
  // page is on.
  EXPECT_GT((*db)->GetStats().FreePages + (*db)->GetStats().PendingPages, freeBefore);
  ExpectSound(**db);
  auto st = (*db)->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.GetBucket("b")->Get("k007").value_or(""), std::string(100, 'x'));
    EXPECT_FALSE(tx.GetBucket("b")->Get("k008").has_value());
    return {};
  });
  EXPECT_TRUE(st);
}

// Collects the refusals in one transaction that still commits, which shows that a refused call
// leaves the transaction usable and the tree sound.
TEST(Write, ApiErrors) {
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  // Lends its address to a value whose stated length is far beyond this one byte. That works only
  // while Put refuses on length alone, before it reads any of the value. It is static so that the
  // lambda can name it without a capture.
  static const char big[1] = {0};
  auto st = (*db)->Update([](Tx& tx) -> Status {
    auto empty = tx.CreateBucketIfNotExists("");
    EXPECT_TRUE(!empty && empty.error().Is(ErrBucketNameRequired));
    Bucket* b = *tx.CreateBucketIfNotExists("b");
    EXPECT_TRUE(b->Put("plain", "v"));
    EXPECT_TRUE(b->CreateBucketIfNotExists("nested"));
    // The calls run from top to bottom while the array is being initialised, so the loop below
    // only compares results. The cases rely on "plain" being a value and "nested" a bucket by
    // then.
    struct Case {
      const char* name;
      Status got;
      const Error& want;
    } cases[] = {
        {"empty key", b->Put("", "v"), ErrKeyRequired},
        {"key too large", b->Put(std::string(kMaxKeySize + 1, 'k'), "v"), ErrKeyTooLarge},
        {"value too large", b->Put("k", std::string_view(big, kMaxValueSize + 1)), ErrValueTooLarge},
        {"put over a bucket", b->Put("nested", "v"), ErrIncompatibleValue},
        {"delete a bucket", b->Delete("nested"), ErrIncompatibleValue},
        {"bucket over a value", Status(b->CreateBucketIfNotExists("plain") ? Status{} : Fail(b->CreateBucketIfNotExists("plain").error())), ErrIncompatibleValue},
    };
    for (auto& c : cases) {
      EXPECT_FALSE(c.got) << c.name;
      // EXPECT_FALSE does not end the test, so error() is read only when there is one to read.
      if (!c.got) {
        EXPECT_TRUE(c.got.error().Is(c.want)) << c.name << ": " << c.got.error().Message();
      }
    }
    // The other side of the limits: a key of exactly the largest size is accepted, and deleting an
    // absent key is no error. Values and buckets share one key space, but Get does not return a
    // bucket and GetBucket gives null for a value.
    EXPECT_TRUE(b->Put(std::string(kMaxKeySize, 'k'), "longest key"));
    EXPECT_TRUE(b->Delete("missing"));
    EXPECT_FALSE(b->Get("nested").has_value());
    EXPECT_EQ(b->GetBucket("plain"), nullptr);
    EXPECT_NE(b->GetBucket("nested"), nullptr);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  ExpectSound(**db);

  // A read transaction refuses writes; an ended one refuses everything.
  auto rtx = (*db)->Begin(false);
  ASSERT_TRUE(rtx);
  Bucket* rb = (*rtx)->GetBucket("b");
  ASSERT_NE(rb, nullptr);
  EXPECT_TRUE(rb->Put("x", "y").error().Is(ErrTxNotWritable));
  EXPECT_TRUE(rb->Delete("x").error().Is(ErrTxNotWritable));
  EXPECT_TRUE((*rtx)->CreateBucketIfNotExists("c").error().Is(ErrTxNotWritable));
  // Commit tests for a closed transaction before a read-only one, so an open reader gets
  // ErrTxNotWritable. Rollback is the way to end a reader, and a second one finds it closed.
  EXPECT_TRUE((*rtx)->Commit().error().Is(ErrTxNotWritable));
  EXPECT_TRUE((*rtx)->Rollback());
  EXPECT_TRUE((*rtx)->Rollback().error().Is(ErrTxClosed));
  auto wtx = (*db)->Begin(true);
  ASSERT_TRUE(wtx);
  Bucket* wb = (*wtx)->GetBucket("b");
  // A successful commit ends the transaction through end(), which marks it closed. Commit,
  // Rollback and bucket creation must all report that afterwards.
  ASSERT_TRUE((*wtx)->Commit());
  EXPECT_TRUE((*wtx)->Commit().error().Is(ErrTxClosed));
  EXPECT_TRUE((*wtx)->Rollback().error().Is(ErrTxClosed));
  EXPECT_TRUE((*wtx)->CreateBucketIfNotExists("c").error().Is(ErrTxClosed));
  (void)wb;
}

// Buckets nest at most kMaxBucketNesting deep, so that no file the store writes is deeper than
// its readers accept.
TEST(Write, NestingLimit) {
  // The first bucket is level 1, so the loop starts at 2 and leaves exactly kMaxBucketNesting
  // buckets, one inside the other. It stops early on a failure, with the error still in b for the
  // check that follows.
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  auto st = (*db)->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("n");
    for (int level = 2; b && level <= kMaxBucketNesting; ++level) b = (*b)->CreateBucketIfNotExists("n");
    if (!b) return Fail(b.error());
    // One level more must be refused without spoiling the transaction: the deepest bucket still
    // takes a value, and the commit has to succeed.
    auto deeper = (*b)->CreateBucketIfNotExists("n");
    EXPECT_TRUE(!deeper && deeper.error().Is(ErrBucketTooDeep));
    return (*b)->Put("k", "v");
  });
  ASSERT_TRUE(st) << st.error().Message();
  ExpectSound(**db);
}

// Covers what Update and View do with the function's own result, then what a transaction sees of
// its own uncommitted writes.
TEST(Write, UpdateRollsBackOnErrorAndViewReturnsIt) {
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Update(createCache));
  // The id of the last committed state. It moves only when a commit has finished, so an equal id
  // after the failed Update shows that nothing was published.
  uint64_t tx0 = (*db)->GetStats().TxID;
  Error mine("mine");
  auto st = (*db)->Update([&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.GetBucket("ioc_cache")->Put("k", "v"));
    return Fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(mine));
  EXPECT_EQ((*db)->GetStats().TxID, tx0);
  st = (*db)->View([&](Tx& tx) -> Status {
    EXPECT_FALSE(tx.GetBucket("ioc_cache")->Get("k").has_value());
    return Fail(mine);
  });
  EXPECT_TRUE(!st && st.error().Is(mine));
  // Writes within a transaction are visible to it, in order, before the commit.
  ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Status {
    Bucket* b = tx.GetBucket("ioc_cache");
    // The keys go in out of order so that the walk below proves sorting. After "a" is replaced and
    // "b" deleted it must give "ac": no duplicate for the replaced key and no trace of the deleted
    // one.
    for (const char* k : {"c", "a", "b"}) EXPECT_TRUE(b->Put(k, std::string(k) + "!"));
    EXPECT_TRUE(b->Put("a", "replaced"));
    EXPECT_TRUE(b->Delete("b"));
    EXPECT_EQ(b->Get("a").value_or(""), "replaced");
    std::string seen;
    EXPECT_TRUE(b->ForEach([&](std::string_view k, std::string_view) -> Status {
      seen += k;
      return {};
    }));
    EXPECT_EQ(seen, "ac");
    return {};
  }));
  // A walk stops at the function's first error.
  int calls = 0;
  st = (*db)->View([&](Tx& tx) -> Status {
    return tx.GetBucket("ioc_cache")->ForEach([&](std::string_view, std::string_view) -> Status {
      ++calls;
      return Fail(mine);
    });
  });
  EXPECT_TRUE(!st && st.error().Is(mine));
  EXPECT_EQ(calls, 1);
}

// Close has to block while a reader is open, since that reader still uses the mapped image. The
// last reader to end empties the reader list and signals readersDone_.
TEST(Write, CloseWaitsAndThenRefusesEverything) {
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Update(createCache));
  auto rtx = (*db)->Begin(false);
  ASSERT_TRUE(rtx);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE((*db)->Close());
    closed = true;
  });
  // Gives the other thread time to reach Close. If it starts late, the next check passes without
  // proving anything, but it cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "Close must wait for the open reader";
  EXPECT_NE((*rtx)->GetBucket("ioc_cache"), nullptr);
  // The reader must end before the join. In the opposite order this thread would wait for Close,
  // and Close for this thread's reader.
  ASSERT_TRUE((*rtx)->Rollback());
  closer.join();
  EXPECT_TRUE(closed.load());
  for (bool w : {false, true}) {
    auto tx = (*db)->Begin(w);
    ASSERT_FALSE(tx);
    EXPECT_TRUE(tx.error().Is(ErrDatabaseNotOpen));
    EXPECT_EQ(tx.error().Message(), "database not open");
  }
  EXPECT_TRUE((*db)->View([](Tx&) -> Status { return {}; }).error().Is(ErrDatabaseNotOpen));
  EXPECT_TRUE((*db)->Update([](Tx&) -> Status { return {}; }).error().Is(ErrDatabaseNotOpen));
  EXPECT_TRUE((*db)->Close());
  // The lock is gone: another store opens the file at once.
  Options o;
  // Bounds the wait for the lock, so a lock still held would appear as a failed open.
  o.Timeout = std::chrono::milliseconds(100);
  EXPECT_TRUE(OpenMem(fs, o));
}

// A reader keeps the mapping it began with: page() uses the transaction's own map_, and replaced
// mappings are let go only once no reader is left.
TEST(Write, ReadersKeepTheirSnapshotWhileTheFileGrows) {
  MemFS fs;
  auto db = OpenMem(fs);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Status { return (*tx.CreateBucketIfNotExists("b"))->Put("k", "old"); }));
  auto rtx = (*db)->Begin(false);
  ASSERT_TRUE(rtx);
  // Enough data to move the image several times (32 KiB doubling up to 4 MiB).
  for (int round = 0; round < 8; ++round) {
    // Each round overwrites "k" and adds 200 values of 2000 bytes. Eight rounds make 3.2 million
    // bytes of values, more than the 2 MiB (32768 * 64) that the map size must exceed below.
    ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.GetBucket("b");
      if (auto st = b->Put("k", fmt::format("new{}", round)); !st) return st;
      for (int i = 0; i < 200; ++i) {
        if (auto st = b->Put(fmt::format("{:04d}-{:04d}", round, i), std::string(2000, 'x')); !st) return st;
      }
      return {};
    }));
  }
  EXPECT_GT((*db)->GetStats().MapSize, 32768u * 64);
  // The bucket is looked up only now, after all the growth, so its pages are read through the old
  // mapping. Finding "old" also requires that none of the eight commits reused a page of this
  // snapshot.
  Bucket* b = (*rtx)->GetBucket("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Get("k").value_or(""), "old");
  for (const auto& p : Check(**rtx)) ADD_FAILURE() << p;
  ASSERT_TRUE((*rtx)->Rollback());
  ExpectSound(**db);
}

// The first number is the size needed, the second the map size chosen. An empty file gets the 32
// KiB minimum, one byte over 32768 doubles it to 65536, an exact 1 GiB stays as it is, and one
// byte more gives 2 GiB. A request of 2^48 bytes is refused.
TEST(Write, GrowthSteps) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 32768}, {16384, 32768}, {32769, 65536}, {1u << 30, 1u << 30}, {(1ull << 30) + 1, 2ull << 30}};
  for (auto [s, want] : cases) EXPECT_EQ(MapSizeFor(s, 4096).value(), want) << s;
  EXPECT_TRUE(MapSizeFor(0xFFFFFFFFFFFFull + 1, 4096).error().Is(ErrMmapTooLarge));
}

}  // namespace
}  // namespace korvo::kvstore

namespace korvo::kvstore {
namespace {

// Readers on other threads always see a whole committed state while the writer commits, grows
// the file and moves the image.
TEST(Write, ConcurrentReadersSeeWholeStates) {
  // The writer raises "n" and adds one entry in the same transaction, so every committed state
  // holds exactly n entries besides "n". A reader that mixed pages of two states would find the
  // numbers apart.
  testing::TempDir dir;
  auto opened = DB::Open(dir.file("c.db"), 0600, Options{});
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(db.Update([](Tx& tx) -> Status { return (*tx.CreateBucketIfNotExists("b"))->Put("n", "0"); }));
  std::atomic<bool> stop{false};
  std::atomic<int> views{0};
  auto reader = [&] {
    while (!stop) {
      auto st = db.View([&](Tx& tx) -> Status {
        Bucket* b = tx.GetBucket("b");
        // If "n" is missing it reads as -1, which no count of entries can equal, so the loss is
        // reported as a mismatch and std::stoi is not given empty text.
        int n = std::stoi(std::string(b->Get("n").value_or("-1")));
        int entries = 0;
        auto s = b->ForEach([&](std::string_view k, std::string_view v) -> Status {
          if (k != "n" && v.size() != 1500) return Fail("torn value");
          entries += k != "n";
          return {};
        });
        if (!s) return s;
        if (entries != n) return Fail(fmt::format("state with n={} holds {} entries", n, entries));
        return {};
      });
      EXPECT_TRUE(st) << st.error().Message();
      ++views;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 1; i <= 150; ++i) {
    auto st = db.Update([&](Tx& tx) -> Status {
      Bucket* b = tx.GetBucket("b");
      if (auto s = b->Put("n", std::to_string(i)); !s) return s;
      return b->Put(fmt::format("e{:05d}", i), std::string(1500, char('a' + i % 26)));
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  r1.join();
  r2.join();
  // Guards against a run in which neither reader completed a View and the test therefore checked
  // nothing.
  EXPECT_GT(views.load(), 0);
  for (const auto& p : CheckDB(db)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace korvo::kvstore

namespace korvo::kvstore {
namespace {

// A free list of n ids gets floor((16 + 8n) / P) + 1 pages: at commit time n counts the free ids
// and the old list's page, so 508 free ids (n = 509) fit one page and 509 (n = 510, exactly
// 4096 bytes of content) take two.
TEST(Write, FreelistPageCount) {
  // With 508 free ids, 16 + 8 * 509 = 4088 bytes stay below a page. With 509, 16 + 8 * 510 = 4096
  // divides to exactly 1, and the added page makes 2, hence an overflow of 1.
  for (auto [freeIds, wantOverflow] : {std::pair<uint64_t, uint32_t>{508, 0}, {509, 1}}) {
    // Pages 0 and 1 are metas, so the free ids are 2, 3 and 6 up to hwm - 1, which is hwm - 4 of
    // them. For 508 ids the mark is 512.
    const uint64_t hwm = 4 + freeIds;  // pages 4 and 5 in use, all others free
    fixture::FileBuilder b(4096, hwm);
    // Slot 0 carries the higher transaction id, 2, and is the state to be opened. Slot 1 is older
    // but names the same pages.
    b.meta(0, 2, 4, 5, hwm);
    b.meta(1, 1, 4, 5, hwm);
    b.leaf(4, {{1, "ioc_cache", fixture::EmptyInlineBucket()}});
    std::vector<uint64_t> ids = {2, 3};
    for (uint64_t id = 6; id < hwm; ++id) ids.push_back(id);
    ASSERT_EQ(ids.size(), freeIds);
    b.freelist(5, ids);
    MemFS fs;
    auto db = OpenMem(fs, b.bytes);
    ASSERT_TRUE(db) << db.error().Message();
    // An empty transaction is enough, because each commit releases the old free list and writes a
    // new one.
    ASSERT_TRUE((*db)->Update([](Tx&) -> Status { return {}; }));
    auto st = (*db)->View([&](Tx& tx) -> Status {
      auto fl = Internal(tx).ReadPage(Internal(tx).meta().freelist);
      EXPECT_TRUE(fl);
      EXPECT_EQ(fl->overflow(), wantOverflow) << freeIds << " free ids";
      // The old list's page joins the ids and the new list's own pages leave them: 508 + 1 - 1 =
      // 508 and 509 + 1 - 2 = 508. The page count is settled before those pages are taken, so in
      // the second case 508 ids end up in two pages.
      EXPECT_EQ(fl->count(), freeIds + 1 - (wantOverflow + 1)) << freeIds << " free ids";
      for (const auto& p : Check(tx)) ADD_FAILURE() << p;
      return {};
    });
    EXPECT_TRUE(st);
  }
}

}  // namespace
}  // namespace korvo::kvstore
