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

Parts::Parts() = default;
Parts::~Parts() = default;

namespace {

void setStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace korvo::agent
