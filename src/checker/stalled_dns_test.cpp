// A DNS server that never answers must not hold a reputation lookup, or a whole check, past its
// deadline. Runs in a private network where /etc/resolv.conf names such a server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cache/cache.h"
#include "checker/api_client.h"
#include "checker/checker.h"
#include "metrics/metrics.h"
#include "checker/dnsbl_client.h"
#include "checker/ioc.h"
#include "testing/dns_server.h"
#include "testing/http_server.h"
#include "testing/netns.h"
#include "net/stack.h"

namespace korvo::checker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StalledDNS, LookupAndCheckKeepTheirDeadlines) {
  if (!korvo::testing::EnterPrivateNetwork()) return;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  korvo::testing::TempDir dir;
  // The C library's defaults spelled out: five seconds per try, two tries.
  korvo::testing::MountFileOver(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  korvo::testing::MountFileOver(dir, "/etc/hosts", "127.0.0.1 localhost\n");
  korvo::testing::DNSServer dns(53);
  dns.SetDefault(korvo::testing::DNSAnswer::Silence());
  korvo::testing::HTTPServer srv;  // never reached: its name does not resolve
  net::Stack net;
  auto api = NewAPIClient(net.http, "http://intel.example:" + std::to_string(srv.Port()), "k");

  const int threads = korvo::testing::ThreadCount();
  auto start = Clock::now();
  auto r = net.Run(api->Lookup(Deadline::After(500ms), hashIOC("shop.example")));
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "api lookup: deadline exceeded");
  EXPECT_LT(elapsed, 1s);
  // An outage costs each lookup its deadline, and leaves no thread behind per lookup.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(net.Run(api->Lookup(Deadline::After(50ms), hashIOC("shop.example"))));
  EXPECT_EQ(korvo::testing::ThreadCount(), threads);
  EXPECT_EQ(srv.RequestCount(), 0u);

  // A whole check: both indicators miss the cache, the service's name and the blocklist stall.
  auto cache = cache::Cache::Open(dir.file("cache.db"), 10min);
  ASSERT_TRUE(cache) << cache.error().Message();
  auto dnsbl = NewDNSBLClient(net.resolver, "bl.example");
  auto m = std::move(*metrics::NewAgentMetrics());
  auto checker = New(**cache, *api, dnsbl.get(), *m);
  start = Clock::now();
  Decision d = net.Run(checker->Check("shop.example", "192.0.2.1", {}));
  elapsed = Clock::now() - start;
  EXPECT_FALSE(d.verdict.Malicious);
  EXPECT_LT(elapsed, 3500ms);
}

}  // namespace
}  // namespace korvo::checker
