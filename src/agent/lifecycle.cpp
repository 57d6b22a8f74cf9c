// The entry point's helpers: the stop signals' mask, the housekeeping chores, the open-file limit.
#include "agent/lifecycle.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string.h>

#include "base/log.h"
#include "base/log_limit.h"
#include "base/memory_reserve.h"
#include "httpcheck/server.h"
#include "net/stack.h"
#include "policy/server.h"

namespace korvo::agent {

// Defined here, where the member types are complete: the header only declares them, and unique_ptr
// cannot delete an incomplete type.
Parts::Parts() = default;
Parts::~Parts() = default;

std::pair<std::shared_ptr<Generation>, Handles> MakeGeneration(config::Config cfg, Engine engine) {
  auto g = std::make_shared<Generation>(std::move(cfg), std::move(engine));
  g->policy.emplace(policy::Handling{g->engine.Checker(), g->engine.Reporter(), g->cfg.RejectMessage, g->cfg.LogDecisions});
  g->http.emplace(httpcheck::Handling{g->engine.Checker(), g->engine.Reporter(), g->cfg.LogDecisions});
  // The handles share one count, whose end sets released.
  struct lease {
    std::shared_ptr<net::OneShot<bool>> released;
    ~lease() {
      if (released) released->Set(true);
    }
  };
  auto l = std::make_shared<lease>();
  l->released = g->released;
  Handles h{std::shared_ptr<const policy::Handling>(l, &*g->policy), std::shared_ptr<const httpcheck::Handling>(l, &*g->http)};
  return {std::move(g), std::move(h)};
}

net::awaitable<void> MainThread::Run(std::function<void()> fn) {
  auto done = std::make_shared<net::OneShot<bool>>();
  {
    std::lock_guard lock(mu_);
    work_.push_back([fn = std::move(fn), done]() mutable {
      fn();
      fn = nullptr;
      done->Set(true);
    });
  }
  wake_.notify_one();
  co_await done->Wait();
}

void MainThread::Serve() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closed_ || !work_.empty(); });
      if (work_.empty()) return;
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
  }
}

void MainThread::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_one();
}

namespace {

void setStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void UnblockStopSignals() { setStopSignals(SIG_UNBLOCK); }
void BlockStopSignals() { setStopSignals(SIG_BLOCK); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return strsignal(sig);
  }
}

void StartHousekeeping(net::asio::any_io_executor ex) {
  net::asio::co_spawn(
      ex,
      []() -> net::awaitable<void> {
        constexpr size_t kWorthTrimming = size_t{8} << 20;
        net::asio::steady_timer timer(co_await net::asio::this_coro::executor);
        for (;;) {
          timer.expires_after(std::chrono::seconds(2));
          co_await timer.async_wait(net::use_awaitable);
          if (mallinfo2().fordblks > kWorthTrimming) malloc_trim(0);
          RefillMemoryReserve();
          TickLogLimiters();
        }
      },
      net::asio::detached);
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  // Soft 1024 with hard 4096 becomes 4096; equal limits or a failed query change nothing.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace korvo::agent
