// Built korvo-agents sharing a redis-server of the test's own on 127.0.0.1, beside a reputation
// stand-in: what a reader of Redis sees after a run, a verdict planted there, a fleet-wide forget
// while the agents run, and a Redis the agent cannot use at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "checker/ioc.h"
#include "fleet/forget.h"
#include "fleet/keys.h"
#include "testing/http_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"
#include "tests/e2e/harness.h"

namespace korvo::e2e {
namespace {

using namespace std::chrono_literals;
using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;
using korvo::testing::RedisServer;
using korvo::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kSecret = "0123456789abcdef0123456789abcdef-fleet-secret";
const std::string kDunno = "action=DUNNO\n\n";
const std::string kRejected = "action=REJECT 550 Korvo Intel: phishing\n\n";

// The reputation stand-in: the indicators it calls malicious, and the lookups it received by key.
class Service {
 public:
  Service() {
    api_.Handle("/api/v1/lookup/*", [this](const HTTPRequest& req) {
      std::string key = req.path.substr(req.path.rfind('/') + 1);
      std::lock_guard lock(mu_);
      ++asked_[key];
      if (malicious_.contains(key)) return HTTPResponse{.body = MaliciousAnswer("phishing")};
      return HTTPResponse{.status = 404};
    });
  }
  std::string URL() const { return api_.URL(); }
  void SetMalicious(const std::string& indicator, bool on) {
    std::lock_guard lock(mu_);
    if (on) malicious_.insert(checker::LookupKeyOf(indicator));
    else malicious_.erase(checker::LookupKeyOf(indicator));
  }
  int Asked(const std::string& indicator) {
    std::lock_guard lock(mu_);
    return asked_[checker::LookupKeyOf(indicator)];
  }

 private:
  std::mutex mu_;
  std::set<std::string> malicious_;
  std::map<std::string, int> asked_;
  HTTPServer api_;
};

// An agent's configuration: its own socket, cache file and HTTP port in dir, the stand-in, no
// blocklist (no DNS here), and the shared level's lines.
struct FleetHost {
  std::string socket, config;
  int http = 0;
};
FleetHost hostConfig(const TempDir& dir, const std::string& name, const Service& api, const std::string& shared) {
  FleetHost h{.socket = "unix:" + dir.file(name + ".sock"), .config = {}, .http = FreePort()};
  h.config = dir.write(name + ".yml", "api_url: " + api.URL() + "\napi_key: " + name + "\nlisten: unix://" +
                                          dir.file(name + ".sock") + "\ncache_path: " + dir.file(name + ".db") +
                                          "\ndnsbl_enabled: false\nreporting_enabled: false\nhttp_enabled: true\n"
                                          "http_listen: 127.0.0.1:" + std::to_string(h.http) + "\n" + shared);
  return h;
}

std::string check(const FleetHost& h, const std::string& sender, const std::string& client = "") {
  return PolicyRequest(h.socket, RcptAttrs(sender, client));
}

// Every key of the server and every value under it (strings, and the fields of streams' entries).
std::vector<std::string> everything(const RedisServer& redis) {
  std::vector<std::string> out;
  std::string keys = redis.Command({"KEYS", "*"});
  for (size_t pos = 0; pos < keys.size();) {
    size_t nl = keys.find('\n', pos);
    std::string k = keys.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? keys.size() : nl + 1;
    if (k.empty()) continue;
    out.push_back(k);
    std::string type = redis.Command({"TYPE", k});
    out.push_back(type == "stream" ? redis.Command({"XRANGE", k, "-", "+"}) : redis.Command({"GET", k}));
  }
  return out;
}

// Forgets indicator on every host of the fleet with the commands the operator's tool sends
// (fleet::ForgetEverywhere): the shared verdict deleted, the lookup key appended to the stream.
void forgetEverywhere(const RedisServer& redis, const fleet::KeyScheme& keys, const std::string& indicator) {
  const std::string key = checker::LookupKeyOf(indicator);
  // The number deleted, then the new entry's id.
  auto done = [](const std::string& reply) { return !reply.empty() && std::isdigit(static_cast<unsigned char>(reply[0])); };
  EXPECT_TRUE(done(redis.Command({"DEL", keys.VerdictKey(key)})));
  EXPECT_TRUE(done(redis.Command({"XADD", keys.ForgetStream(), "MAXLEN", "~", std::to_string(fleet::kForgetStreamLength),
                                  "*", "k", keys.SealForget(key)})));
}

std::string wallStamp(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&s));
  return buf;
}

// After agents with and without a fleet secret have checked domains and addresses (some
// malicious), nothing in Redis names one; with the secret, no lookup key either. A verdict
// planted without the secret is refused and the service asked.
TEST(Fleet, RedisHoldsNoIndicatorAndRefusesPlantedVerdicts) {
  TempDir dir;
  RedisServer redis;
  Service api;
  const std::string url = "redis_url: redis://127.0.0.1:" + std::to_string(redis.Port()) + "\n";
  std::string keyFile = dir.write("fleet.key", kSecret);
  FleetHost keyed = hostConfig(dir, "keyed", api, url + "redis_prefix: korvo:keyed\nredis_key_file: " + keyFile + "\n");
  FleetHost plain = hostConfig(dir, "plain", api, url + "redis_prefix: korvo:plain\n");
  Agent a(keyed.config), b(plain.config);
  ASSERT_TRUE(a.WaitForLog("fleet: connected to redis")) << a.Stderr();
  ASSERT_TRUE(b.WaitForLog("fleet: connected to redis")) << b.Stderr();

  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) {
    std::string domain = "shop" + std::to_string(i) + ".example", ip = "192.0.2." + std::to_string(10 + i);
    std::string ip6 = "2001:db8::" + std::to_string(i + 1);
    if (i % 3 == 0) api.SetMalicious(domain, true);
    for (const FleetHost* h : {&keyed, &plain}) {
      EXPECT_EQ(check(*h, "a@" + domain, ip), i % 3 == 0 ? kRejected : kDunno);
      EXPECT_EQ(check(*h, "a@x" + domain, ip6), kDunno);
    }
    texts.insert(texts.end(), {domain, "x" + domain, ip, ip6});
  }
  // A forget entry in each namespace, as the operator's tool writes it.
  forgetEverywhere(redis, fleet::KeyScheme("korvo:keyed", kSecret), "shop1.example");
  forgetEverywhere(redis, fleet::KeyScheme("korvo:plain", ""), "shop1.example");
  // The publications run after the answers: wait for the last of them (a loaded machine took
  // more than half a second), then look at everything.
  auto published = [&] {
    int keyed = 0, plain = 0;
    for (const std::string& item : everything(redis)) {
      keyed += item.starts_with("korvo:keyed:");
      for (const std::string& t : texts) plain += item.starts_with("korvo:plain:{" + checker::LookupKeyOf(t) + "}");
    }
    return keyed >= 36 && plain >= 35;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; !published() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);  // and anything written after them (there should be nothing)

  int keyedKeys = 0, plainNamed = 0;
  for (const std::string& item : everything(redis)) {
    keyedKeys += item.starts_with("korvo:keyed:");
    for (const std::string& t : texts) {
      EXPECT_EQ(item.find(t), std::string::npos) << t << " in " << item;
      if (item.starts_with("korvo:keyed")) {
        EXPECT_EQ(item.find(checker::LookupKeyOf(t)), std::string::npos) << t << "'s lookup key in " << item;
      }
      plainNamed += item.starts_with("korvo:plain:{" + checker::LookupKeyOf(t) + "}");
    }
  }
  // Every verdict learned is there (a client after a malicious sender is not looked up, and one
  // verdict was forgotten), under keyed names, with the stream; without the secret the names are
  // the lookup keys themselves.
  EXPECT_EQ(keyedKeys, 36);
  EXPECT_EQ(plainNamed, 35);

  // Planted: an unsigned verdict, and one signed under another secret, for new indicators.
  fleet::KeyScheme ours("korvo:keyed", kSecret), theirs("korvo:keyed", "another secret, 32 bytes long.....");
  const std::string planted =
      R"({"malicious":true,"reason":"planted","cached_at":")" + wallStamp(std::chrono::system_clock::now()) + R"("})";
  for (const std::string& d : {std::string("unsigned.example"), std::string("signed-elsewhere.example")}) {
    std::string vkey = ours.VerdictKey(checker::LookupKeyOf(d));
    std::string value = d.starts_with("unsigned") ? planted : theirs.Seal(vkey, planted);
    ASSERT_EQ(redis.Command({"SET", vkey, value, "EX", "600"}), "OK");
    EXPECT_EQ(check(keyed, "a@" + d), kDunno);
    EXPECT_EQ(api.Asked(d), 1) << d;
  }
  EXPECT_NE(HTTPGet(keyed.http, "/metrics").body.find("korvo_agent_shared_lookups_total{outcome=\"invalid\"} 2"),
            std::string::npos);
}

// Three agents hold a malicious verdict; it is forgotten fleet-wide while they run: within 5 s
// none answers it, and the checks that follow ask the service once for the whole fleet.
TEST(Fleet, ForgetReachesEveryRunningAgent) {
  TempDir dir;
  RedisServer redis;
  Service api;
  api.SetMalicious("wrong.example", true);
  const std::string shared = "redis_url: redis://127.0.0.1:" + std::to_string(redis.Port()) +
                             "\nredis_key_file: " + dir.write("fleet.key", kSecret) + "\n";
  std::vector<FleetHost> hosts;
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(hostConfig(dir, "mx" + std::to_string(i), api, shared));
    agents.push_back(std::make_unique<Agent>(hosts.back().config));
  }
  for (auto& a : agents) ASSERT_TRUE(a->WaitForLog("fleet: connected to redis")) << a->Stderr();
  for (const FleetHost& h : hosts) EXPECT_EQ(check(h, "eve@wrong.example"), kRejected);
  EXPECT_EQ(api.Asked("wrong.example"), 1);  // the others took the shared verdict

  // The verdict was wrong; the operator forgets it everywhere, as korvo-cache forget -config does.
  api.SetMalicious("wrong.example", false);
  const auto forgotten = Clock::now();
  forgetEverywhere(redis, fleet::KeyScheme(std::string(fleet::kDefaultPrefix), kSecret), "wrong.example");
  std::vector<bool> right(hosts.size(), false);
  while (Clock::now() - forgotten < 6s && std::find(right.begin(), right.end(), false) != right.end()) {
    for (size_t i = 0; i < hosts.size(); ++i) right[i] = right[i] || check(hosts[i], "eve@wrong.example") == kDunno;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(Clock::now() - forgotten, 5s);
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_TRUE(right[i]) << "mx" << i << " still answers the forgotten verdict";
    EXPECT_EQ(check(hosts[i], "eve@wrong.example"), kDunno);  // and never again the old one
  }
  EXPECT_EQ(api.Asked("wrong.example"), 2);  // one lookup for the fleet since the forget
}

// A Redis the agent cannot use at start: it starts, serves without the shared level, says so in
// one line while it keeps trying, and no line holds the password or the fleet secret.
TEST(Fleet, StartsAndServesWhenRedisCannotBeUsed) {
  const std::string password = "s3cret-redis-password";
  RedisServer guarded({.args = {"--requirepass", password}, .password = password});
  RedisServer tls({.tls = true});
  TempDir dir;
  Service api;
  const std::string otherCA = korvo::testing::MakeTestCert(dir.path(), "other").caFile;
  const std::string common = "redis_password_file: " + dir.write("password", "wrong-" + password + "\n") +
                             "\nredis_key_file: " + dir.write("fleet.key", kSecret) + "\n";
  struct Case {
    std::string name, shared;
  };
  const std::vector<Case> cases = {
      {"wrong password", "redis_url: redis://127.0.0.1:" + std::to_string(guarded.Port()) + "\n" + common},
      {"wrong CA", "redis_url: rediss://127.0.0.1:" + std::to_string(tls.Port()) + "\nredis_tls_ca_file: " + otherCA +
                       "\n" + common},
      {"no sentinel answers", "redis_sentinels: 127.0.0.1:" + std::to_string(FreePort()) +
                                  ",127.0.0.1:" + std::to_string(FreePort()) + "\n" + common},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    FleetHost h = hostConfig(dir, "host" + std::to_string(i), api, c.shared);
    Agent a(h.config);
    ASSERT_TRUE(a.WaitForLog("policy: listening on")) << a.Stderr();
    const auto t0 = Clock::now();
    EXPECT_EQ(check(h, "a@case" + std::to_string(i) + ".example", "192.0.2.1"), kDunno);
    EXPECT_LT(Clock::now() - t0, 1s);
    // Long enough for several tries (0.5 s, then 1 s, then 2 s apart).
    std::this_thread::sleep_for(4s);
    int fleetLines = 0;
    for (const std::string& m : a.Messages()) {
      fleetLines += m.starts_with("fleet: ");
      EXPECT_EQ(m.find(password), std::string::npos) << m;
      EXPECT_EQ(m.find(kSecret.substr(0, 16)), std::string::npos) << m;
    }
    EXPECT_EQ(fleetLines, 1) << a.Stderr();
    EXPECT_TRUE(a.WaitForLog("fleet: cannot use redis", 0ms)) << a.Stderr();
    EXPECT_EQ(HTTPGet(h.http, "/health").status, 200);
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0);
  }
}

}  // namespace
}  // namespace korvo::e2e
