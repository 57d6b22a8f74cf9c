// Runs the built korvo-agent as a child process for end-to-end tests and talks to it as Postfix,
// an HTTP client and an operator would: its configuration file, its policy socket, its HTTP port,
// signals, its log lines and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace korvo::e2e {

// One running agent. The destructor kills it (by its PID) if it still runs.
class Agent {
 public:
  // Starts binary with "-config configPath" (and extra arguments), standard error captured line
  // by line. prefix (e.g. {"/usr/bin/unshare", "--mount", ...}) runs before the binary.
  Agent(const std::string& configPath, std::vector<std::string> prefix = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until a logged message (the part after the time stamp) contains text; false on time-out.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The messages logged so far, without time stamps.
  std::vector<std::string> Messages();
  // Everything written to standard error so far.
  std::string Stderr();
  // Sends sig once start-up has registered its signals (SIGINT, SIGTERM, SIGHUP), which its start
  // line shows (before, such a signal has its default effect and ends the agent at once), waiting
  // at most 5 s for that. SignalNow sends it at once.
  void Signal(int sig);
  void SignalNow(int sig);
  // Waits for the process to end; its exit status, or -1 for a signal or a time-out (then it
  // is killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool Running();

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

// A socket connected to "unix:PATH" or "HOST:PORT" (IPv4), or -1.
int ConnectTo(const std::string& address);

// One policy request over a Unix or TCP socket ("unix:PATH" or "HOST:PORT"): the attributes
// sent as name=value lines and an empty line; returns the answer up to and including the empty
// line, or "" when the connection fails or closes first.
std::string PolicyRequest(const std::string& address, const std::vector<std::string>& attrs,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// A Postfix-shaped RCPT request for sender and client address.
std::vector<std::string> RcptAttrs(const std::string& sender, const std::string& clientAddress);

struct HTTPReply {
  int status = 0;
  std::string head;
  std::string body;
};
// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close"; status 0 when it fails.
HTTPReply HTTPGet(int port, const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until 127.0.0.1:port accepts connections. (The HTTP service logs its listening line
// before it binds.)
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

using korvo::testing::FreePort;

// The body of a reputation answer that calls an indicator malicious.
std::string MaliciousAnswer(const std::string& category);

}  // namespace korvo::e2e
