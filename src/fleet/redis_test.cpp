// The shared level's scripts, keys and forget against a real redis-server of the test's own.
#include <gtest/gtest.h>

#include <thread>

#include "cache/cache.h"
#include "checker/ioc.h"
#include "fleet/forget.h"
#include "fleet/scripts.h"
#include "fleet/shared_cache.h"
#include "metrics/fleet.h"
#include "net/stack.h"
#include "redis/client.h"
#include "testing/cache_writes.h"
#include "testing/fake_redis.h"
#include "testing/redis_server.h"
#include "testing/sync_caller.h"

namespace korvo::fleet {
namespace {

using namespace std::chrono_literals;
using korvo::testing::RunOn;
using korvo::testing::SyncCaller;
using korvo::testing::SyncEndpoint;
using Clock = std::chrono::steady_clock;

constexpr auto kTTL = std::chrono::minutes(10);
const std::string kSecret(32, 'f');

cache::WallTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

class SharedLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = SyncCaller::Connect(endpoint());
    ASSERT_TRUE(c) << c.error().Message();
    redis_ = std::move(*c);
  }

  // A cache file of the test's own, without the sweep.
  std::unique_ptr<cache::Cache> openCache() {
    cache::Options co;
    co.Cleanup = false;
    auto c = cache::Cache::Open(dir_.file("cache.db"), kTTL, co);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  SyncEndpoint endpoint() const {
    SyncEndpoint e;
    e.Port = server_.Port();
    return e;
  }
  // One host of the fleet: its options over this test's clock.
  std::unique_ptr<SharedCache> host(std::string secret = "", std::function<void(SharedOptions&)> tune = {}) {
    SharedOptions o;
    o.Secret = std::move(secret);
    o.TTL = kTTL;
    o.Timeout = 1s;
    o.Now = [this] { return wallNow() + skew_; };
    if (tune) tune(o);
    return std::make_unique<SharedCache>(*redis_, &m_, o);
  }
  SharedCache::Found find(SharedCache& s, const std::string& key) { return RunOn(io_, s.Find(key, Deadline::After(3s))); }
  void finish(SharedCache& s, SharedCache::Found f, std::optional<verdict::Fields> v) {
    s.Finish(io_.get_executor(), std::move(f), std::move(v));
    io_.restart();
    io_.run();
  }
  std::string cli(const std::vector<std::string>& args) { return server_.Command(args); }

  korvo::testing::RedisServer server_;
  korvo::testing::TempDir dir_;
  std::unique_ptr<SyncCaller> redis_;
  metrics::FleetMetrics m_;
  net::asio::io_context io_;
  std::chrono::nanoseconds skew_{0};  // this host's clock against the real one
};

verdict::Fields reasoned(std::string reason) {
  verdict::Fields v;
  v.Malicious = true;
  v.Reason = std::move(reason);
  return v;
}

TEST_F(SharedLevel, AskAnotherHostIsAskingThenTheVerdict) {
  const std::string key = checker::LookupKeyOf("new.example");
  auto a = host(), b = host("", [](SharedOptions& o) { o.PollFor = 100ms; });
  ASSERT_EQ(cli({"SCRIPT", "LOAD", LookupScript().text}), LookupScript().sha1);
  ASSERT_EQ(cli({"SCRIPT", "LOAD", FinishScript().text}), FinishScript().sha1);

  SharedCache::Found asking = find(*a, key);
  ASSERT_FALSE(asking.Token.empty());
  KeyScheme k(std::string(kDefaultPrefix), "");
  EXPECT_EQ(cli({"GET", k.LockKey(key)}), asking.Token);
  int lockLeft = std::stoi(cli({"PTTL", k.LockKey(key)}));
  EXPECT_GT(lockLeft, 1000);
  EXPECT_LE(lockLeft, 2000);

  auto start = Clock::now();
  SharedCache::Found other = find(*b, key);  // "another host is asking", until it gives up
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_TRUE(other.Token.empty());
  EXPECT_FALSE(other.Shared);

  cli({"SCRIPT", "FLUSH"});  // as after a restart of the server: the scripts go again as themselves
  finish(*a, std::move(asking), reasoned("learned by a"));
  EXPECT_EQ(cli({"EXISTS", k.LockKey(key)}), "0");  // released
  int64_t left = std::stoll(cli({"PTTL", k.VerdictKey(key)}));
  EXPECT_LE(left, std::chrono::duration_cast<std::chrono::milliseconds>(kTTL).count());
  EXPECT_GT(left, std::chrono::duration_cast<std::chrono::milliseconds>(kTTL - 5s).count());

  SharedCache::Found hit = find(*b, key);
  ASSERT_TRUE(hit.Shared);
  EXPECT_EQ(hit.Shared->verdict.Reason, "learned by a");
  EXPECT_EQ(m_.sharedHit.Value(), 1);
  EXPECT_EQ(m_.sharedMiss.Value(), 2);
}

TEST_F(SharedLevel, LockExpiresAndOnlyItsOwnerReleasesIt) {
  const std::string key = checker::LookupKeyOf("192.0.2.7");
  auto a = host("", [](SharedOptions& o) { o.LockFor = 200ms; });
  auto b = host("", [](SharedOptions& o) { o.LockFor = 2000ms; o.PollFor = 0ms; });
  SharedCache::Found first = find(*a, key);
  ASSERT_FALSE(first.Token.empty());
  std::this_thread::sleep_for(300ms);  // a never finished: its lock expired
  SharedCache::Found second = find(*b, key);
  ASSERT_FALSE(second.Token.empty());
  finish(*a, std::move(first), std::nullopt);  // a's late release leaves b's lock alone
  KeyScheme k(std::string(kDefaultPrefix), "");
  EXPECT_EQ(cli({"GET", k.LockKey(key)}), second.Token);
}

// A shared verdict is used while this host's time to live allows it, on this host's clock.
TEST_F(SharedLevel, AgeRulesOnThisHostsClock) {
  auto h = host(kSecret);
  KeyScheme k(std::string(kDefaultPrefix), kSecret);
  auto plant = [&](const std::string& key, cache::WallTime at) {
    cache::Result r;
    r.verdict.Reason = "planted";
    r.CachedAt = at;
    cli({"SET", k.VerdictKey(key), k.Seal(k.VerdictKey(key), cache::EncodeResult(r))});
  };
  const std::string old = checker::LookupKeyOf("old.example"), ahead = checker::LookupKeyOf("ahead.example");
  cache::WallTime stamp = wallNow() - kTTL + 1s;
  plant(old, stamp);
  SharedCache::Found used = find(*h, old);
  ASSERT_TRUE(used.Shared);
  EXPECT_EQ(used.Shared->CachedAt, stamp);  // kept, to be stored locally as it is
  skew_ = 1100ms;  // a second later
  EXPECT_FALSE(find(*h, old).Shared);
  EXPECT_EQ(m_.sharedStale.Value(), 1);

  skew_ = 0ns;
  plant(ahead, wallNow() + 6s);
  EXPECT_FALSE(find(*h, ahead).Shared);
  EXPECT_EQ(m_.sharedStale.Value(), 2);
}

TEST_F(SharedLevel, ForgedValuesAreRefused) {
  auto h = host(kSecret);
  KeyScheme k(std::string(kDefaultPrefix), kSecret);
  const std::string victim = checker::LookupKeyOf("innocent.example"), bad = checker::LookupKeyOf("evil.example");
  cache::Result reject;
  reject.verdict.Malicious = true;
  reject.verdict.Reason = "planted";
  reject.CachedAt = wallNow();
  std::string json = cache::EncodeResult(reject);
  // Written by someone without the secret: unsigned, or copied from another indicator's entry.
  cli({"SET", k.VerdictKey(bad), k.Seal(k.VerdictKey(bad), json)});
  for (const std::string& forged : {json, cli({"GET", k.VerdictKey(bad)})}) {
    cli({"SET", k.VerdictKey(victim), forged});
    SharedCache::Found f = find(*h, victim);
    EXPECT_FALSE(f.Shared);
    EXPECT_TRUE(f.Publish);  // what the service says replaces it
  }
  EXPECT_EQ(m_.sharedInvalid.Value(), 2);
  EXPECT_TRUE(find(*h, bad).Shared);  // the genuine one
}

// Nothing a reader of Redis sees names an indicator; with a secret, no lookup key either.
TEST_F(SharedLevel, NoIndicatorTextInRedis) {
  const std::vector<std::string> indicators = {"evil.example", "192.0.2.1", "2001:db8::1"};
  for (const std::string& secret : {std::string(), kSecret}) {
    cli({"FLUSHALL"});
    auto h = host(secret);
    KeyScheme k(std::string(kDefaultPrefix), secret);
    for (const auto& ind : indicators) {
      std::string key = checker::LookupKeyOf(ind);
      SharedCache::Found f = find(*h, key);
      verdict::Fields v = reasoned("listed");
      v.Category = "phishing";
      finish(*h, std::move(f), v);
      find(*h, key);
      ASSERT_TRUE(RunOn(io_, ForgetEverywhere(*redis_, k, key, Deadline::After(1s))));
      SharedCache::Found again = find(*h, key);  // locks again, never released
      ASSERT_FALSE(again.Token.empty());
      finish(*h, std::move(again), v);  // and a verdict stays
    }
    std::string everything;  // every key's name and value, the stream's entries included
    std::string names = cli({"KEYS", "*"});
    for (size_t p = 0, q; p < names.size(); p = q + 1) {
      q = std::min(names.find('\n', p), names.size());
      std::string name = names.substr(p, q - p);
      bool stream = cli({"TYPE", name}) == "stream";
      everything += name + "\n" + cli(stream ? std::vector<std::string>{"XRANGE", name, "-", "+"}
                                              : std::vector<std::string>{"GET", name}) + "\n";
    }
    ASSERT_NE(everything.find(secret.empty() ? "reason" : "phishing"), std::string::npos) << everything;
    for (const auto& ind : indicators) {
      EXPECT_EQ(everything.find(ind), std::string::npos) << ind << " in\n" << everything;
      if (!secret.empty()) {
        EXPECT_EQ(everything.find(checker::LookupKeyOf(ind)), std::string::npos) << everything;
      }
    }
  }
}

TEST_F(SharedLevel, ForgetDropsTheKeyEverywhere) {
  auto c = openCache();
  ASSERT_TRUE(c);
  for (const std::string& secret : {std::string(), kSecret}) {
    KeyScheme k(std::string(kDefaultPrefix), secret);
    const std::string gone = checker::LookupKeyOf("wrong.example"), kept = checker::LookupKeyOf("right.example");
    ASSERT_TRUE(korvo::testing::SetNow(*c, gone, {}));
    ASSERT_TRUE(korvo::testing::SetNow(*c, kept, {}));
    auto h = host(secret);
    finish(*h, find(*h, gone), reasoned("wrong"));
    ASSERT_TRUE(find(*h, gone).Shared);

    ForgetFollower follower(*redis_, k, *c, {.Every = 2s, .Timeout = 1s, .TTL = kTTL, .Now = {}});
    // Nothing yet; in the second round the first one's entry is there but not sealed under the secret.
    EXPECT_EQ(*RunOn(io_, follower.Poll()), 0u);
    ASSERT_TRUE(RunOn(io_, ForgetEverywhere(*redis_, k, gone, Deadline::After(1s))));
    EXPECT_EQ(cli({"EXISTS", k.VerdictKey(gone)}), "0");
    EXPECT_EQ(*RunOn(io_, follower.Poll()), 1u);
    EXPECT_FALSE(c->Get(gone)->has_value());
    EXPECT_TRUE(c->Get(kept)->has_value());
    EXPECT_EQ(*RunOn(io_, follower.Poll()), 0u);  // from its last id on
  }
}

// A running agent's follower drops a forgotten key within a few of its rounds, and stops at once.
TEST_F(SharedLevel, RunningFollowerDropsForgottenKeys) {
  auto c = openCache();
  ASSERT_TRUE(c);
  const std::string key = checker::LookupKeyOf("wrong.example");
  ASSERT_TRUE(korvo::testing::SetNow(*c, key, {}));
  KeyScheme k(std::string(kDefaultPrefix), kSecret);
  net::Stack stack({.threads = 2});
  ForgetFollower follower(*redis_, k, *c, {.Every = 50ms, .Timeout = 1s, .TTL = kTTL, .Now = {}});
  follower.Start(stack.loop.Executor());
  ASSERT_TRUE(RunOn(io_, ForgetEverywhere(*redis_, k, key, Deadline::After(1s))));
  auto until = Clock::now() + 5s;
  while (c->Get(key)->has_value() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(c->Get(key)->has_value());
  auto stopping = Clock::now();
  follower.Stop();
  EXPECT_LT(Clock::now() - stopping, 1s);
}

// The agents' Redis user as README.md sets it up, limited to the prefix's keys and to the
// commands an agent sends, is enough for all of them over the agent's own client: its set-up
// (AUTH as the user, SELECT, SCRIPT LOAD, ROLE), a lookup that asks and publishes, a shared hit,
// a forget and the follower's read. A key outside the prefix, or another command, is refused.
TEST_F(SharedLevel, ReadmeACLUserIsEnoughAndNoMore) {
  const std::string password = "agent-" + std::string(20, 'z');
  ASSERT_EQ(cli(korvo::testing::ReadmeAgentACL(password)), "OK");
  net::Stack stack({.threads = 1});
  redis::Options o;
  o.endpoint = {.scheme = redis::Endpoint::Scheme::kRedis,
                .address = {"127.0.0.1", static_cast<uint16_t>(server_.Port())},
                .user = "korvo",
                .password = password,
                .db = 2};
  o.scripts = {LookupScript().text, FinishScript().text};
  redis::Client client(stack.loop.Executors(), stack.resolver, o);
  for (auto until = Clock::now() + 5s; client.Connected() == 0 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(client.Connected(), 1u);

  SharedOptions so;
  so.Secret = kSecret;
  so.TTL = kTTL;
  so.Timeout = 1s;
  SharedCache h(client, &m_, so);
  const std::string key = checker::LookupKeyOf("new.example");
  SharedCache::Found asking = stack.Run(h.Find(key, Deadline::After(3s)));
  ASSERT_FALSE(asking.Token.empty());
  h.Finish(stack.loop.Executor(), std::move(asking), reasoned("learned"));
  for (auto until = Clock::now() + 5s; h.Pending() > 0 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  SharedCache::Found hit = stack.Run(h.Find(key, Deadline::After(3s)));
  ASSERT_TRUE(hit.Shared);
  EXPECT_EQ(hit.Shared->verdict.Reason, "learned");

  auto c = openCache();
  ASSERT_TRUE(c);
  ASSERT_TRUE(korvo::testing::SetNow(*c, key, {}));
  ForgetFollower follower(client, h.Keys(), *c, {.Every = 2s, .Timeout = 1s, .TTL = kTTL, .Now = {}});
  ASSERT_TRUE(stack.Run(ForgetEverywhere(client, h.Keys(), key, Deadline::After(1s))));
  auto dropped = stack.Run(follower.Poll());
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_EQ(*dropped, 1u);
  EXPECT_EQ(m_.sharedError.Value(), 0);

  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"GET", "other:v1:{x}:v"}, {"SET", "korvo:v2:{x}:v", "planted"}, {"FLUSHALL"}}) {
    auto r = stack.Run(client.Call(refused, Deadline::After(1s)));
    ASSERT_TRUE(r) << refused[0];
    EXPECT_TRUE(r->IsError() && r->str.starts_with("NOPERM")) << refused[0] << ": " << r->str;
  }
}

}  // namespace
}  // namespace korvo::fleet
