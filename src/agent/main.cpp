// korvo-agent: the entry point. Parses the command line, loads the configuration and assembles
// the services; everything it builds is owned here and ended here, in reverse order.
//
// The agent's threads, the same number whatever the load, and why each is one:
//   - the loop's I/O threads (one for every two usable cores, two to four), which carry every
//     connection, check, lookup, timer and report, the services' serving and the wait for a stop
//     signal (one coroutine, serveUntilStopped);
//   - the cache's writer, which makes verdicts durable and runs the periodic sweep: a data sync
//     must never hold an I/O thread;
//   - this one, the process's own, which builds everything, waits for serveUntilStopped to end,
//     and then ends what may not end on an I/O thread (the reporter's drain, the cache's close)
//     in reverse order.
#include <pthread.h>
#include <signal.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/engine.h"
#include "agent/lifecycle.h"
#include "base/deadline.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/memory_reserve.h"
#include "base/product.h"
#include "base/text.h"
#include "checker/checker.h"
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
// The exit status after an orderly stop that a failed front end caused.
constexpr int kFrontEndFailed = 3;

namespace net = korvo::net;
using korvo::Status;

// What ends serving, as serveUntilStopped learns it on its one thread.
struct Ending {
  explicit Ending(const net::asio::any_io_executor& ex) : wake(ex) {}
  net::asio::steady_timer wake;  // cancelled whenever something below changes
  int signal = 0;
  std::optional<Status> policy;  // Serve has returned
  std::optional<Status> http;
};

// Waits, on e's thread, until done() holds; done is asked again whenever e.wake is cancelled.
net::awaitable<void> waitUntil(Ending& e, std::function<bool()> done) {
  while (!done()) {
    e.wake.expires_at(net::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await e.wake.async_wait(net::asio::redirect_error(net::use_awaitable, ec));
  }
}

// How serving ended.
struct Served {
  bool frontEndFailed = false;  // a front end could not listen or stopped accepting, not a signal
  bool lateRequests = false;    // the HTTP service's stop deadline passed: checks may still run
};

// Serves both front ends until a stop signal or the end of either (a listen error included), then
// stops them in order: the policy service, then the HTTP service with its deadline. On the loop:
// everything here, the handlers below too, runs on the one thread of its context.
net::awaitable<Served> serveUntilStopped(agent::Parts& p, net::asio::signal_set& signals, Status policyListen,
                                      Status httpListen) {
  auto ex = co_await net::asio::this_coro::executor;
  auto e = std::make_shared<Ending>(ex);
  auto wake = [e] { e->wake.cancel(); };
  signals.async_wait([e, wake](const boost::system::error_code& ec, int sig) {
    if (!ec) e->signal = sig;
    wake();
  });
  if (policyListen) {
    net::asio::co_spawn(ex, p.policy->Serve(), [e, wake](std::exception_ptr, Status st) {
      e->policy = std::move(st);
      wake();
    });
  } else {
    e->policy = policyListen;
  }
  if (p.http && httpListen) {
    net::asio::co_spawn(ex, p.http->Serve(), [e, wake](std::exception_ptr, Status st) {
      e->http = st ? st : Status(korvo::Fail(korvo::Wrap("httpcheck", st.error())));
      wake();
    });
  } else if (p.http) {
    e->http = korvo::Fail(korvo::Wrap("httpcheck", httpListen.error()));
  }
  // The HTTP service ending without an error (it cannot before its Stop) ends nothing.
  co_await waitUntil(*e, [&] { return e->signal != 0 || e->policy || (e->http && !*e->http); });
  Served served;
  if (e->signal != 0) {
    korvo::Logf("received {}, shutting down", agent::SignalName(e->signal));
  } else {
    // A service that ended by itself failed, whether or not it says why.
    served.frontEndFailed = true;
    if (Status first = e->policy ? *e->policy : *e->http; !first)
      korvo::LogErrorf("policy server stopped: {}", first.error());
  }

  (void)co_await p.policy->Stop(korvo::Deadline{});
  if (p.http) {
    if (Status st = co_await p.http->Stop(korvo::Deadline::After(kHTTPShutdownDeadline)); !st) {
      korvo::LogWarnf("httpcheck shutdown error: {}", st.error());
      served.lateRequests = true;
    }
  }
  // Serve returns shortly after Stop; its frame reaches the servers, which main destroys next.
  co_await waitUntil(*e, [&] { return e->policy && (!p.http || e->http); });
  // Further stop signals stay with the set, absorbed, until the process ends.
  signals.cancel();
  co_return served;
}

int run(int argc, char** argv) {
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
  for (const std::string& key : cfg.UnknownKeys)
    korvo::LogWarnf("config: unknown key {} ignored", korvo::text::Quote(key));
  if (flags.flags.Check) {
    // Everything start-up reads before it opens the cache and the sockets, and nothing more.
    std::puts("configuration ok");
    return 0;
  }

  // Everything a request can reach lives in one heap object that is destroyed only when no
  // request can still be running (see the end of this function).
  auto parts = std::make_unique<agent::Parts>();
  parts->net = std::make_unique<korvo::net::Stack>();
  auto& m = korvo::metrics::Agent();
  auto engine = agent::Engine::Open(cfg, m, *parts->net);
  if (!engine) {
    korvo::LogLine(engine.error().Message(), korvo::Priority::kError);
    return 1;
  }
  parts->engine.emplace(std::move(*engine));
  korvo::checker::Checker& checker = parts->engine->Checker();
  korvo::reporter::Reporter* reporter = parts->engine->Reporter();

  agent::StartHousekeeping(parts->net->loop.Executor());

  parts->policy = korvo::policy::Server::New(
      parts->net->loop, cfg.Listen, cfg.RejectMessage, checker, reporter,
      korvo::policy::Options{.Metrics = &m,
                             .MaxConnections = static_cast<size_t>(cfg.PolicyConnections),
                             .LogDecisions = cfg.LogDecisions});
  if (cfg.HTTPEnabled) {
    // The HTTP service leaves the policy service the descriptors it needs.
    rlimit files{};
    size_t httpConnections = ::getrlimit(RLIMIT_NOFILE, &files) == 0
                                 ? korvo::httpcheck::MaxConnectionsFor(files.rlim_cur, static_cast<size_t>(cfg.PolicyConnections))
                                 : 0;
    parts->http = korvo::httpcheck::Server::New(parts->net->loop, cfg.HTTPListen, checker, reporter,
                                                 korvo::httpcheck::Options{.Metrics = &m, .MaxConnections = httpConnections, .LogDecisions = cfg.LogDecisions});
  }
  // A listen failure is not fatal here: it ends serving below, and the agent stops in order.
  const Status policyListen = parts->policy->Listen();
  const Status httpListen = parts->http ? parts->http->Listen() : Status{};

  // Registered before the start line, so that whoever reads that line may stop the agent at once;
  // until here a stop signal has its default effect.
  net::asio::signal_set signals(parts->net->loop.Executor(), SIGINT, SIGTERM);
  korvo::Logf("korvo-agent v{} started (policy={}, http_enabled={})", korvo::kVersion, cfg.Listen, cfg.HTTPEnabled);

  const Served served = net::RunSync(parts->net->loop.Executor(),
                                     serveUntilStopped(*parts, signals, policyListen, httpListen));
  // A service manager restarts on 3 (a front end failed), not on 1 (configuration or cache: the
  // same again would fail again), and takes 0 for the stop it asked for.
  const int status = served.frontEndFailed ? kFrontEndFailed : 0;
  // The front ends have stopped: the counts of error lines left out come before the stop line.
  korvo::FlushLogLimiters();
  korvo::LogLine("korvo-agent stopped");
  parts->engine->Stop();  // the reporter's drain, then the cache's close

  // A signal from here on waits, blocked, for the process to end rather than end it.
  agent::BlockStopSignals();
  if (served.lateRequests) {
    // A request that outlived the deadline may still be using the checker, the clients, the
    // stopped reporter or the closed cache: none of them may be destroyed under it. They all end
    // with the process; the exit runs no destructors.
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: one malloc arena per I/O thread, not eight per core. Each arena
  // reserves 64 MiB of address space, so under an address-space limit the default runs out of
  // memory long before the heap is large; fewer arenas than I/O threads cost CPU on every request.
  ::mallopt(M_ARENA_MAX, static_cast<int>(korvo::net::Loop::DefaultThreads()));
  // Before anything opens a descriptor.
  agent::RaiseOpenFileLimit();
  // Memory to give back when an allocation first fails, so that a flood that exhausts memory
  // ends in failed checks, not in an exception no handler can take (see memory_reserve.h).
  korvo::InstallMemoryReserve(size_t{16} << 20);
  // SIGINT and SIGTERM keep their default effect until start-up registers them (the signal set in
  // run); every other thread is started with both blocked (StartThread), so only this one takes
  // them, into the set.
  agent::UnblockStopSignals();
  // Under systemd, lines carry their priority for the journal.
  korvo::LogToJournalIfThere();
  // The metric families exist from the start, before the command line is read.
  korvo::metrics::Agent();
  return run(argc, argv);
}
