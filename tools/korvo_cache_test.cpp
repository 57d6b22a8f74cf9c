// Runs korvo-cache against a file made by the verdict cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cache/cache.h"
#include "checker/ioc.h"
#include "kvstore/db.h"
#include "kvstore/fixture_test_util.h"
#include "testing/cache_writes.h"
#include "testing/process.h"

using korvo::testing::SetNow;

namespace {

using korvo::testing::RunProcess;
using korvo::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class KorvoCache : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("cache.db");
    auto c = korvo::cache::Cache::Open(path_, 10min);
    ASSERT_TRUE(c);
    korvo::cache::Result bad;
    bad.verdict.Malicious = true;
    bad.verdict.Reason = "Korvo Intel: phishing";
    ASSERT_TRUE(SetNow(**c, korvo::checker::hashIOC("shop.example"), bad));
    ASSERT_TRUE(SetNow(**c, korvo::checker::hashIOC("192.0.2.1"), korvo::cache::Result{}));
    ASSERT_TRUE((*c)->Close());
  }
  korvo::testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), KORVO_CACHE_BINARY);
    return RunProcess(args);
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(KorvoCache, StatsCheckDump) {
  auto s = run({"stats", path_});
  EXPECT_EQ(s.exitCode, 0) << s.err;
  EXPECT_THAT(s.out, HasSubstr("entries: 2\nlive: 2\nexpired: 0 (ttl 10m0s)\nunreadable: 0\n"));
  EXPECT_THAT(s.out, HasSubstr("page size: "));
  auto expired = run({"stats", "-ttl", "1ns", path_});
  EXPECT_THAT(expired.out, HasSubstr("live: 0\nexpired: 2 (ttl 1ns)\n"));

  auto c = run({"check", path_});
  EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
  EXPECT_EQ(c.out, "ok: 2 records\n");

  auto d = run({"dump", path_});
  EXPECT_EQ(d.exitCode, 0);
  EXPECT_THAT(d.out, HasSubstr("{\"key\":\"" + korvo::checker::hashIOC("shop.example") +
                               "\",\"record\":{\"malicious\":true,\"reason\":\"Korvo Intel: phishing\",\"cached_at\":"));
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 2);
}

TEST_F(KorvoCache, GetAndForgetByIndicator) {
  // Written the way a mail header shows it: the agent's normalisation finds the same key.
  auto g = run({"get", path_, "Shop.Example."});
  EXPECT_EQ(g.exitCode, 0) << g.err;
  EXPECT_THAT(g.out, HasSubstr("\"malicious\":true"));
  auto byURL = run({"get", path_, "https://SHOP.example/login"});
  EXPECT_EQ(byURL.out, g.out);
  auto byKey = run({"get", path_, korvo::checker::hashIOC("192.0.2.1")});
  EXPECT_EQ(byKey.exitCode, 0);

  auto f = run({"forget", path_, "::ffff:192.0.2.1"});
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(f.out, "deleted " + korvo::checker::hashIOC("192.0.2.1") + "\n");
  EXPECT_EQ(run({"forget", path_, "192.0.2.1"}).exitCode, 1);
  EXPECT_EQ(run({"get", path_, "192.0.2.1"}).exitCode, 1);
  EXPECT_EQ(run({"check", path_}).out, "ok: 1 records\n");
}

// Without a shared level, forget -config forgets from the file the configuration names.
TEST_F(KorvoCache, ForgetByConfiguration) {
  std::string cfg = dir_.write("agent.yml", "cache_path: " + path_ + "\n");
  auto f = run({"forget", "-config", cfg, "shop.example"});
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(f.out, "deleted " + korvo::checker::hashIOC("shop.example") + "\n");
  EXPECT_EQ(run({"get", path_, "shop.example"}).exitCode, 1);
  auto bad = run({"forget", "-config", dir_.write("bad.yml", "cache_ttl: soon\n"), "shop.example"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("cache_ttl"));
}

TEST_F(KorvoCache, RefusesFilesInUseAndBadUsage) {
  auto held = korvo::cache::Cache::Open(path_, 10min);
  ASSERT_TRUE(held);
  auto r = run({"stats", path_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "korvo-cache: " + path_ + " is in use by a running agent; stop the agent first\n");
  (*held)->Close();

  EXPECT_EQ(run({}).exitCode, 2);
  EXPECT_EQ(run({"frobnicate", path_}).exitCode, 2);
  EXPECT_EQ(run({"stats", "-ttl", "10", path_}).exitCode, 2);
  auto missing = run({"check", dir_.file("nope.db")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "korvo-cache: " + dir_.file("nope.db") + ": no such file or directory\n");
  EXPECT_FALSE(std::ifstream(dir_.file("nope.db")).good());  // not created

  // A damaged record makes check fail.
  {
    auto c = korvo::cache::Cache::Open(path_, 10min);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Store().Update([](korvo::kvstore::Tx& tx) -> korvo::Status {
      return tx.GetBucket(korvo::cache::kBucket)->Put("k", "{not json");
    }));
  }
  auto bad = run({"check", path_});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.out, HasSubstr("record \"k\": decoding cached record"));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Rewrites the current meta page of a store file so that it stores no free list, as another
// writer may leave a file.
void dropFreelist(const std::string& path) {
  std::string bytes = readFile(path);
  auto load = [&](size_t off, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | uint8_t(bytes[off + size_t(i)]);
    return v;
  };
  auto P = uint32_t(load(16 + 8, 4));
  uint64_t cur = load(P + 16 + 48, 8) > load(16 + 48, 8) ? 1 : 0;
  size_t m = cur * P + 16;
  korvo::kvstore::fixture::FileBuilder b(P, 0);
  b.bytes = bytes;
  b.meta(cur, load(m + 48, 8), load(m + 16, 8), ~uint64_t{0}, load(m + 40, 8));
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.bytes.data(), std::streamsize(b.bytes.size()));
}

// Inspecting a file never changes it: an empty file is reported, not made a store, and a file
// without a stored free list keeps it that way.
TEST_F(KorvoCache, InspectionNeverWrites) {
  std::string empty = dir_.write("empty.db", "");
  for (std::string cmd : {"stats", "check", "dump"}) {
    auto r = run({cmd, empty});
    EXPECT_EQ(r.exitCode, 1) << cmd;
    EXPECT_EQ(r.err, "korvo-cache: " + empty + ": empty file: invalid database\n") << cmd;
    EXPECT_EQ(readFile(empty).size(), 0u) << cmd;
  }
  dropFreelist(path_);
  const std::string before = readFile(path_);
  EXPECT_EQ(run({"stats", path_}).exitCode, 0);
  EXPECT_EQ(run({"check", path_}).out, "ok: 2 records\n");
  EXPECT_EQ(run({"dump", path_}).exitCode, 0);
  EXPECT_EQ(run({"get", path_, "shop.example"}).exitCode, 0);
  EXPECT_TRUE(readFile(path_) == before) << "the file changed";
}

// A nested bucket among the entries, as another program may leave one, is no entry: check names
// it, and the other commands pass over it.
TEST_F(KorvoCache, NestedBucketIsNamedAndSkipped) {
  {
    auto c = korvo::cache::Cache::Open(path_, 10min);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Store().Update([](korvo::kvstore::Tx& tx) -> korvo::Status {
      auto b = tx.GetBucket(korvo::cache::kBucket)->CreateBucketIfNotExists("sub");
      return b ? korvo::Status{} : korvo::Fail(b.error());
    }));
  }
  auto c = run({"check", path_});
  EXPECT_EQ(c.exitCode, 0) << c.out;
  EXPECT_EQ(c.out, "note: nested bucket \"sub\" in \"ioc_cache\" is no cache entry; the cache skips it\nok: 2 records\n");
  EXPECT_THAT(run({"stats", path_}).out, HasSubstr("entries: 2\nlive: 2\n"));
  auto d = run({"dump", path_});
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 2) << d.out;
}

}  // namespace
