// redis-server and redis-sentinel as child processes of a test.
#include "testing/redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvo::testing {
namespace {

void run(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(argv, std::chrono::seconds(20));
  if (r.exitCode != 0) throw std::runtime_error("test certificate: " + argv[1] + " failed: " + r.err);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void waitReady(int port, pid_t pid, const std::string& logFile) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::string r = RedisCommand(port, {"PING"});
    if (r == "PONG" || r.starts_with("NOAUTH")) return;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(logFile);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  throw std::runtime_error("redis on port " + std::to_string(port) + " did not start: " + log);
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGCONT);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

void flatten(const redisReply* r, std::string& out) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: out += std::to_string(r->integer); break;
    case REDIS_REPLY_NIL: out += "(nil)"; break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += "\n";
        flatten(r->element[i], out);
      }
      break;
    default: out.append(r->str, r->len);
  }
}

}  // namespace

TestCert MakeTestCert(const std::string& dir, const std::string& name) {
  TestCert c{dir + "/" + name + "-ca.pem", dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  std::string caKey = dir + "/" + name + "-ca.key", csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
       "-subj", "/CN=" + name + " test CA", "-keyout", caKey, "-out", c.caFile});
  run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=127.0.0.1", "-keyout", c.keyFile, "-out", csr});
  run({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey, "-CAcreateserial", "-days", "2",
       "-extfile", ext, "-out", c.certFile});
  return c;
}

std::string RedisCommand(int port, const std::vector<std::string>& argv, const std::string& password) {
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (c == nullptr || c->err) {
    if (c) redisFree(c);
    return "(no connection)";
  }
  redisSetTimeout(c, tv);
  auto command = [&](const std::vector<std::string>& args) {
    std::vector<const char*> p;
    std::vector<size_t> l;
    for (const auto& a : args) {
      p.push_back(a.data());
      l.push_back(a.size());
    }
    return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), p.data(), l.data()));
  };
  if (!password.empty()) {
    if (redisReply* r = command({"AUTH", password})) freeReplyObject(r);
  }
  std::string out = "(no reply)";
  if (redisReply* r = command(argv)) {
    out.clear();
    flatten(r, out);
    freeReplyObject(r);
  }
  redisFree(c);
  return out;
}

std::vector<std::string> ReadmeAgentACL(const std::string& password) {
  std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/README.md");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ACL SETUSER korvo ")) continue;
    std::vector<std::string> argv;
    std::istringstream words(line);
    for (std::string w; words >> w;) argv.push_back(w == ">AGENT_PASSWORD" ? ">" + password : w);
    return argv;
  }
  throw std::runtime_error("README.md gives no \"ACL SETUSER korvo ...\" line");
}

RedisServer::RedisServer(RedisServerOptions opts) : opts_(std::move(opts)) {
  port_ = FreePort();
  plainPort_ = opts_.tls ? FreePort() : port_;
  if (opts_.tls) cert_ = MakeTestCert(dir_.path(), "redis");
  Start();
}

RedisServer::~RedisServer() { end(pid_); }

void RedisServer::Start() {
  std::vector<std::string> argv{"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(plainPort_),
                                "--save", "", "--appendonly", "no", "--dir", dir_.path(), "--daemonize", "no",
                                // A replica gets its first copy at once: by default the server waits
                                // 5 s for further replicas to share the transfer, as long as the
                                // tests give a replica's link to come up.
                                "--repl-diskless-sync-delay", "0"};
  if (opts_.tls) {
    std::vector<std::string> tls{"--tls-port",         std::to_string(port_), "--tls-cert-file", cert_.certFile,
                                 "--tls-key-file",     cert_.keyFile,         "--tls-ca-cert-file", cert_.caFile,
                                 "--tls-auth-clients", "no"};
    argv.insert(argv.end(), tls.begin(), tls.end());
  }
  if (opts_.replicaOf > 0) {
    argv.push_back("--replicaof");
    argv.push_back("127.0.0.1 " + std::to_string(opts_.replicaOf));
  }
  argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
  std::string log = dir_.file("redis.log");
  pid_ = spawn(argv, log);
  waitReady(plainPort_, pid_, log);
}

void RedisServer::Pause() { kill(pid_, SIGSTOP); }
void RedisServer::Resume() { kill(pid_, SIGCONT); }
void RedisServer::Kill() { end(pid_); }

RedisSentinel::RedisSentinel(int masterPort, const std::string& master) : port_(FreePort()) {
  std::string conf = dir_.write("sentinel.conf", "port " + std::to_string(port_) +
                                                     "\nbind 127.0.0.1\ndaemonize no\ndir " + dir_.path() +
                                                     "\nsentinel monitor " + master + " 127.0.0.1 " +
                                                     std::to_string(masterPort) + " 1\nsentinel down-after-milliseconds " +
                                                     master + " 1000\nsentinel failover-timeout " + master + " 3000\n");
  std::string log = dir_.file("sentinel.log");
  pid_ = spawn({"redis-sentinel", conf}, log);
  waitReady(port_, pid_, log);
}

RedisSentinel::~RedisSentinel() { end(pid_); }

}  // namespace korvo::testing
