// The end-to-end harness: the built agent as a child process, and its sockets, signals and log.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace korvo::e2e {

using Clock = std::chrono::steady_clock;

// The prefix is a launcher command put before the agent's own arguments. It has to end in an exec
// of the agent, as prlimit does, for pid_ to be the agent and not the launcher. Both are run by
// execv, which does not search PATH; a failed exec shows as exit status 127.
Agent::Agent(const std::string& configPath, std::vector<std::string> prefix) {
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back(KORVO_AGENT_BINARY);
  argv.push_back("-config");
  argv.push_back(configPath);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(p[1], 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // The test runner may block signals; the agent must start as a shell would start it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The reader sees the end of the stream only once no write end is left open, this one included.
  close(p[1]);
  reader_ = std::thread([this, fd = p[0]] { readLoop(fd); });
}

// The process must be gone before the join, because the reader runs until stderr closes. A thread
// still joinable at destruction would terminate the test runner.
Agent::~Agent() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void Agent::readLoop(int fd) {
  char buf[4096];
  std::string partial;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken after read returns, so a silent agent does not keep Messages or Stderr waiting for the
    // lock.
    std::lock_guard lock(mu_);
    err_.append(buf, static_cast<size_t>(n));
    partial.append(buf, static_cast<size_t>(n));
    // A read can end in mid-line: chunks "ab" and "c\nd" give the line "abc" and leave "d" in
    // partial. Text never closed by a line feed reaches err_ but not lines_.
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      lines_.push_back(line.size() >= 20 && line[4] == '/' ? line.substr(20) : line);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // Wakes waiters when the agent has died, so they need not sit out their limit.
  eof_ = true;
  cv_.notify_all();
}

// Searches every line since the start, so text logged before the call counts too. The wait also
// ends at the end of the stream; the second search tells whether the text came or the agent merely
// stopped writing.
bool Agent::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return eof_;
  }) && [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }();
}

std::vector<std::string> Agent::Messages() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Agent::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

void Agent::Signal(int sig) {
  // The agent registers its signals (the stop signals and SIGHUP) just before its start line.
  WaitForLog(" started (policy=", std::chrono::seconds(5));
  SignalNow(sig);
}

// The check matters because a reaped pid may be given to another process.
void Agent::SignalNow(int sig) {
  if (Running()) kill(pid_, sig);
}

// Also reaps the child. waitpid yields an exit status only once, so it is stored in status_ and
// later calls answer from there. An error from waitpid counts as not running and leaves status_
// empty.
bool Agent::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return r == 0;
}

// Returns the exit status, or -1 when the agent was ended by a signal, had to be killed at the
// limit, or left no status. Calling it again gives the stored result.
int Agent::Wait(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Running()) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = st;
    return -1;
  }
  if (reader_.joinable()) reader_.join();  // every line the agent wrote has been read
  if (!status_ || !WIFEXITED(*status_)) return -1;
  return WEXITSTATUS(*status_);
}

int ConnectTo(const std::string& address) {
  if (address.starts_with("unix:")) {
    std::string path = address.substr(5);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  auto colon = address.rfind(':');
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

bool sendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    // send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the test runner.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until done(buffer) or the peer closes or the limit passes.
template <class Done>
std::string readUntil(int fd, std::chrono::milliseconds limit, Done done) {
  std::string got;
  auto end = Clock::now() + limit;
  char buf[4096];
  // The limit covers the whole reply, not each read. What has arrived is returned even when done
  // was never met, so callers check for completeness themselves.
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

// Attributes go out one per line and a blank line ends the request; the reply ends the same way,
// and its blank line is part of the result. A reply cut short is returned as "".
std::string PolicyRequest(const std::string& address, const std::vector<std::string>& attrs,
                          std::chrono::milliseconds limit) {
  int fd = ConnectTo(address);
  if (fd < 0) return "";
  std::string req;
  for (const auto& a : attrs) req += a + "\n";
  req += "\n";
  std::string got;
  if (sendAll(fd, req)) got = readUntil(fd, limit, [](const std::string& s) { return s.find("\n\n") != std::string::npos; });
  close(fd);
  return got.find("\n\n") == std::string::npos ? "" : got;
}

std::vector<std::string> RcptAttrs(const std::string& sender, const std::string& clientAddress) {
  return {"request=smtpd_access_policy", "protocol_state=RCPT", "protocol_name=ESMTP",
          "client_address=" + clientAddress, "client_name=mail.example.net", "reverse_client_name=mail.example.net",
          "helo_name=mail.example.net", "sender=" + sender, "recipient=user@example.org", "recipient_count=0",
          "queue_id=", "instance=1a2b.5f1c.3d4e.0", "size=0", "etrn_domain=", "stress=", "sasl_method=",
          "sasl_username=", "sasl_sender=", "ccert_subject=", "ccert_issuer=", "ccert_fingerprint=",
          "encryption_protocol=", "encryption_cipher=", "encryption_keysize=0", "server_address=127.0.0.1",
          "server_port=25", "policy_context="};
}

HTTPReply HTTPGet(int port, const std::string& target, std::chrono::milliseconds limit) {
  HTTPReply r;
  int fd = ConnectTo("127.0.0.1:" + std::to_string(port));
  if (fd < 0) return r;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  // The predicate never holds, so reading goes on until the server closes, which "Connection:
  // close" asks for, or the limit passes. The body is kept as received, with no decoding of
  // transfer encodings.
  if (sendAll(fd, req)) got = readUntil(fd, limit, [](const std::string&) { return false; });
  close(fd);
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos || got.size() < 12) return r;
  r.head = got.substr(0, end + 4);
  r.body = got.substr(end + 4);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, hence the minimum size above.
  r.status = std::atoi(got.c_str() + 9);
  return r;
}

// Tries at least once, even with a limit of zero. Each successful probe is a real connection that
// the service sees open and close without a request.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  do {
    int fd = ConnectTo("127.0.0.1:" + std::to_string(port));
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < end);
  return false;
}

// The category is inserted without escaping, so it must not hold quotes or backslashes. The
// verdict stays "phishing" whatever the category.
std::string MaliciousAnswer(const std::string& category) {
  return R"({"data":{"category":")" + category + R"(","effective_decision":{"listed":true,"verdict":"phishing"}}})";
}

}  // namespace korvo::e2e
