// Serving until a stop, the reloads in between, and the front ends' orderly stop.
#include "agent/serve.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/redirect_error.hpp>

#include "base/deadline.h"
#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "net/address.h"
#include "net/listener.h"
#include "net/stack.h"

namespace korvo::agent {

policy::Options PolicyOptions(const config::Config& cfg, metrics::AgentMetrics& m) {
  return policy::Options{.Metrics = &m,
                         .MaxConnections = static_cast<size_t>(cfg.PolicyConnections),
                         .LogDecisions = cfg.LogDecisions};
}

httpcheck::Options HTTPOptions(const config::Config& cfg, metrics::AgentMetrics& m) {
  // The HTTP service leaves the policy service the descriptors it needs.
  rlimit files{};
  const size_t connections =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0
          ? httpcheck::MaxConnectionsFor(files.rlim_cur, static_cast<size_t>(cfg.PolicyConnections))
          : 0;
  return httpcheck::Options{.Metrics = &m, .MaxConnections = connections, .LogDecisions = cfg.LogDecisions};
}

namespace {

using namespace std::chrono_literals;

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One front end's Serve, as the entry point follows it.
struct Serving {
  std::optional<Status> result;  // Serve has returned
};

// What the serving coroutine learns, on its one thread: the handlers below run there too.
struct Ending {
  explicit Ending(const net::asio::any_io_executor& ex) : wake(ex) {}
  net::asio::steady_timer wake;  // cancelled whenever something below changes
  int signal = 0;                // the first stop signal
  bool hangup = false;           // a SIGHUP not yet taken
  std::shared_ptr<Serving> policy;
  std::shared_ptr<Serving> http;  // the HTTP service in force, when there is one
  int retiring = 0;               // replaced engines not yet stopped
};

// Waits, on e's thread, until done() holds; done is asked again whenever e.wake is cancelled.
net::awaitable<void> waitUntil(Ending& e, std::function<bool()> done) {
  while (!done()) {
    e.wake.expires_at(net::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await e.wake.async_wait(net::asio::redirect_error(net::use_awaitable, ec));
  }
}

void armSignals(net::asio::signal_set& signals, const std::shared_ptr<Ending>& e) {
  signals.async_wait([&signals, e](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // cancelled: the stop has begun, and what comes later stays in the set
    if (sig == SIGHUP) e->hangup = true;
    else if (e->signal == 0) e->signal = sig;
    e->wake.cancel();
    armSignals(signals, e);
  });
}

// Starts srv's Serve on the entry point's context; what it returns lands in the result.
template <class Server>
std::shared_ptr<Serving> startServing(const std::shared_ptr<Ending>& e, const net::asio::any_io_executor& ex, Server& srv) {
  auto s = std::make_shared<Serving>();
  net::asio::co_spawn(ex, srv.Serve(), [s, e](std::exception_ptr, Status st) {
    s->result = std::move(st);
    e->wake.cancel();
  });
  return s;
}

// Stops a replaced engine once the last check that took it has ended: its reporter sends what it
// has queued, and its share of the cache goes to the engine in force. Touches nothing of the
// serving coroutine but e, so that it may outlive it (a check past an HTTP stop deadline).
net::awaitable<void> retire(std::shared_ptr<Ending> e, MainThread& main, std::shared_ptr<Generation> old) {
  auto released = old->released;
  co_await released->Wait();
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary's captures twice.
  std::function<void()> stop = [old = std::move(old)]() mutable {
    old->engine.Stop();
    old.reset();
  };
  co_await main.Run(std::move(stop));
  --e->retiring;
  e->wake.cancel();
}

// A front end ended by itself: it failed, whether or not it says why. The HTTP service ending
// without an error (it cannot before its Stop) ends nothing.
bool frontEndEnded(const Ending& e) { return e.policy->result || (e.http && e.http->result && !*e.http->result); }

// What a reload builds before anything of it is put in force.
struct prepared {
  std::shared_ptr<Generation> gen;
  Handles handles;
  std::optional<net::Listener> policyListener;  // listen changed
  std::optional<net::Listener> httpListener;    // http_listen changed, the service stays on
  std::unique_ptr<httpcheck::Server> newHTTP;   // the service comes on, listening already
  bool httpOff = false;                         // the service goes off
};

// The blocking half of a reload, on the main thread: everything that can fail.
StatusOr<prepared> prepare(const ServeEnv& env) {
  Parts& p = env.parts;
  auto loaded = config::Load(env.configPath);
  if (!loaded) return Fail(loaded.error());
  for (const std::string& key : loaded->UnknownKeys)
    LogWarnf("config: unknown key {} ignored", text::Quote(key));
  const config::Config& was = p.current->cfg;
  auto engine = Engine::Rebuild(*loaded, p.current->engine, env.metrics, *p.net);
  if (!engine) return Fail(engine.error());
  prepared n;
  std::tie(n.gen, n.handles) = MakeGeneration(std::move(*loaded), std::move(*engine));
  const config::Config& cfg = n.gen->cfg;
  // A new address is bound before the old one closes; the same address keeps its socket.
  if (net::ParseListenAddr(cfg.Listen) != net::ParseListenAddr(was.Listen)) {
    auto l = policy::Server::OpenListener(cfg.Listen);
    if (!l) return Fail(l.error());
    n.policyListener.emplace(std::move(*l));
  }
  if (cfg.HTTPEnabled && !p.http) {
    n.newHTTP = httpcheck::Server::New(p.net->loop, cfg.HTTPListen, n.handles.http, HTTPOptions(cfg, env.metrics));
    if (Status st = n.newHTTP->Listen(); !st) return Fail(Wrap("httpcheck", st.error()));
  } else if (cfg.HTTPEnabled && cfg.HTTPListen != was.HTTPListen) {
    auto l = httpcheck::Server::OpenListener(cfg.HTTPListen);
    if (!l) return Fail(Wrap("httpcheck", l.error()));
    n.httpListener.emplace(std::move(*l));
  }
  n.httpOff = !cfg.HTTPEnabled && p.http;
  return n;
}

class serving {
 public:
  serving(ServeEnv env, net::asio::any_io_executor ex)
      : env_(std::move(env)), p_(env_.parts), ex_(std::move(ex)), e_(std::make_shared<Ending>(ex_)) {}

  net::awaitable<Served> run() {
    armSignals(env_.signals, e_);
    if (env_.policyListen) e_->policy = startServing(e_, ex_, *p_.policy);
    else e_->policy = std::make_shared<Serving>(Serving{env_.policyListen});
    if (p_.http && env_.httpListen) {
      e_->http = startServing(e_, ex_, *p_.http);
    } else if (p_.http) {
      e_->http = std::make_shared<Serving>(Serving{Fail(Wrap("httpcheck", env_.httpListen.error()))});
    }
    if (env_.policyListen && env_.httpListen) env_.notifier.Ready();

    for (;;) {
      co_await waitUntil(*e_, [&] { return e_->signal != 0 || e_->hangup || frontEndEnded(*e_); });
      if (e_->signal != 0 || frontEndEnded(*e_)) break;
      co_await reload();
      e_->hangup = false;  // a SIGHUP during the reload is absorbed by it
    }
    co_return co_await stop();
  }

 private:
  net::awaitable<void> reload() {
    LogLine("received hangup, reloading configuration");
    env_.notifier.Reloading();
    std::optional<prepared> next;
    Status failed;
    co_await env_.main.Run([&] {
      auto got = prepare(env_);
      if (got) next.emplace(std::move(*got));
      else failed = Fail(got.error());
    });
    if (!next) {
      LogErrorf("reload failed: {}", failed.error());
      env_.metrics.configReloadsTotal.WithLabelValues({"failure"}).Inc();
      env_.notifier.Ready();
      co_return;
    }
    if (e_->signal != 0) {
      // Stopping: what the reload built is not put in force. Its engine stops on the main thread.
      co_await env_.main.Run([&] { next.reset(); });
      co_return;
    }
    co_await commit(std::move(*next));
    LogLine("configuration reloaded");
    env_.metrics.configReloadsTotal.WithLabelValues({"success"}).Inc();
    env_.metrics.configLastReloadSuccess.Set(unixNow());
    env_.notifier.Ready();
  }

  // Puts a prepared reload in force. Nothing here fails.
  net::awaitable<void> commit(prepared n) {
    std::shared_ptr<Generation> old = std::exchange(p_.current, n.gen);
    const config::Config& cfg = p_.current->cfg;
    p_.current->engine.Cache().SetTTL(cfg.CacheTTL);

    co_await p_.policy->Use(n.handles.policy);
    co_await p_.policy->SetMaxConnections(static_cast<size_t>(cfg.PolicyConnections));
    if (n.policyListener) co_await p_.policy->Relisten(std::move(*n.policyListener));

    if (n.httpOff) {
      // Stopped as at the agent's stop, with the new engine for what it still answers, and then
      // made to let go of every engine (a check past its deadline keeps the one it took).
      std::unique_ptr<httpcheck::Server> srv = std::move(p_.http);
      std::shared_ptr<Serving> served = std::exchange(e_->http, nullptr);
      co_await srv->Use(n.handles.http);
      if (Status st = co_await srv->Stop(Deadline::After(kHTTPShutdownDeadline)); !st) {
        LogWarnf("httpcheck shutdown error: {}", st.error());
        lateRequests_ = true;
      }
      if (served) co_await waitUntil(*e_, [&] { return served->result.has_value(); });
      co_await srv->Use(nullptr);
      p_.retiredHTTP.push_back(std::move(srv));
    } else if (n.newHTTP) {
      p_.http = std::move(n.newHTTP);
      e_->http = startServing(e_, ex_, *p_.http);
    } else if (p_.http) {
      co_await p_.http->Use(n.handles.http);
      co_await p_.http->SetMaxConnections(HTTPOptions(cfg, env_.metrics).MaxConnections);
      if (n.httpListener) co_await p_.http->Relisten(std::move(*n.httpListener));
    }
    // The old engine goes once the last check that took it has ended.
    ++e_->retiring;
    net::asio::co_spawn(ex_, retire(e_, env_.main, std::move(old)), net::asio::detached);
  }

  net::awaitable<Served> stop() {
    Served served;
    served.lateRequests = lateRequests_;
    if (e_->signal != 0) {
      Logf("received {}, shutting down", SignalName(e_->signal));
    } else {
      served.frontEndFailed = true;
      const Status& first = e_->policy->result ? *e_->policy->result : *e_->http->result;
      if (!first) LogErrorf("policy server stopped: {}", first.error());
    }
    env_.notifier.Stopping();

    (void)co_await p_.policy->Stop(Deadline{});
    if (p_.http) {
      if (Status st = co_await p_.http->Stop(Deadline::After(kHTTPShutdownDeadline)); !st) {
        LogWarnf("httpcheck shutdown error: {}", st.error());
        served.lateRequests = true;
      }
    }
    // Serve returns shortly after Stop; its frame reaches the servers, which main destroys next.
    co_await waitUntil(*e_, [&] { return e_->policy->result && (!e_->http || e_->http->result); });
    // Every request has ended, so every replaced engine is released: wait for their stops, so
    // that the engine in force is the cache's last holder and closes it. (A check past an HTTP
    // deadline may hold one for good: not waited for, the process then exits without closing.)
    if (!served.lateRequests) co_await waitUntil(*e_, [&] { return e_->retiring == 0; });
    // Further signals stay with the set, absorbed, until the process ends.
    env_.signals.cancel();
    co_return served;
  }

  ServeEnv env_;
  Parts& p_;
  net::asio::any_io_executor ex_;
  std::shared_ptr<Ending> e_;
  bool lateRequests_ = false;
};

}  // namespace

net::awaitable<Served> ServeUntilStopped(ServeEnv env) {
  auto ex = co_await net::asio::this_coro::executor;
  serving s(std::move(env), ex);
  co_return co_await s.run();
}

}  // namespace korvo::agent
