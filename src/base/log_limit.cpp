// Log limiters: a burst of lines of one kind, then a rate, then a count per window.
#include "base/log_limit.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvo {
namespace {

// Every limiter alive. Lock order: the registry's mutex, then a limiter's; a limiter logs with
// its own released.
struct Registry {
  std::mutex mu;
  std::vector<LogLimiter*> all;
  // How many limiters hold a count: while none does, a tick returns without a lock.
  std::atomic<int> holding{0};
};

Registry& registry() {
  static Registry r;
  return r;
}

template <class F>
void forEach(F f) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (LogLimiter* l : r.all) f(*l);
}

}  // namespace

LogLimiter::LogLimiter(std::string prefix, std::string what, Options opts)
    : prefix_(std::move(prefix)), what_(std::move(what)), opts_(std::move(opts)) {
  tokens_ = opts_.Burst;
  refilled_ = now();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.all.push_back(this);
}

LogLimiter::~LogLimiter() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.all, this);
  }
  Flush();
}

bool LogLimiter::Admit() {
  const Clock::time_point t = now();
  std::string count;
  bool admitted;
  {
    std::lock_guard lock(mu_);
    count = takeCountLocked(t, false);
    if (t > refilled_) {
      double refill = std::chrono::duration<double>(t - refilled_).count() * opts_.PerSecond;
      tokens_ = std::min<double>(opts_.Burst, tokens_ + refill);
      refilled_ = t;
    }
    admitted = tokens_ >= 1;
    if (admitted) {
      tokens_ -= 1;
    } else if (leftOut_++ == 0) {
      firstLeftOut_ = t;
      registry().holding.fetch_add(1);
    }
  }
  if (!count.empty()) LogLine(count, opts_.Level);
  return admitted;
}

void LogLimiter::Tick() { logCount(false); }

void LogLimiter::Flush() { logCount(true); }

void LogLimiter::logCount(bool force) {
  const Clock::time_point t = now();
  std::string count;
  {
    std::lock_guard lock(mu_);
    count = takeCountLocked(t, force);
  }
  if (!count.empty()) LogLine(count, opts_.Level);
}

std::string LogLimiter::takeCountLocked(Clock::time_point t, bool force) {
  if (leftOut_ == 0) return {};
  if (!force && t - firstLeftOut_ < opts_.Window) return {};
  auto seconds = std::max<long long>(1, std::llround(std::chrono::duration<double>(t - firstLeftOut_).count()));
  std::string line = fmt::format("{}: {} more {} in the last {}s", prefix_, leftOut_, what_, seconds);
  leftOut_ = 0;
  registry().holding.fetch_sub(1);
  return line;
}

void TickLogLimiters() {
  if (registry().holding.load() == 0) return;
  // The lines are written with the registry held, so a limiter cannot be destroyed meanwhile;
  // a count is a rare line.
  forEach([](LogLimiter& l) { l.Tick(); });
}

void FlushLogLimiters() {
  forEach([](LogLimiter& l) { l.Flush(); });
}

}  // namespace korvo
