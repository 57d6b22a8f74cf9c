// The logger's line format and its whole-line writes.
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace korvo {
namespace {

TEST(Log, LineFormatAndNoInterleaving) {
  std::vector<std::string> lines;
  // The logger calls the sink under its mutex, so the vector needs no lock of its own.
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("test: thread {} line {}", t, i);
    });
  }
  // Destroying the jthreads joins them, so all lines are in before they are counted.
  threads.clear();
  // The sink refers to a local vector and must be gone before any assertion can return early.
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  std::map<int, int> next;
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    EXPECT_THAT(l.substr(0, l.size() - 1),
                testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} test: thread [0-3] line [0-9]+)"));
    int t = 0, i = 0;
    // Skips the 19-character time stamp and the space after it.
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

// Lines written to standard error while it is the journal's stream start with their priority;
// with JOURNAL_STREAM naming another file (a child of the agent's unit that writes elsewhere),
// or unset, they are as always.
TEST(Log, PriorityPrefixOnlyWhenStandardErrorIsTheJournal) {
  char path[] = "/tmp/korvo-log-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(file, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  for (const std::string& stream : {mine, std::string("1:2"), std::string()}) {
    if (stream.empty()) ::unsetenv("JOURNAL_STREAM");
    else ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    LogToJournalIfThere();
    Logf("test: info");
    LogWarnf("test: {}", "warning");
    LogErrorf("test: error");
    LogRaw("test: ", "raw");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::unsetenv("JOURNAL_STREAM");
  LogToJournalIfThere();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ::close(file);
  ::unlink(path);
  ASSERT_EQ(lines.size(), 12u);
  const char* prefixes[] = {"<6>", "<4>", "<3>", "<3>"};
  const char* texts[] = {"test: info", "test: warning", "test: error", "test: raw"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string want = (i < 4 ? std::string(prefixes[i]) : std::string()) +
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + texts[i % 4];
    EXPECT_THAT(lines[i], testing::MatchesRegex(want)) << i;
  }
}

TEST(LogDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(Fatalf("config: {}", "boom"), testing::ExitedWithCode(1), "config: boom");
}

}  // namespace
}  // namespace korvo
