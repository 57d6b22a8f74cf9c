// The engine's assembly: what a configuration switches on, the cache's error as the entry point
// logs it, and two engines side by side, as a configuration reload has them.
#include "agent/engine.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "kvstore/errors.h"
#include "metrics/metrics.h"
#include "net/stack.h"
#include "testing/process.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
 protected:
  config::Config configAt(const std::string& file) {
    config::Config cfg;
    cfg.CachePath = dir_.file(file);
    cfg.CacheTTL = 10min;
    cfg.APIURL = "http://127.0.0.1:9";  // never asked: no check runs here
    cfg.DNSBLZone = "bl.example";
    cfg.QueueSize = 10;
    return cfg;
  }

  korvo::testing::TempDir dir_;
  std::unique_ptr<metrics::AgentMetrics> metrics_ = std::move(*metrics::NewAgentMetrics());
  net::Stack net_{{.threads = 1}};
};

TEST_F(EngineTest, ReporterOnlyWithReportingAndAKey) {
  struct Case {
    bool reporting;
    std::string key;
    bool reporter;
  } cases[] = {{true, "secret", true}, {true, "", false}, {false, "secret", false}};
  for (const Case& c : cases) {
    config::Config cfg = configAt("cache.db");
    cfg.ReportingEnabled = c.reporting;
    cfg.APIKey = c.key;
    auto e = Engine::Open(cfg, *metrics_, net_);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->Reporter() != nullptr, c.reporter) << c.reporting << " " << c.key;
  }
}

TEST_F(EngineTest, TwoAtOnceAndTheCacheErrorAsLogged) {
  auto first = Engine::Open(configAt("a.db"), *metrics_, net_);
  ASSERT_TRUE(first) << first.error().Message();
  // A reload builds the next one while the first still serves; each has its own file.
  auto second = Engine::Open(configAt("b.db"), *metrics_, net_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(&first->Cache(), &second->Cache());
  EXPECT_NE(&first->Checker(), &second->Checker());

  // The first holds a.db's lock: the cache's error, as the entry point prints it.
  EngineOptions quick;
  quick.Cache.LockTimeout = 100ms;
  auto locked = Engine::Open(configAt("a.db"), *metrics_, net_, quick);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "cache: open " + dir_.file("a.db") + ": timeout");
  EXPECT_TRUE(locked.error().Is(kvstore::ErrTimeout));

  // Once the first has stopped, its file is free again; Stop twice is harmless.
  first->Stop();
  first->Stop();
  EXPECT_TRUE(Engine::Open(configAt("a.db"), *metrics_, net_));
}

// A reload's engine shares the running cache (its file stays locked throughout) and refuses
// another file; whichever of the two stops last closes it.
TEST_F(EngineTest, RebuildSharesTheCacheAndTheLastToStopClosesIt) {
  auto first = Engine::Open(configAt("a.db"), *metrics_, net_);
  ASSERT_TRUE(first) << first.error().Message();
  config::Config moved = configAt("b.db");
  auto refused = Engine::Rebuild(moved, *first, *metrics_, net_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cache_path cannot change while the agent runs; restart to apply");

  config::Config next = configAt("a.db");
  next.DNSBLEnabled = false;
  auto second = Engine::Rebuild(next, *first, *metrics_, net_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(&first->Cache(), &second->Cache());
  EXPECT_NE(&first->Checker(), &second->Checker());

  first->Stop();
  EXPECT_TRUE(second->Cache().Get("k")) << "the file is still open for the engine in force";
  EngineOptions quick;
  quick.Cache.LockTimeout = 100ms;
  EXPECT_FALSE(Engine::Open(configAt("a.db"), *metrics_, net_, quick)) << "and still locked";
  second->Stop();
  EXPECT_TRUE(Engine::Open(configAt("a.db"), *metrics_, net_, quick));
}

}  // namespace
}  // namespace korvo::agent
