// korvo-agent: the entry point. Parses the command line, loads the configuration and assembles
// the services; everything it builds is owned here and ended here, in reverse order.
//
// The agent's threads, the same number whatever the load, and why each is one:
//   - the loop's I/O threads (one for every two usable cores, two to four), which carry every
//     connection, check, lookup, timer and report, the services' serving and the wait for a stop
//     or reload signal (one coroutine, ServeUntilStopped in serve.h);
//   - the cache's writer, which makes verdicts durable and runs the periodic sweep: a data sync
//     must never hold an I/O thread;
//   - this one, the process's own, which builds everything, does for ServeUntilStopped what may
//     block (a reload's reading, building and binding, the stop of a replaced engine) until it
//     ends, and then ends what may not end on an I/O thread (the reporter's drain, the cache's
//     close) in reverse order.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "agent/engine.h"
#include "agent/lifecycle.h"
#include "agent/notify.h"
#include "agent/serve.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/memory_reserve.h"
#include "base/product.h"
#include "base/text.h"
#include "config/config.h"
#include "config/flags.h"
#include "httpcheck/server.h"
#include "metrics/metrics.h"
#include "net/stack.h"
#include "policy/server.h"

namespace {

namespace agent = korvo::agent;
namespace net = korvo::net;
using korvo::Status;

// The exit status after an orderly stop that a failed front end caused.
constexpr int kFrontEndFailed = 3;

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
  for (const std::string& key : loaded->UnknownKeys)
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
  auto engine = agent::Engine::Open(*loaded, m, *parts->net);
  if (!engine) {
    korvo::LogLine(engine.error().Message(), korvo::Priority::kError);
    return 1;
  }
  auto [generation, handles] = agent::MakeGeneration(std::move(*loaded), std::move(*engine));
  parts->current = std::move(generation);
  const korvo::config::Config& started = parts->current->cfg;
  m.configLastReloadSuccess.Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());

  agent::StartHousekeeping(parts->net->loop.Executor());

  parts->policy = korvo::policy::Server::New(parts->net->loop, started.Listen, std::move(handles.policy),
                                             agent::PolicyOptions(started, m));
  if (started.HTTPEnabled)
    parts->http = korvo::httpcheck::Server::New(parts->net->loop, started.HTTPListen, std::move(handles.http),
                                                agent::HTTPOptions(started, m));
  handles = {};  // the front ends hold the only references now
  // A listen failure is not fatal here: it ends serving below, and the agent stops in order.
  const Status policyListen = parts->policy->Listen();
  const Status httpListen = parts->http ? parts->http->Listen() : Status{};

  // Registered before the start line, so that whoever reads that line may stop or reload the
  // agent at once; until here these signals have their default effect.
  net::asio::signal_set signals(parts->net->loop.Executor(), SIGINT, SIGTERM, SIGHUP);
  korvo::Logf("korvo-agent v{} started (policy={}, http_enabled={})", korvo::kVersion, started.Listen,
              started.HTTPEnabled);

  // The serving coroutine hands what may block to this thread until it ends.
  const agent::Notifier notifier = agent::Notifier::FromEnvironment();
  agent::MainThread mainThread;
  std::promise<agent::Served> done;
  auto ending = done.get_future();
  net::asio::co_spawn(parts->net->loop.Executor(),
                      agent::ServeUntilStopped(agent::ServeEnv{.parts = *parts,
                                                               .main = mainThread,
                                                               .notifier = notifier,
                                                               .metrics = m,
                                                               .configPath = flags.flags.ConfigPath,
                                                               .signals = signals,
                                                               .policyListen = policyListen,
                                                               .httpListen = httpListen}),
                      [&](std::exception_ptr e, agent::Served s) {
                        if (e) done.set_exception(e);
                        else done.set_value(s);
                        mainThread.Close();
                      });
  mainThread.Serve();
  const agent::Served served = ending.get();
  // A service manager restarts on 3 (a front end failed), not on 1 (configuration or cache: the
  // same again would fail again), and takes 0 for the stop it asked for.
  const int status = served.frontEndFailed ? kFrontEndFailed : 0;
  // The front ends have stopped: the counts of error lines left out come before the stop line.
  korvo::FlushLogLimiters();
  korvo::LogLine("korvo-agent stopped");
  parts->current->engine.Stop();  // the reporter's drain, then the cache's close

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
