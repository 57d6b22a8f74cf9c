// korvo-agent: the entry point. Parses the command line, loads the configuration and assembles
// the services; everything it builds is owned here and ended here, in reverse order.
//
// The agent's threads, the same number whatever the load:
//   - this one, which waits for a stop signal or a service's failure and then stops everything;
//   - the loop's I/O threads (one for every two usable cores, two to four), which carry every
//     connection, check, lookup, timer and report;
//   - the cache's writer, which makes verdicts durable (a data sync must never hold an I/O thread)
//     and runs the periodic sweep;
//   - one per service (policy, and HTTP when enabled) that only waits in ListenAndServe, so that
//     a service fails or ends the way it always has, by returning from it.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/lifecycle.h"
#include "base/deadline.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/memory_reserve.h"
#include "base/product.h"
#include "base/thread.h"
#include "cache/cache.h"
#include "checker/api_client.h"
#include "checker/checker.h"
#include "checker/dnsbl_client.h"
#include "config/config.h"
#include "config/flags.h"
#include "httpcheck/server.h"
#include "metrics/metrics.h"
#include "net/stack.h"
#include "policy/server.h"
#include "reporter/reporter.h"

namespace {

using namespace std::chrono_literals;
namespace agent = korvo::agent;

// How long the HTTP check service may take to finish the requests in flight at shutdown.
constexpr auto kHTTPShutdownDeadline = 5s;
// How long the reporter may spend sending what is queued at shutdown; what is left then is
// dropped. With the HTTP deadline and the running checks (3 s) this keeps the whole stop well
// inside the unit's TimeoutStopSec=, which is what a service manager waits before it kills.
constexpr auto kReporterStopDeadline = 30s;

int run(int argc, char** argv, const agent::StopSignals& signals) {
  using korvo::config::FlagsOutcome;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "korvo-agent";

  FlagsOutcome flags = korvo::config::ParseFlags(args);
  switch (flags.kind) {
    case FlagsOutcome::kHelp:
      std::fputs(korvo::config::Usage(program).c_str(), stderr);
      return 0;
    case FlagsOutcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.error.c_str(), korvo::config::Usage(program).c_str());
      return 2;
    case FlagsOutcome::kRun:
      break;
  }
  if (flags.flags.Version) {
    std::printf("korvo-agent v%.*s\n", static_cast<int>(korvo::kVersion.size()), korvo::kVersion.data());
    return 0;
  }

  auto loaded = korvo::config::Load(flags.flags.ConfigPath);
  if (!loaded) korvo::Fatalf("config: {}", loaded.error());
  const korvo::config::Config& cfg = *loaded;

  auto opened = korvo::cache::Cache::Open(cfg.CachePath, cfg.CacheTTL);
  if (!opened) korvo::Fatalf("cache: {}", opened.error());

  // Everything a request can reach lives in one heap object that is destroyed only when no
  // request can still be running (see the end of this function).
  auto parts = std::make_unique<agent::Parts>();
  parts->cache = std::move(*opened);
  parts->net = std::make_unique<korvo::net::Stack>();
  parts->api = korvo::checker::NewAPIClient(parts->net->http, cfg.APIURL, cfg.APIKey);
  if (cfg.DNSBLEnabled) parts->dnsbl = korvo::checker::NewDNSBLClient(parts->net->resolver, cfg.DNSBLZone);
  auto& m = korvo::metrics::Agent();
  parts->checker = korvo::checker::New(*parts->cache, *parts->api, parts->dnsbl.get(), cfg.DNSBLEnabled, m);
  if (cfg.ReportingEnabled && !cfg.APIKey.empty()) {
    korvo::reporter::Options ro;
    ro.HTTP = &parts->net->http;
    ro.StopDeadline = kReporterStopDeadline;
    parts->reporter =
        korvo::reporter::Reporter::New(parts->net->loop.Executor(), cfg.APIURL, cfg.APIKey, cfg.QueueSize, m, ro);
    parts->reporter->Start();
  }

  agent::StartHousekeeping(parts->net->loop.Executor());

  agent::ErrorQueue errors;
  parts->policy = korvo::policy::Server::New(
      parts->net->loop, cfg.Listen, cfg.RejectMessage, *parts->checker, parts->reporter.get(),
      korvo::policy::Options{.Metrics = &m, .MaxConnections = static_cast<size_t>(cfg.PolicyConnections)});
  auto policyTask = korvo::StartThread<std::jthread>([&errors, srv = parts->policy.get(), ex = parts->net->loop.Executor()] {
    korvo::Status st = srv->Listen();
    errors.Put(st ? korvo::net::RunSync(ex, srv->Serve()) : st);
  });
  std::jthread httpTask;
  if (cfg.HTTPEnabled) {
    // The HTTP service leaves the policy service the descriptors it needs.
    rlimit files{};
    size_t httpConnections = ::getrlimit(RLIMIT_NOFILE, &files) == 0
                                 ? korvo::httpcheck::MaxConnectionsFor(files.rlim_cur, static_cast<size_t>(cfg.PolicyConnections))
                                 : 0;
    parts->http = korvo::httpcheck::Server::New(parts->net->loop, cfg.HTTPListen, *parts->checker, parts->reporter.get(),
                                                 korvo::httpcheck::Options{.Metrics = &m, .MaxConnections = httpConnections});
    httpTask = korvo::StartThread<std::jthread>([&errors, srv = parts->http.get()] {
      if (korvo::Status st = srv->ListenAndServe(); !st) errors.Put(korvo::Fail(korvo::Wrap("httpcheck", st.error())));
    });
  }

  // Registered before the start line, so that whoever reads that line may stop the agent at once.
  signals.Arm();
  korvo::Logf("korvo-agent v{} started (policy={}, http_enabled={})", korvo::kVersion, cfg.Listen, cfg.HTTPEnabled);

  agent::WaitOutcome woken = agent::Wait(signals, errors);
  if (woken.signal != 0) {
    korvo::Logf("received {}, shutting down", agent::SignalName(woken.signal));
  } else if (!woken.status) {
    korvo::Logf("policy server stopped: {}", woken.status.error());
  }

  (void)korvo::net::RunSync(parts->net->loop.Executor(), parts->policy->Stop(korvo::Deadline{}));
  policyTask.join();
  bool lateRequests = false;
  if (parts->http) {
    if (korvo::Status st = parts->http->Shutdown(korvo::Deadline::After(kHTTPShutdownDeadline)); !st) {
      korvo::Logf("httpcheck shutdown error: {}", st.error());
      lateRequests = true;
    }
    httpTask.join();
  }
  // The front ends have stopped: the counts of error lines left out come before the stop line.
  korvo::FlushLogLimiters();
  korvo::LogLine("korvo-agent stopped");
  if (parts->reporter) parts->reporter->Stop();
  (void)parts->cache->Close();

  if (lateRequests) {
    // A request that outlived the deadline may still be using the checker, the clients, the
    // stopped reporter or the closed cache: none of them may be destroyed under it. They all end
    // with the process; the exit runs no destructors.
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor.
  agent::RaiseOpenFileLimit();
  // Memory to give back when an allocation first fails, so that a flood that exhausts memory
  // ends in failed checks, not in an exception no handler can take (see memory_reserve.h).
  korvo::InstallMemoryReserve(size_t{16} << 20);
  // SIGINT and SIGTERM keep their default effect until start-up registers them (signals.Arm);
  // every thread is started with both blocked (StartThread), so after that only the entry
  // point's wait ever takes them.
  agent::StopSignals signals;
  // The metric families exist from the start, before the command line is read.
  korvo::metrics::Agent();
  return run(argc, argv, signals);
}
