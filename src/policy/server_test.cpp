// The policy service over real sockets, in front of a real Checker on a cache file in a temporary
// directory, with a local reputation service and a local DNS server behind it.
#include "policy/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "cache/cache.h"
#include "checker/checker.h"
#include "checker/ioc.h"
#include "metrics/metrics.h"
#include "reporter/reporter.h"
#include "testing/cache_writes.h"
#include "testing/dns_server.h"
#include "testing/check_engine.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/process.h"

using korvo::testing::SetNow;

namespace korvo::policy {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;

constexpr char kDefaultRejectMessage[] = "550 5.7.1 Message rejected by policy";

using Engine = korvo::testing::CheckEngine;

Engine makeEngine(const std::string& cachePath, const std::string& apiURL, const std::string& dnsServers) {
  return korvo::testing::MakeCheckEngine(cachePath, apiURL, "bl.example", dnsServers);
}

std::unique_ptr<reporter::Reporter> makeReporter(const std::string& apiURL, net::Stack& n) {
  reporter::Options o;
  o.HTTP = &n.http;
  auto r = reporter::Reporter::New(n.loop.Executor(), apiURL, "secret", 100, metrics::Agent(), o);
  r->Start();
  return r;
}

// One client connection with reads bounded in time.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), closed_(o.closed_) {}
  Client& operator=(Client&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(closed_, o.closed_);
    return *this;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  static Client Unix(const std::string& path) {
    Client c = UnixSocket();
    if (!c.ConnectUnix(path)) c = Client(-1);
    return c;
  }
  // A socket to connect later (connecting takes no descriptor of this process).
  static Client UnixSocket() { return Client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
  bool ConnectUnix(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  static Client TCP(const std::string& hostPort) {
    size_t colon = hostPort.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Client(fd);
  }

  bool ok() const { return fd_ >= 0; }
  // Sends requests without reading any answer until the server stops taking them (the buffers
  // both ways are full and the server is stuck writing) or the connection breaks.
  void floodUnread(std::string_view request) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string batch;
    while (batch.size() < 16384) batch += request;
    auto stalledSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stalledSince < 500ms) {
      ssize_t n = ::send(fd_, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        stalledSince = std::chrono::steady_clock::now();
      } else if (n < 0 && errno != EAGAIN) {
        return;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  // Whether the server ends the connection within the time; what it sent stays unread.
  bool endedWithin(std::chrono::milliseconds limit) {
    pollfd p{.fd = fd_, .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `answers` answers (each ending in an empty line) have arrived, the connection
  // ends, or the time is up; returns what arrived.
  std::string read(size_t answers = 1, std::chrono::milliseconds limit = 10s) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (count(got, "\n\n") < answers && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_ = true;  // the end, or a reset because the server left data unread
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string ask(std::string_view request) {
    send(request);
    return read();
  }
  // Whether the server closed the connection within the time, and nothing arrived before.
  bool closedWithoutAnswer(std::chrono::milliseconds limit = 10s) {
    std::string got = read(1, limit);
    return closed_ && got.empty();
  }

 private:
  static size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
  }
  int fd_;
  bool closed_ = false;
};

// Takes every descriptor this process may still open, under a soft limit lowered for the
// purpose, and gives them back, and the limit, when it goes.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 2048);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    error_ = errno;
  }
  ~AllDescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;
  int error() const { return error_; }  // why the last open failed

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  int error_ = 0;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PolicyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Handle("/api/v1/lookup/*", [this](const HTTPRequest& req) {
      std::string key = req.path.substr(std::string("/api/v1/lookup/").size());
      std::lock_guard lock(mu_);
      auto it = answers_.find(key);
      return it == answers_.end() ? HTTPResponse{.status = 404} : it->second;
    });
    api_.Handle("/api/v1/reports/bulk", HTTPResponse{.status = 202});
    auto m = metrics::NewAgentMetrics();
    ASSERT_TRUE(m) << m.error().Message();
    metrics_ = std::move(*m);
    engine_ = makeEngine(dir_.file("cache.db"), api_.URL(), dns_.Address());
    sock_ = dir_.file("policy.sock");
  }
  void TearDown() override {
    if (server_) stop();
  }

  // A malicious verdict in the cache for this indicator.
  void cacheMalicious(std::string_view indicator, std::string reason, bool alreadyKnown = false,
                      std::string category = "") {
    cache::Result r;
    r.verdict.Malicious = true;
    r.verdict.Reason = std::move(reason);
    r.verdict.Category = std::move(category);
    r.verdict.AlreadyKnown = alreadyKnown;
    ASSERT_TRUE(SetNow(*engine_.cache, checker::hashIOC(indicator), r));
  }
  void answerSlowly(std::string_view indicator, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    answers_[checker::hashIOC(indicator)] = HTTPResponse{.status = 404, .delay = delay};
  }
  // The service takes the lookup and never answers (until the test ends).
  void neverAnswer(std::string_view indicator) { answerSlowly(indicator, std::chrono::hours(1)); }
  size_t lookupsOf(std::string_view indicator) const {
    std::string path = "/api/v1/lookup/" + checker::hashIOC(indicator);
    size_t n = 0;
    for (const HTTPRequest& r : api_.Requests()) n += r.path == path;
    return n;
  }
  bool cached(std::string_view indicator) {
    auto got = engine_.cache->Get(checker::hashIOC(indicator));
    return got && got->has_value();
  }
  bool looked_up(std::string_view indicator) const {
    std::string path = "/api/v1/lookup/" + checker::hashIOC(indicator);
    for (const HTTPRequest& r : api_.Requests())
      if (r.path == path) return true;
    return false;
  }
  size_t lookups() const {
    size_t n = 0;
    for (const HTTPRequest& r : api_.Requests()) n += r.path.starts_with("/api/v1/lookup/");
    return n;
  }
  double checks(const char* result) { return metrics_->checksTotal.WithLabelValues({"policy", result}).Value(); }

  // Listens on listen and serves on the loop; served_ holds what Listen or Serve returned.
  void start(std::string listen, std::string rejectMessage = kDefaultRejectMessage,
             reporter::Reporter* rep = nullptr, Options opts = {}) {
    opts.Metrics = metrics_.get();
    server_ = Server::New(engine_.net->loop, std::move(listen), std::move(rejectMessage), *engine_.checker, rep, opts);
    served_ = serve(*server_);
  }
  std::future<Status> serve(Server& s) {
    if (Status st = s.Listen(); !st) {
      std::promise<Status> failed;
      failed.set_value(st);
      return failed.get_future();
    }
    return net::asio::co_spawn(engine_.net->loop.Executor(), s.Serve(), net::asio::use_future);
  }
  void shutdown() { ASSERT_TRUE(net::RunSync(engine_.net->loop.Executor(), server_->Stop(Deadline{}))); }
  Status stop() {
    shutdown();
    Status st = served_.get();
    server_.reset();
    return st;
  }

  korvo::testing::TempDir dir_;
  // The servers' threads read the answers: declared first, the answers outlive them.
  std::mutex mu_;
  std::map<std::string, HTTPResponse> answers_;
  korvo::testing::HTTPServer api_;
  korvo::testing::DNSServer dns_;
  std::unique_ptr<metrics::AgentMetrics> metrics_;
  Engine engine_;
  std::string sock_;
  std::unique_ptr<Server> server_;
  std::future<Status> served_;
};

TEST_F(PolicyServer, UnknownIndicatorsAreAnsweredDunno) {
  korvo::testing::LogCapture log;
  start("unix://" + sock_);
  // Logged right after the listener is published, so maybe a moment after Addr() is set.
  EXPECT_TRUE(eventually([&] { return !log.Messages().empty(); }));
  EXPECT_THAT(log.Messages(), Contains("policy: listening on unix " + sock_));
  Client c = Client::Unix(sock_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ask("request=smtpd_access_policy\nsender=alice@Unknown.Example\nclient_address=192.0.2.10\n"
                  "client_name=mx.unknown.example\nhelo_name=mx\n\n"),
            "action=DUNNO\n\n");
  EXPECT_TRUE(looked_up("unknown.example"));
  EXPECT_TRUE(looked_up("192.0.2.10"));
  EXPECT_EQ(lookups(), 2u);

  // A request with no attributes, and the null sender without a client address, give no indicator.
  EXPECT_EQ(c.ask("\n"), "action=DUNNO\n\n");
  EXPECT_EQ(c.ask("sender=\n\n"), "action=DUNNO\n\n");
  EXPECT_EQ(lookups(), 2u);
  EXPECT_EQ(checks("allow"), 3);
  EXPECT_EQ(checks("reject"), 0);
  EXPECT_TRUE(stop());
  EXPECT_EQ(log.Messages().size(), 1u) << "nothing is logged per request";
}

TEST_F(PolicyServer, MaliciousVerdictsAreRejectedWithTheirReasonOrTheConfiguredMessage) {
  cacheMalicious("reasoned.example", "domain listed as phishing");
  cacheMalicious("unreasoned.example", "");
  cacheMalicious("broken.example", "first line\r\naction=OK");
  struct Case {
    std::string rejectMessage, domain, answer;
  };
  const Case cases[] = {
      {kDefaultRejectMessage, "reasoned.example", "action=REJECT 550 domain listed as phishing\n\n"},
      {kDefaultRejectMessage, "unreasoned.example", std::string("action=REJECT ") + kDefaultRejectMessage + "\n\n"},
      {"", "unreasoned.example", "action=REJECT \n\n"},
      {"", "broken.example", "action=REJECT 550 first line  action=OK\n\n"},
  };
  for (const Case& c : cases) {
    start(sock_, c.rejectMessage);  // no reporter: rejecting must not need one
    Client cl = Client::Unix(sock_);
    EXPECT_EQ(cl.ask("sender=someone@" + c.domain + "\n\n"), c.answer) << c.domain;
    // The answer ended where it should: the next request gets its own.
    EXPECT_EQ(cl.ask("\n"), "action=DUNNO\n\n");
    EXPECT_TRUE(stop());
  }
  EXPECT_EQ(checks("reject"), 4);
  EXPECT_EQ(lookups(), 0u) << "cached verdicts answer without asking the service";
}

TEST_F(PolicyServer, ReportsOnlyIndicatorsTheServiceDoesNotKnow) {
  cacheMalicious("bad.example", "listed");
  cacheMalicious("known.example", "listed", /*alreadyKnown=*/true, "malware");
  cacheMalicious("192.0.2.66", "", false, "botnet");
  auto rep = makeReporter(api_.URL(), *engine_.net);
  start(sock_, kDefaultRejectMessage, rep.get());
  Client c = Client::Unix(sock_);
  // Split at the last "@"; the indicator keeps the sender's spelling.
  EXPECT_EQ(c.ask("sender=Bob@relay@Bad.Example\nclient_address=192.0.2.7\nhelo_name=mx.bad.example\n\n"),
            "action=REJECT 550 listed\n\n");
  EXPECT_EQ(c.ask("sender=x@known.example\n\n"), "action=REJECT 550 listed\n\n");
  EXPECT_EQ(c.ask("sender=\nclient_address=192.0.2.66\n\n"), std::string("action=REJECT ") + kDefaultRejectMessage + "\n\n");
  EXPECT_TRUE(stop());
  rep->Stop();  // sends what is queued

  std::vector<HTTPRequest> bulk;
  for (const HTTPRequest& r : api_.Requests())
    if (r.path == "/api/v1/reports/bulk") bulk.push_back(r);
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].body,
            reporter::Reporter::EncodeBody({
                {"domain", "Bad.Example", "spam",
                 "Postfix policy check. Sender=Bob@relay@Bad.Example, Client=192.0.2.7, HELO=mx.bad.example"},
                {"ip", "192.0.2.66", "botnet", "Postfix policy check. Sender=, Client=192.0.2.66, HELO="},
            }));
}

TEST_F(PolicyServer, PipelinedAndCRLFRequestsAreAnsweredInOrder) {
  cacheMalicious("bad.example", "listed");
  start("unix://" + sock_);
  Client c = Client::Unix(sock_);
  std::string batch;
  for (int i = 0; i < 20; ++i)
    batch += i % 2 ? "sender=a@bad.example\r\nclient_address=192.0.2.1\r\n\r\n" : "sender=a@good.example\n\n";
  c.send(batch);
  std::string want;
  for (int i = 0; i < 20; ++i) want += i % 2 ? "action=REJECT 550 listed\n\n" : "action=DUNNO\n\n";
  EXPECT_EQ(c.read(20), want);
  EXPECT_EQ(checks("reject"), 10);
  EXPECT_EQ(checks("allow"), 10);
}

// The next request arrives while the one before waits for the service, so the socket becomes
// readable while nothing reads it: the server must still see it once it has answered, the one
// and the other way round (the first answer taking longer, and shorter, than the second).
TEST_F(PolicyServer, ARequestThatArrivesWhileTheOneBeforeIsCheckedIsAnswered) {
  for (int round = 0; round < 3; ++round) answerSlowly(fmt::format("slow{}.example", round), 300ms);
  start(sock_);
  Client c = Client::Unix(sock_);
  for (int round = 0; round < 3; ++round) {
    c.send(fmt::format("sender=a@slow{}.example\n\n", round));
    std::this_thread::sleep_for(100ms);
    c.send("sender=a@good.example\n\n");
    EXPECT_EQ(c.read(2, 3s), "action=DUNNO\n\naction=DUNNO\n\n") << "round " << round;
  }
}

TEST_F(PolicyServer, ALineOverTheBoundClosesTheConnectionWithoutAnAnswer) {
  start(sock_);
  std::string filler = "x_filler=";
  Client fits = Client::Unix(sock_);
  fits.send(filler + std::string(kMaxLineBytes - 1 - filler.size(), 'a') + "\n\n");
  EXPECT_EQ(fits.read(), "action=DUNNO\n\n");

  Client over = Client::Unix(sock_);
  over.send("sender=a@bad.example\n" + filler + std::string(kMaxLineBytes - filler.size(), 'a') + "\n\n");
  EXPECT_TRUE(over.closedWithoutAnswer());
  EXPECT_EQ(checks("allow"), 1);
}

TEST_F(PolicyServer, ServesTCP) {
  for (std::string listen : {"tcp://127.0.0.1:0", "127.0.0.1:0"}) {
    korvo::testing::LogCapture log;
    start(listen);
    std::string addr = server_->Addr();
    ASSERT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
    EXPECT_TRUE(eventually([&] { return !log.Messages().empty(); }));
    EXPECT_THAT(log.Messages(), Contains("policy: listening on tcp 127.0.0.1:0"));
    Client c = Client::TCP(addr);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask("sender=a@tcp.example\r\n\r\n"), "action=DUNNO\n\n");
    EXPECT_TRUE(stop());
    EXPECT_FALSE(Client::TCP(addr).ok()) << "nothing listens after Shutdown";
  }
}

TEST_F(PolicyServer, ListenErrors) {
  const std::string file = dir_.write("file", "keep me");
  ASSERT_EQ(::mkdir(dir_.file("dir").c_str(), 0755), 0);
  struct Case {
    std::string listen, error;
  };
  const Case cases[] = {
      {file, "listen unix " + file + ": bind: address already in use"},
      {"unix://" + dir_.file("dir"), "listen unix " + dir_.file("dir") + ": bind: address already in use"},
      {dir_.file("missing/agent.sock"), "listen unix " + dir_.file("missing/agent.sock") + ": bind: no such file or directory"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:83581", "listen tcp 127.0.0.1:83581: invalid port"},
      {"tcp://127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1: 80", "listen tcp 127.0.0.1: 80: invalid port"},
  };
  for (const Case& c : cases) {
    start(c.listen);
    if (served_.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << c.listen << " is being served on " << server_->Addr();
      shutdown();
    }
    Status st = served_.get();
    ASSERT_FALSE(st) << c.listen;
    EXPECT_EQ(st.error().Message(), c.error);
    server_.reset();
  }
  // What was at the paths is left alone.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  struct stat st{};
  EXPECT_EQ(::stat(dir_.file("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// An accept that fails while the service listens ends serving with the system's error as it came,
// without a prefix. Here the listener stops listening under the accept loop (shut down through
// this process's own descriptor for it), so accept fails with "invalid argument".
TEST_F(PolicyServer, AcceptFailureIsReturnedAsItCame) {
  start("127.0.0.1:0");
  const std::string addr = server_->Addr();
  int listener = -1;
  for (int fd = 0; fd < 1024 && listener < 0; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening) continue;
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    if (std::string(text) + ":" + std::to_string(ntohs(sa.sin_port)) == addr) listener = fd;
  }
  ASSERT_GE(listener, 0) << addr;
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  Status st = served_.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), ErrnoText(EINVAL));
  shutdown();
  server_.reset();
}

TEST_F(PolicyServer, AStaleSocketIsReplacedAndTheNewOneIsOpenToAll) {
  // A socket file left behind by a process that died without removing it.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock_.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(stale);
  mode_t old = ::umask(077);
  start(sock_);
  ::umask(old);
  ASSERT_EQ(server_->Addr(), sock_);
  struct stat st{};
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(Client::Unix(sock_).ask("\n"), "action=DUNNO\n\n");
}

// Every slot taken, with the default number and with a configured one: a further connection is
// accepted but not read until a peer leaves, the connections holding a slot are shown, and each
// one that had to wait is counted.
TEST_F(PolicyServer, AConnectionBeyondTheSlotsWaitsUnreadForOne) {
  for (size_t slots : {size_t{0}, size_t{120}}) {
    const size_t served = slots ? slots : kMaxConnections;
    SCOPED_TRACE(served);
    korvo::testing::LogCapture log;
    Options opts;
    if (slots) opts.MaxConnections = slots;
    start(sock_, kDefaultRejectMessage, nullptr, opts);
    const double waitedBefore = metrics_->policyConnectionsWaitedTotal.Value();
    std::vector<Client> held;
    for (size_t i = 0; i < served; ++i) {
      held.push_back(Client::Unix(sock_));
      ASSERT_EQ(held.back().ask("\n"), "action=DUNNO\n\n") << i;
    }
    EXPECT_EQ(metrics_->policyConnectionsActive.Value(), static_cast<double>(served));
    Client waiting = Client::Unix(sock_);
    ASSERT_TRUE(waiting.ok()) << "accepted, or queued in the backlog";
    waiting.send("sender=a@wait.example\n\n");
    EXPECT_EQ(waiting.read(1, 300ms), "") << "no handler reads it while all slots are taken";
    Client alsoWaiting = Client::Unix(sock_);
    alsoWaiting.send("\n");

    held.erase(held.begin() + 10);  // one peer leaves
    EXPECT_EQ(waiting.read(), "action=DUNNO\n\n");
    held.erase(held.begin());
    EXPECT_EQ(alsoWaiting.read(), "action=DUNNO\n\n");
    EXPECT_EQ(metrics_->policyConnectionsActive.Value(), static_cast<double>(served));
    EXPECT_EQ(metrics_->policyConnectionsWaitedTotal.Value() - waitedBefore, 2);
    size_t warnings = 0;
    for (const std::string& m : log.Messages())
      warnings += m == fmt::format("policy: all {} connection slots are busy; new connections wait", served);
    EXPECT_EQ(warnings, 1u) << "warned once, not per connection";

    held.clear();
    EXPECT_TRUE(eventually([&] { return metrics_->policyConnectionsActive.Value() == 2; }));
    EXPECT_TRUE(stop());
    EXPECT_EQ(metrics_->policyConnectionsActive.Value(), 0);
  }
}

// Running out of descriptors (which anyone who may connect to the agent can bring about) makes
// accept fail for a while: the connections already open are served on, the service goes on, and
// the next connection is served once descriptors are free again.
// (The undefined-behaviour sanitizer probes memory through a pipe when a type check misses its
// cache, and reports a fault that is not there when no descriptor is free: the window without
// descriptors holds only what the test needs.)
TEST_F(PolicyServer, RunningOutOfDescriptorsPausesAcceptingAndNothingElse) {
  korvo::testing::LogCapture log;
  start(sock_);
  Client open = Client::Unix(sock_);
  ASSERT_EQ(open.ask("\n"), "action=DUNNO\n\n");
  Client late = Client::UnixSocket();
  {
    AllDescriptorsTaken full;
    ASSERT_EQ(full.error(), EMFILE);
    ASSERT_TRUE(late.ConnectUnix(sock_));
    late.send("\n");
    EXPECT_EQ(late.read(1, 500ms), "") << "not accepted while no descriptor is free";
    EXPECT_EQ(open.ask("\n"), "action=DUNNO\n\n");
    EXPECT_EQ(served_.wait_for(0s), std::future_status::timeout) << "the service must not end";
  }
  EXPECT_EQ(late.read(1, 5s), "action=DUNNO\n\n");
  EXPECT_EQ(Client::Unix(sock_).ask("\n"), "action=DUNNO\n\n");
  size_t warnings = 0;
  for (const std::string& m : log.Messages()) warnings += m == "policy: accept: too many open files; retrying";
  EXPECT_EQ(warnings, 1u) << "logged once, not per retry";
  EXPECT_TRUE(stop());
}

TEST_F(PolicyServer, ShutdownClosesIdleConnectionsAndLetsARunningCheckAnswer) {
  answerSlowly("slow.example", 1500ms);
  start("unix://" + sock_);
  std::vector<Client> idle;
  for (size_t i = 0; i < kMaxConnections - 2; ++i) {
    idle.push_back(Client::Unix(sock_));
    ASSERT_EQ(idle.back().ask("\n"), "action=DUNNO\n\n");
  }
  Client partial = Client::Unix(sock_);
  partial.send("sender=a@partial.example\n");
  Client inFlight = Client::Unix(sock_);
  inFlight.send("sender=a@slow.example\n\n");
  ASSERT_TRUE(eventually([&] { return looked_up("slow.example"); }));
  Client waiting = Client::Unix(sock_);  // the 65th: accepted, no slot
  waiting.send("\n");

  auto began = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { shutdown(); });
  for (Client& c : idle) EXPECT_TRUE(c.closedWithoutAnswer(2s));
  EXPECT_TRUE(partial.closedWithoutAnswer(2s));
  EXPECT_TRUE(waiting.closedWithoutAnswer(2s));
  EXPECT_EQ(inFlight.read(), "action=DUNNO\n\n") << "the running check still answers";
  EXPECT_TRUE(inFlight.closedWithoutAnswer(2s)) << "and its connection is closed after that";
  stopped.get();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(served_.get());
  server_.reset();

  struct stat st{};
  EXPECT_NE(::lstat(sock_.c_str(), &st), 0) << "the socket file is removed";
  EXPECT_FALSE(Client::Unix(sock_).ok());
  EXPECT_EQ(checks("allow"), kMaxConnections - 1);
}

// A check outlives the connection that asked for it: it ends by its deadline, what it learned is
// cached, and its connection ends without touching what has gone.
TEST_F(PolicyServer, APeerThatLeavesWhileItsCheckWaitsLeavesTheCheckToFinish) {
  neverAnswer("192.0.2.99");  // the domain is unknown to the service: an empty verdict, to be cached
  start(sock_);
  {
    Client c = Client::Unix(sock_);
    c.send("sender=a@left.example\nclient_address=192.0.2.99\n\n");
    ASSERT_TRUE(eventually([&] { return looked_up("192.0.2.99"); }));
  }  // the peer leaves while the check waits for the service
  EXPECT_FALSE(cached("left.example")) << "verdicts are stored when the check ends";
  EXPECT_TRUE(eventually([&] { return checks("allow") == 1; }, 6s)) << "the check ends by its deadline";
  EXPECT_TRUE(cached("left.example"));
  EXPECT_EQ(Client::Unix(sock_).ask("\n"), "action=DUNNO\n\n") << "the service goes on";
  EXPECT_TRUE(stop());
}

// Checks waiting on a service that never answers hold up Shutdown only until their deadline; the
// idle connections beside them are closed at once, and everything is counted before it returns.
TEST_F(PolicyServer, ShutdownWhileChecksWaitOnTheNetwork) {
  // A domain of its own for each: checks of one domain would wait for one lookup.
  auto hanging = [](int i) { return fmt::format("hang{}.example", i); };
  for (int i = 0; i < 8; ++i) neverAnswer(hanging(i));
  start(sock_);
  std::vector<Client> idle, waiting;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(Client::Unix(sock_));
    ASSERT_EQ(idle.back().ask("\n"), "action=DUNNO\n\n");
  }
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(Client::Unix(sock_));
    waiting.back().send("sender=a@" + hanging(i) + "\n\n");
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 8; ++i) {
      if (lookupsOf(hanging(i)) != 1) return false;
    }
    return true;
  }));

  auto began = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { shutdown(); });
  for (Client& c : idle) EXPECT_TRUE(c.closedWithoutAnswer(1s));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the checks are still running";
  for (Client& c : waiting) {
    EXPECT_EQ(c.read(1, 6s), "action=DUNNO\n\n");
    EXPECT_TRUE(c.closedWithoutAnswer(2s));
  }
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - began, checker::kCheckDeadline + 2s);
  EXPECT_EQ(checks("allow"), 16) << "counted before Shutdown returned";
  EXPECT_TRUE(served_.get());
  server_.reset();
}

// Shutdown while every connection goes from reading to checking and back, each going idle once
// Shutdown is near (as smtpd's connections do): whichever phase a connection is in when Shutdown
// passes it, it is closed, or ends after its answer, and Shutdown returns.
TEST_F(PolicyServer, ShutdownAmidAStreamOfRequestsEndsEveryConnection) {
  constexpr int kClients = 16, kRequests = 200;
  for (int i = 0; i < kClients; ++i) {
    for (int j = 0; j < kRequests; ++j) answerSlowly(fmt::format("c{}-r{}.example", i, j), (i + j) % 2 ? 5ms : 0ms);
  }
  start(sock_);
  std::atomic<bool> goIdle{false};
  std::atomic<int> ended{0};
  std::vector<std::jthread> clients;  // joined also when an assertion ends the test early
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c = Client::Unix(sock_);
      for (int j = 0; j < kRequests && !goIdle.load(); ++j) {
        if (c.ask(fmt::format("sender=a@c{}-r{}.example\n\n", i, j)) != "action=DUNNO\n\n") break;
      }
      if (c.closedWithoutAnswer(5s)) ++ended;
    });
  }
  ASSERT_TRUE(eventually([&] { return checks("allow") > kClients * 10; }));
  goIdle = true;
  auto began = std::chrono::steady_clock::now();
  shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  for (auto& t : clients) t.join();
  EXPECT_EQ(ended.load(), kClients);
  EXPECT_TRUE(served_.get());
  server_.reset();
}

// A peer that pipelines requests and reads none of the answers must not keep its handler, nor
// hold up Shutdown, on either kind of socket.
TEST_F(PolicyServer, APeerThatReadsNoAnswersIsClosed) {
  cacheMalicious("bad.example", std::string(2000, 'r'));  // large answers fill the buffers soon
  const std::string request = "sender=a@bad.example\n\n";
  for (std::string listen : {"unix://" + sock_, std::string("tcp://127.0.0.1:0")}) {
    SCOPED_TRACE(listen);
    auto connect = [&] { return listen.starts_with("unix") ? Client::Unix(sock_) : Client::TCP(server_->Addr()); };

    // The peer does not take its answer within the write limit.
    start(listen, kDefaultRejectMessage, nullptr, Options{.WriteLimit = 300ms});
    {
      Client c = connect();
      c.floodUnread(request);
      EXPECT_TRUE(c.endedWithin(5s));
    }  // closing unblocks a handler that was never closed
    EXPECT_EQ(connect().ask("\n"), "action=DUNNO\n\n") << "the service goes on";
    EXPECT_TRUE(stop());

    // Shutdown while the handler waits for the peer, with the default limit.
    start(listen);
    Client c = connect();
    c.floodUnread(request);
    auto began = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] { shutdown(); });
    bool inTime = stopped.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "Shutdown waits for a peer that reads nothing";
    EXPECT_TRUE(c.endedWithin(1s));
    if (!inTime) c = Client(-1);
    stopped.get();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_TRUE(stop());
  }
}

// A reload while the service runs: a connection opened before it gets its next answer with the
// new handling, the new address serves at once while the old one closes (its socket file goes),
// the connection of the old address is served on, and a raised limit lets a waiting one in.
TEST_F(PolicyServer, ReconfiguredWhileServing) {
  cacheMalicious("unreasoned.example", "");
  const std::string ask = "sender=a@unreasoned.example\n\n";
  Options opts;
  opts.MaxConnections = 1;
  start("unix://" + sock_, "550 before", nullptr, opts);
  Client before = Client::Unix(sock_);
  ASSERT_EQ(before.ask(ask), "action=REJECT 550 before\n\n");
  Client waiting = Client::Unix(sock_);
  waiting.send(ask);
  EXPECT_EQ(waiting.read(1, 200ms), "") << "the one slot is taken";

  auto& ex = engine_.net->loop;
  net::RunSync(ex.Executor(), server_->Use(std::make_shared<const Handling>(Handling{*engine_.checker, nullptr, "550 after"})));
  EXPECT_EQ(before.ask(ask), "action=REJECT 550 after\n\n");

  const std::string moved = dir_.file("moved.sock");
  auto l = Server::OpenListener("unix://" + moved);
  ASSERT_TRUE(l) << l.error().Message();
  net::RunSync(ex.Executor(), server_->Relisten(std::move(*l)));
  net::RunSync(ex.Executor(), server_->SetMaxConnections(3));
  EXPECT_EQ(waiting.read(), "action=REJECT 550 after\n\n") << "queued before the move, let in by the new limit";
  Client after = Client::Unix(moved);
  EXPECT_EQ(after.ask(ask), "action=REJECT 550 after\n\n");
  EXPECT_TRUE(eventually([&] { return access(sock_.c_str(), F_OK) != 0; })) << "the old socket file is removed";
  EXPECT_FALSE(Client::Unix(sock_).ok());
  EXPECT_EQ(before.ask(ask), "action=REJECT 550 after\n\n");
  EXPECT_EQ(server_->Addr(), moved);
  EXPECT_EQ(metrics_->policyConnectionsLimit.Value(), 3);
  EXPECT_TRUE(stop());
}

TEST_F(PolicyServer, ShutdownBeforeServingBeganLeavesNothingListening) {
  // Before Listen: nothing is opened, and serving ends at once.
  server_ = Server::New(engine_.net->loop, sock_, "", *engine_.checker, nullptr, Options{.Metrics = metrics_.get()});
  shutdown();
  served_ = serve(*server_);
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  struct stat st{};
  EXPECT_NE(::lstat(sock_.c_str(), &st), 0) << "nothing was opened";
  server_.reset();

  // Between Listen and Serve: the listener is closed and its socket file removed.
  server_ = Server::New(engine_.net->loop, sock_, "", *engine_.checker, nullptr, Options{.Metrics = metrics_.get()});
  ASSERT_TRUE(server_->Listen());
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  shutdown();
  EXPECT_NE(::lstat(sock_.c_str(), &st), 0) << "no socket file is left behind";
  auto served = net::asio::co_spawn(engine_.net->loop.Executor(), server_->Serve(), net::asio::use_future);
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  server_.reset();
}

}  // namespace
}  // namespace korvo::policy
