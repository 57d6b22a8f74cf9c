// A redis-server of a test's own: started as a child process on loopback, on a port that was
// free, with no persistence and its files in a temporary directory; stopped (SIGTERM, then
// SIGKILL) by its PID when the object goes. Start waits, bounded, until it answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/process.h"

namespace korvo::testing {

class LocalRedis {
 public:
  // Extra arguments go on the server's command line ("--requirepass", "x").
  explicit LocalRedis(std::vector<std::string> extra = {});
  ~LocalRedis();
  LocalRedis(const LocalRedis&) = delete;
  LocalRedis& operator=(const LocalRedis&) = delete;

  int Port() const { return port_; }
  pid_t PID() const { return pid_; }

  // Runs redis-cli against the server and returns its standard output, trailing newline removed.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvo::testing
