// Runs korvo-cache against a file made by the verdict cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cache/cache.h"
#include "checker/ioc.h"
#include "kvstore/db.h"
#include "fleet/keys.h"
#include "kvstore/fixture_test_util.h"
#include "testing/cache_writes.h"
#include "testing/process.h"
#include "testing/redis_server.h"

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
  // By the time a second process reads the file, both entries are older than 1ns, so the same file
  // now shows them as expired.
  auto expired = run({"stats", "-ttl", "1ns", path_});
  EXPECT_THAT(expired.out, HasSubstr("live: 0\nexpired: 2 (ttl 1ns)\n"));

  auto c = run({"check", path_});
  EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
  EXPECT_EQ(c.out, "ok: 2 records\n");

  auto d = run({"dump", path_});
  EXPECT_EQ(d.exitCode, 0);
  // The expected text stops at cached_at, because the time after it differs from run to run.
  EXPECT_THAT(d.out, HasSubstr("{\"key\":\"" + korvo::checker::hashIOC("shop.example") +
                               "\",\"record\":{\"malicious\":true,\"reason\":\"Korvo Intel: phishing\",\"cached_at\":"));
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 2);
}

TEST_F(KorvoCache, GetAndForgetByIndicator) {
  // Written the way a mail header shows it: the agent's normalisation finds the same key.
  auto g = run({"get", path_, "Shop.Example."});
  EXPECT_EQ(g.exitCode, 0) << g.err;
  EXPECT_THAT(g.out, HasSubstr("\"malicious\":true"));
  // The host is taken out of the URL and normalised, so the whole output, key included, must equal
  // that of the plain domain.
  auto byURL = run({"get", path_, "https://SHOP.example/login"});
  EXPECT_EQ(byURL.out, g.out);
  auto byKey = run({"get", path_, korvo::checker::hashIOC("192.0.2.1")});
  EXPECT_EQ(byKey.exitCode, 0);

  auto f = run({"forget", path_, "::ffff:192.0.2.1"});
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(f.out, "deleted " + korvo::checker::hashIOC("192.0.2.1") + "\n");
  // The entry is gone by now, so both forget and get report a missing entry with status 1.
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

// A configuration with a shared level, in dir: redis_url, then further lines; the fleet secret's
// file when secret is given.
std::string fleetConfig(const TempDir& dir, const std::string& cachePath, const std::string& url,
                        const std::string& more = "", const std::string& secret = "") {
  std::string text = "cache_path: " + cachePath + "\nredis_url: " + url + "\n" + more;
  if (!secret.empty()) text += "redis_key_file: " + dir.write("fleet.key", secret) + "\n";
  return dir.write("fleet.yml", text);
}

// With a shared level, forget -config forgets fleet-wide through Redis, reached as the agent
// reaches it: the shared verdict goes and the forget stream names the key. The local file is the
// running agent's to change (it is held here, as the agent holds it).
TEST_F(KorvoCache, ForgetFleetWide) {
  using korvo::testing::RedisServer;
  const std::string password = "pw-" + std::string(24, 'x');
  const std::string secret(40, 's');
  const std::string pwFile = dir_.write("redis.pw", password + "\n");
  struct Case {
    const char* name;
    korvo::testing::RedisServerOptions server;
    std::string scheme, user, more, secret;
  };
  const Case cases[] = {
      {"plain", {}, "redis", "", "", ""},
      {"password and fleet secret", {.args = {"--requirepass", password}, .password = password}, "redis", "",
       "redis_password_file: " + pwFile + "\n", secret},
      {"the README's ACL user", {}, "redis", "korvo@", "redis_password_file: " + pwFile + "\n", secret},
      {"TLS with its CA file", {.tls = true}, "rediss", "", "", ""},
  };
  auto held = korvo::cache::Cache::Open(path_, 10min);
  ASSERT_TRUE(held);
  const std::string key = korvo::checker::hashIOC("shop.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis(c.server);
    if (!c.user.empty()) {
      ASSERT_EQ(redis.Command(korvo::testing::ReadmeAgentACL(password)), "OK");
    }
    std::string more = c.more;
    if (c.server.tls) more += "redis_tls_ca_file: " + redis.Cert().caFile + "\n";
    std::string cfg = fleetConfig(dir_, path_, c.scheme + "://" + c.user + "127.0.0.1:" + std::to_string(redis.Port()),
                                  more, c.secret);
    korvo::fleet::KeyScheme keys(std::string(korvo::fleet::kDefaultPrefix), c.secret);
    ASSERT_EQ(redis.Command({"SET", keys.VerdictKey(key), "a wrong verdict"}), "OK");

    auto f = run({"forget", "-config", cfg, "Shop.Example."});
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_EQ(f.out, "forgotten " + key + " on every host of the fleet\n");
    EXPECT_EQ(f.err, "");  // the client's own log lines are an agent's, not the tool's
    EXPECT_EQ(redis.Command({"EXISTS", keys.VerdictKey(key)}), "0");
    // The stream's one entry: its id, "k" and the sealed key.
    std::string entry = redis.Command({"XRANGE", keys.ForgetStream(), "-", "+"});
    auto sealed = keys.UnsealForget(entry.substr(entry.rfind('\n') + 1));
    ASSERT_TRUE(sealed) << entry;
    EXPECT_EQ(*sealed, key);
  }
  EXPECT_TRUE((*held)->Get(key)->has_value());
}

// What stops a fleet-wide forget is said in one line, soon, and without the password.
TEST_F(KorvoCache, ForgetFleetWideErrors) {
  using korvo::testing::RedisServer;
  const std::string password = "right-" + std::string(20, 'p'), wrong = "wrong-" + std::string(20, 'q');
  RedisServer locked({.args = {"--requirepass", password}, .password = password});
  ASSERT_EQ(locked.Command(korvo::testing::ReadmeAgentACL(password)), "OK");
  RedisServer tls({.tls = true});
  const std::string closed = "127.0.0.1:" + std::to_string(korvo::testing::FreePort());
  const std::string lockedAt = "127.0.0.1:" + std::to_string(locked.Port());
  const std::string tlsAt = "127.0.0.1:" + std::to_string(tls.Port());
  const std::string otherCA = korvo::testing::MakeTestCert(dir_.path(), "other").caFile;
  const std::string wrongFile = dir_.write("wrong.pw", wrong + "\n"), rightFile = dir_.write("right.pw", password);
  struct Case {
    const char* name;
    std::string url, more, err;
  };
  const Case cases[] = {
      {"wrong password", "redis://" + lockedAt, "redis_password_file: " + wrongFile + "\n",
       "shared level: cannot connect to " + lockedAt + ": redis at " + lockedAt + ": AUTH: WRONGPASS"},
      {"nothing listening", "redis://" + closed, "",
       "shared level: cannot connect to " + closed + ": connect " + closed + ": Connection refused"},
      {"no sentinel answers", "redis://", "redis_sentinels: " + closed + "\n",
       "shared level: cannot connect to the primary of korvo: no sentinel named the primary of korvo"},
      {"a CA that did not sign the server's certificate", "rediss://" + tlsAt, "redis_tls_ca_file: " + otherCA + "\n",
       "shared level: cannot connect to " + tlsAt + ": tls handshake with " + tlsAt + ": self-signed certificate in certificate chain"},
      {"a prefix outside the ACL user's", "redis://korvo@" + lockedAt,
       "redis_password_file: " + rightFile + "\nredis_prefix: other:v1\n", "shared level: NOPERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto f = run({"forget", "-config", fleetConfig(dir_, path_, c.url, c.more), "shop.example"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_THAT(f.err, ::testing::StartsWith("korvo-cache: " + c.err)) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
    EXPECT_THAT(f.err, ::testing::Not(HasSubstr(password)));
    EXPECT_THAT(f.err, ::testing::Not(HasSubstr(wrong)));
  }
  // The local file was never the tool's to change: nothing fell back to it.
  EXPECT_EQ(run({"get", path_, "shop.example"}).exitCode, 0);
}

TEST_F(KorvoCache, RefusesFilesInUseAndBadUsage) {
  // An open cache in the test process stands in for the running agent. It is closed before the
  // later steps, which need the lock themselves.
  auto held = korvo::cache::Cache::Open(path_, 10min);
  ASSERT_TRUE(held);
  auto r = run({"stats", path_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "korvo-cache: " + path_ + " is in use by a running agent; stop the agent first\n");
  (*held)->Close();

  EXPECT_EQ(run({}).exitCode, 2);
  EXPECT_EQ(run({"frobnicate", path_}).exitCode, 2);
  // "10" has no unit and is refused as a ttl before the file is opened.
  EXPECT_EQ(run({"stats", "-ttl", "10", path_}).exitCode, 2);
  auto missing = run({"check", dir_.file("nope.db")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "korvo-cache: " + dir_.file("nope.db") + ": no such file or directory\n");
  EXPECT_FALSE(std::ifstream(dir_.file("nope.db")).good());  // not created

  // A damaged record makes check fail.
  {
    // The inner block ends the life of this cache before check runs, so the tool can get the lock.
    auto c = korvo::cache::Cache::Open(path_, 10min);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Store().Update([](korvo::kvstore::Tx& tx) -> korvo::Status {
      // Put goes straight to the bucket, past the cache's own Set, which is how a value that is
      // not JSON gets in.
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
  // Reads a little-endian number of width bytes, highest byte first: 00 10 00 00 gives 0x1000, or
  // 4096. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the bits
  // above.
  auto load = [&](size_t off, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | uint8_t(bytes[off + size_t(i)]);
    return v;
  };
  // The page size has to come first, since it tells where the second meta page begins. The meta
  // data starts 16 bytes into its page.
  auto P = uint32_t(load(16 + 8, 4));
  // Of the two meta pages, the one with the larger value at offset 48 is current; a tie picks page
  // 0. With 4096-byte pages this compares offsets 4160 and 64, and if page 1 wins, m is 4112.
  uint64_t cur = load(P + 16 + 48, 8) > load(16 + 48, 8) ? 1 : 0;
  size_t m = cur * P + 16;
  korvo::kvstore::fixture::FileBuilder b(P, 0);
  // The builder starts from a full copy of the file, so meta replaces one page's meta data and the
  // rest stays as it was.
  b.bytes = bytes;
  // All bits set in the free list's place means that none is stored; the other three values are
  // carried over from the current meta.
  b.meta(cur, load(m + 48, 8), load(m + 16, 8), ~uint64_t{0}, load(m + 40, 8));
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.bytes.data(), std::streamsize(b.bytes.size()));
}

// Inspecting a file never changes it: an empty file is reported, not made a store, and a file
// without a stored free list keeps it that way.
TEST_F(KorvoCache, InspectionNeverWrites) {
  // The file exists but has no bytes, so it passes the tool's check for a missing path and is
  // refused only on opening.
  std::string empty = dir_.write("empty.db", "");
  for (std::string cmd : {"stats", "check", "dump"}) {
    auto r = run({cmd, empty});
    EXPECT_EQ(r.exitCode, 1) << cmd;
    EXPECT_EQ(r.err, "korvo-cache: " + empty + ": empty file: invalid database\n") << cmd;
    EXPECT_EQ(readFile(empty).size(), 0u) << cmd;
  }
  dropFreelist(path_);
  // Taken after dropFreelist, so the comparison at the end covers the tool's runs alone.
  const std::string before = readFile(path_);
  EXPECT_EQ(run({"stats", path_}).exitCode, 0);
  EXPECT_EQ(run({"check", path_}).out, "ok: 2 records\n");
  EXPECT_EQ(run({"dump", path_}).exitCode, 0);
  EXPECT_EQ(run({"get", path_, "shop.example"}).exitCode, 0);
  // Compared inside EXPECT_TRUE so that a failure prints the short message instead of two binary
  // files.
  EXPECT_TRUE(readFile(path_) == before) << "the file changed";
}

// A nested bucket among the entries, as another program may leave one, is no entry: check names
// it, and the other commands pass over it.
TEST_F(KorvoCache, NestedBucketIsNamedAndSkipped) {
  {
    auto c = korvo::cache::Cache::Open(path_, 10min);
    ASSERT_TRUE(c);
    // The bucket is created directly in the store, among the cache's entries, and a failure is
    // passed on so that the update itself fails.
    ASSERT_TRUE((*c)->Store().Update([](korvo::kvstore::Tx& tx) -> korvo::Status {
      auto b = tx.GetBucket(korvo::cache::kBucket)->CreateBucketIfNotExists("sub");
      return b ? korvo::Status{} : korvo::Fail(b.error());
    }));
  }
  auto c = run({"check", path_});
  // A note alone leaves the status at 0, and the bucket is not added to the two records.
  EXPECT_EQ(c.exitCode, 0) << c.out;
  EXPECT_EQ(c.out, "note: nested bucket \"sub\" in \"ioc_cache\" is no cache entry; the cache skips it\nok: 2 records\n");
  EXPECT_THAT(run({"stats", path_}).out, HasSubstr("entries: 2\nlive: 2\n"));
  auto d = run({"dump", path_});
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 2) << d.out;
}

}  // namespace
