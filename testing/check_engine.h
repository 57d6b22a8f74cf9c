// The verdict engine as the agent assembles it (cache file, reputation client, DNSBL client,
// Checker, a fresh set of metric families), for tests of the front ends. Header only: a test
// that includes it links the cache and the checker itself.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "cache/cache.h"
#include "checker/api_client.h"
#include "checker/checker.h"
#include "checker/dnsbl_client.h"
#include "metrics/metrics.h"
#include "net/stack.h"

namespace korvo::testing {

struct CheckEngine {
  // First: the lookups run on its loop, which stops before the rest goes.
  std::unique_ptr<net::Stack> net;
  std::unique_ptr<metrics::AgentMetrics> metrics;
  std::unique_ptr<cache::Cache> cache;
  std::unique_ptr<checker::APIClient> api;
  std::unique_ptr<checker::DNSBLClient> dnsbl;
  std::unique_ptr<checker::Checker> checker;
};

// A cache at cachePath (ttl 10 minutes), the service at apiURL with the key "secret", the DNSBL
// zone asked of dnsServers ("host:port"). Throws when the cache cannot be opened.
inline CheckEngine MakeCheckEngine(const std::string& cachePath, const std::string& apiURL, const std::string& zone,
                                   const std::string& dnsServers) {
  CheckEngine e;
  e.net = std::make_unique<net::Stack>(net::StackOptions{.threads = 2, .resolver = {.servers = dnsServers}});
  e.metrics = std::move(*metrics::NewAgentMetrics());
  auto c = cache::Cache::Open(cachePath, std::chrono::minutes(10));
  if (!c) throw std::runtime_error(c.error().Message());
  e.cache = std::move(*c);
  e.api = checker::NewAPIClient(e.net->http, apiURL, "secret");
  e.dnsbl = checker::NewDNSBLClient(e.net->resolver, zone);
  e.checker = checker::New(*e.cache, *e.api, e.dnsbl.get(), true, *e.metrics);
  return e;
}

}  // namespace korvo::testing
