// The verdict engine as the agent assembles it (agent/engine.h), on a network stack and a fresh
// set of metric families of its own, for tests of the front ends. Header only: a test that
// includes it links korvo_engine itself.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/engine.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "net/stack.h"

namespace korvo::testing {

struct CheckEngine {
  // The stack first: it is destroyed last, after the engine whose lookups ran on its loop.
  std::unique_ptr<net::Stack> net;
  std::unique_ptr<metrics::AgentMetrics> metrics;
  std::unique_ptr<agent::Engine> engine;
  // The engine's cache and checker.
  cache::Cache* cache = nullptr;
  checker::Checker* checker = nullptr;
};

// A cache at cachePath (ttl 10 minutes), the service at apiURL with the key "secret", the DNSBL
// zone asked of dnsServers ("host:port"), no reporter. Throws when the cache cannot be opened.
inline CheckEngine MakeCheckEngine(const std::string& cachePath, const std::string& apiURL, const std::string& zone,
                                   const std::string& dnsServers) {
  CheckEngine e;
  e.net = std::make_unique<net::Stack>(net::StackOptions{.threads = 2, .resolver = {.servers = dnsServers}});
  e.metrics = std::move(*metrics::NewAgentMetrics());
  config::Config cfg;
  cfg.CachePath = cachePath;
  cfg.CacheTTL = std::chrono::minutes(10);
  cfg.APIURL = apiURL;
  cfg.APIKey = "secret";
  cfg.DNSBLEnabled = true;
  cfg.DNSBLZone = zone;
  cfg.ReportingEnabled = false;
  auto opened = agent::Engine::Open(cfg, *e.metrics, *e.net);
  if (!opened) throw std::runtime_error(opened.error().Message());
  e.engine = std::make_unique<agent::Engine>(std::move(*opened));
  e.cache = &e.engine->Cache();
  e.checker = &e.engine->Checker();
  return e;
}

}  // namespace korvo::testing
