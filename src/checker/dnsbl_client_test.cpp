// The DNSBL client against a local DNS server.
#include "checker/dnsbl_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "checker/api_client.h"
#include "testing/dns_server.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "net/stack.h"

namespace korvo::checker {
namespace {

using namespace std::chrono_literals;
using korvo::testing::DNSAnswer;
using korvo::testing::DNSServer;

const std::string kZone = "bl.example";

// A client with a resolver on a loop of its own, asked from the test's thread.
struct SyncDNSBL {
  explicit SyncDNSBL(std::string zone, std::string servers = "", std::vector<urlutil::IPv4Range> listed = {})
      : net({.resolver = {.servers = std::move(servers)}}), client(net.resolver, std::move(zone), std::move(listed)) {}
  StatusOr<DNSBLAnswer> LookupIP(Deadline d, std::string a) { return net.Run(client.LookupIP(d, std::move(a))); }
  StatusOr<DNSBLAnswer> LookupDomain(Deadline d, std::string a) { return net.Run(client.LookupDomain(d, std::move(a))); }
  std::string QueryNameForIP(std::string_view a) const { return client.QueryNameForIP(a); }
  std::string QueryNameForDomain(std::string_view d) const { return client.QueryNameForDomain(d); }
  std::chrono::nanoseconds Timeout() const { return client.Timeout(); }
  net::Stack net;
  DNSBLClient client;
};
constexpr char kV6Name[] = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.bl.example";

TEST(DNSBLClient, QueryNames) {
  SyncDNSBL c(kZone);
  EXPECT_EQ(c.Timeout(), 2s);
  EXPECT_EQ(c.QueryNameForIP("192.0.2.1"), "1.2.0.192.bl.example");
  EXPECT_EQ(c.QueryNameForIP("::ffff:192.0.2.1"), "1.2.0.192.bl.example");
  EXPECT_EQ(c.QueryNameForIP("::FFFF:C000:0201"), "1.2.0.192.bl.example");
  EXPECT_EQ(c.QueryNameForIP("2001:db8::1"), kV6Name);
  EXPECT_EQ(c.QueryNameForIP("2001:DB8:0::1"), kV6Name);
  EXPECT_EQ(c.QueryNameForIP("::1.2.3.4"),  // IPv4-compatible is not IPv4-mapped
            "4.0.3.0.2.0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.bl.example");
  EXPECT_EQ(c.QueryNameForIP("shop.example"), "");
  EXPECT_EQ(c.QueryNameForIP(" 192.0.2.1"), "");
  EXPECT_EQ(c.QueryNameForIP("fe80::1%eth0"), "");
  EXPECT_EQ(c.QueryNameForDomain("Shop.Example."), "shop.example.bl.example");
  EXPECT_EQ(c.QueryNameForDomain("shop.example.."), "shop.example..bl.example");
  EXPECT_EQ(c.QueryNameForDomain("\xc3\x84RGER.example"), "\xc3\xa4rger.example.bl.example");
  // The zone is used exactly as configured.
  EXPECT_EQ(SyncDNSBL("BL.Example.").QueryNameForDomain("a"), "a.BL.Example.");
}

class DNSBLServerTest : public ::testing::Test {
 protected:
  DNSServer dns_;
  SyncDNSBL client_{kZone, dns_.Address()};
  static Deadline Soon() { return Deadline::After(10s); }
};

TEST_F(DNSBLServerTest, Listings) {
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  dns_.Set(kV6Name, DNSAnswer::Addresses({"127.0.0.2"}));
  dns_.Set("4.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.4"}));
  dns_.Set("5.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.4", "127.0.0.2", "2001:db8::2"}));
  dns_.Set("6.2.0.192.bl.example", DNSAnswer::Addresses({"::ffff:127.0.0.3", "2001:db8::2"}));
  dns_.Set("7.2.0.192.bl.example", DNSAnswer::NoData());
  dns_.Set("shop.example.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));

  struct Case {
    std::string ip;
    bool listed;
    std::string reason;
  } cases[] = {
      {"192.0.2.1", true, "IP 192.0.2.1 listed in bl.example"},
      {"::ffff:192.0.2.1", true, "IP ::ffff:192.0.2.1 listed in bl.example"},
      {"2001:db8::1", true, "IP 2001:db8::1 listed in bl.example"},
      {"192.0.2.4", false, ""},  // 127.0.0.4 alone is not a listing
      {"192.0.2.5", true, "IP 192.0.2.5 listed in bl.example"},
      {"192.0.2.6", false, ""},
      {"192.0.2.7", false, ""},  // the name exists without addresses
      {"192.0.2.8", false, ""},  // NXDOMAIN (unprogrammed)
  };
  for (const auto& c : cases) {
    auto r = client_.LookupIP(Soon(), c.ip);
    ASSERT_TRUE(r.has_value()) << c.ip << ": " << r.error().Message();
    EXPECT_EQ(r->listed, c.listed) << c.ip;
    EXPECT_EQ(r->reason, c.reason) << c.ip;
  }
  auto d = client_.LookupDomain(Soon(), "Shop.Example.");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(d->listed);
  EXPECT_EQ(d->reason, "domain Shop.Example. listed in bl.example");
  d = client_.LookupDomain(Soon(), "clean.example");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->listed);

  // The names that went out.
  bool sawV4 = false, sawV6 = false, sawDomain = false;
  for (const auto& q : dns_.Queries()) {
    sawV4 |= q.name == "1.2.0.192.bl.example";
    sawV6 |= q.name == kV6Name;
    sawDomain |= q.name == "shop.example.bl.example";
  }
  EXPECT_TRUE(sawV4 && sawV6 && sawDomain);
}

// A list that encodes its reasons in other 127.0.0.x answers: the configured answers count, and
// only they.
TEST_F(DNSBLServerTest, ConfiguredAnswersMeanListed) {
  dns_.Set("2.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  dns_.Set("4.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.4"}));
  dns_.Set("9.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.10"}));
  dns_.Set("10.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.1.4"}));
  SyncDNSBL ranges(kZone, dns_.Address(),
                   {*urlutil::ParseIPv4Range("127.0.0.4-127.0.0.11"), *urlutil::ParseIPv4Range("127.0.1.0/24")});
  for (auto [ip, listed] : std::vector<std::pair<std::string, bool>>{
           {"192.0.2.2", false}, {"192.0.2.4", true}, {"192.0.2.9", true}, {"192.0.2.10", true}}) {
    auto r = ranges.LookupIP(Soon(), ip);
    ASSERT_TRUE(r.has_value()) << ip << ": " << r.error().Message();
    EXPECT_EQ(r->listed, listed) << ip;
  }
}

// One question per check, for A records only: a listing is an A answer, and a blocklist meters
// its use by queries.
TEST_F(DNSBLServerTest, OneQueryOfTypeAPerCheck) {
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2", "2001:db8::2"}));
  struct Case {
    bool ip;
    std::string indicator, queryName;
    bool listed;
  } cases[] = {
      {true, "192.0.2.1", "1.2.0.192.bl.example", true},
      {true, "2001:db8::1", kV6Name, false},  // NXDOMAIN
      {false, "Shop.Example", "shop.example.bl.example", false},
  };
  for (const auto& c : cases) {
    const size_t before = dns_.QueryCount();
    auto r = c.ip ? client_.LookupIP(Soon(), c.indicator) : client_.LookupDomain(Soon(), c.indicator);
    ASSERT_TRUE(r.has_value()) << c.indicator << ": " << r.error().Message();
    EXPECT_EQ(r->listed, c.listed) << c.indicator;
    auto queries = dns_.Queries();
    ASSERT_EQ(queries.size(), before + 1) << c.indicator;
    EXPECT_EQ(queries.back().name, c.queryName);
    EXPECT_EQ(queries.back().type, 1) << c.indicator;  // A
  }
}

TEST_F(DNSBLServerTest, NoQueryForEmptyOrNonIP) {
  for (std::string in : {"", "shop.example", "192.0.2.01", " 192.0.2.1"}) {
    auto r = client_.LookupIP(Soon(), in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_FALSE(r->listed);
  }
  auto r = client_.LookupDomain(Soon(), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->listed);
  EXPECT_EQ(dns_.QueryCount(), 0u);
}

TEST_F(DNSBLServerTest, ServerFailuresAreErrors) {
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::ServFail());
  dns_.Set("2.2.0.192.bl.example", DNSAnswer::Refused());
  for (std::string ip : {"192.0.2.1", "192.0.2.2"}) {
    auto r = client_.LookupIP(Soon(), ip);
    ASSERT_FALSE(r.has_value()) << ip;
    EXPECT_TRUE(r.error().Message().starts_with("lookup " + client_.QueryNameForIP(ip) + ": ")) << r.error().Message();
  }
  // An empty label: whatever the resolver makes of it, never a listing and never a crash.
  auto r = client_.LookupDomain(Soon(), "shop.example..");
  EXPECT_TRUE(!r.has_value() || !r->listed);
}

TEST_F(DNSBLServerTest, SilenceTimesOut) {
  dns_.SetDefault(DNSAnswer::Silence());
  auto start = std::chrono::steady_clock::now();
  auto r = client_.LookupIP(Soon(), "192.0.2.1");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 4s);
  EXPECT_GE(dns_.QueryCount(), 2u);  // lost answers are asked again within the time

  // The caller's earlier deadline wins.
  start = std::chrono::steady_clock::now();
  r = client_.LookupDomain(Deadline::After(300ms), "shop.example");
  elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_LT(elapsed, 1500ms);
  r = client_.LookupDomain(Deadline::After(-1s), "shop.example");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));

  // The resolver kept from the abandoned lookups answers the next ones rightly.
  dns_.SetDefault(DNSAnswer::NXDomain());
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  r = client_.LookupIP(Soon(), "192.0.2.1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->listed);
  r = client_.LookupIP(Soon(), "192.0.2.9");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->listed);
}

TEST_F(DNSBLServerTest, ConcurrentLookups) {
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          bool wantListed = (i + t) % 2 == 0;
          auto r = client_.LookupIP(Deadline::After(10s), wantListed ? "192.0.2.1" : "192.0.2.9");
          if (!r || r->listed != wantListed) ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
}

// The production path: no servers given, so the resolver reads the system's configuration. Run
// in a private network and mount namespace where /etc/resolv.conf names our server on port 53.
TEST(DNSBLNamespace, SystemResolverConfiguration) {
  if (::access("/etc/resolv.conf", F_OK) != 0 || ::access("/etc/hosts", F_OK) != 0)
    GTEST_SKIP() << "no /etc/resolv.conf or /etc/hosts to stand in for";
  if (!korvo::testing::EnterPrivateNetwork()) return;
  // Inside the namespaces: everything here vanishes with this process.
  korvo::testing::TempDir dir;
  korvo::testing::MountFileOver(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\nsearch corp.example\noptions ndots:1\n");
  korvo::testing::MountFileOver(dir, "/etc/hosts", "127.0.0.1 localhost\n127.0.0.2 9.2.0.192.bl.example\n");
  ASSERT_FALSE(HasFatalFailure());
  DNSServer dns(53);
  dns.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  // A listing under the search domain must not count: the query name is absolute.
  dns.Set("3.2.0.192.bl.example.corp.example", DNSAnswer::Addresses({"127.0.0.2"}));
  SyncDNSBL client(kZone);
  auto r = client.LookupIP(Deadline::After(5s), "192.0.2.1");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->listed);
  r = client.LookupIP(Deadline::After(5s), "192.0.2.3");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->listed);
  // The hosts file is part of the system's configuration too.
  r = client.LookupIP(Deadline::After(5s), "192.0.2.9");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->listed);
  bool askedSearch = false;
  for (const auto& q : dns.Queries()) askedSearch |= q.name.ends_with("corp.example");
  EXPECT_FALSE(askedSearch);

  // A changed hosts file is read again (it is looked at for a change once a second). Per name its
  // first IPv4 entry counts, and names match without regard to case.
  dir.write("hosts", "127.0.0.3 9.2.0.192.bl.example\n127.0.0.2 9.2.0.192.bl.example\n127.0.0.2 8.2.0.192.BL.Example\n");
  std::this_thread::sleep_for(1100ms);
  size_t queries = dns.QueryCount();
  r = client.LookupIP(Deadline::After(5s), "192.0.2.9");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->listed);
  r = client.LookupIP(Deadline::After(5s), "192.0.2.8");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->listed);
  EXPECT_EQ(dns.QueryCount(), queries);  // both answered by the hosts file
}

}  // namespace
}  // namespace korvo::checker
