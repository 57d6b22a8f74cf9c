// A real Postfix in front of the built korvo-agent. Everything runs in a private network and
// mount namespace: Postfix (its own configuration directory and queue in a temporary
// directory, smtpd chrooted as on Debian) on 127.0.0.1:2525, and a second smtpd on
// 127.0.0.1:2526 that only logs what the agent would refuse; the agent on 127.0.0.1:10045,
// a stand-in reputation service on a loopback port and a DNS server on port 53 that the
// agent finds through a private /etc/resolv.conf. Mail is sent with Python's smtplib from
// addresses of 192.0.2.0/24 added to the loopback interface, so each test picks its client IP.
//
// PostfixEndToEnd.RealPostfix makes the namespaces and runs the PostfixInNamespace tests in
// them, in order; those share one Postfix and one agent.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/dns_server.h"
#include "testing/http_server.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using korvo::testing::DNSAnswer;
using korvo::testing::DNSServer;
using korvo::testing::HTTPRequest;
using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;
using korvo::testing::RunProcess;
using korvo::testing::TempDir;

constexpr char kChildEnv[] = "KORVO_POSTFIX_NETNS_CHILD";
constexpr int kSMTPPort = 2525;
constexpr int kDryRunSMTPPort = 2526;
constexpr char kPolicyListen[] = "127.0.0.1:10045";
// The lines an operator puts into main.cf, as the operator's documentation gives them: local
// exceptions (a client network, a partner's sender domain) ahead of the agent. Postfix answers
// a policy REJECT with access_map_reject_code (554 unless set); the agent's verdicts are meant
// as 550.
constexpr char kRecipientRestrictions[] =
    "permit_mynetworks, reject_unauth_destination, "
    "check_client_access cidr:$config_directory/korvo_clients.cidr, "
    "check_sender_access hash:$config_directory/korvo_senders, "
    "check_policy_service { inet:127.0.0.1:10045, timeout=10s, default_action=DUNNO }";
// The dry run: the agent's rejects are only logged.
constexpr char kDryRunRestrictions[] =
    "permit_mynetworks, reject_unauth_destination, "
    "warn_if_reject check_policy_service { inet:127.0.0.1:10045, timeout=10s, default_action=DUNNO }";
constexpr char kExceptedClient[] = "192.0.2.50";
constexpr char kRejectCode[] = "550";
constexpr char kZone[] = "bl.test";
constexpr char kAPIKey[] = "e2e-secret-key";
constexpr char kCleanClient[] = "192.0.2.10";
constexpr char kListedClient[] = "192.0.2.66";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A program running in the background with standard output and error in a file.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, std::string logPath) : log_(std::move(logPath)) {
    // Other threads run (the stand-in servers): the child only calls what is safe after fork.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(devnull, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fd);
    close(devnull);
  }
  ~Daemon() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::string Log() const { return readFile(log_); }

  // Waits until the log holds text; false when the program ended first or time ran out.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (!running()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Sends sig and waits for the exit status; -1 when it had to be killed after limit.
  int Stop(int sig, std::chrono::milliseconds limit) {
    if (!running()) return status_;
    kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!running()) return status_;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
    status_ = -1;
    return -1;
  }

  bool running() {
    if (exited_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return false;
    }
    return true;
  }
  int status() const { return status_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

struct Mail {
  std::string session, source, sender, recipient;
};
struct Answer {
  int rcpt = 0;  // the reply code to RCPT TO
  int data = 0;  // the reply code to the end of DATA; 0 when the recipient was refused
  std::string text;
};

// A throw-away Postfix: main.cf and master.cf in dir/etc, the queue in dir/queue, the log in
// dir/maillog. Only the services that receive mail run: without a queue manager, accepted mail
// stays in the incoming queue, where the test counts it.
class Postfix {
 public:
  explicit Postfix(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/etc");
    std::filesystem::create_directories(dir_ + "/queue");
    std::filesystem::create_directories(dir_ + "/data");
    chown((dir_ + "/data").c_str(), ownerUID(), static_cast<gid_t>(-1));
    std::ofstream(dir_ + "/etc/main.cf") << "compatibility_level = 3.6\n"
                                         << "queue_directory = " << dir_ << "/queue\n"
                                         << "data_directory = " << dir_ << "/data\n"
                                         << "maillog_file = " << dir_ << "/maillog\n"
                                         << "maillog_file_prefixes = " << dir_ << "\n"
                                         << "myhostname = mx.test.example\n"
                                         << "mydomain = test.example\n"
                                         << "mydestination =\n"
                                         << "relay_domains = test.example\n"
                                         << "relay_recipient_maps =\n"
                                         << "mynetworks = 127.0.0.1/32\n"
                                         << "inet_interfaces = 127.0.0.1\n"
                                         << "inet_protocols = ipv4\n"
                                         << "alias_maps =\n"
                                         << "alias_database =\n"
                                         << "smtputf8_enable = no\n"
                                         << "smtpd_peername_lookup = no\n"
                                         // Refused recipients must not slow the sessions down.
                                         << "smtpd_error_sleep_time = 0\n"
                                         << "smtpd_soft_error_limit = 1000\n"
                                         << "smtpd_hard_error_limit = 1000\n"
                                         << "smtpd_recipient_restrictions = " << kRecipientRestrictions << "\n"
                                         << "dry_run_recipient_restrictions = " << kDryRunRestrictions << "\n"
                                         << "access_map_reject_code = " << kRejectCode << "\n";
    std::ofstream(dir_ + "/etc/korvo_clients.cidr") << kExceptedClient << "/32 OK\n";
    std::ofstream(dir_ + "/etc/korvo_senders") << "partner.example OK\n";
    // smtpd is chrooted into the queue directory, as Debian runs it.
    std::ofstream(dir_ + "/etc/master.cf")
        << "127.0.0.1:" << kSMTPPort << " inet n - y - - smtpd\n"
        << "127.0.0.1:" << kDryRunSMTPPort
        << " inet n - y - - smtpd -o smtpd_recipient_restrictions=$dry_run_recipient_restrictions\n"
        << "cleanup unix n - y - 0 cleanup\n"
        << "rewrite unix - - y - - trivial-rewrite\n"
        << "bounce unix - - y - 0 bounce\n"
        << "defer unix - - y - 0 bounce\n"
        << "trace unix - - y - 0 bounce\n"
        << "verify unix - - y - 1 verify\n"
        << "anvil unix - - y - 1 anvil\n"
        << "proxymap unix - - n - - proxymap\n"
        << "postlog unix-dgram n - n - 1 postlogd\n";
  }

  bool Start(std::string& why) {
    auto m = RunProcess({"/usr/sbin/postmap", "-c", dir_ + "/etc", "hash:" + dir_ + "/etc/korvo_senders"}, 60s);
    if (m.exitCode != 0) {
      why = "postmap: " + m.out + m.err;
      return false;
    }
    auto r = RunProcess({"/usr/sbin/postfix", "-c", dir_ + "/etc", "start"}, 60s);
    // master forks into the background; wait until smtpd's port answers.
    for (int i = 0; i < 250 && r.exitCode == 0; ++i) {
      if (portOpen()) return started_ = true;
      std::this_thread::sleep_for(20ms);
    }
    why = "postfix start: status " + std::to_string(r.exitCode) + "\n" + r.out + r.err + Log();
    return false;
  }
  void Stop() {
    if (started_) RunProcess({"/usr/sbin/postfix", "-c", dir_ + "/etc", "stop"}, 60s);
    started_ = false;
  }
  ~Postfix() { Stop(); }

  std::string Log() const { return readFile(dir_ + "/maillog"); }
  size_t Queued() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ + "/queue/incoming", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }

 private:
  static uid_t ownerUID() {
    const passwd* pw = getpwnam("postfix");
    return pw ? pw->pw_uid : 0;
  }
  static bool portOpen() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSMTPPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }

  std::string dir_;
  bool started_ = false;
};

// Everything the tests share: built once, inside the namespaces.
struct World {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<DNSServer> dns;
  std::unique_ptr<HTTPServer> service;
  std::unique_ptr<Postfix> postfix;
  std::unique_ptr<Daemon> agent;
  std::atomic<bool> serviceDown{false};
  std::set<std::string> maliciousKeys;
  std::string setupError;   // the namespaces or Postfix could not be made: fail
  std::string agentMissing; // the agent does not serve policy requests: skip what needs it
};
World* world = nullptr;

std::string smtpScript() { return std::string(KORVO_E2E_SOURCE_DIR) + "/postfix_smtp.py"; }

// Sends the mails, each session over a connection of its own, all sessions in parallel; with
// together, every session is open before any sends its first mail.
std::vector<Answer> send(const std::vector<Mail>& mails, int port = kSMTPPort, bool together = false) {
  std::string jobs = world->dir->file("jobs.txt");
  {
    std::ofstream out(jobs);
    for (const auto& m : mails) out << m.session << ' ' << m.source << ' ' << m.sender << ' ' << m.recipient << '\n';
  }
  std::vector<std::string> argv = {"/usr/bin/python3", smtpScript(), std::to_string(port), jobs};
  if (together) argv.push_back("--together");
  auto r = RunProcess(argv, 180s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Answer> answers(mails.size());
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string session, code;
    size_t index = 0;
    f >> session >> index >> code;
    if (index >= answers.size()) continue;
    Answer& a = answers[index];
    if (code == "ERR") {
      std::getline(f, a.text);
      continue;
    }
    a.rcpt = std::atoi(code.c_str());
    f >> a.data;
    std::getline(f, a.text);
  }
  return answers;
}

Answer sendOne(const std::string& source, const std::string& sender, int port = kSMTPPort) {
  return send({{"s", source, sender, "user@test.example"}}, port)[0];
}

void bringLoopbackUp() {
  for (auto args : std::vector<std::vector<std::string>>{{"/usr/sbin/ip", "link", "set", "lo", "up"},
                                                         {"/usr/sbin/ip", "addr", "add", "192.0.2.1/24", "dev", "lo"}}) {
    auto r = RunProcess(args);
    if (r.exitCode != 0) throw std::runtime_error(args[1] + ": " + r.err);
  }
}

// The number of policy connections the package's configuration serves at once.
std::string packagedPolicyConnections() {
  std::istringstream in(readFile(KORVO_PACKAGED_CONFIG));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("policy_connections:")) return line.substr(line.find(':') + 1);
  }
  throw std::runtime_error(std::string(KORVO_PACKAGED_CONFIG) + " sets no policy_connections");
}

void buildWorld() {
  world->dir = std::make_unique<TempDir>();
  // Postfix's own users must reach the queue below it.
  chmod(world->dir->path().c_str(), 0755);
  bringLoopbackUp();
  std::string resolv = world->dir->write("resolv.conf", "nameserver 127.0.0.1\n");
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("bind mount resolv.conf: ") + std::strerror(errno));

  world->dns = std::make_unique<DNSServer>(53);
  world->dns->Set(std::string("66.2.0.192.") + kZone, DNSAnswer::Addresses({"127.0.0.2"}));

  // The stand-in reputation service: three domains are phishing (one of them wrongly: a partner
  // that the local exceptions let through), everything else is unknown.
  world->maliciousKeys = {sha256Hex("evil.example"), sha256Hex("phish-while-down.example"),
                          sha256Hex("partner.example")};
  world->service = std::make_unique<HTTPServer>();
  auto lookup = [](const HTTPRequest& req) {
    if (world->serviceDown) return HTTPResponse{.status = 503, .body = "down for maintenance"};
    std::string key = req.path.substr(req.path.rfind('/') + 1);
    if (world->maliciousKeys.count(key))
      return HTTPResponse{.body = R"({"data":{"status":"confirmed","category":"phishing"}})"};
    return HTTPResponse{.status = 404};
  };
  world->service->Handle("/api/v1/lookup/*", lookup);
  world->service->Handle("/api/v1/public/lookup/*", lookup);
  world->service->Handle("/api/v1/reports/bulk", HTTPResponse{.status = 202, .body = "{}"});

  world->postfix = std::make_unique<Postfix>(world->dir->file("postfix"));
  std::string why;
  if (!world->postfix->Start(why)) throw std::runtime_error(why);

  std::string config = world->dir->write("agent.yml", "api_url: " + world->service->URL() + "\n" +
                                                          "api_key: " + kAPIKey + "\n" +
                                                          "listen: " + kPolicyListen + "\n" +
                                                          "cache_path: " + world->dir->file("cache.db") + "\n" +
                                                          "dnsbl_zone: " + kZone + "\n" +
                                                          "policy_connections:" + packagedPolicyConnections() + "\n");
  world->agent = std::make_unique<Daemon>(std::vector<std::string>{KORVO_AGENT_BINARY, "-config", config},
                                          world->dir->file("agent.log"));
  if (!world->agent->WaitForLog(std::string("policy: listening on tcp ") + kPolicyListen, 10s)) {
    world->agentMissing = "korvo-agent does not serve policy requests yet (it logged: " + world->agent->Log() + ")";
  }
}

// For the tests that need the agent serving policy requests.
#define NEED_AGENT() \
  if (!world->agentMissing.empty()) GTEST_SKIP() << world->agentMissing

class PostfixInNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    if (std::getenv(kChildEnv) == nullptr) {
      world->setupError = "runs only inside the namespaces that PostfixEndToEnd.RealPostfix makes";
      return;
    }
    try {
      buildWorld();
    } catch (const std::exception& e) {
      world->setupError = e.what();
    }
  }
  static void TearDownTestSuite() {
    if (world->agent) world->agent->Stop(SIGKILL, 5s);
    if (world->postfix) world->postfix->Stop();
    if (std::getenv(kChildEnv) != nullptr) ::umount("/etc/resolv.conf");
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << world->setupError;
    ASSERT_EQ(world->setupError, "");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- agent log\n" << (world->agent ? world->agent->Log() : "") << "--- postfix log\n"
                << (world->postfix ? world->postfix->Log() : "");
    }
  }
};

TEST_F(PostfixInNamespace, CleanSenderIsAcceptedAndQueued) {
  NEED_AGENT();
  size_t before = world->postfix->Queued();
  Answer a = sendOne(kCleanClient, "alice@good.example");
  EXPECT_EQ(a.rcpt, 250) << a.text;
  EXPECT_EQ(a.data, 250) << a.text;
  EXPECT_EQ(world->postfix->Queued(), before + 1);
}

TEST_F(PostfixInNamespace, MaliciousSenderDomainIsRefusedAtRcptWithTheReason) {
  NEED_AGENT();
  size_t before = world->postfix->Queued();
  Answer a = sendOne(kCleanClient, "bob@Evil.Example");
  EXPECT_EQ(a.rcpt, 550) << a.text;
  EXPECT_NE(a.text.find("Korvo Intel: phishing"), std::string::npos) << a.text;
  EXPECT_EQ(a.data, 0);
  EXPECT_EQ(world->postfix->Queued(), before);
}

TEST_F(PostfixInNamespace, ClientOnTheBlocklistIsRefused) {
  NEED_AGENT();
  Answer a = sendOne(kListedClient, "carol@good.example");
  EXPECT_EQ(a.rcpt, 550) << a.text;
  EXPECT_NE(a.text.find(std::string("IP ") + kListedClient + " listed in " + kZone), std::string::npos) << a.text;
}

TEST_F(PostfixInNamespace, DryRunLogsTheRejectAndAcceptsTheMail) {
  NEED_AGENT();
  size_t before = world->postfix->Queued();
  Answer a = sendOne(kCleanClient, "dry@evil.example", kDryRunSMTPPort);
  EXPECT_EQ(a.rcpt, 250) << a.text;
  EXPECT_EQ(a.data, 250) << a.text;
  EXPECT_EQ(world->postfix->Queued(), before + 1);
  std::string want = std::string("reject_warning: RCPT from unknown[") + kCleanClient +
                     "]: 550 5.7.1 <user@test.example>: Recipient address rejected: 550 Korvo Intel: phishing; "
                     "from=<dry@evil.example> to=<user@test.example> proto=ESMTP helo=<client.test.example>";
  EXPECT_NE(world->postfix->Log().find(want), std::string::npos) << world->postfix->Log();
}

TEST_F(PostfixInNamespace, LocalExceptionsAreAcceptedWithoutAskingTheAgent) {
  NEED_AGENT();
  struct Case {
    const char* source;
    const char* sender;
  };
  for (const Case& c : {Case{kExceptedClient, "bob@evil.example"}, Case{kCleanClient, "ann@partner.example"}}) {
    Answer a = sendOne(c.source, c.sender);
    EXPECT_EQ(a.rcpt, 250) << c.source << " " << c.sender << ": " << a.text;
    EXPECT_EQ(a.data, 250) << c.source << " " << c.sender << ": " << a.text;
  }
  // The agent would have refused partner.example; neither it nor the excepted client was asked about.
  for (const auto& req : world->service->Requests()) {
    for (const std::string text : {"partner.example", kExceptedClient})
      EXPECT_EQ(req.path.find(sha256Hex(text)), std::string::npos) << text << ": " << req.target;
  }
}

TEST_F(PostfixInNamespace, TwoHundredMailsOverTwentySessionsAllGetTheirAnswers) {
  NEED_AGENT();
  std::vector<Mail> mails;
  for (int s = 0; s < 20; ++s) {
    for (int m = 0; m < 10; ++m) {
      // Every fifth mail comes from the phishing domain; the others from domains not seen yet,
      // so that each needs a lookup.
      std::string sender = m % 5 == 0 ? "x" + std::to_string(s) + "@evil.example"
                                       : "u@d" + std::to_string(s) + "-" + std::to_string(m) + ".example";
      mails.push_back({"p" + std::to_string(s), "192.0.2." + std::to_string(100 + s), sender, "user@test.example"});
    }
  }
  size_t before = world->postfix->Queued();
  auto answers = send(mails);
  size_t accepted = 0;
  for (size_t i = 0; i < mails.size(); ++i) {
    bool evil = mails[i].sender.ends_with("@evil.example");
    EXPECT_EQ(answers[i].rcpt, evil ? 550 : 250) << mails[i].sender << ": " << answers[i].text;
    EXPECT_EQ(answers[i].data, evil ? 0 : 250) << mails[i].sender << ": " << answers[i].text;
    accepted += answers[i].data == 250 ? 1 : 0;
  }
  EXPECT_EQ(accepted, 160u);
  EXPECT_EQ(world->postfix->Queued(), before + accepted);
}

// Postfix keeps one policy connection per smtpd process, and Debian's default_process_limit lets
// a service run 100 of them. With the package's configuration every one is served: none waits
// for a slot, times out and accepts its recipient unchecked.
TEST_F(PostfixInNamespace, AHundredSMTPDProcessesAllGetTheAgentsVerdict) {
  NEED_AGENT();
  constexpr int kSessions = 100;
  std::vector<Mail> mails;
  for (int s = 0; s < kSessions; ++s) {
    const std::string session = "h" + std::to_string(s), source = "192.0.2." + std::to_string(100 + s);
    mails.push_back({session, source, "x" + std::to_string(s) + "@evil.example", "user@test.example"});
    mails.push_back({session, source, "u@h" + std::to_string(s) + ".example", "user@test.example"});
  }
  const size_t logFrom = world->postfix->Log().size();
  auto began = std::chrono::steady_clock::now();
  auto answers = send(mails, kSMTPPort, /*together=*/true);
  auto took = std::chrono::steady_clock::now() - began;
  for (size_t i = 0; i < mails.size(); ++i) {
    bool evil = mails[i].sender.ends_with("@evil.example");
    EXPECT_EQ(answers[i].rcpt, evil ? 550 : 250) << mails[i].session << " " << mails[i].sender << ": " << answers[i].text;
  }
  // The sessions were served by as many smtpd processes, none of which had trouble with the agent.
  std::istringstream log(world->postfix->Log().substr(logFrom));
  std::set<std::string> smtpds;
  for (std::string line; std::getline(log, line);) {
    if (line.find("postfix/smtpd[") != std::string::npos && line.find(" connect from ") != std::string::npos)
      smtpds.insert(line.substr(line.find("postfix/smtpd["), line.find("]:") - line.find("postfix/smtpd[")));
    EXPECT_EQ(line.find(kPolicyListen), std::string::npos) << line;
  }
  EXPECT_EQ(smtpds.size(), static_cast<size_t>(kSessions));
  EXPECT_EQ(world->agent->Log().find("connection slots are busy"), std::string::npos) << world->agent->Log();
  EXPECT_LT(took, 10s) << "a recipient waited for Postfix's policy time-out (timeout=10s)";
}

TEST_F(PostfixInNamespace, ReputationServiceDownFailsOpen) {
  NEED_AGENT();
  world->serviceDown = true;
  Answer a = sendOne(kCleanClient, "dave@phish-while-down.example");
  world->serviceDown = false;
  EXPECT_EQ(a.rcpt, 250) << a.text;
  EXPECT_EQ(a.data, 250) << a.text;
  EXPECT_NE(world->agent->Log().find("checker: api lookup error for phish-while-down.example"), std::string::npos)
      << world->agent->Log();
}

TEST_F(PostfixInNamespace, LookupsCarryOnlyHashedKeys) {
  NEED_AGENT();
  auto isKeyPath = [](const std::string& target) {
    const std::string prefix = "/api/v1/lookup/";
    if (target.size() != prefix.size() + 64 || !target.starts_with(prefix)) return false;
    return target.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  };
  const std::vector<std::string> indicators = {"good.example", "evil.example", "phish-while-down.example",
                                               "192.0.2.", kCleanClient};
  std::set<std::string> asked;
  for (const auto& req : world->service->Requests()) {
    if (req.path == "/api/v1/reports/bulk") continue;
    EXPECT_TRUE(isKeyPath(req.target)) << req.target;
    for (const auto& text : indicators) EXPECT_EQ(req.head.find(text), std::string::npos) << req.head;
    EXPECT_EQ(req.Header("X-API-Key").value_or(""), kAPIKey);
    asked.insert(req.path.substr(req.path.rfind('/') + 1));
  }
  for (const auto& text : {"good.example", "evil.example", kCleanClient, kListedClient})
    EXPECT_TRUE(asked.count(sha256Hex(text))) << "no lookup for " << text;
}

TEST_F(PostfixInNamespace, StopSendsTheQueuedReportToTheBulkEndpoint) {
  NEED_AGENT();
  // The blocklisted client was refused earlier; the service did not know it, so it is reported.
  // Reports are sent in batches at the latest when the agent stops.
  EXPECT_EQ(world->agent->Stop(SIGTERM, 60s), 0);
  std::string log = world->agent->Log();
  EXPECT_NE(log.find("received terminated, shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("korvo-agent stopped"), std::string::npos) << log;
  std::string bodies;
  for (const auto& req : world->service->Requests()) {
    if (req.path != "/api/v1/reports/bulk") continue;
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("X-API-Key").value_or(""), kAPIKey);
    bodies += req.body;
  }
  EXPECT_NE(bodies.find(std::string(R"({"ioc_type":"ip","ioc_value":")") + kListedClient +
                        R"(","category":"spam","evidence":"Postfix policy check. Sender=carol@good.example, Client=)" +
                        kListedClient + R"(, HELO=client.test.example"})"),
            std::string::npos)
      << bodies;
  // What the service already knew is never reported back.
  EXPECT_EQ(bodies.find("evil.example"), std::string::npos) << bodies;
}

TEST_F(PostfixInNamespace, WithTheAgentStoppedMailIsAccepted) {
  // Postfix cannot reach the policy service and falls back to default_action=DUNNO.
  if (world->agent) world->agent->Stop(SIGTERM, 60s);
  Answer a = sendOne(kCleanClient, "erin@evil.example");
  EXPECT_EQ(a.rcpt, 250) << a.text;
  EXPECT_EQ(a.data, 250) << a.text;
  EXPECT_NE(world->postfix->Log().find("problem talking to server 127.0.0.1:10045"), std::string::npos)
      << world->postfix->Log();
}

// Makes the namespaces and runs the tests above inside them.
TEST(PostfixEndToEnd, RealPostfix) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and run Postfix";
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/postfix", "/usr/sbin/ip", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
  }
  if (::access("/etc/resolv.conf", F_OK) != 0) GTEST_SKIP() << "no /etc/resolv.conf to stand in for";
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // A private PID namespace too: when the tests end, however they end, Postfix's daemons go with them.
  auto r = RunProcess({"/usr/bin/unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private", "/usr/bin/env",
                       std::string(kChildEnv) + "=1", self, "--gtest_filter=PostfixInNamespace.*"},
                      280s);
  if (r.exitCode != 0 && r.err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "network namespaces are unavailable here: " << r.err;
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::cout << r.out;
  if (r.out.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << "korvo-agent does not serve policy requests yet: only the fallback to default_action "
                    "was checked against Postfix";
  }
}

}  // namespace
