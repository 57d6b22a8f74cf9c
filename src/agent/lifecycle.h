// What the entry point holds and runs beside its services: every long-lived object, the
// configuration in force, the work only the main thread may do, the signals' mask, the
// housekeeping chores and the limit of open files.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/engine.h"
#include "base/error.h"
#include "config/config.h"
#include "httpcheck/server.h"
#include "net/asio.h"
#include "net/one_shot.h"
#include "policy/server.h"

namespace korvo::net {
class Stack;
}

namespace korvo::agent {

// One configuration in force: the file as loaded, the engine built from it, and what the front
// ends answer with. The entry point owns it (and stops its engine, on the main thread); the front
// ends hold only Handles, whose last copy, dropped when no front end has it in force and no
// request that took it still runs, sets released. A reload makes the next one beside it.
struct Generation {
  Generation(config::Config c, Engine e) : cfg(std::move(c)), engine(std::move(e)) {}

  config::Config cfg;
  Engine engine;
  std::optional<policy::Handling> policy;
  std::optional<httpcheck::Handling> http;
  std::shared_ptr<net::OneShot<bool>> released = std::make_shared<net::OneShot<bool>>();
};

// What the front ends take from a Generation: references into it, which keep it from being
// released (not from being destroyed: its owner waits for released first).
struct Handles {
  std::shared_ptr<const policy::Handling> policy;
  std::shared_ptr<const httpcheck::Handling> http;
};

// A Generation for cfg and engine, and the only handles to it.
std::pair<std::shared_ptr<Generation>, Handles> MakeGeneration(config::Config cfg, Engine engine);

// Every long-lived object of the running agent, destroyed in the reverse order of the members.
struct Parts {
  Parts();
  ~Parts();
  // The loop, the resolver and the HTTP client: destroyed last, once the loop has stopped.
  std::unique_ptr<net::Stack> net;
  // The configuration in force and its engine (the cache, the lookup clients, the checker, the
  // reporter: agent/engine.h).
  std::shared_ptr<Generation> current;
  std::unique_ptr<policy::Server> policy;
  std::unique_ptr<httpcheck::Server> http;
  // HTTP services a reload switched off, stopped; kept until the end, when their destructors
  // may wait for a check that outlived their stop.
  std::vector<std::unique_ptr<httpcheck::Server>> retiredHTTP;
};

// The work that may block (reading the configuration, building an engine, binding a socket,
// draining a reporter, destroying a service), which the coroutine that serves hands to the
// process's main thread: no I/O thread may block, and the main thread has nothing else to do
// while the agent serves.
class MainThread {
 public:
  // From a coroutine on the loop: runs fn on the main thread, destroys it there, and resumes the
  // caller once that is done. Only before Close.
  net::awaitable<void> Run(std::function<void()> fn);
  // On the main thread: runs what is handed over, in order, until Close and everything handed
  // over before it has run.
  void Serve();
  // Any thread.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool closed_ = false;
};

// SIGINT, SIGTERM and SIGHUP in the calling thread (the main one). Unblocked at the start, so
// that they keep their default effect (a stop signal during start-up, a wait for the cache
// file's lock say, ends the process at once) until the entry point registers them; every other
// thread is started with them blocked (StartThread, base/thread.h). Blocked at the end, so that
// one arriving while the process exits waits for the exit rather than ending it with the
// signal's status.
void UnblockStopSignals();
void BlockStopSignals();

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP.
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
