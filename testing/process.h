// Runs a program as a child process for tests: arguments, optional standard input, captured
// standard output and error, exit status, and a time limit after which the child is killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvo::testing {

struct ProcessResult {
  int exitCode = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  bool timedOut = false;
  std::string out, err;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30),
                         const std::string& workdir = "");

// A free TCP port on 127.0.0.1 (bound and released, so it is very likely still free).
int FreePort();

// A fresh directory under the system's temporary directory, removed with its contents when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes contents to name inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace korvo::testing
