// The built korvo-agent while the reputation service hangs (it accepts connections and never
// answers), in private network and mount namespaces (as root) where a DNS stand-in answers the
// system resolver: the checks go on with the blocklist at once, a flood of checks gives the
// service a bounded number of connections, and the service is used again once it answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

#include "checker/ioc.h"
#include "testing/dns_server.h"
#include "testing/http_server.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "tests/e2e/harness.h"

namespace korvo::e2e {
namespace {

using namespace std::chrono_literals;
using korvo::testing::DNSAnswer;
using korvo::testing::DNSServer;
using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;
using korvo::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kListed = "action=REJECT 550 IP 192.0.2.66 listed in bl.example\n\n";

// n HTTP checks of new sender domains sent at once, each on a connection of its own; how many
// were answered with status 200.
int floodHTTP(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ConnectTo("127.0.0.1:" + std::to_string(port));
    if (fd < 0) break;
    std::string req = "GET /check?sender_domain=flood" + std::to_string(i) +
                      ".example HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  int ok = 0;
  const auto until = Clock::now() + 20s;
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    ok += got.starts_with("HTTP/1.1 200 ");
    ::close(fd);
  }
  return ok;
}

TEST(HangingService, ChecksGoOnWithTheBlocklistAndTheServiceIsUsedAgainOnceItAnswers) {
  if (!korvo::testing::EnterPrivateNetwork()) return;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);  // the flood's connections
  TempDir dir;
  korvo::testing::MountFileOver(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  DNSServer dns(53);
  dns.SetDefault(DNSAnswer::NXDomain());
  dns.Set("66.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  std::atomic<bool> hang{true};
  HTTPServer api;
  const std::string evilKey = checker::hashIOC("evil.example");
  api.Handle("/api/v1/lookup/*", [&](const HTTPRequest& req) {
    if (hang) return HTTPResponse{.status = 404, .delay = 60s};  // cut short when the server goes
    if (req.path.ends_with(evilKey)) return HTTPResponse{.body = MaliciousAnswer("phishing")};
    return HTTPResponse{.status = 404};
  });
  const int port = FreePort();
  const std::string policy = "unix:" + dir.file("agent.sock");
  Agent a(dir.write("agent.yml", "api_url: " + api.URL() + "\napi_key: e2e-key\nlisten: unix://" +
                                     dir.file("agent.sock") + "\ncache_path: " + dir.file("cache.db") +
                                     "\ndnsbl_enabled: true\ndnsbl_zone: bl.example\nhttp_enabled: true\n"
                                     "http_listen: 127.0.0.1:" + std::to_string(port) + "\nreporting_enabled: false\n"));
  ASSERT_TRUE(a.WaitForLog("policy: listening on")) << a.Stderr();
  ASSERT_TRUE(WaitForPort(port));

  // The first checks wait for the service, each its whole 3 s; five lookups in a row that time
  // out, and the agent stops asking.
  {
    std::vector<std::future<std::string>> first;
    for (int i = 0; i < 5; ++i)
      first.push_back(std::async(std::launch::async, [&, i] {
        return PolicyRequest(policy, RcptAttrs("a@first" + std::to_string(i) + ".example", "192.0.2.1"));
      }));
    for (auto& f : first) EXPECT_EQ(f.get(), "action=DUNNO\n\n");
  }
  ASSERT_TRUE(a.WaitForLog("checker: reputation service unavailable after 5 failed lookups in a row")) << a.Stderr();

  // From then on every check answers within 0.5 s, with the blocklist's verdict, for longer than
  // the breaker stays open: the probes that go out meanwhile hold up no check.
  const auto sequence = Clock::now();
  for (int i = 0; Clock::now() - sequence < 7s; ++i) {
    auto t0 = Clock::now();
    EXPECT_EQ(PolicyRequest(policy, RcptAttrs("bob@new" + std::to_string(i) + ".example", "192.0.2.66")), kListed);
    EXPECT_LT(Clock::now() - t0, 500ms) << "check " << i;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(HTTPGet(port, "/metrics").body.find("korvo_agent_api_breaker_open 1") != std::string::npos, true);

  // The service answers again: it is used within 15 s.
  hang = false;
  const auto answering = Clock::now();
  std::string answer;
  while (Clock::now() - answering < 15s) {
    answer = PolicyRequest(policy, RcptAttrs("mallory@evil.example", "192.0.2.77"));
    if (answer != "action=DUNNO\n\n") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answer, "action=REJECT 550 Korvo Intel: phishing\n\n");
  EXPECT_LT(Clock::now() - answering, 15s);
  EXPECT_TRUE(a.WaitForLog("checker: reputation service answers again; lookups resume", 1s));

  // It hangs again, under 2,000 HTTP checks at once: they open at most 300 connections to it.
  hang = true;
  const int before = api.Connections();
  EXPECT_EQ(floodHTTP(port, 2000), 2000);
  EXPECT_LE(api.Connections() - before, 300);

  // The blocklist is asked for A records only, once per name.
  std::map<std::string, int> asked;
  for (const auto& q : dns.Queries()) {
    EXPECT_EQ(q.type, 1) << q.name;
    ++asked[q.name];
  }
  EXPECT_EQ(asked["new3.example.bl.example"], 1);
  EXPECT_EQ(asked["66.2.0.192.bl.example"], 1);  // then a cached listing
}

}  // namespace
}  // namespace korvo::e2e
