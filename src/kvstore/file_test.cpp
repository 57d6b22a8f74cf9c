// The store on the real file system: a writer killed with SIGKILL at random moments, the reuse of
// free pages, and where a large write transaction takes its memory from.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "kvstore/db.h"
#include "kvstore/db_impl.h"
#include "kvstore/store_test_util.h"
#include "testing/process.h"

namespace korvo::kvstore {
namespace {

std::string key(uint64_t i) { return fmt::format("k{:08d}", i); }

// Transaction i sets "count" to i, adds key(i) and removes key(i - 50), with values big enough
// to split, merge and grow the file. So a state with count c holds exactly key(c-49..c).
[[noreturn]] void writerChild(const std::string& path) {
  Options o;
  o.Timeout = std::chrono::seconds(5);
  auto db = DB::Open(path, 0600, o);
  if (!db) _exit(2);
  for (;;) {
    auto st = (*db)->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("ioc_cache");
      if (!b) return Fail(b.error());
      auto c = (*b)->Get("count");
      uint64_t i = c ? std::stoull(std::string(*c)) + 1 : 1;
      if (auto s = (*b)->Put("count", std::to_string(i)); !s) return s;
      if (auto s = (*b)->Put(key(i), std::string(200 + i % 3000, char('a' + i % 26))); !s) return s;
      if (i > 50) return (*b)->Delete(key(i - 50));
      return {};
    });
    if (!st) _exit(3);
  }
}

TEST(File, SigkillDuringWrites) {
  testing::TempDir dir;
  std::string path = dir.file("cache.db");
  std::mt19937 rng(42);
  uint64_t last = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) writerChild(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 120));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);

    auto db = DB::Open(path, 0600, Options{});
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().Message();
    for (const auto& p : testutil::CheckDB(**db)) ADD_FAILURE() << "round " << round << ": " << p;
    uint64_t count = 0;
    auto st = (*db)->View([&](Tx& tx) -> Status {
      Bucket* b = tx.GetBucket("ioc_cache");
      if (!b) return {};
      count = std::stoull(std::string(b->Get("count").value_or("0")));
      std::vector<std::string> keys;
      Status s = b->ForEach([&](std::string_view k, std::string_view) -> Status {
        if (k != "count") keys.emplace_back(k);
        return {};
      });
      std::vector<std::string> want;
      for (uint64_t i = count > 49 ? count - 49 : 1; i <= count; ++i) want.push_back(key(i));
      EXPECT_EQ(keys, want) << "round " << round;
      return s;
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_GE(count, last) << "a committed transaction was lost";
    last = count;
  }
  EXPECT_GT(last, 0u);
  RecordProperty("transactions", int(last));
}

TEST(File, FreePagesAreReused) {
  // 100,000 entries (64-hex-character keys, 250-byte values); then half deleted and a different
  // half added. The file may grow only by a small factor.
  testing::TempDir dir;
  auto db = DB::Open(dir.file("reuse.db"), 0600, Options{});
  ASSERT_TRUE(db);
  auto hexKey = [](uint64_t i) { return fmt::format("{:016x}{:048x}", i * 0x9E3779B97F4A7C15ull, i); };
  const std::string value(250, 'v');
  auto batch = [&](uint64_t from, uint64_t to, bool put, uint64_t step = 1) {
    for (uint64_t start = from; start < to; start += 2000 * step) {
      ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Status {
        Bucket* b = *tx.CreateBucketIfNotExists("ioc_cache");
        for (uint64_t i = start; i < std::min(to, start + 2000 * step); i += step) {
          Status s = put ? b->Put(hexKey(i), value) : b->Delete(hexKey(i));
          if (!s) return s;
        }
        return {};
      }));
    }
  };
  batch(0, 100000, true);
  uint64_t before = (*db)->GetStats().FileSize;
  batch(0, 100000, false, 2);      // every other entry
  batch(100000, 150000, true);     // a different half
  uint64_t after = (*db)->GetStats().FileSize;
  for (const auto& p : testutil::CheckDB(**db)) ADD_FAILURE() << p;
  double factor = double(after) / double(before);
  std::printf("free-space reuse: %llu bytes after 100000 entries, %llu after deleting half and adding 50000 others (x%.2f)\n",
              (unsigned long long)before, (unsigned long long)after, factor);
  RecordProperty("size_before", std::to_string(before));
  RecordProperty("size_after", std::to_string(after));
  EXPECT_LE(factor, 1.5);
}

TEST(File, LargeTransactionTakesLittleFromTheHeap) {
  // A writer copies every page it touches. A sweep of a large file touches nearly every page, so
  // its copies are as large as the file's data (here about 20 MiB). Memory given back to the heap
  // stays with the process, so such copies must come from elsewhere (mapped memory returned to
  // the system at the end), or every sweep leaves the agent that much larger.
  testing::TempDir dir;
  auto db = DB::Open(dir.file("sweep.db"), 0600, Options{});
  ASSERT_TRUE(db);
  const std::string value(1000, 'v');
  for (int start = 0; start < 20000; start += 5000) {
    ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Status {
      Bucket* b = *tx.CreateBucketIfNotExists("ioc_cache");
      for (int i = start; i < start + 5000; ++i) {
        if (Status s = b->Put(fmt::format("{:064x}", i), value); !s) return s;
      }
      return {};
    }));
  }
  ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Status {
    Bucket* b = tx.GetBucket("ioc_cache");
    for (int i = 0; i < 20000; i += 2) {
      if (Status s = b->Delete(fmt::format("{:064x}", i)); !s) return s;
    }
    return {};
  }));
  testutil::ExpectSound(**db);
  EXPECT_LE(static_cast<DBImpl&>(**db).LastWriteHeapBytes(), size_t(1) << 20);
}

}  // namespace
}  // namespace korvo::kvstore
