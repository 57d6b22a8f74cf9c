// A redis-server or redis-sentinel of a test's own: started as a child process on a free
// loopback port with a scratch directory, no persistence, and ended (by its PID) with the object.
// The child dies with the test process too (parent-death signal), so none outlives a crash.
//
//   korvo::testing::RedisServer redis;                       // plain, on redis.Port()
//   korvo::testing::RedisServer tls({.tls = true});          // TLS on Port(), plain on PlainPort()
//   redis.Command({"SET", "k", "v"});                        // a blocking command, for checks
//   redis.Pause(); ... redis.Resume();                       // SIGSTOP / SIGCONT
//   redis.Kill(); redis.Start();                             // gone, and back on the same port
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace korvo::testing {

// A CA of its own and a certificate it signed for 127.0.0.1 and localhost, as PEM files in dir
// (made with the openssl command).
struct TestCert {
  std::string caFile, certFile, keyFile;
};
TestCert MakeTestCert(const std::string& dir, const std::string& name);

// Runs one command on 127.0.0.1:port over a blocking connection of its own, AUTH first when
// password is set, within 2 s. The reply as text: a string or status as it is, an error as its
// text, an integer in decimal, nil as "(nil)", an array's elements joined by "\n" (nested ones
// flattened); "(no connection)" or "(no reply)" when there is none.
std::string RedisCommand(int port, const std::vector<std::string>& argv, const std::string& password = "");

// The rules README.md gives operators for the agents' own Redis user (its one line
// "ACL SETUSER korvo ..."), as the arguments of that command with password in place of its
// AGENT_PASSWORD: tests run it, so the line operators copy is the one that is proven to work.
// Throws when README.md has no such line.
std::vector<std::string> ReadmeAgentACL(const std::string& password);

struct RedisServerOptions {
  std::vector<std::string> args{};  // further arguments of redis-server ("--requirepass", "pw")
  bool tls = false;               // Port() speaks TLS only (MakeTestCert's), PlainPort() plain
  int replicaOf = 0;              // the port of a primary on 127.0.0.1 to replicate
  std::string password{};         // what Command authenticates with (give --requirepass too)
};

class RedisServer {
 public:
  // Starts the server and waits (up to 5 s) until it answers.
  explicit RedisServer(RedisServerOptions opts = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  int PlainPort() const { return plainPort_; }
  pid_t Pid() const { return pid_; }
  const TestCert& Cert() const { return cert_; }

  std::string Command(const std::vector<std::string>& argv) const { return RedisCommand(plainPort_, argv, opts_.password); }

  void Pause();   // SIGSTOP: the socket stays open, nothing is answered
  void Resume();  // SIGCONT
  void Kill();    // SIGKILL, and reaped
  void Start();   // again, on the same ports (after Kill)

 private:
  RedisServerOptions opts_;
  TempDir dir_;
  TestCert cert_;
  int port_ = 0, plainPort_ = 0;
  pid_t pid_ = -1;
};

// A sentinel watching the primary on 127.0.0.1:masterPort under the name master, quorum 1,
// which calls it down after 1 s without an answer.
class RedisSentinel {
 public:
  RedisSentinel(int masterPort, const std::string& master = "korvo");
  ~RedisSentinel();
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  int Port() const { return port_; }
  std::string Command(const std::vector<std::string>& argv) const { return RedisCommand(port_, argv); }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvo::testing
