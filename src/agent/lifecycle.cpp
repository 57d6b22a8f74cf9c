#include "agent/lifecycle.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string.h>

#include "base/log.h"
#include "base/memory_reserve.h"
#include "base/log_limit.h"
#include "cache/cache.h"
#include "checker/api_client.h"
#include "checker/checker.h"
#include "checker/dnsbl_client.h"
#include "httpcheck/server.h"
#include "net/stack.h"
#include "policy/server.h"
#include "reporter/reporter.h"

namespace korvo::agent {

Parts::Parts() = default;
Parts::~Parts() = default;

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) close(fd_);
}

void StopSignals::Arm() const {
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
  if (fd_ < 0) FatalLine("signalfd: " + ErrnoText(errno));
}

int StopSignals::fd() const { return fd_; }

ErrorQueue::ErrorQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) FatalLine("eventfd: " + ErrnoText(errno));
}

ErrorQueue::~ErrorQueue() { close(fd_); }

void ErrorQueue::Put(Status value) {
  {
    std::lock_guard lock(mu_);
    if (values_.size() >= 2) return;
    values_.push_back(std::move(value));
  }
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

bool ErrorQueue::Take(Status& out) {
  std::lock_guard lock(mu_);
  if (values_.empty()) return false;
  out = std::move(values_.front());
  values_.pop_front();
  return true;
}

WaitOutcome Wait(const StopSignals& signals, ErrorQueue& errors) {
  for (;;) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {errors.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      FatalLine("poll: " + ErrnoText(errno));
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signals.fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return {.signal = static_cast<int>(info.ssi_signo), .status = {}};
      }
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      (void)!read(errors.fd(), &n, sizeof n);
      WaitOutcome out;
      if (errors.Take(out.status)) return out;
    }
  }
}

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
