// The logger's line format and its whole-line writes.
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace korvo {
namespace {

TEST(Log, LineFormatAndNoInterleaving) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("test: thread {} line {}", t, i);
    });
  }
  threads.clear();
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  std::map<int, int> next;
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    EXPECT_THAT(l.substr(0, l.size() - 1),
                testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} test: thread [0-3] line [0-9]+)"));
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "test: thread %d line %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

TEST(Log, TimestampIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogTimestamp(0), "1970/01/01 00:00:00");
  EXPECT_EQ(LogTimestamp(1700000000), "2023/11/14 22:13:20");
}

TEST(LogDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(Fatalf("config: {}", "boom"), testing::ExitedWithCode(1), "config: boom");
}

}  // namespace
}  // namespace korvo
