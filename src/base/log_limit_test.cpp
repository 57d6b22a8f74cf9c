// Log limiters on an injected clock: burst, rate, counts, threads.
#include "base/log_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = LogLimiter::Clock;

// The messages logged while it lives, without their time stamps.
struct Messages {
  std::mutex mu;
  std::vector<std::string> all;
  Messages() {
    SetLogSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      all.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  ~Messages() { SetLogSink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(all, {});
  }
};

// A limiter on a clock the test moves.
struct Limited {
  Clock::time_point t = Clock::now();
  std::unique_ptr<LogLimiter> limiter;
  explicit Limited(LogLimiter::Options o = {}) {
    o.Now = [this] { return t; };
    limiter = std::make_unique<LogLimiter>("test", "failures", o);
  }
  // n lines offered; how many were logged.
  int offer(int n) {
    int logged = 0;
    for (int i = 0; i < n; ++i) logged += limiter->Admit() ? 1 : 0;
    return logged;
  }
};

TEST(LogLimiter, BurstThenRateThenACountPerWindow) {
  Messages log;
  Limited l;  // 10 at once, then 2 a second, a count every 10 s
  EXPECT_EQ(l.offer(15), 10);
  l.t += 1500ms;
  EXPECT_EQ(l.offer(5), 3);
  EXPECT_THAT(log.take(), ::testing::IsEmpty());  // the window is not over yet
  l.t += 8500ms;                                 // 10 s after the first line left out
  EXPECT_EQ(l.offer(1), 1);
  EXPECT_THAT(log.take(), ElementsAre("test: 7 more failures in the last 10s"));
  // While it lasts: a few lines a second and one count per window.
  int logged = 0;
  for (int s = 0; s < 30; ++s) {
    l.t += 1s;
    logged += l.offer(100);
  }
  EXPECT_EQ(logged, 10 + 29 * 2);  // the bucket had refilled during the first of those seconds
  EXPECT_THAT(log.take(), ElementsAre("test: 972 more failures in the last 10s", "test: 980 more failures in the last 10s"));
  // After a quiet spell the first lines come as they are again.
  l.t += 1min;
  l.limiter->Tick();
  EXPECT_THAT(log.take(), ElementsAre("test: 980 more failures in the last 69s"));
  EXPECT_EQ(l.offer(10), 10);
  EXPECT_THAT(log.take(), ::testing::IsEmpty());
}

// When the lines stop, the count is not lost: a tick after the window, a flush or the end logs it.
TEST(LogLimiter, CountOutlivesTheFailures) {
  Messages log;
  {
    Limited l;
    l.offer(12);
    l.t += 9s;
    l.limiter->Tick();
    EXPECT_THAT(log.take(), ::testing::IsEmpty());
    l.t += 1s;
    TickLogLimiters();  // the agent's periodic tick reaches every limiter
    EXPECT_THAT(log.take(), ElementsAre("test: 2 more failures in the last 10s"));
    l.limiter->Flush();  // nothing held: nothing logged
    EXPECT_EQ(l.offer(13), 10);
    l.t += 200ms;
    FlushLogLimiters();  // at shutdown, before the window is over
    EXPECT_THAT(log.take(), ElementsAre("test: 3 more failures in the last 1s"));
    l.offer(1);
  }
  EXPECT_THAT(log.take(), ElementsAre("test: 1 more failures in the last 1s"));
}

// From many threads at once, every line is either logged or counted, once.
TEST(LogLimiter, NothingLostAcrossThreads) {
  Messages log;
  std::atomic<int> logged{0};
  {
    LogLimiter limiter("test", "failures");
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (limiter.Admit()) logged++;
          if (i % 100 == 0) TickLogLimiters();
        }
      });
    }
  }
  long counted = 0;
  for (const auto& m : log.take()) {
    long n = 0;
    ASSERT_EQ(std::sscanf(m.c_str(), "test: %ld more failures in the last", &n), 1) << m;
    counted += n;
  }
  EXPECT_EQ(logged + counted, 8000);
  EXPECT_LT(logged, 100);
}

}  // namespace
}  // namespace korvo
