// A bound on the log lines of one kind of error, so that a fault every request meets (a full
// disk, a failing service) writes a few lines and a count, not a line per request.
//
// The first Burst lines of a kind are logged as they come; after that at most PerSecond a second
// (a bucket of Burst lines that refills at PerSecond), and the lines left out are counted. The
// count is logged as one line, "<prefix>: <n> more <what> in the last <s>s", once Window has
// passed since the first line left out: by the next line of the kind, by Tick or by Flush,
// whichever comes first. So while the fault lasts there is a count about every Window, and when
// it stops the last count still reaches the log, from a periodic Tick (TickLogLimiters) or at
// the end (Flush, the destructor, FlushLogLimiters). The seconds are those since the first line
// counted, rounded, at least 1.
//
// No thread and no timer of its own; nothing runs while nothing of the kind is logged.
// Thread safety: every member may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/log.h"

namespace korvo {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int Burst = 10;
    double PerSecond = 2;
    Clock::duration Window = std::chrono::seconds(10);
    Priority Level = Priority::kWarning;  // of the lines and of the count
    std::function<Clock::time_point()> Now{};  // empty: the steady clock
  };

  // prefix names the subsystem ("checker"), what the lines counted ("api lookup errors").
  LogLimiter(std::string prefix, std::string what, Options opts);
  LogLimiter(std::string prefix, std::string what) : LogLimiter(std::move(prefix), std::move(what), Options{}) {}
  // Logs the count of what was left out, if anything.
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // The line, formatted only when it is logged.
  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    if (Admit()) LogLine(fmt::format(f, std::forward<Args>(args)...), opts_.Level);
  }

  // True when a line of the kind may be logged now (the caller then logs it); false when it is
  // left out and counted. Logs a count that is due first.
  bool Admit();
  // Logs the count when Window has passed since the first line it holds.
  void Tick();
  // Logs the count now, if there is one.
  void Flush();

 private:
  // The count's line when one is due (any count when force), and the count emptied; an empty
  // text when none. Called with mu_ held.
  std::string takeCountLocked(Clock::time_point now, bool force);
  void logCount(bool force);
  Clock::time_point now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

  const std::string prefix_, what_;
  const Options opts_;
  std::mutex mu_;
  double tokens_;               // lines that may be logged now
  Clock::time_point refilled_;  // when tokens_ was last topped up
  uint64_t leftOut_ = 0;
  Clock::time_point firstLeftOut_{};
};

// Tick and Flush of every LogLimiter that exists. Tick costs one atomic load while no limiter
// holds a count, so a periodic timer may call it often; Flush is for the end of the process,
// whose exit may run no destructors.
void TickLogLimiters();
void FlushLogLimiters();

}  // namespace korvo
