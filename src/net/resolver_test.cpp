// The resolver against a local DNS server: answers, time-outs, channels and their retirement.
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "net/hosts_file.h"
#include "net/stack.h"
#include "testing/dns_server.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "urlutil/ipaddr.h"

namespace korvo::net {
namespace {

using namespace std::chrono_literals;
using korvo::testing::DNSAnswer;
using korvo::testing::DNSServer;
using Clock = std::chrono::steady_clock;
using Outcome = HostAnswer::Outcome;

std::vector<std::string> texts(const HostAnswer& a) {
  std::vector<std::string> out;
  for (const auto& ip : a.addresses) out.push_back(urlutil::FormatIP(ip));
  return out;
}

// Waits (bounded) until the resolver holds no question any more.
bool drained(const Resolver& r, std::chrono::milliseconds within) {
  for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (r.Open() == 0) return true;
  return r.Open() == 0;
}

TEST(Resolver, AnswersOfAServer) {
  DNSServer dns;
  dns.Set("two.example", DNSAnswer::Addresses({"192.0.2.1", "2001:db8::1"}));
  dns.Set("nodata.example", DNSAnswer::NoData());
  dns.Set("fail.example", DNSAnswer::ServFail());
  net::Stack n({.resolver = {.servers = dns.Address()}});

  struct Case {
    std::string name;
    Outcome outcome;
    std::vector<std::string> addresses;
  };
  for (const Case& c : std::vector<Case>{
           {"two.example", Outcome::kFound, {"192.0.2.1", "2001:db8::1"}},
           {"nodata.example", Outcome::kNoSuchName, {}},
           {"missing.example", Outcome::kNoSuchName, {}},
           {"fail.example", Outcome::kFailed, {}},
       }) {
    HostAnswer a = n.Run(n.resolver.Lookup(c.name, Deadline::After(5s), true));
    EXPECT_EQ(a.outcome, c.outcome) << c.name;
    auto got = texts(a);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.addresses) << c.name;
    if (c.outcome == Outcome::kFailed) {
      EXPECT_EQ(Resolver::StatusText(a.status), "server failure or refused query");
    }
  }
  // An absolute name is asked as it is.
  EXPECT_EQ(dns.Queries().front().name, "two.example");
  // IPv4 only: one A question, and only its answer.
  const size_t asked = dns.QueryCount();
  HostAnswer v4 = n.Run(n.resolver.Lookup("two.example", Deadline::After(5s), true, Resolver::Family::kIPv4));
  EXPECT_EQ(texts(v4), std::vector<std::string>{"192.0.2.1"});
  ASSERT_EQ(dns.QueryCount(), asked + 1);
  EXPECT_EQ(dns.Queries().back().type, 1);

  // Many questions at once, from every context of the loop (each asks on its own context's
  // channel), all get their answer; so they do when every question finds its channel too old
  // and makes a new one, retiring the last while its questions are still open.
  net::Stack renewing({.resolver = {.servers = dns.Address(), .channelLife = 0s}});
  for (net::Stack* s : {&n, &renewing}) {
    auto many = [s]() -> awaitable<int> {
      int found = 0;
      for (int i = 0; i < 50; ++i) {
        HostAnswer a = co_await s->resolver.Lookup("two.example", Deadline::After(5s), true);
        found += a.outcome == Outcome::kFound;
      }
      co_return found;
    };
    std::vector<std::future<int>> runs;
    for (int i = 0; i < 2; ++i) {
      for (const auto& ex : s->loop.Executors())
        runs.push_back(std::async(std::launch::async, [ex, &many] { return RunSync(ex, many()); }));
    }
    for (auto& r : runs) EXPECT_EQ(r.get(), 50);
    EXPECT_TRUE(drained(s->resolver, 1s));
  }
}

// A server that never answers: the deadline holds, the question is dropped by the resolver's own
// tries, and no thread is left behind.
TEST(Resolver, ServerThatNeverAnswers) {
  DNSServer dns;
  dns.SetDefault(DNSAnswer::Silence());
  const int threads = korvo::testing::ThreadCount();
  {
    // The resolver gives up after 250 + 500 ms, well after the first deadline below.
    net::Stack n({.resolver = {.servers = dns.Address(), .tryTimeout = 250ms, .tries = 2}});
    const int running = korvo::testing::ThreadCount();
    auto start = Clock::now();
    HostAnswer a = n.Run(n.resolver.Lookup("stalled.example", Deadline::After(300ms), true));
    EXPECT_EQ(a.outcome, Outcome::kTimedOut);
    EXPECT_LT(Clock::now() - start, 2s);  // the deadline, with room for a loaded machine
    // A deadline shorter than the resolver's own tries ends the lookup; the tries end the question.
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(n.Run(n.resolver.Lookup("stalled.example", Deadline::After(20ms), true)).outcome, Outcome::kTimedOut);
    EXPECT_TRUE(drained(n.resolver, 2s)) << n.resolver.Open();
    // When the tries run out before the deadline, that is the resolver's failure, not a time-out.
    a = n.Run(n.resolver.Lookup("stalled.example", Deadline::After(5s), true));
    EXPECT_EQ(a.outcome, Outcome::kFailed);
    EXPECT_EQ(korvo::testing::ThreadCount(), running);
    // Torn down with a question open: the question ends with the resolver, and its coroutine
    // with the loop (the sanitizers see anything left behind).
    asio::co_spawn(n.loop.Executor(), n.resolver.Lookup("stalled.example", Deadline::After(10s), true), asio::detached);
    for (auto until = Clock::now() + 1s; n.resolver.Open() == 0 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(n.resolver.Open(), 1u);
  }
  EXPECT_EQ(korvo::testing::ThreadCount(), threads);
}

// A retired channel whose last answer and retry timer become ready in the same pass of the loop:
// the answer lets the channel go, and the timer's handler, queued already, must find it gone.
// One thread, blocked while the answers arrive and the first try runs out, puts both in one pass.
TEST(Resolver, RetiredChannelAnsweredAsItsTimerExpires) {
  DNSServer dns;
  dns.Set("a.example", DNSAnswer::Addresses({"192.0.2.1"}));
  dns.SetDelay(15ms);
  net::Stack n({.threads = 1, .resolver = {.servers = dns.Address(), .tryTimeout = 30ms, .channelLife = 0s}});
  const auto ex = n.loop.Executor();
  for (int round = 0; round < 20; ++round) {
    const size_t asked = dns.QueryCount();
    // The second question retires the first one's channel while that question is open.
    std::vector<std::future<HostAnswer>> answers;
    for (int i = 0; i < 2; ++i)
      answers.push_back(asio::co_spawn(ex, n.resolver.Lookup("a.example", Deadline::After(5s), true), asio::use_future));
    for (auto until = Clock::now() + 2s; dns.QueryCount() < asked + 4 && Clock::now() < until;)  // A and AAAA each
      std::this_thread::sleep_for(100us);
    asio::post(ex, [] { std::this_thread::sleep_for(60ms); });
    for (auto& a : answers) EXPECT_EQ(a.get().outcome, Outcome::kFound) << round;
  }
  EXPECT_TRUE(drained(n.resolver, 1s));
}

TEST(HostsFile, FirstAddressOfEachFamily) {
  korvo::testing::TempDir dir;
  std::string path = dir.file("hosts");
  {
    std::ofstream f(path);
    f << "127.0.0.1 localhost\n# 192.0.2.9 commented.example\n192.0.2.1 Shop.Example shop\n"
         "192.0.2.2 shop.example\n2001:db8::1 shop.example # trailing comment\nnot-an-address x.example\n";
  }
  HostsFile h(path, 50ms);
  auto shop = h.Find("SHOP.example");
  ASSERT_TRUE(shop);
  ASSERT_EQ(shop->size(), 2u);
  EXPECT_EQ(urlutil::FormatIP((*shop)[0]), "192.0.2.1");
  EXPECT_EQ(urlutil::FormatIP((*shop)[1]), "2001:db8::1");
  EXPECT_TRUE(h.Find("shop"));
  EXPECT_FALSE(h.Find("commented.example"));
  EXPECT_FALSE(h.Find("x.example"));
  // A changed file is read again, once the file is looked at again; a missing one names nothing.
  {
    std::ofstream f(path);
    f << "192.0.2.7 later.example\n";
  }
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(h.Find("shop.example"));
  EXPECT_TRUE(h.Find("later.example"));
  std::filesystem::remove(path);
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(h.Find("later.example"));
}

// The production path: the system's configuration, the hosts file before DNS, and search
// domains only for names that are not absolute.
TEST(Resolver, SystemConfiguration) {
  if (!korvo::testing::EnterPrivateNetwork()) return;
  korvo::testing::TempDir dir;
  korvo::testing::MountFileOver(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\nsearch corp.example\n");
  korvo::testing::MountFileOver(dir, "/etc/hosts", "127.0.0.1 localhost\n192.0.2.5 listed.example\n2001:db8::5 six.example\n");
  DNSServer dns(53);
  dns.Set("svc.corp.example", DNSAnswer::Addresses({"192.0.2.6"}));
  dns.Set("listed.example", DNSAnswer::Addresses({"192.0.2.99"}));
  dns.Set("six.example", DNSAnswer::Addresses({"192.0.2.7"}));
  net::Stack n;
  HostAnswer a = n.Run(n.resolver.Lookup("listed.example", Deadline::After(5s), true));
  EXPECT_EQ(texts(a), std::vector<std::string>{"192.0.2.5"});
  a = n.Run(n.resolver.Lookup("listed.example", Deadline::After(5s), true, Resolver::Family::kIPv4));
  EXPECT_EQ(texts(a), std::vector<std::string>{"192.0.2.5"});
  // A name the file gives only an IPv6 address: that answers the lookup of both families, DNS
  // the lookup of IPv4 only.
  a = n.Run(n.resolver.Lookup("six.example", Deadline::After(5s), true));
  EXPECT_EQ(texts(a), std::vector<std::string>{"2001:db8::5"});
  a = n.Run(n.resolver.Lookup("six.example", Deadline::After(5s), true, Resolver::Family::kIPv4));
  EXPECT_EQ(texts(a), std::vector<std::string>{"192.0.2.7"});
  a = n.Run(n.resolver.Lookup("svc", Deadline::After(5s), false));
  EXPECT_EQ(texts(a), std::vector<std::string>{"192.0.2.6"});
  a = n.Run(n.resolver.Lookup("svc", Deadline::After(5s), true));
  EXPECT_EQ(a.outcome, Outcome::kNoSuchName);
  for (const auto& q : dns.Queries()) EXPECT_NE(q.name, "listed.example");
}

}  // namespace
}  // namespace korvo::net
