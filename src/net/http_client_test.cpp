// The HTTP client against a local server: transfers, redirects, TLS, limits and time-outs.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/stack.h"
#include "testing/dns_server.h"
#include "testing/http_server.h"
#include "testing/netns.h"
#include "testing/process.h"

namespace korvo::net {
namespace {

using namespace std::chrono_literals;
using korvo::testing::DNSAnswer;
using korvo::testing::DNSServer;
using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;
using Clock = std::chrono::steady_clock;

void unsetProxies() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
}

class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { unsetProxies(); }
  expected<long, Failure> send(Request req, Deadline d = Deadline::After(10s)) {
    return n_.Run(n_.http.Exchange(req, d));
  }
  net::Stack n_;
};

TEST_F(HTTPClientTest, RedirectsKeepTheCredentialAtHome) {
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
  std::string url;
  auto post = [&](const std::string& path, bool isPost) {
    home.ClearRequests();
    elsewhere.ClearRequests();
    url = home.URL() + path;
    return send({.url = url, .post = isPost, .body = "{}", .headers = &headers});
  };

  // Another origin (here another port) never sees the key; a 302 turns the POST into a GET.
  auto st = post("/away", true);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(*st, 200);
  auto away = elsewhere.Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].method, "GET");
  EXPECT_EQ(away[0].body, "");
  EXPECT_EQ(away[0].Header("X-API-Key"), std::nullopt);
  EXPECT_EQ(away[0].Header("Content-Type"), std::nullopt);

  // The same origin keeps it; 307 repeats the POST with its body.
  st = post("/local", true);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(*st, 201);
  auto reqs = home.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].Header("X-API-Key"), "s3cret");

  // Back home after a detour: the key goes again, to the home origin only.
  st = post("/bounce", true);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(elsewhere.RequestCount(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].method, "POST");
  EXPECT_EQ(elsewhere.Requests()[0].Header("X-API-Key"), std::nullopt);
  ASSERT_EQ(home.RequestCount(), 2u);
  EXPECT_EQ(home.Requests()[1].Header("X-API-Key"), "s3cret");

  // 303 continues as a GET without body.
  st = post("/see-other", true);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(home.Requests().back().method, "GET");
  EXPECT_EQ(home.Requests().back().body, "");

  // A loop stops after 10 redirects: 11 requests.
  st = post("/loop", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, Failure::Kind::kRedirects);
  EXPECT_EQ(st.error().text, "stopped after 10 redirects");
  EXPECT_EQ(st.error().url, home.URL() + "/loop");
  EXPECT_EQ(home.RequestCount(), 11u);
}

TEST_F(HTTPClientTest, BodiesConnectionsAndConcurrency) {
  HTTPServer srv;
  srv.Handle("/ok", HTTPResponse{.body = "hello"});
  srv.Handle("/big", HTTPResponse{.body = std::string(100, 'x')});
  srv.Handle("/missing", HTTPResponse{.status = 404, .body = "not here"});
  std::string body = "stale";
  std::string url = srv.URL() + "/ok";
  auto st = send({.url = url, .body200 = &body, .bodyLimit = 64});
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(body, "hello");
  url = srv.URL() + "/missing";
  st = send({.url = url, .body200 = &body, .bodyLimit = 64});
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 404);
  EXPECT_EQ(body, "");  // only a 200 answer's body is kept
  url = srv.URL() + "/big";
  st = send({.url = url, .body200 = &body, .bodyLimit = 64});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, Failure::Kind::kTooLarge);

  // Many exchanges at once from many coroutines; connections are kept and reused.
  const int before = srv.Connections();
  url = srv.URL() + "/ok";
  auto many = [&]() -> awaitable<int> {
    int ok = 0;
    std::string b;
    for (int i = 0; i < 20; ++i) {
      auto r = co_await n_.http.Exchange({.url = url, .body200 = &b, .bodyLimit = 64}, Deadline::After(10s));
      ok += r && *r == 200 && b == "hello";
    }
    co_return ok;
  };
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [&] { return n_.Run(many()); }));
  for (auto& r : runs) EXPECT_EQ(r.get(), 20);
  EXPECT_LT(srv.Connections() - before, 40);  // 160 requests
  EXPECT_EQ(n_.http.Running(), 0u);
}

// A service that accepts and never answers: every exchange ends by its deadline, nothing is left
// running, and the loop keeps serving others meanwhile.
TEST_F(HTTPClientTest, ServerThatNeverAnswers) {
  const int threads = korvo::testing::ThreadCount();
  {
    HTTPServer stalled, fine;
    stalled.Handle("/*", HTTPResponse{.delay = 60s});
    fine.Handle("/ok", HTTPResponse{.status = 204});
    std::string stalledURL = stalled.URL() + "/x";
    auto start = Clock::now();
    auto many = [&]() -> awaitable<int> {
      int timedOut = 0;
      for (int i = 0; i < 5; ++i) {
        auto r = co_await n_.http.Exchange({.url = stalledURL}, Deadline::After(300ms));
        timedOut += !r && r.error().timedOut && r.error().kind == Failure::Kind::kTransport;
      }
      co_return timedOut;
    };
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(std::async(std::launch::async, [&] { return n_.Run(many()); }));
    std::string fineURL = fine.URL() + "/ok";
    auto ok = send({.url = fineURL});
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(*ok, 204);
    for (auto& w : waiting) EXPECT_EQ(w.get(), 5);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(n_.http.Running(), 0u);

    // A deadline already passed sends nothing.
    auto r = send({.url = fineURL}, Deadline(Clock::now()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::kDeadline);

    // Torn down with an exchange in flight: it ends with the client (the sanitizers see the rest).
    asio::co_spawn(n_.loop.Executor(), n_.http.Exchange({.url = stalledURL}, Deadline::After(30s)), asio::detached);
    for (auto until = Clock::now() + 2s; n_.http.Running() == 0 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(n_.http.Running(), 1u);
  }
  // The stand-ins are gone; the client added no thread of its own.
  EXPECT_EQ(korvo::testing::ThreadCount(), threads);
}

TEST_F(HTTPClientTest, HeaderValuesCannotForgeHeaders) {
  HTTPServer srv;
  const std::vector<Header> headers{{"X-API-Key", "k\r\nX-Evil: 1"}};
  std::string url = srv.URL() + "/x";
  auto r = send({.url = url, .headers = &headers});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Kind::kHeader);
  EXPECT_EQ(r.error().text, "invalid X-API-Key header: not a valid header value");
  EXPECT_EQ(srv.RequestCount(), 0u);
}

// Callers beyond the limit wait in line, in order, each within its own deadline; one whose
// deadline passes leaves the line, and a slot given back goes to the next caller still waiting.
TEST(TransferSlots, WaitInLineWithinTheirDeadlines) {
  net::Stack n;
  TransferSlots slots(2);
  std::mutex mu;
  std::vector<std::string> got;  // in the order the slots were had
  auto take = [&](std::string name, std::chrono::milliseconds wait, std::chrono::milliseconds hold) -> awaitable<void> {
    auto slot = co_await slots.Acquire(Deadline::After(wait));
    {
      std::lock_guard l(mu);
      got.push_back(name + (slot ? "" : " gave up"));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, hold);
    co_await t.async_wait(use_awaitable);
  };
  auto spawn = [&](std::string name, auto wait, auto hold) {
    asio::co_spawn(n.loop.Executor(), take(std::move(name), wait, hold), asio::detached);
    std::this_thread::sleep_for(20ms);  // in this order
  };
  spawn("a", 0ms, 300ms);
  spawn("b", 0ms, 600ms);
  spawn("c", 1000ms, 0ms);  // waits for a
  spawn("d", 100ms, 0ms);   // gives up before a ends
  spawn("e", 1000ms, 0ms);  // gets a's slot after c
  EXPECT_EQ(slots.Held(), 2u);
  for (auto until = Clock::now() + 3s; (slots.Held() > 0 || got.size() < 5) && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  std::lock_guard l(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "d gave up", "c", "e"}));
  EXPECT_EQ(slots.Held(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
}

// Many callers on every thread of the loop, deadlines passing while slots are handed over: never
// more than the limit at once, and every slot is given back.
TEST(TransferSlots, NeverMoreThanTheLimitFromManyThreads) {
  net::Stack n({.threads = 4});
  constexpr size_t kLimit = 8;
  TransferSlots slots(kLimit);
  std::atomic<int> inside{0}, most{0}, had{0}, gaveUp{0}, done{0};
  auto one = [&](int i) -> awaitable<void> {
    auto slot = co_await slots.Acquire(Deadline::After(std::chrono::milliseconds(i % 7)));
    if (slot) {
      int now = ++inside;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      ++had;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200 * (i % 5)));
      co_await t.async_wait(use_awaitable);
      --inside;
    } else {
      ++gaveUp;
    }
    ++done;
  };
  constexpr int kCallers = 2000;
  for (int i = 0; i < kCallers; ++i) asio::co_spawn(n.loop.Executors()[i % 4], one(i), asio::detached);
  for (auto until = Clock::now() + 10s; done < kCallers && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), kCallers);
  EXPECT_LE(most.load(), int(kLimit));
  EXPECT_GT(had.load(), 0);
  EXPECT_GT(gaveUp.load(), 0);
  EXPECT_EQ(slots.Held(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
}

TEST(HTTPClientTLS, VerifiedAgainstTheGivenCertificates) {
  unsetProxies();
  korvo::testing::TempDir dir;
  HTTPServer srv(HTTPServer::Mode::kTLS);
  srv.Handle("/ok", HTTPResponse{.status = 204});
  std::string url = srv.URL() + "/ok";
  const std::string caFile = srv.WriteCertificate(dir.path());
  net::Stack n;
  auto send = [&](std::string_view ca) { return n.Run(n.http.Exchange({.url = url, .caFile = ca}, Deadline::After(10s))); };
  // The file is the request's: the system's store does not know the test certificate, and a
  // connection verified against the file is not reused for a request that trusts the system's.
  for (std::string_view ca : {std::string_view(), std::string_view(caFile), std::string_view(caFile), std::string_view()}) {
    auto r = send(ca);
    if (ca.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Failure::Kind::kTransport);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, 204);
    }
  }
  EXPECT_EQ(srv.Connections(), 3);  // the two refused, and one kept for both trusted requests
}

// The production path of name lookups: the system's resolver configuration, inside a private
// network where /etc/resolv.conf names a server of ours on port 53.
TEST(HTTPClientNames, HostsFileDNSAndAServerThatNeverAnswers) {
  if (!korvo::testing::EnterPrivateNetwork()) return;
  unsetProxies();
  korvo::testing::TempDir dir;
  korvo::testing::MountFileOver(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  korvo::testing::MountFileOver(dir, "/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 listed.example\n");
  DNSServer dns(53);
  dns.Set("service.example", DNSAnswer::Addresses({"127.0.0.1"}));
  dns.SetDefault(DNSAnswer::Silence());
  HTTPServer srv;
  srv.Handle("/x", HTTPResponse{.status = 204});
  const std::string port = std::to_string(srv.Port());
  net::Stack n;

  for (std::string host : {"service.example", "listed.example"}) {
    std::string url = "http://" + host + ":" + port + "/x";
    auto st = n.Run(n.http.Exchange({.url = url, .post = true, .body = "{}"}, Deadline::After(5s)));
    ASSERT_TRUE(st) << host << ": " << st.error().text;
    EXPECT_EQ(*st, 204);
  }
  std::string url = "http://nosuch.example:" + port + "/x";
  dns.Set("nosuch.example", DNSAnswer::NXDomain());
  auto st = n.Run(n.http.Exchange({.url = url}, Deadline::After(5s)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Could not resolve host: nosuch.example");

  // A name the server never answers: the deadline holds, for the host and for a proxy's name,
  // and no thread is left behind waiting for an answer.
  const int threads = korvo::testing::ThreadCount();
  url = "http://stalled.example:" + port + "/x";
  for (bool viaProxy : {false, true}) {
    if (viaProxy) setenv("http_proxy", "http://proxy.example:3128", 1);
    auto start = Clock::now();
    st = n.Run(n.http.Exchange({.url = url, .post = true, .body = "{}"}, Deadline::After(500ms)));
    auto elapsed = Clock::now() - start;
    unsetenv("http_proxy");
    ASSERT_FALSE(st) << viaProxy;
    EXPECT_TRUE(st.error().timedOut) << st.error().text;
    EXPECT_LT(elapsed, 1s) << viaProxy;
  }
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(n.Run(n.http.Exchange({.url = url}, Deadline::After(50ms))));
  EXPECT_EQ(korvo::testing::ThreadCount(), threads);
}

}  // namespace
}  // namespace korvo::net
