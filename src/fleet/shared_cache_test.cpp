// The shared level against a stand-in client: what each answer of the script leads to, the wait
// for another host, the fallback to sending the script, read-only hosts, publishing; the single
// flight in front of it; and which failures the forget stream's follower tells about itself.
#include "fleet/shared_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache/cache.h"
#include "cache/record.h"
#include "fleet/forget.h"
#include "fleet/scripts.h"
#include "fleet/single_flight.h"
#include "metrics/fleet.h"
#include "net/stack.h"
#include "redis/errors.h"
#include "testing/fake_redis.h"
#include "testing/log_capture.h"
#include "testing/process.h"

namespace korvo::fleet {
namespace {

using namespace std::chrono_literals;
using korvo::testing::FakeRedis;
using redis::Reply;
using Clock = std::chrono::steady_clock;

constexpr auto kTTL = std::chrono::minutes(10);
const cache::WallTime kNow{std::chrono::seconds(1700000000)};
const std::string kKey(64, 'c');
const std::string kSecret(32, 's');

SharedOptions options(bool readOnly = false) {
  SharedOptions o;
  o.Secret = kSecret;
  o.ReadOnly = readOnly;
  o.TTL = kTTL;
  o.Now = [] { return kNow; };
  return o;
}

std::string record(std::optional<cache::WallTime> at, std::string reason = "shared") {
  cache::Result r;
  r.verdict.Reason = std::move(reason);
  r.CachedAt = at;
  return cache::EncodeResult(r);
}
// The value another host of the fleet would have stored.
std::string sealed(const std::string& json) {
  KeyScheme k(std::string(kDefaultPrefix), kSecret);
  return k.Seal(k.VerdictKey(kKey), json);
}

Reply verdict(const std::string& value) { return FakeRedis::Array({FakeRedis::Int(1), FakeRedis::Str(value)}); }

struct Rig {
  explicit Rig(FakeRedis::Answer a, SharedOptions o = options()) : redis(std::move(a)), shared(redis, &m, std::move(o)) {}
  SharedCache::Found find(Deadline d = Deadline::After(3s)) { return korvo::testing::RunOn(io, shared.Find(kKey, d)); }
  // The six outcome counters, in the order hit, miss, stale, invalid, error, skipped.
  std::vector<double> outcomes() {
    return {m.sharedHit.Value(),     m.sharedMiss.Value(),  m.sharedStale.Value(),
            m.sharedInvalid.Value(), m.sharedError.Value(), m.sharedSkipped.Value()};
  }
  net::asio::io_context io;
  FakeRedis redis;
  metrics::FleetMetrics m;
  SharedCache shared;
};

const Error& breakerOpen() {
  static const Error e = Error::Sentinel("breaker open");
  return e;
}

TEST(SharedCache, EachAnswerOfTheScript) {
  enum { kHit, kMiss, kStale, kInvalid, kError, kSkipped };
  struct Case {
    const char* what;
    StatusOr<Reply> reply;
    int outcome;
    bool shared, token, publish;
  };
  const Case cases[] = {
      {"verdict", verdict(sealed(record(kNow - 1min))), kHit, true, false, false},
      {"verdict stamped 4 s ahead", verdict(sealed(record(kNow + 4s))), kHit, true, false, false},
      {"ask: the lock is ours", FakeRedis::Array({FakeRedis::Int(2)}), kMiss, false, true, true},
      {"older than the time to live", verdict(sealed(record(kNow - kTTL - 1ns))), kStale, false, false, true},
      {"stamped 6 s ahead", verdict(sealed(record(kNow + 6s))), kStale, false, false, true},
      {"no stamp", verdict(sealed(record(std::nullopt))), kStale, false, false, true},
      {"unsigned", verdict(record(kNow)), kInvalid, false, false, true},
      {"signed but no record", verdict(sealed("{")), kInvalid, false, false, true},
      {"error reply", FakeRedis::Err("ERR boom"), kError, false, false, false},
      {"no answer", StatusOr<Reply>(Fail(Error("timeout"))), kError, false, false, false},
      {"not sent: breaker open", StatusOr<Reply>(Fail(breakerOpen())), kSkipped, false, false, false},
      {"a reply the script never gives", FakeRedis::Array({FakeRedis::Int(7)}), kError, false, false, false},
      {"not an array", FakeRedis::Int(1), kError, false, false, false},
  };
  for (const Case& c : cases) {
    SharedOptions o = options();
    o.NotSent = [](const Error& e) { return e.Is(breakerOpen()); };
    Rig rig([&](const auto&) { return c.reply; }, o);
    SharedCache::Found f = rig.find();
    std::vector<double> want(6, 0);
    want[c.outcome] = 1;
    EXPECT_EQ(rig.outcomes(), want) << c.what;
    EXPECT_EQ(f.Shared.has_value(), c.shared) << c.what;
    if (f.Shared) {
      EXPECT_EQ(f.Shared->verdict.Reason, "shared") << c.what;
    }
    EXPECT_EQ(!f.Token.empty(), c.token) << c.what;
    EXPECT_EQ(f.Publish, c.publish) << c.what;
    EXPECT_EQ(rig.redis.Calls().size(), 1u) << c.what;
  }
}

TEST(SharedCache, ScriptByItsDigestThenItselfAndNothingPastTheDeadline) {
  int n = 0;
  Rig rig([&](const auto&) -> StatusOr<Reply> {
    if (n++ == 0) return FakeRedis::Err("NOSCRIPT No matching script. Please use EVAL.");
    return FakeRedis::Array({FakeRedis::Int(2)});
  });
  SharedCache::Found f = rig.find();
  EXPECT_FALSE(f.Token.empty());
  auto calls = rig.redis.Calls();
  ASSERT_EQ(calls.size(), 2u);
  KeyScheme k(std::string(kDefaultPrefix), kSecret);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"EVALSHA", LookupScript().sha1, "2", k.VerdictKey(kKey), k.LockKey(kKey),
                                                f.Token, "2000", "1"}));
  EXPECT_EQ(calls[1][0], "EVAL");
  EXPECT_EQ(calls[1][1], LookupScript().text);
  EXPECT_EQ(std::vector<std::string>(calls[1].begin() + 2, calls[1].end()),
            std::vector<std::string>(calls[0].begin() + 2, calls[0].end()));
  for (const std::string& arg : calls[0]) EXPECT_EQ(arg.find(kKey), std::string::npos) << "the lookup key goes out keyed";

  Rig late([](const auto&) -> StatusOr<Reply> { return FakeRedis::Array({FakeRedis::Int(2)}); });
  late.find(Deadline(Clock::now() - 1ms));
  EXPECT_TRUE(late.redis.Calls().empty());
  EXPECT_EQ(late.m.sharedSkipped.Value(), 1);
}

// While another host asks, this one asks again every 20 ms, for at most 1 s and never so long that
// less than 1.5 s of its check would be left for the service.
TEST(SharedCache, WaitForAnotherHostIsBounded) {
  struct Case {
    std::chrono::milliseconds checkLeft, minWait, maxWait;
  };
  for (const Case& c : {Case{3000ms, 950ms, 1400ms}, Case{2000ms, 450ms, 900ms}, Case{1400ms, 0ms, 100ms}}) {
    Rig rig([](const auto&) -> StatusOr<Reply> { return FakeRedis::Array({FakeRedis::Int(3)}); });
    auto start = Clock::now();
    SharedCache::Found f = rig.find(Deadline::After(c.checkLeft));
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.minWait) << c.checkLeft.count();
    EXPECT_LT(took, c.maxWait) << c.checkLeft.count();
    EXPECT_TRUE(f.Token.empty());
    EXPECT_TRUE(f.Publish);
    EXPECT_EQ(rig.m.sharedMiss.Value(), 1);
    size_t calls = rig.redis.Calls().size();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LE(calls, static_cast<size_t>(waited / 20 + 2)) << c.checkLeft.count();
    EXPECT_GE(calls, static_cast<size_t>(waited / 40 + 1)) << c.checkLeft.count();
  }

  // The other host's verdict arrives while this one waits.
  int n = 0;
  Rig rig([&](const auto&) -> StatusOr<Reply> {
    if (++n < 4) return FakeRedis::Array({FakeRedis::Int(3)});
    return verdict(sealed(record(kNow)));
  });
  EXPECT_TRUE(rig.find().Shared.has_value());
  EXPECT_EQ(n, 4);
  EXPECT_EQ(rig.outcomes(), (std::vector<double>{1, 0, 0, 0, 0, 0}));
}

TEST(SharedCache, PublishesWhatTheServiceSaidAndReleasesTheLock) {
  KeyScheme k(std::string(kDefaultPrefix), kSecret);
  struct Case {
    const char* what;
    std::chrono::nanoseconds ttl;
    bool learned;
    bool valueSent;
  };
  for (const Case& c : {Case{"verdict", kTTL, true, true}, Case{"time to live under 1 s", 900ms, true, false},
                        Case{"lookup failed", kTTL, false, false}}) {
    SharedOptions o = options();
    o.TTL = c.ttl;
    Rig rig([](const auto&) -> StatusOr<Reply> { return FakeRedis::Array({FakeRedis::Int(2)}); }, o);
    SharedCache::Found f = rig.find();
    std::string token = f.Token;
    verdict::Fields v;
    v.Reason = "from the service";
    rig.shared.Finish(rig.io.get_executor(), std::move(f), c.learned ? std::optional(v) : std::nullopt);
    rig.io.restart();
    rig.io.run();
    EXPECT_EQ(rig.shared.Pending(), 0u);
    auto calls = rig.redis.Calls();
    ASSERT_EQ(calls.size(), 2u) << c.what;
    const auto& fin = calls[1];
    ASSERT_EQ(fin.size(), 8u) << c.what;
    EXPECT_EQ(fin[1], FinishScript().sha1);
    EXPECT_EQ(fin[3], k.VerdictKey(kKey));
    EXPECT_EQ(fin[7], token) << c.what;
    if (!c.valueSent) {
      EXPECT_EQ(fin[5], "") << c.what;
      continue;
    }
    EXPECT_EQ(fin[6], "600000");
    auto json = k.Unseal(fin[3], fin[5]);
    ASSERT_TRUE(json);
    auto rec = cache::DecodeResult(*json);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->verdict.Reason, "from the service");
    EXPECT_EQ(rec->CachedAt, kNow);
  }
}

TEST(SharedCache, ReadOnlyHostNeverLocksNorWrites) {
  Rig rig([](const auto&) -> StatusOr<Reply> { return FakeRedis::Array({FakeRedis::Int(2)}); }, options(true));
  SharedCache::Found f = rig.find();
  EXPECT_TRUE(f.Token.empty());
  EXPECT_FALSE(f.Publish);
  EXPECT_EQ(rig.redis.Calls()[0].back(), "0");  // the script's read-only mode
  rig.shared.Finish(rig.io.get_executor(), std::move(f), verdict::Fields{});
  rig.io.restart();
  rig.io.run();
  EXPECT_EQ(rig.redis.Calls().size(), 1u);
}

TEST(SingleFlight, WaitersTakeTheResultOrGiveUpAtTheirDeadline) {
  using Flights = SingleFlight<std::string>;
  Flights flights;
  net::asio::io_context io;
  Flights::Turn lead = flights.Join("k");
  ASSERT_TRUE(lead.lead);
  Flights::Turn early = flights.Join("k"), patient = flights.Join("k");
  ASSERT_TRUE(early.wait && patient.wait);
  EXPECT_FALSE(early.lead || patient.lead);

  auto start = Clock::now();
  Flights::Waited gaveUp = korvo::testing::RunOn(io, Flights::Wait(early.wait, Deadline::After(50ms)));
  EXPECT_TRUE(gaveUp.timedOut);
  EXPECT_FALSE(gaveUp.value);
  EXPECT_GE(Clock::now() - start, 50ms);

  lead.lead.Done("verdict");
  Flights::Waited got = korvo::testing::RunOn(io, Flights::Wait(patient.wait, Deadline::After(1s)));
  EXPECT_EQ(got.value, "verdict");
  EXPECT_EQ(flights.Join("k").ready, "verdict");  // until the leader lets go of the key
  lead.lead = {};
  EXPECT_EQ(flights.Size(), 0u);

  // A leader that goes without a result wakes its waiters with nothing, and the key is free.
  Flights::Turn next = flights.Join("k");
  ASSERT_TRUE(next.lead);
  Flights::Turn waiting = flights.Join("k");
  next.lead = {};
  Flights::Waited woken = korvo::testing::RunOn(io, Flights::Wait(waiting.wait, Deadline::After(1s)));
  EXPECT_FALSE(woken.timedOut);
  EXPECT_FALSE(woken.value);
  EXPECT_TRUE(flights.Join("k").lead);
}

// A Redis that cannot be reached, refused by the breaker or silent is the client's to tell (it
// logs each change once); the follower's own line is for a stream that cannot be read while
// Redis answers, and its end.
TEST(ForgetFollower, LogsOnlyWhatTheClientDoesNot) {
  korvo::testing::TempDir dir;
  cache::Options co;
  co.Cleanup = false;
  auto c = cache::Cache::Open(dir.file("cache.db"), std::chrono::minutes(10), co);
  ASSERT_TRUE(c);
  std::atomic<int> round{0};
  FakeRedis fake([&](const std::vector<std::string>&) -> StatusOr<Reply> {
    switch (round++ % 8) {
      case 0: return Fail(redis::ErrUnavailable());
      case 1: return Fail(redis::ErrBreakerOpen());
      case 2: return Fail(redis::ErrTimeout());
      case 3: return Fail(redis::ErrConnectionLost());
      case 4: return Fail(redis::ErrBusy());
      case 5: return FakeRedis::Array({});
      case 6: return FakeRedis::Err("NOPERM this user has no permissions to access the stream");
      default: return FakeRedis::Array({});
    }
  });
  KeyScheme keys(std::string(kDefaultPrefix), "");
  korvo::testing::LogCapture log;
  {
    net::Stack stack({.threads = 1});
    ForgetFollower follower(fake, keys, **c, {.Every = 5ms, .Timeout = 1s, .TTL = std::chrono::minutes(10), .Now = {}});
    follower.Start(stack.loop.Executor());
    while (round < 8 * 3) std::this_thread::sleep_for(5ms);
    follower.Stop();
  }
  std::vector<std::string> lines;
  for (const auto& m : log.Messages())
    if (m.starts_with("fleet: ")) lines.push_back(m);
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], i % 2 == 0 ? "fleet: reading the forget stream: NOPERM this user has no permissions to access "
                                     "the stream; trying again every 5 ms"
                                   : "fleet: reading the forget stream again");
  }
}

}  // namespace
}  // namespace korvo::fleet
