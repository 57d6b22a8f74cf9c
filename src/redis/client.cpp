// The client: each context's connection kept up in the background, Sentinel, the breaker, Call.
#include "redis/client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <charconv>
#include <random>
#include <utility>

#include "base/log.h"
#include "base/thread_safety.h"
#include "metrics/redis.h"
#include "redis/errors.h"
#include "redis/link.h"
#include "net/one_shot.h"

namespace korvo::redis {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A connection that worked for this long is made again at once when it is lost; one that was
// lost sooner waits for the backoff, so that a server that drops every connection is not hammered.
constexpr auto kStable = std::chrono::seconds(1);

struct Client::Part {
  explicit Part(asio::any_io_executor e) : ex(e), wake(e) {}
  asio::any_io_executor ex;
  std::shared_ptr<Link> link;   // the current connection to the primary (open when ready)
  std::shared_ptr<Link> watch;  // the first context's subscription to the sentinels
  bool ready = false;
  bool stopping = false;
  size_t nextSentinel = 0;  // the sentinel to ask first: the one that answered last
  asio::steady_timer wake;  // backoff sleeps; cancelled to stop
};

struct Client::Shared {
  Shared(Options o, net::Resolver& r)
      : opts(std::move(o)), resolver(r),
        breaker(opts.breaker, [this, secs = std::chrono::duration<double>(opts.breaker.OpenFor).count(),
                               threshold = opts.breaker.Threshold](net::Breaker::State from, net::Breaker::State to) {
          // The probes in between are not news: only the change an operator acts on is logged.
          // Failures while no connection is up (Redis was never reached, or every connection
          // is lost) open it too, but the connection's own line has said that the shared level
          // is out of use: a second line for the same outage, and a third when it ends, would
          // say nothing new.
          if (from == net::Breaker::State::kClosed && to == net::Breaker::State::kOpen) {
            breakerLogged = connected.load() > 0;
            if (breakerLogged)
              LogWarnf("fleet: {} redis calls in a row failed; the shared level is skipped for up to {:g}s at a time "
                       "until a call succeeds (breaker open)", threshold, secs);
          } else if (to == net::Breaker::State::kClosed && std::exchange(breakerLogged, false)) {
            Logf("fleet: redis calls succeed again; the shared level is back (breaker closed)");
          }
        }) {
    if (opts.endpoint.TLS()) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      tls->set_verify_mode(asio::ssl::verify_peer);
      error_code ec;
      if (!opts.caFile.empty()) tls->load_verify_file(opts.caFile, ec);
      else tls->set_default_verify_paths(ec);
      if (ec) tlsError = "tls: cannot load the trusted certificates: " + ec.message();
    }
  }

  LinkOptions linkOptions() { return {.maxInFlight = opts.maxInFlight, .timeoutsToClose = opts.timeoutsToClose, .tls = tls.get()}; }

  void count(const char* kind) {
    if (opts.metrics) opts.metrics->redisErrorsTotal.WithLabelValues({kind}).Inc();
  }

  void up(const std::string& where) {
    connected.fetch_add(1);
    if (opts.metrics) opts.metrics->redisUp.Set(1);
    MutexLock l(mu);
    if (logged == Logged::kUp) return;
    logged = Logged::kUp;
    Logf("fleet: connected to redis at {}", where);
  }
  // quiet: the client is being stopped, which is no news.
  void down(const std::string& where, const std::string& why, bool quiet) {
    size_t left = connected.fetch_sub(1) - 1;
    if (left > 0 || quiet) return;
    if (opts.metrics) opts.metrics->redisUp.Set(0);
    MutexLock l(mu);
    if (logged != Logged::kUp) return;
    logged = Logged::kDown;
    LogWarnf("fleet: lost the connection to redis at {}: {}; serving without the shared level until it is back", where, why);
  }
  void failed(const Error& err) {
    MutexLock l(mu);
    if (logged != Logged::kStarting) return;
    logged = Logged::kDown;
    LogWarnf("fleet: cannot use redis: {}; serving without the shared level and retrying", err.Message());
  }

  // Sentinel moved the primary: every connection goes to find it, and one that waits to try
  // again tries now.
  void switchMaster(const std::string& to) {
    Logf("fleet: sentinel moved the primary of {} to {}", opts.master, to);
    for (const auto& p : parts) {
      asio::post(p->ex, [p] {
        if (p->link && p->ready) p->link->Close("sentinel moved the primary");
        else p->wake.cancel();
      });
    }
  }
  // One context's connection was made: the server is most likely back for the others too, whose
  // calls fail (and feed the breaker) until theirs is made, so those waiting to try again try now.
  void wakeWaiting() {
    for (const auto& p : parts) {
      asio::post(p->ex, [p] {
        if (!p->ready && !p->stopping) p->wake.cancel();
      });
    }
  }

  Options opts;
  net::Resolver& resolver;
  std::unique_ptr<asio::ssl::context> tls;
  std::string tlsError;
  net::Breaker breaker;
  std::vector<std::shared_ptr<Part>> parts;  // set once, before any coroutine starts
  std::atomic<size_t> connected{0};
  // Whether the breaker's opening was logged (then its closing is too). Touched only by the
  // breaker's change callback, which runs under the breaker's lock.
  bool breakerLogged = false;

  enum class Logged { kStarting, kUp, kDown };
  Mutex mu;  // held to log a change of the connection's state, never across I/O
  Logged logged GUARDED_BY(mu) = Logged::kStarting;
};

namespace {

using Shared = Client::Shared;
using Part = Client::Part;

std::chrono::nanoseconds jittered(std::chrono::nanoseconds d) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_real_distribution<double> cut(0, 0.2);
  return d - std::chrono::duration_cast<std::chrono::nanoseconds>(d * cut(rng));
}

// One command of the set-up; an error reply is an error here.
awaitable<StatusOr<Reply>> command(std::shared_ptr<Link> link, std::vector<std::string> argv, Deadline d) {
  std::string name = argv[0];
  StatusOr<Reply> r = co_await link->Send(std::move(argv), d);
  if (!r) co_return Fail(Wrap(name, r.error()));
  if (r->IsError()) co_return Fail(Errorf("{}: {}", name, r->str));
  co_return r;
}

bool isString(const Reply& r) { return r.kind == Reply::Kind::kString || r.kind == Reply::Kind::kStatus; }

// AUTH to a sentinel with the shared password; one that has none configured is fine.
awaitable<Status> authSentinel(const Shared& sh, std::shared_ptr<Link> link, Deadline d) {
  if (sh.opts.endpoint.password.empty()) co_return Status{};
  std::vector<std::string> auth{"AUTH", sh.opts.endpoint.password};
  StatusOr<Reply> r = co_await link->Send(std::move(auth), d);
  if (!r) co_return Fail(Wrap("AUTH", r.error()));
  if (r->IsError() && r->str.find("without any password configured") == std::string::npos)
    co_return Fail(Errorf("AUTH: {}", r->str));
  co_return Status{};
}

Target sentinelTarget(const Shared& sh, const HostPort& s) { return Target{.address = s, .tls = sh.opts.endpoint.TLS()}; }

awaitable<StatusOr<HostPort>> askSentinel(Shared& sh, asio::any_io_executor ex, const HostPort& s) {
  auto link = std::make_shared<Link>(ex, sh.linkOptions());
  Deadline d = Deadline::After(sh.opts.sentinelTimeout);
  Status st = co_await link->Open(sh.resolver, sentinelTarget(sh, s), d);
  if (st) st = co_await authSentinel(sh, link, d);
  StatusOr<Reply> r = Fail("unreachable");
  std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", sh.opts.master};
  if (st) r = co_await command(link, std::move(ask), d);
  link->Close("done");
  if (!st) co_return Fail(Wrap("sentinel " + s.Text(), st.error()));
  if (!r) co_return Fail(Wrap("sentinel " + s.Text(), r.error()));
  if (r->kind == Reply::Kind::kNil) co_return Fail(Errorf("sentinel {} knows no master {}", s.Text(), sh.opts.master));
  uint16_t port = 0;
  if (r->kind != Reply::Kind::kArray || r->elements.size() != 2 || !isString(r->elements[0]) ||
      !isString(r->elements[1]) ||
      std::from_chars(r->elements[1].str.data(), r->elements[1].str.data() + r->elements[1].str.size(), port).ec !=
          std::errc() ||
      port == 0)
    co_return Fail(Errorf("sentinel {}: unexpected answer for the master's address", s.Text()));
  co_return HostPort{r->elements[0].str, port};
}

awaitable<StatusOr<HostPort>> askSentinels(Shared& sh, Part& part) {
  const auto& all = sh.opts.sentinels;
  std::string last;
  for (size_t i = 0; i < all.size() && !part.stopping; ++i) {
    size_t k = (part.nextSentinel + i) % all.size();
    StatusOr<HostPort> r = co_await askSentinel(sh, part.ex, all[k]);
    if (r) {
      part.nextSentinel = k;
      co_return r;
    }
    last = r.error().Message();
  }
  co_return Fail(Errorf("no sentinel named the primary of {} ({})", sh.opts.master, last));
}

// Finds the primary, connects and sets the connection up; where it is connected, for the log.
awaitable<StatusOr<std::string>> establish(std::shared_ptr<Shared> sh, std::shared_ptr<Part> part,
                                           std::shared_ptr<Link> link) {
  const Endpoint& e = sh->opts.endpoint;
  if (!sh->tlsError.empty()) co_return Fail(sh->tlsError);
  Target t;
  if (!sh->opts.sentinels.empty()) {
    StatusOr<HostPort> primary = co_await askSentinels(*sh, *part);
    if (!primary) co_return Fail(primary.error());
    t = Target{.address = *primary, .tls = e.TLS()};
  } else if (e.scheme == Endpoint::Scheme::kUnix) {
    t = Target{.local = true, .path = e.path};
  } else {
    t = Target{.address = e.address, .tls = e.TLS()};
  }
  if (part->stopping) co_return Fail("stopped");
  Status st = co_await link->Open(sh->resolver, t, Deadline::After(sh->opts.connectTimeout));
  if (!st) co_return Fail(st.error());

  auto step = [&] { return Deadline::After(sh->opts.connectTimeout); };
  auto fail = [&](const Error& err) { return Fail(Wrap("redis at " + t.Where(), err)); };
  if (!e.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!e.user.empty()) auth.push_back(e.user);
    auth.push_back(e.password);
    if (auto r = co_await command(link, std::move(auth), step()); !r) co_return fail(r.error());
  }
  if (e.db != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(e.db)};
    if (auto r = co_await command(link, std::move(select), step()); !r) co_return fail(r.error());
  }
  for (const std::string& script : sh->opts.scripts) {
    std::vector<std::string> load{"SCRIPT", "LOAD", script};
    if (auto r = co_await command(link, std::move(load), step()); !r) co_return fail(r.error());
  }
  std::vector<std::string> roleCmd{"ROLE"};
  StatusOr<Reply> role = co_await command(link, std::move(roleCmd), step());
  if (!role) co_return fail(role.error());
  if (role->kind != Reply::Kind::kArray || role->elements.empty() || !isString(role->elements[0]))
    co_return fail(Error("unexpected answer to ROLE"));
  if (role->elements[0].str != "master")
    co_return fail(Errorf("the server is not the primary (its role is {})", role->elements[0].str));
  co_return t.Where();
}

awaitable<void> sleepFor(Part& part, std::chrono::nanoseconds d) {
  part.wake.expires_after(d);
  error_code ec;
  co_await part.wake.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Keeps one context's connection up for as long as the client lives.
awaitable<void> manage(std::shared_ptr<Shared> sh, std::shared_ptr<Part> part) {
  std::chrono::nanoseconds backoff = sh->opts.backoffMin;
  while (!part->stopping) {
    auto link = std::make_shared<Link>(part->ex, sh->linkOptions());
    part->link = link;
    StatusOr<std::string> where = co_await establish(sh, part, link);
    if (part->stopping) break;
    if (where) {
      part->ready = true;
      sh->up(*where);
      // It answered every step of the set-up: the shared level need not wait for a probe.
      sh->breaker.MarkHealthy();
      sh->wakeWaiting();
      auto since = Clock::now();
      std::string why = co_await link->Closed();
      part->ready = false;
      sh->down(*where, why, part->stopping);
      if (part->stopping) break;
      if (Clock::now() - since >= kStable) {
        backoff = sh->opts.backoffMin;
        continue;
      }
    } else {
      link->Close(where.error().Message());
      sh->failed(where.error());
    }
    co_await sleepFor(*part, jittered(backoff));
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, sh->opts.backoffMax);
  }
  part->link.reset();
}

// "<master> <old ip> <old port> <new ip> <new port>": the new address when it is our master's.
std::optional<std::string> switchedTo(const Reply& m, const std::string& master) {
  if (m.kind != Reply::Kind::kArray || m.elements.size() != 3 || m.elements[0].str != "message") return std::nullopt;
  std::vector<std::string_view> words;
  std::string_view s = m.elements[2].str;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (sp != 0) words.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  if (words.size() != 5 || words[0] != master) return std::nullopt;
  return fmt::format("{}:{}", words[3], words[4]);
}

// The first context's subscription to the sentinels' "+switch-master" messages.
awaitable<void> watchSentinels(std::shared_ptr<Shared> sh, std::shared_ptr<Part> part) {
  const auto& all = sh->opts.sentinels;
  std::chrono::nanoseconds backoff = sh->opts.backoffMin;
  for (size_t k = 0; !part->stopping; k = (k + 1) % all.size()) {
    auto link = std::make_shared<Link>(part->ex, sh->linkOptions());
    part->watch = link;
    std::weak_ptr<Shared> weak = sh;
    link->OnPush([weak](Reply m) {
      auto s = weak.lock();
      if (!s) return;
      if (auto to = switchedTo(m, s->opts.master)) s->switchMaster(*to);
    });
    Deadline d = Deadline::After(sh->opts.sentinelTimeout);
    Status st = co_await link->Open(sh->resolver, sentinelTarget(*sh, all[k]), d);
    if (st) st = co_await authSentinel(*sh, link, d);
    if (st) {
      std::vector<std::string> subscribe{"SUBSCRIBE", "+switch-master"};
      auto r = co_await command(link, std::move(subscribe), d);
      if (!r) st = Fail(r.error());
    }
    auto since = Clock::now();
    if (st) co_await link->Closed();
    link->Close("done");
    if (part->stopping) break;
    if (st && Clock::now() - since >= kStable) backoff = sh->opts.backoffMin;
    co_await sleepFor(*part, jittered(backoff));
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, sh->opts.backoffMax);
  }
  part->watch.reset();
}

// An error reply by which the server says it cannot serve now, rather than that the command was
// wrong: out of memory (every write refused), busy with a script, loading its data, cut off from
// its primary, or unable to persist. It counts as a failure of Redis, as a time-out does.
bool refusesToServe(std::string_view err) {
  for (std::string_view code : {"OOM", "BUSY", "LOADING", "MASTERDOWN", "MISCONF", "NOREPLICAS"}) {
    if (err.starts_with(code) && (err.size() == code.size() || err[code.size()] == ' ')) return true;
  }
  return false;
}

awaitable<StatusOr<Reply>> callOn(std::shared_ptr<Shared> sh, std::shared_ptr<Part> part,
                                  std::vector<std::string> argv, Deadline deadline) {
  if (argv.empty()) co_return Fail("redis: empty command");
  // A connection that has just closed is not used even before its manager has seen it.
  const bool up = part->ready && part->link->IsOpen();
  if (up && part->link->InFlight() >= sh->opts.maxInFlight) {
    sh->count("busy");
    co_return Fail(ErrBusy());
  }
  net::Breaker::Admit admit = sh->breaker.Allow();
  if (admit == net::Breaker::Admit::kRefused) {
    sh->count("breaker");
    co_return Fail(ErrBreakerOpen());
  }
  if (!up) {
    sh->breaker.Record(admit, false);
    sh->count("unavailable");
    co_return Fail(ErrUnavailable());
  }
  std::shared_ptr<Link> link = part->link;
  auto start = Clock::now();
  StatusOr<Reply> r = co_await link->Send(std::move(argv), deadline);
  if (sh->opts.metrics)
    sh->opts.metrics->redisOperationDuration.Observe(std::chrono::duration<double>(Clock::now() - start).count());
  bool ok = true;
  if (!r) {
    ok = false;
    sh->count(r.error().Is(ErrTimeout()) ? "timeout" : r.error().Is(ErrBusy()) ? "busy" : "connection");
  } else if (r->IsError()) {
    sh->count("server");
    if (r->str.starts_with("READONLY")) {
      // The server was made a replica under us: this connection goes to find the primary.
      ok = false;
      link->Close("the server answered READONLY");
    } else {
      ok = !refusesToServe(r->str);
    }
  }
  sh->breaker.Record(admit, ok);
  co_return r;
}

}  // namespace

Client::Client(const std::vector<asio::any_io_executor>& executors, net::Resolver& resolver, Options opts)
    : shared_(std::make_shared<Shared>(std::move(opts), resolver)),
      lanes_(executors, [](const asio::any_io_executor& ex, size_t) {
        return std::make_unique<Lane>(Lane{std::make_shared<Part>(ex)});
      }) {
  for (size_t i = 0; i < lanes_.Size(); ++i) shared_->parts.push_back(lanes_[i].part);
  for (size_t i = 0; i < lanes_.Size(); ++i) asio::co_spawn(lanes_.ExecutorOf(i), manage(shared_, lanes_[i].part), asio::detached);
  if (!shared_->opts.sentinels.empty())
    asio::co_spawn(lanes_.ExecutorOf(0), watchSentinels(shared_, lanes_[0].part), asio::detached);
}

Client::~Client() {
  for (size_t i = 0; i < lanes_.Size(); ++i) {
    asio::post(lanes_.ExecutorOf(i), [p = lanes_[i].part] {
      p->stopping = true;
      p->ready = false;
      if (p->link) p->link->Close("client stopped");
      if (p->watch) p->watch->Close("client stopped");
      p->wake.cancel();
    });
  }
}

size_t Client::Connected() const { return shared_->connected.load(); }

net::awaitable<StatusOr<Reply>> Client::Call(std::vector<std::string> argv, Deadline deadline) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  size_t i = lanes_.IndexOf(ex);
  if (net::ContextOf(ex) == net::ContextOf(lanes_.ExecutorOf(i)))
    co_return co_await callOn(shared_, lanes_[i].part, std::move(argv), deadline);
  // Not on one of the loop's contexts: the first context's connection, on its thread.
  auto done = std::make_shared<net::OneShot<StatusOr<Reply>>>();
  asio::co_spawn(lanes_.ExecutorOf(0), callOn(shared_, lanes_[0].part, std::move(argv), deadline),
                 [done](std::exception_ptr e, StatusOr<Reply> r) {
                   done->Set(e ? StatusOr<Reply>(Fail("redis: call failed")) : std::move(r));
                 });
  co_return co_await done->Wait();
}

}  // namespace korvo::redis
