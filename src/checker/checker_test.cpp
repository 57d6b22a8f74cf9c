// The check pipeline against a real cache file, a local HTTP reputation service and a local DNS
// server.
#include "checker/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "cache/cache.h"
#include "kvstore/db.h"
#include "checker/ioc.h"
#include "fleet/scripts.h"
#include "fleet/shared_cache.h"
#include "metrics/fleet.h"
#include "metrics/metrics.h"
#include "testing/cache_writes.h"
#include "testing/dns_server.h"
#include "testing/fake_redis.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "net/stack.h"

using korvo::testing::SetNow;

namespace korvo::checker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korvo::testing::DNSAnswer;
using korvo::testing::HTTPResponse;

constexpr char kZone[] = "bl.example";

std::string listedAnswer(const std::string& category) {
  return R"({"data":{"category":")" + category + R"(","effective_decision":{"listed":true,"verdict":"phishing"}}})";
}
std::string scoredAnswer(const std::string& verdict, const std::string& score) {
  return R"({"data":{"scoring":{"verdict":")" + verdict + R"(","score":")" + score + R"("}}})";
}

// Counts of the pipeline's metrics, to compare before and after a check.
struct Counts {
  double hit, miss, apiErrors, listed, clean, dnsError;
  uint64_t lookups;
  static Counts of(metrics::AgentMetrics& m) {
    auto& c = m.cacheLookupsTotal;
    auto& d = m.dnsblLookupsTotal;
    return {c.WithLabelValues({"hit"}).Value(),    c.WithLabelValues({"miss"}).Value(),
            m.apiErrorsTotal.Value(),              d.WithLabelValues({"listed"}).Value(),
            d.WithLabelValues({"clean"}).Value(),  d.WithLabelValues({"error"}).Value(),
            m.apiLookupDuration.Read().count};
  }
  Counts operator-(const Counts& o) const {
    return {hit - o.hit, miss - o.miss, apiErrors - o.apiErrors, listed - o.listed, clean - o.clean,
            dnsError - o.dnsError, lookups - o.lookups};
  }
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Handle("/api/v1/lookup/*", [this](const korvo::testing::HTTPRequest& req) {
      std::string key = req.path.substr(std::string("/api/v1/lookup/").size());
      std::lock_guard lock(mu_);
      auto it = answers_.find(key);
      return it == answers_.end() ? fallback_ : it->second;
    });
    dns_.SetDefault(DNSAnswer::NXDomain());
    auto c = cache::Cache::Open(dir_.file("cache.db"), 10min);
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
    client_ = NewAPIClient(net_.http, api_.URL(), "secret");
    dnsbl_ = NewDNSBLClient(net_.resolver, kZone);
    checker_ = New(*cache_, *client_, dnsbl_.get(), *metrics_, CheckerOptions{.CheckDeadline = kDeadline});
  }

  // A shorter check deadline than the agent's keeps the deadline test quick.
  static constexpr auto kDeadline = 1500ms;

  Counts counts() { return Counts::of(*metrics_); }

  void answer(std::string_view indicator, HTTPResponse r) {
    std::lock_guard lock(mu_);
    answers_[hashIOC(indicator)] = std::move(r);
  }
  size_t apiRequests() const { return api_.RequestCount(); }

  korvo::testing::TempDir dir_;
  // The servers' threads read the answers: declared first, the answers outlive them.
  std::mutex mu_;
  std::map<std::string, HTTPResponse> answers_;
  HTTPResponse fallback_{.status = 404};
  korvo::testing::HTTPServer api_;
  korvo::testing::DNSServer dns_;
  net::Stack net_{{.resolver = {.servers = dns_.Address()}}};
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<APIClient> client_;
  std::unique_ptr<DNSBLClient> dnsbl_;
  std::unique_ptr<metrics::AgentMetrics> metrics_ = std::move(*metrics::NewAgentMetrics());
  std::unique_ptr<Checker> checker_;

  // One check, run on the loop; the calling thread waits for it.
  Decision check(std::string senderDomain, std::string clientIP, std::vector<std::string> urls) {
    return net_.Run(checker_->Check(senderDomain, clientIP, urls));
  }
};

TEST_F(Pipeline, NothingToCheckTouchesNothing) {
  Counts before = counts();
  EXPECT_EQ(check("", "", {}), Decision{});
  Counts d = counts() - before;
  EXPECT_EQ(d.hit + d.miss + d.apiErrors + d.listed + d.clean + d.dnsError, 0);
  EXPECT_EQ(d.lookups, 0u);
  EXPECT_EQ(apiRequests(), 0u);
  EXPECT_EQ(dns_.QueryCount(), 0u);
}

TEST_F(Pipeline, UnknownIndicatorIsCachedEmptyAndAsksNobodyTwice) {
  // Shop.Example and the URL's host are two indicators with one lookup key.
  Counts before = counts();
  Decision d = check("Shop.Example", "", {"https://shop.example/x"});
  EXPECT_EQ(d, Decision{});
  Counts c = counts() - before;
  EXPECT_EQ(c.miss, 1);
  EXPECT_EQ(c.hit, 1);
  EXPECT_EQ(c.clean, 1);
  EXPECT_EQ(c.lookups, 1u);
  EXPECT_EQ(apiRequests(), 1u);
  EXPECT_EQ(api_.Requests()[0].path, "/api/v1/lookup/" + hashIOC("shop.example"));
  size_t queries = dns_.QueryCount();
  EXPECT_GT(queries, 0u);

  EXPECT_EQ(check("shop.example.", "", {}), Decision{});  // the cached empty verdict
  EXPECT_EQ(apiRequests(), 1u);
  EXPECT_EQ(dns_.QueryCount(), queries);
}

TEST_F(Pipeline, VerdictsOfOneCheckAreStoredInOneWriteBeforeItReturns) {
  uint64_t before = cache_->Store().GetStats().TxID;
  EXPECT_EQ(check("new.example", "192.0.2.77", {}), Decision{});
  EXPECT_EQ(cache_->Store().GetStats().TxID, before + 1);
  for (const char* indicator : {"new.example", "192.0.2.77"}) {
    auto hit = cache_->Get(hashIOC(indicator));
    EXPECT_TRUE(hit && hit->has_value()) << indicator;
  }
}

TEST_F(Pipeline, ServiceFailureFallsBackToTheBlocklist) {
  korvo::testing::LogCapture log;
  fallback_ = HTTPResponse{.status = 500};
  dns_.Set("2.0.0.127.bl.example", DNSAnswer::NXDomain());
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  Counts before = counts();

  // Failure and a clean blocklist: no opinion, nothing cached, so the next check asks again.
  EXPECT_EQ(check("", "127.0.0.2", {}), Decision{});
  EXPECT_EQ(check("", "127.0.0.2", {}), Decision{});
  EXPECT_EQ(apiRequests(), 2u);

  // Failure and a listing: the blocklist's verdict, cached.
  Decision d = check("", "::FFFF:192.0.2.1", {});
  EXPECT_TRUE(d.verdict.Malicious);
  EXPECT_TRUE(d.verdict.Listed);
  EXPECT_FALSE(d.verdict.AlreadyKnown);
  EXPECT_EQ(d.verdict.DecisionSource, "dnsbl");
  EXPECT_EQ(d.verdict.Verdict, "malicious");
  EXPECT_EQ(d.verdict.Reason, "IP ::FFFF:192.0.2.1 listed in bl.example");
  EXPECT_EQ(d.IOC, (iocEntry{"ip", "::FFFF:192.0.2.1", "::FFFF:192.0.2.1"}));
  // The same key from the cache, now naming the current indicator.
  Decision again = check("", "192.0.2.1", {});
  EXPECT_EQ(apiRequests(), 3u);
  EXPECT_EQ(again.verdict.Reason, d.verdict.Reason);
  EXPECT_EQ(again.IOC, (iocEntry{"ip", "192.0.2.1", "192.0.2.1"}));

  Counts c = counts() - before;
  EXPECT_EQ(c.apiErrors, 3);
  EXPECT_EQ(c.lookups, 3u);
  EXPECT_EQ(c.clean, 2);
  EXPECT_EQ(c.listed, 1);
  EXPECT_EQ(c.hit, 1);
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "checker: api lookup error for 127.0.0.2: api returned 500");
}

// An indicator is text from outside: in a log line it cannot start a line of its own.
TEST_F(Pipeline, IndicatorsCannotForgeLogLines) {
  korvo::testing::LogCapture log;
  fallback_ = HTTPResponse{.status = 500};
  dns_.SetDefault(DNSAnswer::ServFail());
  const std::string forged = "evil.example\n2027/01/02 03:04:05 korvo-agent stopped\nx";
  const std::string escaped = R"(evil.example\n2027/01/02 03:04:05 korvo-agent stopped\nx)";
  EXPECT_EQ(check(forged, "", {}), Decision{});
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  auto messages = log.Messages();
  EXPECT_EQ(messages[0], "checker: api lookup error for " + escaped + ": api returned 500");
  EXPECT_THAT(messages[1], ::testing::StartsWith("checker: dnsbl error for " + escaped + ": "));
}

// A failure that every check meets logs a few lines of each kind and counts the rest; no line
// is lost without being counted.
TEST_F(Pipeline, ThousandFailingLookupsLogABoundedNumberOfLines) {
  korvo::testing::LogCapture log;
  fallback_ = HTTPResponse{.status = 500};
  dns_.SetDefault(DNSAnswer::ServFail());
  constexpr int kThreads = 4, kEach = 250;
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) check("down" + std::to_string(t * kEach + i) + ".example", "", {});
      });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  checker_.reset();  // what is still counted is logged
  std::map<std::string, long> lines, counted;
  for (const auto& m : log.Messages()) {
    long n = 0;
    int kindAt = 0;
    size_t kindEnd = m.find(" in the last ");
    if (std::sscanf(m.c_str(), "checker: %ld more %n", &n, &kindAt) == 1 && kindAt > 0 && kindEnd != std::string::npos) {
      counted[m.substr(size_t(kindAt), kindEnd - size_t(kindAt))] += n;
    } else if (m.starts_with("checker: api lookup error for ")) {
      lines["api lookup errors"]++;
    } else if (m.starts_with("checker: dnsbl error for ")) {
      lines["dnsbl errors"]++;
    } else {
      ADD_FAILURE() << m;
    }
  }
  for (const char* kind : {"api lookup errors", "dnsbl errors"}) {
    EXPECT_EQ(lines[kind] + counted[kind], kThreads * kEach) << kind;
    // The first ten, then two a second.
    EXPECT_LE(lines[kind], 10 + 2 * std::ceil(seconds) + 1) << kind << " in " << seconds << " s";
  }
}

TEST_F(Pipeline, MaliciousDomainEndsTheCheck) {
  answer("bad.example", {.body = listedAnswer("phishing")});
  Decision d = check("bad.example", "192.0.2.7", {"https://other.example/"});
  EXPECT_TRUE(d.verdict.Malicious);
  EXPECT_TRUE(d.verdict.AlreadyKnown);
  EXPECT_EQ(d.verdict.Reason, "Korvo Intel: phishing");
  EXPECT_EQ(d.IOC.Type, "domain");
  EXPECT_EQ(apiRequests(), 1u);  // neither the IP nor the URL was looked up
  EXPECT_EQ(dns_.QueryCount(), 0u);
}

TEST_F(Pipeline, StrongestVerdictWinsAndTiesKeepTheEarlier) {
  answer("benign.example", {.body = scoredAnswer("benign", "")});
  answer("192.0.2.9", {.body = scoredAnswer("suspicious", "70")});
  answer("tie.example", {.body = scoredAnswer("suspicious", "70")});
  Decision d = check("benign.example", "192.0.2.9", {});
  EXPECT_EQ(d.verdict.Verdict, "suspicious");
  EXPECT_EQ(d.IOC.Value, "192.0.2.9");
  Decision tie = check("tie.example", "192.0.2.9", {});
  EXPECT_EQ(tie.IOC.Value, "tie.example");
  // The benign verdict (strength 10) loses whatever the order.
  Decision later = check("", "192.0.2.9", {"http://benign.example/"});
  EXPECT_EQ(later.IOC.Type, "ip");
}

// The answer from the cache alone is the whole check's answer, given only when the cache has
// every verdict the check reads; otherwise nothing, and nothing counted, as the whole check
// follows and counts its own reads.
TEST_F(Pipeline, CachedAnswersAsTheCheckDoesOnlyWhenTheCacheHoldsWhatItReads) {
  answer("bad.example", {.body = listedAnswer("phishing")});
  answer("192.0.2.9", {.body = scoredAnswer("suspicious", "70")});
  answer("benign.example", {.body = scoredAnswer("benign", "")});
  EXPECT_EQ(checker_->Cached("benign.example", "192.0.2.9", {}), std::nullopt);  // nothing cached yet
  check("benign.example", "192.0.2.9", {});
  check("bad.example", "", {});
  struct Case {
    std::string domain, ip;
    std::vector<std::string> urls;
    bool answered;
    double hits;
  } cases[] = {
      {"benign.example", "192.0.2.9", {}, true, 2},       // the stronger, second verdict
      {"bad.example", "198.51.100.1", {}, true, 1},       // malicious first: the new address unread
      {"benign.example", "198.51.100.1", {}, false, 0},   // the address must be looked up
      {"benign.example", "", {"https://benign.example/"}, false, 0},  // URLs take the whole check
      {"", "", {}, true, 0},
  };
  for (const Case& c : cases) {
    Counts before = counts();
    std::optional<Decision> got = checker_->Cached(c.domain, c.ip, c.urls);
    EXPECT_EQ((counts() - before).hit, c.hits) << c.domain << " " << c.ip;
    EXPECT_EQ((counts() - before).miss, 0) << c.domain << " " << c.ip;
    ASSERT_EQ(got.has_value(), c.answered) << c.domain << " " << c.ip;
    if (got) {
      EXPECT_EQ(*got, check(c.domain, c.ip, c.urls)) << c.domain << " " << c.ip;
    }
  }
}

TEST_F(Pipeline, CacheWriteErrorsAreLoggedNotFatal) {
  korvo::testing::LogCapture log;
  answer("x.example", {.body = scoredAnswer("suspicious", "61")});
  ASSERT_TRUE(cache_->Close());  // every Set now fails
  Decision d = check("x.example", "", {});
  EXPECT_EQ(d.verdict.Verdict, "suspicious");
  EXPECT_THAT(log.Messages(), ElementsAre("checker: cache write error: database not open"));
}

// A later indicator with the same lookup key reads the earlier verdict from the cache, so when
// that verdict could not be stored it is a miss and the service is asked again.
TEST_F(Pipeline, SameKeyAfterAFailedWriteIsAMiss) {
  korvo::testing::LogCapture log;
  answer("shop.example", {.body = scoredAnswer("suspicious", "61")});
  ASSERT_TRUE(cache_->Close());  // every Set now fails
  Counts before = counts();
  Decision d = check("Shop.Example", "", {"https://shop.example/x"});
  EXPECT_EQ(d.verdict.Verdict, "suspicious");
  Counts c = counts() - before;
  EXPECT_EQ(c.hit, 0);
  EXPECT_EQ(c.miss, 2);
  EXPECT_EQ(c.lookups, 2u);
  EXPECT_EQ(apiRequests(), 2u);
  EXPECT_THAT(log.Messages(), ElementsAre("checker: cache write error: database not open",
                                          "checker: cache write error: database not open"));
}

TEST_F(Pipeline, DeadlineBoundsTheWholeCheck) {
  korvo::testing::LogCapture log;
  answer("slow.example", {.body = "{}", .delay = 2 * kDeadline});
  cache::Result cached;
  cached.verdict.Reason = "cached";
  cached.verdict.Score = "50";
  ASSERT_TRUE(SetNow(*cache_, hashIOC("192.0.2.50"), cached));
  dns_.SetDefault(DNSAnswer::Silence());
  Counts before = counts();
  auto start = std::chrono::steady_clock::now();
  Decision d = check("slow.example", "192.0.2.50", {"https://late.example/"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kDeadline - 100ms);
  EXPECT_LT(took, kDeadline + 1500ms);
  EXPECT_EQ(d.verdict.Reason, "cached");  // a cache hit still answers after the deadline
  Counts c = counts() - before;
  EXPECT_EQ(c.apiErrors, 2);  // the slow lookup and the one after the deadline
  EXPECT_EQ(c.dnsError, 2);
  EXPECT_EQ(c.hit, 1);
}

TEST_F(Pipeline, ManyThreadsSameIndicators) {
  answer("bad.example", {.body = listedAnswer("spam")});
  answer("ok.example", {.body = scoredAnswer("benign", "5")});
  std::vector<std::jthread> threads;
  std::atomic<int> malicious{0}, benign{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Decision d = check(t % 2 ? "bad.example" : "ok.example", "", {});
        (d.verdict.Malicious ? malicious : benign)++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(malicious.load(), 80);
  EXPECT_EQ(benign.load(), 80);
  EXPECT_LE(apiRequests(), 16u);  // at most one lookup per thread and indicator before the cache answers
}

// 64 policy connections asking about the same new sender at once cause one lookup: the checks
// that find it being looked up wait for that verdict, on their own contexts.
TEST_F(Pipeline, ChecksOfOneNewKeyAtOnceCauseOneLookup) {
  answer("new.example", {.body = scoredAnswer("suspicious", "70"), .delay = 200ms});
  metrics::FleetMetrics fm;
  auto c = New(*cache_, *client_, dnsbl_.get(), *metrics_, {.CheckDeadline = kDeadline, .Shared = nullptr, .Fleet = &fm});
  constexpr int kChecks = 64;
  std::atomic<int> done{0}, suspicious{0};
  std::promise<void> all;
  for (int i = 0; i < kChecks; ++i) {
    net::asio::co_spawn(net_.loop.Next(), c->Check("new.example", "", {}), [&](std::exception_ptr, Decision d) {
      if (d.verdict.Verdict == "suspicious" && d.IOC.Value == "new.example") ++suspicious;
      if (++done == kChecks) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_EQ(apiRequests(), 1u);
  EXPECT_EQ(suspicious.load(), kChecks);
  EXPECT_EQ(fm.flightLed.Value(), 1);
  EXPECT_EQ(fm.flightWaited.Value(), kChecks - 1);
  EXPECT_TRUE(cache_->Get(hashIOC("new.example"))->has_value());
}

class SharedLevelPipeline : public Pipeline {
 protected:
  using Reply = redis::Reply;
  using FakeRedis = korvo::testing::FakeRedis;

  void SetUp() override {
    Pipeline::SetUp();
    fleet::SharedOptions o;
    o.TTL = 10min;
    shared_ = std::make_unique<fleet::SharedCache>(redis_, &fm_, o);
    checker_ = New(*cache_, *client_, dnsbl_.get(), *metrics_,
                   {.CheckDeadline = kDeadline, .Shared = shared_.get(), .Fleet = &fm_});
  }
  // The shared level's answers, by the verdict name the script was asked about.
  StatusOr<Reply> script(const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    if (!open_) ADD_FAILURE() << "the shared level was asked: " << argv[0];
    if (argv[1] == fleet::FinishScript().sha1) return FakeRedis::Int(1);
    auto it = shared_values_.find(argv[3]);
    if (it == shared_values_.end()) return FakeRedis::Array({FakeRedis::Int(2)});
    return FakeRedis::Array({FakeRedis::Int(1), FakeRedis::Str(it->second)});
  }
  // The finish calls sent so far: {value, token}.
  std::vector<std::pair<std::string, std::string>> finished() {
    for (auto until = std::chrono::steady_clock::now() + 5s; shared_->Pending() > 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : redis_.Calls()) {
      if (c[1] == fleet::FinishScript().sha1) out.emplace_back(c[5], c[7]);
    }
    return out;
  }

  bool open_ = true;
  std::map<std::string, std::string> shared_values_;
  FakeRedis redis_{[this](const std::vector<std::string>& argv) { return script(argv); }};
  metrics::FleetMetrics fm_;
  std::unique_ptr<fleet::SharedCache> shared_;
};

TEST_F(SharedLevelPipeline, LocalHitRunsNoFleetCode) {
  cache::Result cached;
  cached.verdict.Reason = "local";
  cached.verdict.Score = "20";
  ASSERT_TRUE(SetNow(*cache_, hashIOC("cached.example"), cached));
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  EXPECT_EQ(check("cached.example", "", {}).verdict.Reason, "local");
  EXPECT_TRUE(redis_.Calls().empty());
  EXPECT_EQ(fm_.flightLed.Value() + fm_.flightWaited.Value(), 0);
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  check("new.example", "", {});  // a miss does ask it
  EXPECT_EQ(redis_.Calls().size(), 2u);  // the script, then the finish
  EXPECT_EQ(fm_.flightLed.Value(), 1);
}

TEST_F(SharedLevelPipeline, SharedVerdictKeepsItsStampAndAskedOnesArePublished) {
  // Another host learned this one five minutes ago.
  fleet::KeyScheme keys(std::string(fleet::kDefaultPrefix), "");
  cache::Result theirs;
  theirs.verdict.Malicious = true;
  theirs.verdict.Reason = "learned elsewhere";
  theirs.CachedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - 5min;
  {
    std::lock_guard lock(mu_);
    shared_values_[keys.VerdictKey(hashIOC("known.example"))] = cache::EncodeResult(theirs);
  }
  Decision d = check("known.example", "", {});
  EXPECT_EQ(d.verdict.Reason, "learned elsewhere");
  EXPECT_EQ(apiRequests(), 0u);
  auto local = cache_->Get(hashIOC("known.example"));
  ASSERT_TRUE(local && local->has_value());
  EXPECT_EQ((*local)->CachedAt, theirs.CachedAt);
  EXPECT_TRUE(finished().empty());  // a verdict read from the shared level is never written back

  // Asked here: what the service said is published, and the lock released.
  answer("asked.example", {.body = listedAnswer("phishing")});
  EXPECT_TRUE(check("asked.example", "", {}).verdict.Malicious);
  auto f = finished();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_NE(f[0].first.find("\"category\":\"phishing\""), std::string::npos) << f[0].first;
  EXPECT_FALSE(f[0].second.empty());

  // A failed lookup publishes nothing and only releases the lock.
  fallback_ = HTTPResponse{.status = 500};
  dns_.SetDefault(DNSAnswer::ServFail());
  EXPECT_EQ(check("failing.example", "", {}), Decision{});
  f = finished();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].first, "");
  EXPECT_FALSE(f[1].second.empty());
  EXPECT_EQ(fm_.sharedHit.Value(), 1);
  EXPECT_EQ(fm_.sharedMiss.Value(), 2);
}

}  // namespace
}  // namespace korvo::checker
