// The built korvo-agent, started as an operator starts it, against local stand-ins for the
// reputation service and DNS. Tests that need the DNS blocklist or the default paths run in
// private network and mount namespaces (as root), where the DNS stand-in answers the agent's
// system resolver on port 53 and /var/run is private.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "cache/cache.h"
#include "checker/ioc.h"
#include "testing/cache_writes.h"
#include "testing/dns_server.h"
#include "testing/http_server.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "tests/e2e/harness.h"

namespace korvo::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korvo::testing::DNSAnswer;
using korvo::testing::DNSServer;
using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;
using korvo::testing::TempDir;

const std::string kVersion = "0.1.2";

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Handle("/api/v1/lookup/*", [this](const HTTPRequest& req) {
      std::string key = req.path.substr(std::string("/api/v1/lookup/").size());
      std::lock_guard lock(mu_);
      auto it = answers_.find(key);
      return it == answers_.end() ? HTTPResponse{.status = 404} : it->second;
    });
    api_.Handle("/api/v1/reports/bulk", HTTPResponse{.status = 202});
    config_ = {
        {"api_url", api_.URL()},
        {"api_key", "e2e-key"},
        {"listen", "unix://" + socketPath()},
        {"cache_path", dir_.file("cache.db")},
        {"dnsbl_enabled", "false"},
        {"dnsbl_zone", "bl.example"},
    };
  }

  std::string socketPath() const { return dir_.file("agent.sock"); }
  std::string policyAddress() const { return "unix:" + socketPath(); }

  void answer(const std::string& indicator, HTTPResponse r) {
    std::lock_guard lock(mu_);
    answers_[checker::hashIOC(indicator)] = std::move(r);
  }

  std::string writeConfig(const std::string& name = "agent.yml") {
    std::string text;
    for (const auto& [k, v] : config_) text += k + ": \"" + v + "\"\n";
    // Booleans are plain YAML scalars.
    for (const char* b : {"dnsbl_enabled", "http_enabled", "reporting_enabled", "log_decisions"}) {
      auto it = config_.find(b);
      if (it == config_.end()) continue;
      auto at = text.find(std::string(b) + ": \"");
      text.replace(at, std::string(b).size() + 2 + it->second.size() + 2, std::string(b) + ": " + it->second);
    }
    return dir_.write(name, text);
  }

  // Starts the agent and waits until the policy service listens.
  std::unique_ptr<Agent> start(const std::string& listening = "policy: listening on") {
    auto a = std::make_unique<Agent>(writeConfig());
    EXPECT_TRUE(a->WaitForLog(listening)) << a->Stderr();
    return a;
  }

  int enableHTTP() {
    int port = FreePort();
    config_["http_enabled"] = "true";
    config_["http_listen"] = "127.0.0.1:" + std::to_string(port);
    return port;
  }

  size_t bulkRequests() {
    size_t n = 0;
    for (const auto& r : api_.Requests()) n += r.path == "/api/v1/reports/bulk";
    return n;
  }

  TempDir dir_;
  // The servers' threads read the answers: declared first, the answers outlive them.
  std::mutex mu_;
  std::map<std::string, HTTPResponse> answers_;
  HTTPServer api_;
  std::map<std::string, std::string> config_;
};

TEST_F(AgentE2E, StartsAnswersAndStopsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto a = start();
    EXPECT_EQ(PolicyRequest(policyAddress(), RcptAttrs("alice@clean.example", "192.0.2.10")), "action=DUNNO\n\n");
    a->Signal(sig);
    EXPECT_EQ(a->Wait(), 0) << a->Stderr();
    auto lines = a->Messages();
    EXPECT_THAT(lines, Contains("korvo-agent v" + kVersion + " started (policy=unix://" + socketPath() +
                                ", http_enabled=false)"));
    EXPECT_THAT(lines, Contains("policy: listening on unix " + socketPath()));
    std::string name = sig == SIGTERM ? "terminated" : "interrupt";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "received " + name + ", shutting down");
    EXPECT_EQ(lines.back(), "korvo-agent stopped");
    EXPECT_NE(access(socketPath().c_str(), F_OK), 0) << "the socket file is removed";
  }
}

TEST_F(AgentE2E, FrontEndThatCannotListenStopsTheAgentInOrder) {
  // The policy socket in a directory that does not exist.
  config_["listen"] = "unix://" + dir_.file("missing/agent.sock");
  {
    Agent a(writeConfig());
    EXPECT_EQ(a.Wait(), 3) << a.Stderr();  // a failure, which a service manager restarts
    auto lines = a.Messages();
    EXPECT_THAT(lines, Contains(HasSubstr("policy server stopped: listen unix " + dir_.file("missing/agent.sock") + ": ")));
    EXPECT_EQ(lines.back(), "korvo-agent stopped");
  }
  // The HTTP port already taken.
  config_["listen"] = "unix://" + socketPath();
  enableHTTP();
  HTTPServer squatter;
  config_["http_listen"] = "127.0.0.1:" + std::to_string(squatter.Port());
  Agent a(writeConfig());
  EXPECT_EQ(a.Wait(), 3) << a.Stderr();
  // The policy service may still be starting when the HTTP service fails: its listening line can
  // come anywhere before the stop.
  auto lines = a.Messages();
  EXPECT_THAT(lines, Contains(::testing::AllOf(HasSubstr("policy server stopped: httpcheck: "),
                                               HasSubstr("127.0.0.1:" + std::to_string(squatter.Port())))));
  EXPECT_EQ(lines.back(), "korvo-agent stopped");
}

// Started with the customary low soft limit of open files, the agent works with all it may have.
TEST_F(AgentE2E, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t hard = std::min<rlim_t>(lim.rlim_max, 4096);
  ASSERT_GT(hard, 256u);
  Agent a(writeConfig(), {"/usr/bin/prlimit", "--nofile=256:" + std::to_string(hard), "--"});
  ASSERT_TRUE(a.WaitForLog("policy: listening on")) << a.Stderr();
  std::ifstream limits("/proc/" + std::to_string(a.pid()) + "/limits");
  std::string line, soft;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) soft = line.substr(26, line.find(' ', 26) - 26);
  }
  EXPECT_EQ(soft, std::to_string(hard));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// One "/health" on a kept-alive connection: true when it is answered in time.
bool healthOn(int fd) {
  const std::string req = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (got.find(R"({"status":"ok"})") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(R"({"status":"ok"})") != std::string::npos;
}

// HTTP connections beyond what the descriptor limit allows (these send nothing) cannot take the
// descriptors Postfix's connections need: the policy service still answers, and the HTTP
// connection that was open before keeps being served.
TEST_F(AgentE2E, HTTPConnectionsLeaveThePolicyServiceItsDescriptors) {
  int port = enableHTTP();
  Agent a(writeConfig(), {"/usr/bin/prlimit", "--nofile=320", "--"});
  ASSERT_TRUE(a.WaitForLog("policy: listening on")) << a.Stderr();
  ASSERT_TRUE(WaitForPort(port));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  int kept = ConnectTo(addr);
  ASSERT_TRUE(healthOn(kept));
  std::vector<int> idle;
  for (int i = 0; i < 306; ++i) {
    idle.push_back(ConnectTo(addr));
    ASSERT_GE(idle.back(), 0);
  }
  // The HTTP service at its limit, the rest of them waiting in the backlog; soon, because it closes
  // them 5 s after their accept.
  EXPECT_TRUE(a.WaitForLog("httpcheck: all ", 2s)) << a.Stderr();
  EXPECT_EQ(PolicyRequest(policyAddress(), RcptAttrs("alice@clean.example", "192.0.2.10")), "action=DUNNO\n\n")
      << a.Stderr();
  EXPECT_TRUE(healthOn(kept));
  EXPECT_TRUE(a.Running()) << a.Stderr();
  for (int fd : idle) close(fd);
  close(kept);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(AgentE2E, CacheThatCannotBeOpenedEndsStartUp) {
  auto first = start();
  // Locked by the running agent.
  config_["listen"] = "unix://" + dir_.file("second.sock");
  {
    Agent second(writeConfig("second.yml"));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_THAT(second.Messages(), ElementsAre("cache: open " + config_["cache_path"] + ": timeout"));
  }
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  // A directory, and a file that is not a cache file.
  std::string foreign = dir_.write("foreign.db", std::string(8192, 'x'));
  for (const std::string& path : {dir_.path(), foreign}) {
    config_["cache_path"] = path;
    Agent a(writeConfig());
    EXPECT_EQ(a.Wait(), 1) << path;
    auto lines = a.Messages();
    ASSERT_EQ(lines.size(), 1u) << a.Stderr();
    EXPECT_THAT(lines[0], ::testing::StartsWith("cache: open " + path + ": ")) << path;
  }
}

// Until start-up has registered the stop signals they have their default effect: an agent that
// waits for a cache file another agent holds ends at once on SIGTERM, as a service manager's stop
// expects, rather than when its wait for the lock gives up.
TEST_F(AgentE2E, StopSignalDuringStartUpEndsTheProcessAtOnce) {
  auto first = start();
  config_["listen"] = "unix://" + dir_.file("second.sock");
  for (int sig : {SIGTERM, SIGINT}) {
    Agent second(writeConfig("second.yml"));
    std::this_thread::sleep_for(300ms);  // well inside the 2-second wait for the lock
    auto sent = std::chrono::steady_clock::now();
    second.SignalNow(sig);
    EXPECT_EQ(second.Wait(5s), -1) << "ended by the signal, not by an exit";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_THAT(second.Messages(), ::testing::IsEmpty()) << second.Stderr();
  }
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(AgentE2E, MaliciousVerdictOverBothFrontEndsAndFromTheCacheAfterRestart) {
  answer("bad.example", {.body = MaliciousAnswer("phishing")});
  int port = enableHTTP();
  {
    auto a = start();
    ASSERT_TRUE(WaitForPort(port));
    EXPECT_EQ(PolicyRequest(policyAddress(), RcptAttrs("mallory@bad.example", "192.0.2.20")),
              "action=REJECT 550 Korvo Intel: phishing\n\n");
    auto r = HTTPGet(port, "/check?sender_domain=bad.example");
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, ::testing::StartsWith(R"({"malicious":true,)"));
    auto m = HTTPGet(port, "/metrics");
    EXPECT_THAT(m.body, HasSubstr(R"(korvo_agent_checks_total{result="reject",source="policy"} 1)"));
    EXPECT_THAT(m.body, HasSubstr(R"(korvo_agent_checks_total{result="reject",source="http"} 1)"));
    a->Signal(SIGTERM);
    EXPECT_EQ(a->Wait(), 0);
  }
  size_t asked = api_.RequestCount();
  EXPECT_GE(asked, 1u);
  // The service knew the indicator: nothing is reported.
  EXPECT_EQ(bulkRequests(), 0u);
  for (const auto& req : api_.Requests()) {
    EXPECT_EQ(req.path, "/api/v1/lookup/" + checker::hashIOC("bad.example"));  // keys, never the text
    EXPECT_EQ(req.Header("X-API-Key"), "e2e-key");
  }

  // After a restart the verdict comes from the cache file.
  auto a = start();
  EXPECT_EQ(PolicyRequest(policyAddress(), RcptAttrs("mallory@bad.example", "")),
            "action=REJECT 550 Korvo Intel: phishing\n\n");
  EXPECT_EQ(api_.RequestCount(), asked);
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
}

// One policy connection kept open across reloads.
class PolicyConnection {
 public:
  explicit PolicyConnection(const std::string& address) : fd_(ConnectTo(address)) {}
  ~PolicyConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One request for sender's domain; the answer up to its empty line, "" when none came in 10 s.
  std::string Ask(const std::string& sender) {
    std::string req;
    for (const std::string& a : RcptAttrs(sender, "")) req += a + "\n";
    req += "\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    std::string got;
    while (got.find("\n\n") == std::string::npos) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      char buf[512];
      ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

// SIGHUP reads the file again and applies it while the agent serves: a policy connection opened
// before it is answered with the new reject text, the HTTP service moves to its new address and
// the old one closes. A reload that fails at any step changes nothing: the agent serves on with
// the configuration it had.
TEST_F(AgentE2E, HangupReloadsTheConfigurationAllOrNothing) {
  // A verdict without a reason, answered with reject_message.
  {
    auto c = cache::Cache::Open(dir_.file("cache.db"), std::chrono::minutes(10));
    ASSERT_TRUE(c) << c.error().Message();
    cache::Result r;
    r.verdict.Malicious = true;
    r.verdict.AlreadyKnown = true;  // nothing to report
    ASSERT_TRUE(korvo::testing::SetNow(**c, checker::hashIOC("quiet.example"), r));
  }
  const int oldPort = enableHTTP();
  config_["reject_message"] = "550 first";
  auto a = start();
  ASSERT_TRUE(WaitForPort(oldPort));
  PolicyConnection before(policyAddress());
  ASSERT_EQ(before.Ask("eve@quiet.example"), "action=REJECT 550 first\n\n");

  const int newPort = FreePort();
  config_["reject_message"] = "550 second";
  config_["http_listen"] = "127.0.0.1:" + std::to_string(newPort);
  writeConfig();
  a->Signal(SIGHUP);
  ASSERT_TRUE(a->WaitForLog("configuration reloaded")) << a->Stderr();
  EXPECT_EQ(before.Ask("eve@quiet.example"), "action=REJECT 550 second\n\n");
  EXPECT_EQ(PolicyRequest(policyAddress(), RcptAttrs("eve@quiet.example", "")), "action=REJECT 550 second\n\n");
  EXPECT_EQ(HTTPGet(newPort, "/health").status, 200);
  EXPECT_EQ(HTTPGet(oldPort, "/health").status, 0) << "the old address is closed";

  HTTPServer squatter;
  const std::string taken = "127.0.0.1:" + std::to_string(squatter.Port());
  struct Refused {
    const char* what;
    std::function<void()> spoil;
    std::string reason;
  } refused[] = {
      {"a YAML error", [&] { dir_.write("agent.yml", "listen: [unclosed\n"); },
       "reload failed: parsing config " + dir_.file("agent.yml") + ": yaml: line "},
      {"a bad duration", [&] { config_["cache_ttl"] = "10"; writeConfig(); }, "reload failed: invalid cache_ttl \"10\": "},
      {"another cache file", [&] { config_["cache_path"] = dir_.file("other.db"); writeConfig(); },
       "reload failed: cache_path cannot change while the agent runs; restart to apply"},
      {"an address already taken", [&] { config_["http_listen"] = taken; writeConfig(); },
       "reload failed: httpcheck: listen tcp " + taken + ": bind: address already in use"},
  };
  const auto good = config_;
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].what);
    config_ = good;
    config_["reject_message"] = "550 never";
    refused[i].spoil();
    a->Signal(SIGHUP);
    ASSERT_TRUE(a->WaitForLog(refused[i].reason)) << a->Stderr();
    EXPECT_EQ(count(a->Messages(), "reload failed: "), i + 1);
    EXPECT_EQ(before.Ask("eve@quiet.example"), "action=REJECT 550 second\n\n");
    EXPECT_EQ(HTTPGet(newPort, "/health").status, 200);
  }
  auto m = HTTPGet(newPort, "/metrics");
  EXPECT_THAT(m.body, HasSubstr("korvo_agent_config_reloads_total{result=\"success\"} 1\n"));
  EXPECT_THAT(m.body, HasSubstr("korvo_agent_config_reloads_total{result=\"failure\"} 4\n"));

  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0) << a->Stderr();
  auto lines = a->Messages();
  EXPECT_EQ(count(lines, "received hangup, reloading configuration"), 5u);
  EXPECT_EQ(lines.back(), "korvo-agent stopped");
}

// What the replaced reporter has queued is sent once the reload has put a new one in force, not
// at the next flush or the stop.
TEST_F(AgentE2E, ReportsQueuedBeforeAReloadAreSent) {
  {
    auto c = cache::Cache::Open(dir_.file("cache.db"), std::chrono::minutes(10));
    ASSERT_TRUE(c) << c.error().Message();
    cache::Result r;
    r.verdict.Malicious = true;  // not known to the service: reported
    ASSERT_TRUE(korvo::testing::SetNow(**c, checker::hashIOC("fresh.example"), r));
  }
  auto a = start();
  EXPECT_THAT(PolicyRequest(policyAddress(), RcptAttrs("eve@fresh.example", "")), ::testing::StartsWith("action=REJECT"));
  EXPECT_EQ(bulkRequests(), 0u) << "held for the 30 s flush";
  a->Signal(SIGHUP);
  ASSERT_TRUE(a->WaitForLog("configuration reloaded"));
  ASSERT_TRUE(a->WaitForLog("reporter: submitted 1 reports")) << a->Stderr();
  EXPECT_EQ(bulkRequests(), 1u);
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
}

// With log_decisions every REJECT names the indicator that caused it, from both front ends;
// what the client sent is escaped. Without it (the default) nothing is logged per request.
TEST_F(AgentE2E, LogDecisionsNamesTheIndicatorOfEveryReject) {
  answer("bad.example", {.body = MaliciousAnswer("phishing")});
  int port = enableHTTP();
  for (bool logDecisions : {true, false}) {
    config_["log_decisions"] = logDecisions ? "true" : "false";
    auto a = start();
    ASSERT_TRUE(WaitForPort(port));
    EXPECT_THAT(PolicyRequest(policyAddress(), RcptAttrs("mallory@bad.example", "192.0.2.20")),
                ::testing::StartsWith("action=REJECT"));
    EXPECT_EQ(HTTPGet(port, "/check?sender_domain=bad.example").status, 200);
    EXPECT_EQ(HTTPGet(port, "/check?sender_domain=clean.example").status, 200);
    a->Signal(SIGTERM);
    EXPECT_EQ(a->Wait(), 0);
    std::vector<std::string> rejects;
    for (const auto& line : a->Messages())
      if (line.find(": reject ") != std::string::npos) rejects.push_back(line);
    if (logDecisions) {
      EXPECT_THAT(rejects, ElementsAre("policy: reject domain bad.example: Korvo Intel: phishing",
                                       "http: reject domain bad.example: Korvo Intel: phishing"));
    } else {
      EXPECT_THAT(rejects, ::testing::IsEmpty());
    }
  }
}

TEST_F(AgentE2E, RequestInProgressAtShutdownIsAnsweredAndSecondSignalIsAbsorbed) {
  answer("slow.example", {.body = "{}", .delay = 1500ms});
  int port = enableHTTP();
  auto a = start();
  ASSERT_TRUE(WaitForPort(port));
  HTTPReply httpReply;
  std::string policyReply;
  std::thread http([&] { httpReply = HTTPGet(port, "/check?sender_domain=slow.example"); });
  std::thread policy([&] { policyReply = PolicyRequest(policyAddress(), RcptAttrs("x@slow.example", "")); });
  std::this_thread::sleep_for(500ms);
  a->Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  a->Signal(SIGINT);  // absorbed: the shutdown goes on in order
  http.join();
  policy.join();
  EXPECT_EQ(a->Wait(), 0) << a->Stderr();
  EXPECT_EQ(httpReply.status, 200) << a->Stderr();
  EXPECT_EQ(httpReply.body, "{\"malicious\":false,\"action\":\"allow\"}\n");
  EXPECT_EQ(policyReply, "action=DUNNO\n\n");
  auto lines = a->Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "received terminated, shutting down"), 1);
  EXPECT_THAT(lines, ::testing::Not(Contains("received interrupt, shutting down")));
  EXPECT_EQ(lines.back(), "korvo-agent stopped");
}

// Requests still running when the HTTP deadline passes: the reporter is stopped and the cache
// closed under them, and the process ends without destroying anything they can reach (the
// sanitizers of the test build would report a use after free). A check is bounded by its own
// 3-second deadline, so a request outlives the 5-second shutdown deadline only when it starts
// late: these requests are still sending their bodies when the stop begins (so the stop waits for
// them), finish them 4 seconds into it, and their checks wait on a service that never answers in
// time.
TEST_F(AgentE2E, RequestsOutlivingTheShutdownDeadline) {
  api_.Handle("/api/v1/lookup/*", HTTPResponse{.body = "{}", .delay = 8000ms});
  int port = enableHTTP();
  auto a = start();
  ASSERT_TRUE(WaitForPort(port));
  std::vector<int> late;
  for (int i = 0; i < 50; ++i) {
    std::string body = "{\"sender_domain\":\"late" + std::to_string(i) + ".example\"}";
    std::string head = "POST /check HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    int fd = ConnectTo("127.0.0.1:" + std::to_string(port));
    ASSERT_GE(fd, 0);
    std::string first = head + body.substr(0, body.size() - 1);
    ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    late.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  auto begin = std::chrono::steady_clock::now();
  a->Signal(SIGTERM);
  std::this_thread::sleep_for(4s);
  for (int fd : late) (void)send(fd, "}", 1, MSG_NOSIGNAL);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  for (int fd : late) close(fd);
  auto lines = a->Messages();
  auto stopped = std::find(lines.begin(), lines.end(), "korvo-agent stopped");
  ASSERT_NE(stopped, lines.end()) << a->Stderr();
  auto deadline = std::find(lines.begin(), lines.end(), "httpcheck shutdown error: context deadline exceeded");
  EXPECT_LT(deadline, stopped) << a->Stderr();
  EXPECT_THAT(a->Stderr(), ::testing::Not(HasSubstr("Sanitizer")));
}

// ---- Tests that need the DNS stand-in on the system resolver's port (private namespaces). ----

class AgentE2EWithDNS : public AgentE2E {
 protected:
  // Runs the rest of the test in private namespaces (false in the parent, which has then checked
  // the child's outcome): the system resolver asks the DNS stand-in, and the DNSBL is on.
  bool inPrivateNetwork() {
    if (!korvo::testing::EnterPrivateNetwork()) return false;
    korvo::testing::MountFileOver(dir_, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    dns_ = std::make_unique<DNSServer>(53);
    dns_->SetDefault(DNSAnswer::NXDomain());
    config_["dnsbl_enabled"] = "true";
    return !HasFatalFailure();
  }
  std::unique_ptr<DNSServer> dns_;
};

TEST_F(AgentE2EWithDNS, BlocklistedClientIsRejectedAndReportedAfterTheStopLine) {
  if (!inPrivateNetwork()) return;
  dns_->Set("66.2.0.192.bl.example", DNSAnswer::Addresses({"127.0.0.2"}));
  auto a = start();
  EXPECT_EQ(PolicyRequest(policyAddress(), RcptAttrs("bob@clean.example", "192.0.2.66")),
            "action=REJECT 550 IP 192.0.2.66 listed in bl.example\n\n");
  EXPECT_EQ(bulkRequests(), 0u);  // queued until the tick or the stop
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0) << a->Stderr();
  ASSERT_EQ(bulkRequests(), 1u);
  for (const auto& r : api_.Requests()) {
    if (r.path != "/api/v1/reports/bulk") continue;
    EXPECT_THAT(r.body, HasSubstr(R"("ioc_type":"ip","ioc_value":"192.0.2.66")"));
    EXPECT_THAT(r.body, HasSubstr("Postfix policy check. Sender=bob@clean.example, Client=192.0.2.66"));
  }
  auto lines = a->Messages();
  auto stopped = std::find(lines.begin(), lines.end(), "korvo-agent stopped");
  auto submitted = std::find(lines.begin(), lines.end(), "reporter: submitted 1 reports");
  ASSERT_NE(stopped, lines.end());
  ASSERT_NE(submitted, lines.end());
  EXPECT_LT(stopped, submitted);
}

TEST_F(AgentE2EWithDNS, EmptyConfigurationRunsOnTheDefaults) {
  if (!inPrivateNetwork()) return;
  // A private /var/run and /var/lib/korvo in this mount namespace.
  for (const char* d : {"/var/run", "/var/lib"}) {
    ASSERT_EQ(::mount("tmpfs", d, "tmpfs", 0, "mode=0755"), 0) << d << ": " << std::strerror(errno);
  }
  ASSERT_EQ(::mkdir("/var/run/korvo", 0755), 0);
  ASSERT_EQ(::mkdir("/var/lib/korvo", 0750), 0);
  auto a = std::make_unique<Agent>(dir_.write("empty.yml", ""));
  ASSERT_TRUE(a->WaitForLog("policy: listening on")) << a->Stderr();
  // The start line may come before or after the listening line.
  EXPECT_TRUE(a->WaitForLog("korvo-agent v" + kVersion +
                            " started (policy=unix:///var/run/korvo/agent.sock, http_enabled=false)"))
      << a->Stderr();
  struct stat st{};
  ASSERT_EQ(stat("/var/run/korvo/agent.sock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The default service is out of reach here: the lookup fails, the DNSBL (on) is asked.
  dns_->Set("listed.example.dnsbl.korvo-intel.net", DNSAnswer::Addresses({"127.0.0.2"}));
  EXPECT_EQ(PolicyRequest("unix:/var/run/korvo/agent.sock", RcptAttrs("x@listed.example", "")),
            "action=REJECT 550 domain listed.example listed in dnsbl.korvo-intel.net\n\n");
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0) << a->Stderr();
  EXPECT_EQ(stat("/var/lib/korvo/cache.db", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvo::e2e
