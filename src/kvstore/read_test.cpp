// Opening and reading store files built byte by byte, and what the opener makes of damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "kvstore/db.h"
#include "kvstore/db_impl.h"
#include "kvstore/fixture_test_util.h"
#include "kvstore/format.h"
#include "kvstore/mem_io.h"
#include "kvstore/store_test_util.h"
#include "testing/process.h"

namespace korvo::kvstore {
namespace {

using fixture::FileBuilder;
using testutil::CheckDB;
using testutil::OpenMem;

// Collects a bucket's keys and values in the order ForEach gives them. A missing bucket or a
// failed walk is recorded as a test failure, so a caller that expects an empty result cannot pass
// by accident.
std::vector<std::pair<std::string, std::string>> walk(DB& db, std::string_view bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = db.View([&](Tx& tx) -> Status {
    Bucket* b = tx.GetBucket(bucket);
    if (!b) return Fail("no bucket");
    return b->ForEach([&](std::string_view k, std::string_view v) -> Status {
      out.emplace_back(k, v);
      return {};
    });
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// The high water of 6 covers pages 0 to 5. Pages 0 and 1 hold the metas, 4 is the root and 5 the
// free list, which leaves 2 and 3 as the two free pages.
TEST(Read, CacheFileOpensWithItsBucket) {
  MemFS fs;
  auto db = OpenMem(fs, fixture::CacheFile());
  ASSERT_TRUE(db) << db.error().Message();
  Stats s = (*db)->GetStats();
  EXPECT_EQ(s.PageSize, 4096u);
  EXPECT_EQ(s.TxID, 2u);
  EXPECT_EQ(s.Root, 4u);
  EXPECT_EQ(s.FreelistPage, 5u);
  EXPECT_EQ(s.HighWater, 6u);
  EXPECT_EQ(s.FreePages, 2u);
  EXPECT_EQ(s.MapSize, 32768u);
  EXPECT_TRUE(walk(**db, "ioc_cache").empty());
  EXPECT_TRUE(CheckDB(**db).empty());
  auto st = (*db)->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.GetBucket("nope"), nullptr);
    Bucket* b = tx.GetBucket("ioc_cache");
    EXPECT_NE(b, nullptr);
    // The bucket is found through the root bucket, where it is no plain value.
    EXPECT_FALSE(tx.Root().Get("ioc_cache").has_value());
    EXPECT_FALSE(b->Get("k").has_value());
    return {};
  });
  EXPECT_TRUE(st);
}

TEST(Read, BranchDescent) {
  MemFS fs;
  auto db = OpenMem(fs, fixture::BranchFile().bytes);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE(CheckDB(**db).empty());
  auto st = (*db)->View([](Tx& tx) -> Status {
    Bucket* b = tx.GetBucket("ioc_cache");
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    // Besides the four stored keys, the probes include one before the first key (0), one in a gap
    // (c) and one after the last (z).
    const std::pair<const char*, const char*> cases[] = {
        {"a", "1"}, {"b", "2"}, {"m", "3"}, {"n", "4"}, {"0", nullptr}, {"c", nullptr}, {"z", nullptr}, {"", nullptr}};
    for (auto [k, want] : cases) {
      auto got = b->Get(k);
      if (want) {
        EXPECT_EQ(got.value_or("<none>"), want) << k;
      } else {
        EXPECT_FALSE(got.has_value()) << k;
      }
    }
    // Get reports just a value or its absence, so damage met on the way down has to be asked for
    // separately.
    return tx.Damage();
  });
  EXPECT_TRUE(st) << st.error().Message();
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "2"}, {"m", "3"}, {"n", "4"}};
  EXPECT_EQ(walk(**db, "ioc_cache"), want);
}

// Point reads over every shape of page a lookup meets: leaves and branches of more elements than
// one scan covers, keys shorter than a word, keys that share their first eight bytes, and values
// on overflow pages. Every key written is found with its value, by readers and by a writer that
// has changed nothing yet, and keys next to them (one byte longer or shorter, or between two
// neighbours) are not.
TEST(Read, PointReadsOnEveryPageShape) {
  struct Case {
    const char* name;
    uint32_t pageSize;
    std::function<std::string(int)> key;
    std::function<std::string(int)> value;
    int count;
  } cases[] = {
      {"many tiny entries per page", 4096, [](int i) { return fmt::format("{:08x}", uint32_t(i) * 2654435761u); },
       [](int) { return std::string(); }, 3000},
      {"shared eight-byte prefix", 4096, [](int i) { return fmt::format("prefix--{:05}", (i * 7919) % 2000); },
       [](int i) { return std::string(size_t(i % 40), 'v'); }, 2000},
      {"short keys", 1024, [](int i) { return fmt::format("{}", i); }, [](int i) { return std::string(size_t(i % 9), 's'); }, 1500},
      {"cache keys, overflow values", 4096,
       [](int i) { return fmt::format("{:016x}{:048x}", uint64_t(i) * 0x9E3779B97F4A7C15ull, i); },
       [](int i) { return std::string(i % 50 == 0 ? 9000 : 250, char('a' + i % 26)); }, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemFS fs(c.pageSize);
    auto db = OpenMem(fs);
    ASSERT_TRUE(db);
    std::map<std::string, std::string> model;
    for (int i = 0; i < c.count; ++i) model[c.key(i)] = c.value(i);
    ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return Fail(b.error());
      for (const auto& [k, v] : model) {
        if (auto st = (*b)->Put(k, v); !st) return st;
      }
      return {};
    }));
    auto check = [&](Tx& tx) -> Status {
      Bucket* b = tx.GetBucket("b");
      if (!b) return Fail("no bucket");
      std::string prev;
      for (const auto& [k, v] : model) {
        auto got = b->Get(k);
        EXPECT_EQ(got.value_or("<none>"), v) << k;
        for (std::string near : {k + '\0', k.substr(0, k.size() - 1), prev + '\xff'}) {
          if (!model.count(near)) {
            EXPECT_FALSE(b->Get(near).has_value()) << near;
          }
        }
        prev = k;
      }
      EXPECT_FALSE(b->Get(std::string(1, '\0')).has_value());
      EXPECT_FALSE(b->Get(std::string(70, '\xff')).has_value());
      return tx.Damage();
    };
    auto st = (*db)->View(check);
    EXPECT_TRUE(st) << st.error().Message();
    st = (*db)->Update([&](Tx& tx) { return check(tx); });
    EXPECT_TRUE(st) << st.error().Message();
  }
}

// The offsets follow from each other: the 9-byte key at 32 ends at 41, and the 32-byte value there
// is 16 bytes up to the inline page header at 57 plus that header's own 16, with no elements after
// it.
TEST(Read, InlineElementOffsets) {
  // The element of page 4 at 16, its key at 32, its value at 41, the inline page header at 57.
  std::string f = fixture::CacheFile();
  const char* p4 = f.data() + 4 * 4096;
  EXPECT_EQ(std::string(p4 + 32, 9), "ioc_cache");
  EXPECT_EQ(uint8_t(p4[16 + 4]), 16);  // position: the key starts 16 bytes after its element
  EXPECT_EQ(uint8_t(p4[57 + 8]), 0x02);                            // inline page type
  MemFS fs;
  auto db = OpenMem(fs, f);
  ASSERT_TRUE(db);
  auto st = (*db)->View([&](Tx& tx) -> Status {
    auto page = Internal(tx).ReadPage(4);
    EXPECT_TRUE(page);
    LeafElem e;
    EXPECT_TRUE(page->leaf(0, e));
    // The element's views point into the page, so subtracting the page start must give the same
    // offsets as the raw bytes above.
    EXPECT_EQ(e.key.data() - reinterpret_cast<const char*>(page->data()), 32);
    EXPECT_EQ(e.value.data() - reinterpret_cast<const char*>(page->data()), 41);
    EXPECT_EQ(e.value.size(), 32u);
    return {};
  });
  EXPECT_TRUE(st);
}

// The file system reports 4096 but the file was built with 8192; the store has to follow the file.
TEST(Read, PageSizeComesFromTheFile) {
  MemFS fs(4096);
  auto db = OpenMem(fs, fixture::CacheFile(8192));
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->PageSize(), 8192u);
  EXPECT_EQ((*db)->GetStats().TxID, 2u);
  EXPECT_TRUE(CheckDB(**db).empty());
}

// Page 0 gets transaction id 9 and would win over page 1 if its checksum held. Flipping one bit
// leaves page 1, with transaction 1 and root 3, under which the bucket does not exist. With
// 8192-byte pages, page 1 also starts somewhere other than the 4096 that the file system would
// suggest.
TEST(Read, DamagedPageZeroFallsBackToPageOne) {
  for (uint32_t P : {4096u, 8192u}) {
    FileBuilder b(P, 8);
    b.bytes = fixture::CacheFile(P);
    b.meta(0, 9, 4, 5, 6);
    b.bytes[P * 0 + 16 + 56] ^= 1;  // checksum of page 0
    MemFS fs(4096);
    auto db = OpenMem(fs, b.bytes);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ((*db)->PageSize(), P);
    Stats s = (*db)->GetStats();
    EXPECT_EQ(s.TxID, 1u);
    EXPECT_EQ(s.Root, 3u);
    EXPECT_FALSE((*db)->View([](Tx& tx) -> Status { return tx.GetBucket("ioc_cache") ? Status{} : Fail("none"); }));
  }
}

TEST(Read, OpenerErrors) {
  FileBuilder small(4096, 1);
  small.meta(0, 0, 3, 2, 4);
  FileBuilder v1(4096, 4);
  // Both meta pages get the same fault, since one good meta would be enough to open the file.
  v1.meta(0, 0, 3, 2, 4, 1);
  v1.meta(1, 1, 3, 2, 4, 1);
  FileBuilder badSum(4096, 4);
  badSum.meta(0, 0, 3, 2, 4);
  badSum.meta(1, 1, 3, 2, 4);
  badSum.bytes[16 + 60] ^= 1;
  badSum.bytes[4096 + 16 + 60] ^= 1;
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"one byte", std::string(1, 'x'), "invalid database"},
      {"2048 bytes", std::string(2048, 'x'), "invalid database"},
      {"2049 bytes", std::string(2049, 'x'), "file size too small 2049"},
      {"5000 bytes", std::string(5000, '\0'), "file size too small 5000"},
      {"8191 bytes", std::string(8191, '\0'), "file size too small 8191"},
      {"one page with a valid meta", small.bytes, "file size too small 4096"},
      {"version 1", v1.bytes, "version mismatch"},
      {"checksums", badSum.bytes, "checksum error"},
      {"no magic", std::string(16384, '\0'), "invalid database"},
  };
  // The longest file refused for its size has 8191 bytes, one short of two 4096-byte pages; the
  // 16384 zero bytes get past that check and are refused for their content.
  for (const auto& c : cases) {
    MemFS fs;
    auto db = OpenMem(fs, c.bytes);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().Message(), c.want) << c.name;
    EXPECT_EQ(fs.Contents("db"), c.bytes) << c.name << ": the file must stay untouched";
  }
}

// Compares errors through Is rather than by text. Only page 0 is given a meta here, and its
// version error must still be the one that comes out.
TEST(Read, ErrorsAreSentinels) {
  MemFS fs;
  FileBuilder v1(4096, 4);
  v1.meta(0, 0, 3, 2, 4, 1);
  auto db = OpenMem(fs, v1.bytes);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrVersionMismatch));
  db = OpenMem(fs, std::string(100, 'x'));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrInvalid));
}

TEST(Read, LargeFreeList) {
  // 70000 free ids: count 0xFFFF, the real count at offset 16, ids from 24 over 137 pages.
  const uint32_t P = 4096;
  // The list takes 16 + 8 + 560000 = 560024 bytes, which is 137 pages starting at page 2, so the
  // root is page 139. The free ids run from 140 to 70139 and the high water is 70140.
  const uint64_t n = 70000, flPages = (16 + 8 + 8 * n) / P + 1, root = 2 + flPages, hwm = root + 1 + n;
  testing::TempDir dir;
  std::string path = dir.file("big.db");
  {
    FileBuilder b(P, root + 1);
    b.meta(0, 2, root, 2, hwm);
    b.meta(1, 1, root, 2, hwm);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < n; ++i) ids.push_back(hwm - 1 - i);  // stored in any order
    b.freelist(2, ids);
    b.leaf(root, {{1, "ioc_cache", fixture::EmptyInlineBucket()}});
    ASSERT_EQ(uint8_t(b.bytes[2 * P + 10]), 0xFF);
    ASSERT_EQ(uint8_t(b.bytes[2 * P + 16]), uint8_t(n & 0xFF));
    std::ofstream(path, std::ios::binary).write(b.bytes.data(), std::streamsize(b.bytes.size()));
    // Only 140 pages were written; extending the file to the high water makes the free pages exist
    // without writing about 287 MB.
    ASSERT_EQ(truncate(path.c_str(), off_t(hwm * P)), 0);
  }
  auto db = DB::Open(path, 0600, Options{});
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->GetStats().FreePages, n);
  EXPECT_TRUE(CheckDB(**db).empty());
  // A commit stores the list again with the old freelist pages added.
  ASSERT_TRUE((*db)->Update([](Tx&) -> Status { return {}; }));
  Stats s = (*db)->GetStats();
  for (auto& p : CheckDB(**db)) ADD_FAILURE() << p;
  auto tx = (*db)->Begin(false);
  ASSERT_TRUE(tx);
  auto fl = Internal(**tx).ReadPage(s.FreelistPage);
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->count(), 0xFFFF);
  // The new list took 137 free pages and lists the 137 pages of the old one instead.
  EXPECT_EQ(Load64(fl->data() + 16), n);
}

// The free list field of the newer meta has all bits set instead of a page number, so the opener
// must work out the free pages from the tree.
TEST(Read, NoStoredFreeListIsRebuiltAndStored) {
  FileBuilder b = fixture::BranchFile();
  b.meta(0, 2, 4, ~uint64_t{0}, 9);
  MemFS fs;
  auto db = OpenMem(fs, b.bytes);
  ASSERT_TRUE(db) << db.error().Message();
  Stats s = (*db)->GetStats();
  EXPECT_EQ(s.TxID, 3u);  // the opener committed once to store a list
  EXPECT_NE(s.FreelistPage, kNoFreelist);
  EXPECT_TRUE(CheckDB(**db).empty());
  EXPECT_EQ(walk(**db, "ioc_cache").size(), 4u);
}

// A read-only store writes nothing: an empty file is refused rather than made a store, a file
// without a stored free list keeps it that way, and write transactions are refused. Readers
// share the lock with each other, not with a writer.
TEST(Read, ReadOnlyOpenNeverWrites) {
  Options ro;
  ro.ReadOnly = true;
  MemFS emptyFS;
  // Here the file exists but is empty, whereas the MemFS called none below has no file at all;
  // both opens must fail.
  auto empty = OpenMem(emptyFS, "", ro);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrInvalid)) << empty.error().Message();
  EXPECT_EQ(emptyFS.Contents("db").size(), 0u);
  MemFS none;
  EXPECT_FALSE(OpenMem(none, ro));

  MemFS fs;
  FileBuilder b = fixture::BranchFile();
  b.meta(0, 2, 4, kNoFreelist, 9);
  auto db = OpenMem(fs, b.bytes, ro);
  ASSERT_TRUE(db) << db.error().Message();
  Stats s = (*db)->GetStats();
  EXPECT_EQ(s.FreelistPage, kNoFreelist);
  // High water 9 covers pages 0 to 8, so six pages are in use. The count is there although no list
  // is stored.
  EXPECT_EQ(s.FreePages, 3u);  // 2, 3 and 5
  EXPECT_EQ(walk(**db, "ioc_cache").size(), 4u);
  EXPECT_TRUE(CheckDB(**db).empty());
  auto w = (*db)->Begin(true);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrDatabaseReadOnly)) << w.error().Message();

  auto other = OpenMem(fs, ro);
  EXPECT_TRUE(other) << "readers share the lock";
  Options rw;
  // Both readers keep the lock until the end of the test, so the writer can only give up by timing
  // out.
  rw.Timeout = std::chrono::milliseconds(100);
  auto writer = OpenMem(fs, rw);
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().Is(ErrTimeout));
  // Both stores are closed before the comparison, so that a write made on closing would show up
  // too.
  db->reset();
  other->reset();
  EXPECT_TRUE(fs.Contents("db") == b.bytes) << "the file changed";
}

// A child process tries to open the store while the parent holds it. It must give up after its
// timeout of two seconds, and the file must stay as it was.
TEST(Read, LockTimeoutBetweenProcesses) {
  testing::TempDir dir;
  std::string path = dir.file("cache.db");
  auto db = DB::Open(path, 0600, Options{});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Update([](Tx& tx) -> Status { return tx.CreateBucketIfNotExists("ioc_cache").has_value() ? Status{} : Fail("x"); }));
  std::ifstream in(path, std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(in)), {});

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Options o;
    o.Timeout = std::chrono::seconds(2);
    auto start = std::chrono::steady_clock::now();
    auto other = DB::Open(path, 0600, o);
    long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::string msg = other ? std::string("opened") : other.error().Message();
    // The child reports time, message and a sentinel flag, for example 2003 timeout 1. A failed
    // expectation in the child would not reach the parent's test results, so the parent does the
    // checking.
    std::string out = std::to_string(ms) + " " + msg + " " + (other ? "0" : (other.error().Is(ErrTimeout) ? "1" : "0"));
    (void)!write(fds[1], out.data(), out.size());
    // Exits without running destructors, so the child does not close its inherited copy of the
    // parent's store.
    _exit(0);
  }
  // The loop below ends at end of file, which comes only when every write end is closed, including
  // this one.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(k));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long ms = std::stol(out);
  EXPECT_NE(out.find(" timeout 1"), std::string::npos) << out;
  EXPECT_GE(ms, 1900) << out;
  EXPECT_LE(ms, 3000) << out;
  std::ifstream in2(path, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace korvo::kvstore
