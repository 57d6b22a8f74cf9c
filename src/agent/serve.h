// The entry point's one coroutine on the loop: serving both front ends until a stop signal or the
// end of either, applying the configuration again on SIGHUP, and the front ends' orderly stop.
#pragma once

#include <string>

#include <boost/asio/signal_set.hpp>

#include "agent/lifecycle.h"
#include "agent/notify.h"
#include "base/error.h"
#include "httpcheck/server.h"
#include "net/asio.h"
#include "policy/server.h"

namespace korvo::metrics {
struct AgentMetrics;
}

namespace korvo::agent {

// How long the HTTP check service may take to finish the requests in flight when it stops.
inline constexpr std::chrono::seconds kHTTPShutdownDeadline{5};

// The front ends' options for a configuration, at start and at a reload alike.
policy::Options PolicyOptions(const config::Config& cfg, metrics::AgentMetrics& m);
httpcheck::Options HTTPOptions(const config::Config& cfg, metrics::AgentMetrics& m);

struct ServeEnv {
  Parts& parts;
  MainThread& main;
  const Notifier& notifier;
  metrics::AgentMetrics& metrics;
  // The -config value, read again at each reload.
  std::string configPath;
  // SIGINT, SIGTERM and SIGHUP, registered; what arrives after the stop began stays in the set,
  // absorbed, for as long as it lives.
  net::asio::signal_set& signals;
  // What Listen of each front end returned at start (no error for a front end that is off).
  Status policyListen, httpListen;
};

// How serving ended.
struct Served {
  bool frontEndFailed = false;  // a front end could not listen or stopped accepting, not a signal
  bool lateRequests = false;    // an HTTP service's stop deadline passed: checks may still run
};

// Serves until SIGINT, SIGTERM or the end of a front end (a listen error included), then stops
// the front ends in order: the policy service, then the HTTP service with its deadline. Every
// SIGHUP before that reloads the configuration ("received hangup, reloading configuration"), all
// or nothing: the new file is loaded, an engine built beside the running one (sharing its cache),
// listeners opened for the addresses that changed, and only once all of that has worked are they
// put in force ("configuration reloaded"); otherwise "reload failed: <why>" and everything runs on
// as before. A SIGHUP during a reload is absorbed; a stop signal during one discards what it built
// and stops. An engine a reload replaced is stopped once the last check that took it has ended.
// Returns once no request runs any more (but those past an HTTP stop deadline) and every replaced
// engine has been stopped. Runs on env.parts.net's first context; the blocking work goes to
// env.main.
net::awaitable<Served> ServeUntilStopped(ServeEnv env);

}  // namespace korvo::agent
