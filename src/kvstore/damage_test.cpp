// Damaged files: the checker names each kind of damage, and readers and writers report it as an
// error rather than crash or read outside the file.
#include <gtest/gtest.h>

#include "kvstore/db.h"
#include "kvstore/fixture_test_util.h"
#include "kvstore/format.h"
#include "kvstore/mem_io.h"
#include "kvstore/store_test_util.h"

namespace korvo::kvstore {
namespace {

using fixture::FileBuilder;

TEST(Damage, CheckerNamesEachKindAndNothingCrashes) {
  const uint32_t P = 4096;
  struct Case {
    const char* name;
    std::function<void(FileBuilder&)> damage;
    const char* want;  // part of a checker line, or of the open error
  } cases[] = {
      {"page without its own id", [](FileBuilder& b) { b.put(7 * 4096, 9, 8); }, "carries id 9"},
      {"page of the wrong type", [](FileBuilder& b) { b.put(8 * 4096 + 8, 0x10, 2); }, "type 0x10"},
      {"element outside its page", [](FileBuilder& b) { b.put(7 * 4096 + 32 + 4, 5000, 4); }, "outside the page"},
      {"keys out of order", [](FileBuilder& b) { b.leaf(8, {{0, "n", "4"}, {0, "m", "3"}}); }, "not above key"},
      {"key beyond the next branch key", [](FileBuilder& b) { b.leaf(7, {{0, "a", "1"}, {0, "z", "2"}}); }, "not below the next branch key"},
      {"key below its branch key", [](FileBuilder& b) { b.leaf(8, {{0, "c", "3"}, {0, "n", "4"}}); }, "below its branch key"},
      {"child beyond the high-water mark", [](FileBuilder& b) { b.branch(6, {{"a", 7}, {"m", 99}}); }, "outside 2..8"},
      {"branch pointing at itself", [](FileBuilder& b) { b.branch(6, {{"a", 6}, {"m", 8}}); }, "its own page"},
      {"branch pointing at the freelist", [](FileBuilder& b) { b.branch(6, {{"a", 5}, {"m", 8}}); }, "used by the freelist and by a tree"},
      {"tree page listed free", [](FileBuilder& b) { b.freelist(5, {2, 3, 7}); }, "page 7 used by the free list and by a tree"},
      {"page in no use", [](FileBuilder& b) { b.freelist(5, {2}); }, "page 3 is neither used nor free"},
      {"page reached twice", [](FileBuilder& b) { b.branch(6, {{"a", 7}, {"m", 7}}); }, "reached twice"},
      {"overflow past the high-water mark", [](FileBuilder& b) { b.put(7 * 4096 + 12, 5, 4); }, "overflows past"},
      {"bucket header too short", [](FileBuilder& b) { b.leaf(7, {{0, "a", "1"}, {1, "b", "2"}}); }, "header too short"},
      {"inline bucket holding a bucket",
       [](FileBuilder& b) {
         std::string inl = std::string(16, '\0') + FileBuilder::leafPage(0, {{1, "x", std::string(16, '\0')}});
         b.leaf(7, {{0, "a", "1"}, {1, "b", inl}});
       },
       "inline bucket holds nested bucket"},
      {"empty branch", [](FileBuilder& b) { b.branch(6, {}); b.freelist(5, {2, 3, 7, 8}); }, "empty branch"},
      {"free id listed twice", [](FileBuilder& b) { b.freelist(5, {2, 3, 3}); }, "listed twice"},
      {"free id out of range", [](FileBuilder& b) { b.freelist(5, {2, 3, 50}); }, "out of range"},
      {"file shorter than its state", [](FileBuilder& b) { b.bytes.resize(8 * 4096); }, "does not fit a file"},
      {"meta root beyond the high-water mark", [](FileBuilder& b) { b.meta(0, 2, 20, 5, 9); }, "beyond its high-water mark"},
      {"freelist count beyond its page", [](FileBuilder& b) { b.put(5 * 4096 + 10, 0xFFFF, 2); b.put(5 * 4096 + 16, 1u << 20, 8); }, "exceeds its pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b = fixture::BranchFile(P);
    c.damage(b);
    MemFS fs;
    auto db = testutil::OpenMem(fs, b.bytes);
    if (!db) {
      EXPECT_TRUE(db.error().Is(ErrCorrupted)) << db.error().Message();
      EXPECT_NE(db.error().Message().find(c.want), std::string::npos) << db.error().Message();
      continue;
    }
    auto problems = testutil::CheckDB(**db);
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    EXPECT_NE(all.find(c.want), std::string::npos) << all;
    // Reading everything and writing must end in an answer, never a crash.
    (void)testutil::Flatten(**db);
    (void)(*db)->View([](Tx& tx) -> Status {
      if (Bucket* bk = tx.GetBucket("ioc_cache")) {
        for (const char* k : {"", "0", "a", "b", "c", "m", "n", "z"}) (void)bk->Get(k);
      }
      return {};
    });
    (void)(*db)->Update([](Tx& tx) -> Status {
      Bucket* bk = tx.GetBucket("ioc_cache");
      if (!bk) return Fail("no bucket");
      for (const char* k : {"a", "b", "m", "n"}) (void)bk->Delete(k);
      for (int i = 0; i < 50; ++i) (void)bk->Put(fmt::format("k{}", i), std::string(200, 'v'));
      return {};
    });
  }
}

TEST(Damage, ReadsReportTheDamage) {
  FileBuilder b = fixture::BranchFile();
  b.put(8 * 4096, 3, 8);  // page 8 claims to be page 3
  MemFS fs;
  auto db = testutil::OpenMem(fs, b.bytes);
  ASSERT_TRUE(db);
  auto st = (*db)->View([](Tx& tx) -> Status {
    Bucket* bk = tx.GetBucket("ioc_cache");
    EXPECT_EQ(bk->Get("a").value_or(""), "1");  // the sound half still reads
    EXPECT_FALSE(bk->Get("m").has_value());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCorrupted));
  st = (*db)->Update([](Tx& tx) -> Status { return tx.GetBucket("ioc_cache")->Put("n", "x"); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCorrupted));
  // The failed write left the file as it was.
  EXPECT_EQ(fs.Contents("db"), b.bytes);
}

// ioc_cache, then a chain of nested buckets "b", each the only element of its own 1 KiB page.
std::string nestedChain(uint64_t chain, bool storeFreelist) {
  const uint32_t P = 1024;
  const uint64_t last = 4 + chain;  // the innermost bucket's empty leaf
  auto header = [](uint64_t root) {
    std::string h(16, '\0');
    for (int i = 0; i < 8; ++i) h[size_t(i)] = char(uint8_t(root >> (8 * i)));
    return h;
  };
  FileBuilder b(P, last + 1);
  uint64_t freelist = storeFreelist ? 2 : kNoFreelist;
  b.meta(0, 2, 3, freelist, last + 1);
  b.meta(1, 1, 3, freelist, last + 1);
  b.freelist(2, {});
  b.leaf(3, {{1, "ioc_cache", header(4)}});
  for (uint64_t p = 4; p < last; ++p) b.leaf(p, {{1, "b", header(p + 1)}});
  b.leaf(last, {});
  return b.bytes;
}

// Walking the tree goes into every nested bucket. A chain of them far deeper than any file the
// store writes is refused with an error, neither recursing once per page nor crashing.
TEST(Damage, NestedBucketsDeeperThanAnySoundFile) {
  MemFS fs(1024);
  // Without a stored free list the opener walks the whole tree to find the free pages.
  auto db = testutil::OpenMem(fs, nestedChain(5000, false));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrCorrupted)) << db.error().Message();
  EXPECT_NE(db.error().Message().find("nested deeper than 64 levels"), std::string::npos) << db.error().Message();

  db = testutil::OpenMem(fs, nestedChain(5000, true));
  ASSERT_TRUE(db) << db.error().Message();
  auto problems = testutil::CheckDB(**db);
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("nested deeper than 64 levels"), std::string::npos) << problems[0];
  db->reset();

  // The deepest nesting the store writes is sound.
  db = testutil::OpenMem(fs, nestedChain(kMaxBucketNesting - 1, false));
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE(testutil::CheckDB(**db).empty());
}

}  // namespace
}  // namespace korvo::kvstore
