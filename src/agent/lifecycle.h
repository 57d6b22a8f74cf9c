// What the entry point holds and runs beside its services: every long-lived object, the stop
// signals' mask, the housekeeping chores and the limit of open files.
#pragma once

#include <memory>

#include <optional>

#include "agent/engine.h"
#include "base/error.h"
#include "net/asio.h"

namespace korvo::net {
class Stack;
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
  // The cache, the lookup clients, the checker and the reporter (agent/engine.h).
  std::optional<Engine> engine;
  std::unique_ptr<policy::Server> policy;
  std::unique_ptr<httpcheck::Server> http;
};

// SIGINT and SIGTERM in the calling thread (the main one). Unblocked at the start, so that they
// keep their default effect (a stop signal during start-up, a wait for the cache file's lock say,
// ends the process at once) until the entry point registers them; every other thread is started
// with them blocked (StartThread, base/thread.h). Blocked at the end, so that one arriving while
// the process exits waits for the exit rather than ending it with the signal's status.
void UnblockStopSignals();
void BlockStopSignals();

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
