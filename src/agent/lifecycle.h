// The entry point's waiting room: the stop signals, the error queue of the serving tasks, and
// the one wait on both.
#pragma once

#include <signal.h>

#include <deque>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "net/asio.h"

namespace korvo::cache {
class Cache;
}
namespace korvo::net {
class Stack;
}
namespace korvo::checker {
class APIClient;
class DNSBLClient;
class Checker;
}  // namespace korvo::checker
namespace korvo::reporter {
class Reporter;
}
namespace korvo::policy {
class Server;
}
namespace korvo::httpcheck {
class Server;
}

namespace korvo::agent {

// Every long-lived object of the running agent, destroyed in the reverse order of the members.
struct Parts {
  Parts();
  ~Parts();
  // The loop, the resolver and the HTTP client: destroyed last, once the loop has stopped.
  std::unique_ptr<net::Stack> net;
  std::unique_ptr<cache::Cache> cache;
  std::unique_ptr<checker::APIClient> api;
  std::unique_ptr<checker::DNSBLClient> dnsbl;
  std::unique_ptr<checker::Checker> checker;
  std::unique_ptr<reporter::Reporter> reporter;
  std::unique_ptr<policy::Server> policy;
  std::unique_ptr<httpcheck::Server> http;
};

// SIGINT and SIGTERM. Until Arm they have their default effect: a stop signal during start-up
// (a wait for the cache file's lock, say) ends the process at once. The constructor makes sure
// the calling thread, the main one, does not inherit them blocked; every other thread must be
// started with StartThread (base/thread.h), which blocks them, so that only the main thread can
// take them. Arm blocks them in the calling thread too, and from then on they are only ever read
// by Wait, so further ones during the shutdown are absorbed.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void Arm() const;
  int fd() const;

 private:
  sigset_t set_;
  mutable int fd_ = -1;
};

// The serving tasks' results: room for two, so that each task can put its one value without
// waiting even when nobody reads any more. Put never blocks; a third value is dropped.
class ErrorQueue {
 public:
  ErrorQueue();
  ~ErrorQueue();
  ErrorQueue(const ErrorQueue&) = delete;
  ErrorQueue& operator=(const ErrorQueue&) = delete;

  void Put(Status value);
  // The oldest value, if any.
  bool Take(Status& out);
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  std::deque<Status> values_;
  int fd_;
};

struct WaitOutcome {
  int signal = 0;  // the signal that ended the wait, or 0
  Status status;   // otherwise the value a serving task put
};

// Blocks until a stop signal arrives or a serving task puts a value, whichever comes first.
WaitOutcome Wait(const StopSignals& signals, ErrorQueue& errors);

// "interrupt" for SIGINT, "terminated" for SIGTERM.
const char* SignalName(int sig);

// The agent's chores every 2 s on the loop, until it stops:
//   - hands the memory freed after a burst (thousands of connections and checks at once) back to
//     the system when the allocator holds more than 8 MiB free; without it the freed memory stays
//     with the process for good, on a host where the next burst may not come for days;
//   - logs the counts of error lines left out whose window is over (TickLogLimiters), so that
//     the count of a failure that has stopped is not held back until its next line;
//   - takes the memory reserve again once an allocation failure has used it (memory_reserve.h).
void StartHousekeeping(net::asio::any_io_executor ex);

// Raises the soft limit of open files to the hard limit. Every waiting check holds a few
// descriptors (its client's connection, its lookup's connection, the HTTP client's own), so the
// customary soft limit of 1024 is reached by ordinary load, and an accept that fails for want of
// a descriptor stops the policy service. A limit that cannot be raised is left as it is.
void RaiseOpenFileLimit();

}  // namespace korvo::agent
