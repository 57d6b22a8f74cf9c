// The HTTP check service over real TCP connections, with a real check pipeline on a cache file,
// a local reputation service and a local DNS blocklist.
#include "httpcheck/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <future>
#include <map>
#include <thread>

#include "base/text.h"
#include "cache/cache.h"
#include "checker/checker.h"
#include "checker/ioc.h"
#include "metrics/metrics.h"
#include "reporter/reporter.h"
#include "testing/dns_server.h"
#include "testing/check_engine.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/process.h"

namespace korvo::httpcheck {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using korvo::testing::DNSAnswer;
using korvo::testing::HTTPResponse;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// A raw HTTP/1.1 client: it sends exactly the bytes it is given, so tests control framing,
// pipelining and timing.

struct Response {
  int status = 0;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (text::EqualFoldASCII(n, name)) return v;
    }
    return "";
  }
};

class Client {
 public:
  explicit Client(const std::string& addr, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect " << addr;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }

  // Sends everything it can; a connection the server has already closed is not an error here.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next answer (an interim 100 included), or none when the connection ends or nothing complete
  // arrives in time.
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    size_t hdrEnd;
    while ((hdrEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(end)) return std::nullopt;
    }
    Response r;
    std::string_view head_(buf_.data(), hdrEnd);
    size_t eol = head_.find("\r\n");
    std::string_view statusLine = head_.substr(0, eol);
    r.version = std::string(statusLine.substr(0, 8));
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    while (eol != std::string_view::npos) {
      head_.remove_prefix(eol + 2);
      eol = head_.find("\r\n");
      std::string_view line = head_.substr(0, eol);
      size_t colon = line.find(':');
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    size_t len = (head || r.status == 100) ? 0 : std::stoul(r.Header("Content-Length").empty() ? "0" : r.Header("Content-Length"));
    while (buf_.size() < hdrEnd + 4 + len) {
      if (!fill(end)) return std::nullopt;
    }
    r.body = buf_.substr(hdrEnd + 4, len);
    buf_.erase(0, hdrEnd + 4 + len);
    return r;
  }

  // True when the server closes the connection (end of stream or reset) within limit; whatever
  // else arrives meanwhile is dropped.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
  }

  // Sends request after request and reads nothing, until the server closes the connection (true)
  // or limit passes with it still open (false).
  bool SendWithoutReadingUntilClosed(std::string_view request, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    std::string_view left = request;
    for (;;) {
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (ms <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, ms) < 0) return false;
      if (p.revents & (POLLERR | POLLHUP)) return true;
      if (!(p.revents & POLLOUT)) continue;
      ssize_t n = send(fd_, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
      if (n > 0) left.remove_prefix(static_cast<size_t>(n));
      if (left.empty()) left = request;
    }
  }

 private:
  bool fill(Clock::time_point end) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}
std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /check HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}
std::string chunked(const std::string& body, size_t piece) {
  std::string out = "POST /check HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}
std::string urlsBody(int n) {
  std::string b = R"({"sender_domain":"site.example","urls":[)";
  for (int i = 0; i < n; ++i) b += fmt::format("{}\"http://h{}.example/\"", i ? "," : "", i);
  return b + "]}";
}

// ---------------------------------------------------------------------------------------------

constexpr char kZone[] = "bl.example";
const std::string kAllow = "{\"malicious\":false,\"action\":\"allow\"}\n";

using Engine = korvo::testing::CheckEngine;

Engine makeEngine(const std::string& cachePath, const std::string& apiURL, const std::string& dnsServers) {
  return korvo::testing::MakeCheckEngine(cachePath, apiURL, kZone, dnsServers);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Handle("/api/v1/lookup/*", [this](const korvo::testing::HTTPRequest& req) {
      std::string key = req.path.substr(std::string("/api/v1/lookup/").size());
      std::lock_guard lock(mu_);
      auto it = answers_.find(key);
      return it == answers_.end() ? HTTPResponse{.status = 404} : it->second;
    });
    api_.Handle("/api/v1/reports/bulk", HTTPResponse{.status = 200});
    auto m = metrics::NewAgentMetrics();
    ASSERT_TRUE(m);
    metrics_ = std::move(*m);
    engine_ = makeEngine(dir_.file("cache.db"), api_.URL(), dns_.Address());
    reporter::Options ro;
    ro.HTTP = &engine_.net->http;
    reporter_ = reporter::Reporter::New(engine_.net->loop.Executor(), api_.URL(), "secret", 100, metrics::Agent(), ro);
    reporter_->Start();
  }

  void TearDown() override { stop(); }

  void answer(std::string_view indicator, HTTPResponse r) {
    std::lock_guard lock(mu_);
    answers_[checker::hashIOC(indicator)] = std::move(r);
  }

  void start(Options opts = {}) {
    opts.Metrics = metrics_.get();
    srv_ = Server::New(engine_.net->loop, "127.0.0.1:0", *engine_.checker, reporter_.get(), opts);
    ASSERT_TRUE(srv_->Listen());
    addr_ = srv_->Addr();
    served_ = net::asio::co_spawn(engine_.net->loop.Executor(), srv_->Serve(), net::asio::use_future);
  }

  Status shutdown(Server& s, Deadline deadline) { return net::RunSync(engine_.net->loop.Executor(), s.Stop(deadline)); }

  void stop() {
    if (!srv_) return;
    auto st = shutdown(*srv_, Deadline::After(5s));
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(served_.get());
    srv_.reset();
  }

  // What the reporter sent: stops it, so call once at the end.
  std::vector<std::string> reportBodies() {
    reporter_->Stop();
    std::vector<std::string> out;
    for (const auto& r : api_.Requests()) {
      if (r.path == "/api/v1/reports/bulk") out.push_back(r.body);
    }
    return out;
  }

  double checks(const char* result) { return metrics_->checksTotal.WithLabelValues({"http", result}).Value(); }

  size_t lookups() {
    size_t n = 0;
    for (const auto& r : api_.Requests()) n += r.path.starts_with("/api/v1/lookup/");
    return n;
  }

  Response roundTrip(const std::string& request, bool head = false) {
    Client c(addr_);
    c.Send(request);
    auto r = c.Read(head);
    EXPECT_TRUE(r) << request.substr(0, 80);
    return r.value_or(Response{});
  }

  korvo::testing::TempDir dir_;
  // The servers' threads read the answers: declared first, the answers outlive them.
  std::mutex mu_;
  std::map<std::string, HTTPResponse> answers_;
  korvo::testing::HTTPServer api_;
  korvo::testing::DNSServer dns_;
  std::unique_ptr<metrics::AgentMetrics> metrics_;
  Engine engine_;
  std::unique_ptr<reporter::Reporter> reporter_;
  std::unique_ptr<Server> srv_;
  std::future<Status> served_;
  std::string addr_;
};

TEST_F(ServerTest, RoutesAndRefusals) {
  start();
  const std::string json = "application/json";
  const std::string health = R"({"status":"ok"})";
  const std::string notAllowed = R"({"error":"method not allowed"})";
  struct Row {
    std::string request;
    int status;
    std::string contentType, body;
    bool head = false;
  } rows[] = {
      {get("/health"), 200, json, health},
      {"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200, json, health},
      {"DELETE /health HTTP/1.1\r\nHost: t\r\n\r\n", 200, json, health},
      {"HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n", 200, json, health, true},
      {"PUT /check HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}", 405, json, notAllowed},
      {"DELETE /check?sender_domain=a.example HTTP/1.1\r\nHost: t\r\n\r\n", 405, json, notAllowed},
      {"get /check?sender_domain=a.example HTTP/1.1\r\nHost: t\r\n\r\n", 405, json, notAllowed},
      {"HEAD /check HTTP/1.1\r\nHost: t\r\n\r\n", 405, json, notAllowed, true},
      {get("/"), 404, "text/plain; charset=utf-8", "not found\n"},
      {get("/check/?sender_domain=a.example"), 404, "text/plain; charset=utf-8", "not found\n"},
      {get("/check?client_ip=192.0.2.1"), 400, json, "{\"error\":\"sender_domain parameter required\"}\n"},
      {get("/check?sender_domain=+%20&client_ip=192.0.2.1"), 400, json, "{\"error\":\"sender_domain parameter required\"}\n"},
      {post(R"({"client_ip":"192.0.2.1"})"), 400, json, "{\"error\":\"sender_domain or urls required\"}\n"},
      {post(R"({"sender_domain":"  ","urls":[]})"), 400, json, "{\"error\":\"sender_domain or urls required\"}\n"},
      {post("null"), 400, json, "{\"error\":\"sender_domain or urls required\"}\n"},
      {post(""), 400, json, "{\"error\":\"invalid JSON body\"}\n"},
      {post(R"({"sender_domain":"a.example","urls":"http://x/"})"), 400, json, "{\"error\":\"invalid JSON body\"}\n"},
      {post(urlsBody(51)), 400, json, "{\"error\":\"too many URLs (max 50)\"}\n"},
  };
  for (const auto& row : rows) {
    Response r = roundTrip(row.request, row.head);
    SCOPED_TRACE(row.request.substr(0, 60));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.Header("Content-Type"), row.contentType);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(r.Header("Allow"), "");
    EXPECT_EQ(r.body, row.head ? "" : row.body);
  }
  // None of that reached the checker or a metric.
  EXPECT_EQ(lookups(), 0u);
  EXPECT_EQ(dns_.QueryCount(), 0u);
  EXPECT_EQ(checks("allow") + checks("reject"), 0);
}

TEST_F(ServerTest, AcceptedChecksAndMetrics) {
  start();
  Client c(addr_);
  // One kept-alive connection: GET, keys in capitals, trailing data after the value, 50 URLs.
  for (const std::string& req :
       {get("/check?sender_domain=unknown.example&client_ip=192.0.2.9"),
        post(R"({"SENDER_DOMAIN":"unknown.example","Client_IP":"192.0.2.9"})"),
        post(R"({"sender_domain":"unknown.example"} {"not":"read")"), post(urlsBody(50))}) {
    c.Send(req);
    auto r = c.Read();
    ASSERT_TRUE(r) << req.substr(0, 60);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, kAllow);
    EXPECT_EQ(r->Header("Connection"), "");
  }
  EXPECT_EQ(checks("allow"), 4);
  EXPECT_GE(lookups(), 52u);  // a domain, an IP and 50 hosts, each asked once

  c.Send(get("/metrics", "Accept-Encoding: identity\r\n"));
  auto m = c.Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_THAT(m->Header("Content-Type"), StartsWith("text/plain; version=0.0.4; charset=utf-8"));
  EXPECT_THAT(m->body, HasSubstr("korvo_agent_checks_total{result=\"allow\",source=\"http\"} 4\n"));
}

TEST_F(ServerTest, MaliciousVerdictsAndReports) {
  start();
  // The service does not know the IP, the blocklist lists it: reported with category "spam".
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  Response r = roundTrip(get("/check?sender_domain=clean.example&client_ip=192.0.2.1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"malicious\":true,\"reason\":\"IP 192.0.2.1 listed in bl.example\",\"action\":\"reject\","
            "\"ioc_type\":\"ip\",\"ioc_value\":\"192.0.2.1\",\"lookup_value\":\"192.0.2.1\","
            "\"effective_decision\":{\"source\":\"dnsbl\",\"verdict\":\"malicious\",\"listed\":true}}\n");

  // A verdict the service already knew: answered the same way, not reported.
  answer("known.example",
         {.body = R"({"data":{"category":"phishing","effective_decision":{"listed":true,"verdict":"phishing"}}})"});
  r = roundTrip(post(R"({"sender_domain":"known.example"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, StartsWith("{\"malicious\":true,\"reason\":"));
  EXPECT_THAT(r.body, HasSubstr("\"action\":\"reject\",\"category\":\"phishing\",\"already_known\":true,"
                                "\"ioc_type\":\"domain\",\"ioc_value\":\"known.example\""));

  EXPECT_EQ(checks("reject"), 2);
  stop();
  auto bodies = reportBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"x({"reports":[{"ioc_type":"ip","ioc_value":"192.0.2.1","category":"spam",)x"
                       R"x("evidence":"HTTP check API. IOC=192.0.2.1 (ip)"}]})x");
}

TEST_F(ServerTest, BodyLimit) {
  start();
  const std::string value = R"({"sender_domain":"unknown.example"})";
  const std::string invalid = "{\"error\":\"invalid JSON body\"}\n";
  struct Row {
    std::string request;
    int status;
    std::string body;
    bool closes;
  } rows[] = {
      // Small bodies keep the connection.
      {chunked(value, 7), 200, kAllow, false},
      // The first value ends inside the limit and more follows: answered, then closed.
      {post(value + std::string(70000, ' ')), 200, kAllow, true},
      {chunked(value + std::string(70000, ' '), 10000), 200, kAllow, true},
      // The first value runs past the limit.
      {post(R"({"sender_domain":")" + std::string(70000, 'a') + "\"}"), 400, invalid, true},
      {chunked(R"({"sender_domain":")" + std::string(70000, 'a') + "\"}", 4096), 400, invalid, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 70));
    Client c(addr_);
    c.Send(row.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.body);
    EXPECT_EQ(r->Header("Connection"), row.closes ? "close" : "");
    if (row.closes) {
      EXPECT_TRUE(c.ClosedWithin(3s));
    } else {
      c.Send(get("/health"));
      auto again = c.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredAtOnce) {
  start();
  Client c(addr_);
  const std::string body = R"({"sender_domain":"unknown.example"})";
  c.Send("POST /check HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read(false, 900ms);  // a client that gets nothing waits a second and sends anyway
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send(body);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kAllow);
}

TEST_F(ServerTest, PipeliningAndVersions) {
  start();
  {
    Client c(addr_);
    c.Send(get("/health") + get("/check?sender_domain=unknown.example") + get("/nowhere") +
           "HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n" + post(R"({"sender_domain":"unknown.example"})"));
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) {
      auto r = c.Read(i == 3);
      ASSERT_TRUE(r) << i;
      statuses.push_back(r->status);
      if (i == 1 || i == 4) {
        EXPECT_EQ(r->body, kAllow);
      }
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404, 200, 200}));
  }
  {
    Client c(addr_);  // HTTP/1.0 closes unless asked to keep the connection
    c.Send("GET /health HTTP/1.0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.0");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {
    Client c(addr_);
    c.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    c.Send("GET /check?sender_domain=unknown.example HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kAllow);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

TEST_F(ServerTest, BadRequestsAreRefusedAndClosed) {
  start();
  struct Row {
    std::string request;
    int status;
  } rows[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"POST /health HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /check HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /health HTTP/2.0\r\n\r\n", 400},
      {"GET /health HTTP/1.2\r\n\r\n", 400},
      // HTTP/1.1 names its host once; no version names it twice.
      {"GET /health HTTP/1.1\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET /health HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nX-Big: " + std::string(1100 * 1024, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 60));
    Client c(addr_);
    c.Send(row.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  // A header just under the limit is fine.
  Response ok = roundTrip("GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1000 * 1024, 'x') + "\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  // An empty Host (a target without an authority) is still the one Host.
  EXPECT_EQ(roundTrip("GET /health HTTP/1.1\r\nHost:\r\n\r\n").status, 200);
}

// A body whose framing the server cannot know must never be read as a request of its own.
TEST_F(ServerTest, TransferCodingsThatCannotBeFramedAreRefusedAndClosed) {
  start();
  const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Row {
    std::string fields;
    int status;
  } rows[] = {
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fields);
    Client c(addr_);
    c.Send("POST /check HTTP/1.1\r\nHost: t\r\n" + row.fields + "\r\n" + smuggled);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.status == 400 ? "bad request\n" : "transfer coding not implemented\n");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_FALSE(c.Read(false, 1s)) << "the body was answered as a request";
  }
  // The coding's name is matched without regard to case.
  Client c(addr_);
  c.Send("POST /check HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "1d\r\n{\"sender_domain\":\"a.example\"}\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kAllow);
}

// Each limit is checked with a client that stalls in its phase; the limits are spread apart so
// that the one that fired can be told from the others.
TEST_F(ServerTest, TimeLimits) {
  start(Options{.HeaderLimit = 400ms, .RequestLimit = 1200ms, .WriteLimit = 800ms, .IdleLimit = 2000ms});
  auto elapsedSince = [](Clock::time_point t) { return Clock::now() - t; };

  // Headers trickling in: cut at the header limit, and meanwhile others are served.
  {
    auto t0 = Clock::now();
    Client slow(addr_);
    slow.Send("GET /health HTTP/1.1\r\n");
    std::jthread trickle([&](std::stop_token st) {
      while (!st.stop_requested()) {
        slow.Send("X: y\r\n");
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_EQ(roundTrip(get("/health")).status, 200);
    EXPECT_TRUE(slow.ClosedWithin(3s));
    EXPECT_GE(elapsedSince(t0), 350ms);
    EXPECT_LT(elapsedSince(t0), 1150ms);  // before the request limit
  }
  // The body trickling in: cut at the request limit.
  {
    auto t0 = Clock::now();
    Client slow(addr_);
    slow.Send("POST /check HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{");
    std::jthread trickle([&](std::stop_token st) {
      while (!st.stop_requested()) {
        slow.Send(" ");
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_TRUE(slow.ClosedWithin(4s));
    EXPECT_GE(elapsedSince(t0), 1150ms);
    EXPECT_LT(elapsedSince(t0), 1950ms);  // before the idle limit
  }
  // An idle kept-alive connection: closed at the idle limit, counted from the last answer.
  {
    Client c(addr_);
    c.Send(get("/health"));
    ASSERT_TRUE(c.Read());
    std::this_thread::sleep_for(1500ms);  // longer than every other limit
    c.Send(get("/health"));
    ASSERT_TRUE(c.Read());
    auto t0 = Clock::now();
    EXPECT_TRUE(c.ClosedWithin(4s));
    EXPECT_GE(elapsedSince(t0), 1900ms);
  }
  // A client that never reads its answers (large ones, echoing a long indicator): the write limit
  // closes the connection.
  {
    std::string domain = std::string(60000, 'a') + ".example";
    answer(domain, {.body = R"({"data":{"scoring":{"verdict":"benign","score":"1"}}})"});
    Client c(addr_, 4096);
    // The server answers until its writes stall, then stops reading; only the write limit ends
    // that. The time allowed covers filling the socket buffers however slowly the checks run.
    EXPECT_TRUE(c.SendWithoutReadingUntilClosed(get("/check?sender_domain=" + domain), 30s));
  }
}

// More checks waiting on the network than any pool of threads would hold: none of them delays a
// check, a health check or a scrape on another connection.
TEST_F(ServerTest, SlowChecksDelayNoOtherConnection) {
  constexpr int kSlow = 300;
  for (int i = 0; i < kSlow; ++i) answer(fmt::format("slow{}.example", i), {.status = 404, .delay = 2500ms});
  start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(addr_));
    slow.back()->Send(get(fmt::format("/check?sender_domain=slow{}.example", i)));
  }
  // Every slow check waits on the service now (a slow build may take a while to get them there).
  auto until = Clock::now() + 10s;
  while (lookups() < kSlow && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lookups(), size_t{kSlow});
  auto t0 = Clock::now();
  EXPECT_EQ(roundTrip(get("/check?sender_domain=unknown.example")).body, kAllow);
  EXPECT_EQ(roundTrip(get("/metrics")).status, 200);
  EXPECT_EQ(roundTrip(get("/health")).status, 200);
  EXPECT_LT(Clock::now() - t0, 1000ms);
  for (auto& c : slow) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kAllow);
  }
}

// A client that leaves while its check waits on the service: the check still ends and stores its
// verdict, so the next check of the same sender is answered from the cache.
TEST_F(ServerTest, AClientThatLeavesDuringItsCheckStillHasTheVerdictStored) {
  answer("leaver.example",
         {.body = R"({"data":{"category":"phishing","effective_decision":{"listed":true,"verdict":"phishing"}}})",
          .delay = 500ms});
  start();
  {
    Client c(addr_);
    c.Send(get("/check?sender_domain=leaver.example"));
    std::this_thread::sleep_for(100ms);
  }
  auto until = Clock::now() + 5s;
  while (checks("reject") < 1 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(checks("reject"), 1);
  Response r = roundTrip(get("/check?sender_domain=leaver.example"));
  EXPECT_THAT(r.body, HasSubstr("\"action\":\"reject\""));
  EXPECT_EQ(lookups(), 1u);
}

TEST_F(ServerTest, ShutdownLetsRunningChecksAnswer) {
  answer("slow.example", {.status = 404, .delay = 800ms});
  start();
  Client idle(addr_);
  idle.Send(get("/health"));
  ASSERT_TRUE(idle.Read());
  Client busy(addr_);
  busy.Send(get("/check?sender_domain=slow.example"));
  std::this_thread::sleep_for(200ms);

  auto t0 = Clock::now();
  auto done = std::async(std::launch::async, [&] { return shutdown(*srv_, Deadline::After(5s)); });
  EXPECT_TRUE(idle.ClosedWithin(500ms));  // closed at once, while the check still runs
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kAllow);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedWithin(2s));
  EXPECT_TRUE(done.get());
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(served_.get());
  srv_.reset();
}

TEST_F(ServerTest, ShutdownDeadlinePassesAndNothingIsReportedLater) {
  // The IP's lookup is slow and then the blocklist lists it: a verdict that would be reported.
  answer("192.0.2.1", {.status = 404, .delay = 1500ms});
  dns_.Set("1.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  start();
  Client busy(addr_);
  busy.Send(get("/check?sender_domain=clean.example&client_ip=192.0.2.1"));
  std::this_thread::sleep_for(200ms);

  auto t0 = Clock::now();
  auto st = shutdown(*srv_, Deadline::After(300ms));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1200ms);
  EXPECT_TRUE(served_.get());
  EXPECT_TRUE(busy.ClosedWithin(1s));  // without an answer

  srv_.reset();  // waits for the check, which ends after the shutdown
  EXPECT_EQ(checks("reject") + checks("allow"), 0);
  EXPECT_TRUE(reportBodies().empty());
}

// Requests that are never finished, their heads or their bodies, hold no more memory together
// than the budget: a connection whose request would need more is answered 503 and closed (what it
// held given back first), small requests are still served, and what the others held is given back
// when they end.
TEST_F(ServerTest, UnfinishedRequestsHoldNoMoreMemoryThanTheBudget) {
  constexpr size_t kBudget = 1 << 20;
  start(Options{.HeaderLimit = 60s, .RequestLimit = 60s, .MaxBufferedBytes = kBudget});
  struct Row {
    std::string request;
    size_t holds;  // what the server keeps of it, at the least
  } rows[] = {
      {"GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(100 * 1024, 'x'), 100 * 1024},
      {"POST /check HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n{\"sender_domain\":\"" +
           std::string(30000, 'a'),
       60000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 40));
    std::vector<std::unique_ptr<Client>> held;
    size_t refused = 0;
    // One at a time, each until the server holds what it sent or has refused it.
    for (int i = 0; i < 30; ++i) {
      size_t before = srv_->BufferedBytes();
      auto c = std::make_unique<Client>(addr_);
      c->Send(row.request);
      auto until = Clock::now() + 10s;
      for (;;) {
        ASSERT_LT(Clock::now(), until) << "connection " << i << " neither held nor refused";
        if (srv_->BufferedBytes() >= before + row.holds) {
          held.push_back(std::move(c));
          break;
        }
        if (auto r = c->Read(false, 20ms)) {
          EXPECT_EQ(r->status, 503);
          EXPECT_EQ(r->body, "server busy\n");
          EXPECT_EQ(r->Header("Connection"), "close");
          ++refused;
          break;
        }
      }
      EXPECT_LE(srv_->BufferedBytes(), kBudget);
    }
    EXPECT_GE(held.size(), kBudget / row.holds / 2);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(roundTrip(get("/health")).status, 200);
    held.clear();
    auto until = Clock::now() + 5s;
    while (srv_->BufferedBytes() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(srv_->BufferedBytes(), 0u);
  }
  // Given back, the memory serves a large request again.
  Response big = roundTrip("GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(500 * 1024, 'x') + "\r\n\r\n");
  EXPECT_EQ(big.status, 200);
}

// At its connection limit the service accepts nothing more: the next client waits in the backlog
// while the open connections are still served, and is served once one of them ends.
TEST_F(ServerTest, AtItsConnectionLimitNewClientsWaitForAConnectionToEnd) {
  korvo::testing::LogCapture log;
  start(Options{.MaxConnections = 2});
  auto first = std::make_unique<Client>(addr_);
  Client second(addr_);
  for (Client* c : {first.get(), &second}) {
    c->Send(get("/health"));
    ASSERT_TRUE(c->Read());
  }
  Client third(addr_);
  third.Send(get("/health"));
  EXPECT_FALSE(third.Read(false, 500ms)) << "a third connection was served";
  second.Send(get("/health"));
  EXPECT_TRUE(second.Read());
  first.reset();
  auto r = third.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(log.Messages(), ::testing::Contains("httpcheck: all 2 connections in use; new connections wait"));
}

TEST(MaxConnectionsFor, LeavesThePolicyServiceItsReserve) {
  struct Row {
    std::uint64_t openFiles;
    size_t policySlots, want;
  } rows[] = {
      {65536, 64, 32640},
      {1024, 256, 192},
      {257, 64, 1},
      {100, 64, 1},  // less than the reserve
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MaxConnectionsFor(row.openFiles, row.policySlots), row.want) << row.openFiles << " " << row.policySlots;
  }
}

TEST_F(ServerTest, ListenErrorsAndShutdownFirst) {
  start();
  korvo::testing::LogCapture log;
  auto second = Server::New(engine_.net->loop, addr_, *engine_.checker, nullptr, Options{.Metrics = metrics_.get()});
  auto st = second->Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + addr_ + ": bind: address already in use");
  EXPECT_THAT(log.Messages(), ::testing::ElementsAre("httpcheck: listening on " + addr_));

  // A port beyond 16 bits is refused rather than taken modulo 65536.
  for (std::string bad : {"127.0.0.1:83581", "127.0.0.1:65536", "127.0.0.1:+80"}) {
    auto wrapped = Server::New(engine_.net->loop, bad, *engine_.checker, nullptr, Options{.Metrics = metrics_.get()});
    auto lst = wrapped->Listen();
    ASSERT_FALSE(lst) << bad << " listens on " << wrapped->Addr();
    EXPECT_EQ(lst.error().Message(), "listen tcp " + bad + ": invalid port");
  }

  // Shut down before it ever served: serving then ends at once without an error.
  auto third = Server::New(engine_.net->loop, "127.0.0.1:0", *engine_.checker, nullptr, Options{.Metrics = metrics_.get()});
  EXPECT_TRUE(shutdown(*third, Deadline::After(1s)));
  EXPECT_TRUE(third->Listen());
  EXPECT_TRUE(net::RunSync(engine_.net->loop.Executor(), third->Serve()));
}

}  // namespace
}  // namespace korvo::httpcheck
