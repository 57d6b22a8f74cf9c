// The process-wide logger: one write per line, the date and time prefix, fatal lines.
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

#include "base/thread_safety.h"

namespace korvo {
namespace {

// The one logger. Its mutex is held for the write of one line, so lines never interleave.
struct Logger {
  Mutex mu;
  LogSink sink GUARDED_BY(mu);
};

Logger& logger() {
  static Logger l;
  return l;
}

// Whether lines to standard error start with their priority (LogToJournalIfThere).
std::atomic<bool> toJournal{false};

// "<N>" for a priority, or nothing.
std::string_view priorityPrefix(Priority p) {
  if (!toJournal.load(std::memory_order_relaxed)) return {};
  switch (p) {
    case Priority::kError: return "<3>";
    case Priority::kWarning: return "<4>";
    case Priority::kInfo: break;
  }
  return "<6>";
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    // A write may take only part of the line; the loop sends the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogTimestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message, Priority priority) {
  const std::string_view prefix = priorityPrefix(priority);
  std::string line(prefix);
  line += LogTimestamp(std::time(nullptr));
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  Logger& l = logger();
  MutexLock lock(l.mu);
  if (l.sink) {
    l.sink(std::string_view(line).substr(prefix.size()));  // a test reads the text
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void LogToJournalIfThere() {
  bool journal = false;
  if (const char* stream = std::getenv("JOURNAL_STREAM")) {
    unsigned long long dev = 0, ino = 0;
    struct stat st{};
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(STDERR_FILENO, &st) == 0)
      journal = static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
  }
  toJournal.store(journal);
}

void LogRaw(const char* prefix, const char* detail) noexcept {
  char line[512];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  const char* level = toJournal.load(std::memory_order_relaxed) ? "<3>" : "";
  int n = std::snprintf(line, sizeof line - 1, "%s%04d/%02d/%02d %02d:%02d:%02d %s%s", level, tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, prefix ? prefix : "",
                        detail ? detail : "");
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
  line[len++] = '\n';
  try {
    Logger& l = logger();
    MutexLock lock(l.mu);
    if (l.sink) {
      l.sink(std::string_view(line, len).substr(std::strlen(level)));
      return;
    }
  } catch (...) {
    // A test's sink that fails, or a lock that cannot be taken: the line goes to standard error.
  }
  writeAll(STDERR_FILENO, std::string_view(line, len));
}

void FatalLine(std::string_view message) {
  LogLine(message, Priority::kError);
  std::exit(1);
}

void SetLogSink(LogSink sink) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace korvo
