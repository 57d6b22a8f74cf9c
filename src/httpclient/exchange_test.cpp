#include "httpclient/exchange.h"
#include "httpclient/origin.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/dns_server.h"
#include "testing/http_server.h"
#include "testing/netns.h"

namespace korvo::httpclient {
namespace {

using namespace std::chrono_literals;
using korvo::testing::DNSAnswer;
using korvo::testing::DNSServer;
using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;

class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Proxies follow the environment; these tests talk to their servers directly.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(v);
  }
  Handle h_;
};

TEST(Redacted, HidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://user:secret@intel.example/api", "http://user:***@intel.example/api"},
      {"https://user:@intel.example", "https://user:***@intel.example"},
      {"http://us:er:p@ss@intel.example:8443/x", "http://us:***@intel.example:8443/x"},
      {"http://user@intel.example/", "http://user@intel.example/"},
      {"http://intel.example:8080/a@b:c?u=x:y@z", "http://intel.example:8080/a@b:c?u=x:y@z"},
      {"intel.example", "intel.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redacted(c.url), c.want) << c.url;
}

TEST_F(ExchangeTest, RedirectsKeepTheCredentialAtHome) {
  HTTPServer home, elsewhere;
  const std::vector<Header> headers{{"Content-Type", "application/json"}, {"X-API-Key", "s3cret"}};
  home.Handle("/away", HTTPResponse{.status = 302, .headers = {{"Location", elsewhere.URL() + "/moved"}}});
  home.Handle("/local", HTTPResponse{.status = 307, .headers = {{"Location", "/final"}}});
  home.Handle("/final", HTTPResponse{.status = 201});
  home.Handle("/bounce", HTTPResponse{.status = 308, .headers = {{"Location", elsewhere.URL() + "/back"}}});
  home.Handle("/see-other", HTTPResponse{.status = 303, .headers = {{"Location", "/final"}}});
  home.Handle("/loop", HTTPResponse{.status = 301, .headers = {{"Location", "/loop"}}});
  elsewhere.Handle("/moved", HTTPResponse{.status = 200});
  elsewhere.Handle("/back", HTTPResponse{.status = 307, .headers = {{"Location", home.URL() + "/final"}}});
  auto send = [&](const std::string& path, bool post) {
    home.ClearRequests();
    elsewhere.ClearRequests();
    return Exchange(h_, {.url = home.URL() + path, .post = post, .body = "{}", .headers = &headers}, Deadline::After(10s));
  };

  // Another origin (here another port) never sees the key; a 302 turns the POST into a GET.
  auto st = send("/away", true);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(*st, 200);
  auto away = elsewhere.Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].method, "GET");
  EXPECT_EQ(away[0].body, "");
  EXPECT_EQ(away[0].Header("X-API-Key"), std::nullopt);
  EXPECT_EQ(away[0].Header("Content-Type"), std::nullopt);

  // The same origin keeps it; 307 repeats the POST with its body.
  st = send("/local", true);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(*st, 201);
  auto reqs = home.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].Header("X-API-Key"), "s3cret");

  // Back home after a detour: the key goes again, to the home origin only.
  st = send("/bounce", true);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(elsewhere.RequestCount(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].method, "POST");
  EXPECT_EQ(elsewhere.Requests()[0].Header("X-API-Key"), std::nullopt);
  ASSERT_EQ(home.RequestCount(), 2u);
  EXPECT_EQ(home.Requests()[1].Header("X-API-Key"), "s3cret");

  // 303 continues as a GET without body.
  st = send("/see-other", true);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(home.Requests().back().method, "GET");
  EXPECT_EQ(home.Requests().back().body, "");

  // A loop stops after 10 redirects: 11 requests.
  st = send("/loop", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, Failure::Kind::kRedirects);
  EXPECT_EQ(st.error().text, "stopped after 10 redirects");
  EXPECT_EQ(st.error().url, home.URL() + "/loop");
  EXPECT_EQ(home.RequestCount(), 11u);
}

// The production path of name lookups: the system's resolver configuration, inside a private
// network where /etc/resolv.conf names a server of ours on port 53.
TEST(ExchangeNames, HostsFileDNSAndAServerThatNeverAnswers) {
  if (!korvo::testing::EnterPrivateNetwork()) return;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
  korvo::testing::TempDir dir;
  korvo::testing::MountFileOver(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  korvo::testing::MountFileOver(dir, "/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 listed.example\n");
  DNSServer dns(53);
  dns.Set("service.example", DNSAnswer::Addresses({"127.0.0.1"}));
  dns.SetDefault(DNSAnswer::Silence());
  HTTPServer srv;
  srv.Handle("/x", HTTPResponse{.status = 204});
  const std::string port = std::to_string(srv.Port());
  Handle h;

  for (std::string host : {"service.example", "listed.example"}) {
    auto st = Exchange(h, {.url = "http://" + host + ":" + port + "/x", .post = true, .body = "{}"}, Deadline::After(5s));
    ASSERT_TRUE(st) << host << ": " << st.error().text;
    EXPECT_EQ(*st, 204);
  }

  // A name the server never answers: the deadline holds, for the host and for a proxy's name,
  // and no thread is left behind waiting for an answer.
  const int threads = korvo::testing::ThreadCount();
  for (bool viaProxy : {false, true}) {
    if (viaProxy) setenv("http_proxy", "http://proxy.example:3128", 1);
    auto start = std::chrono::steady_clock::now();
    auto st = Exchange(h, {.url = "http://stalled.example:" + port + "/x", .post = true, .body = "{}"},
                       Deadline::After(500ms));
    auto elapsed = std::chrono::steady_clock::now() - start;
    unsetenv("http_proxy");
    ASSERT_FALSE(st) << viaProxy;
    EXPECT_TRUE(st.error().timedOut) << st.error().text;
    EXPECT_LT(elapsed, 1s) << viaProxy;
  }
  for (int i = 0; i < 20; ++i) {
    Handle fresh;
    EXPECT_FALSE(Exchange(fresh, {.url = "http://stalled.example:" + port + "/x"}, Deadline::After(50ms)));
  }
  EXPECT_EQ(korvo::testing::ThreadCount(), threads);
}

}  // namespace
}  // namespace korvo::httpclient
