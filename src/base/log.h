// The process-wide logger.
//
// Every line is "YYYY/MM/DD HH:MM:SS message\n" in local time, written to standard error with
// one write under a mutex, so lines from different threads never interleave. Messages are
// lower-case sentences without a final full stop; a subsystem's lines start with its name and
// ": ". Nothing is logged for a request that succeeds.
//
// Thread safety: every function here may be called from any thread at once. The logger's one
// mutex (base/thread_safety.h) guards the sink and is held for the write of one line and nothing
// else; a line is formatted before it is taken. A sink is called under it, so it must not log.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace korvo {

// How much a line matters, as syslog counts it. When standard error is the journal
// (LogToJournalIfThere), each line starts with it ("<3>"), so that the journal files it at that
// priority and "journalctl -p warning" finds the warnings and errors; the text is the same.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// Writes one line (message without the time stamp; the logger adds it and the line feed).
void LogLine(std::string_view message, Priority priority = Priority::kInfo);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}
// A warning: something failed, and the agent goes on without it (a lookup, a report).
template <class... Args>
void LogWarnf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...), Priority::kWarning);
}
// An error: something the admin must mend (the configuration, the cache file, a listener).
template <class... Args>
void LogErrorf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...), Priority::kError);
}

// Starts every line written to standard error with its priority when standard error is the
// journal's stream: systemd names that stream in JOURNAL_STREAM ("device:inode"), and it must be
// the file standard error is now (a child that inherited the variable but writes elsewhere gets
// plain lines). Called once at start; again only in tests.
void LogToJournalIfThere();

// A line for a handler of last resort (memory exhausted, an exception nobody expected): the time
// stamp, prefix, detail (may be null) and a line feed are put together in a fixed buffer on the
// stack, truncated past 500 bytes, and written with one write(2). Allocates nothing and never
// throws, so it is safe where formatting a line could fail again. Its priority is an error's.
void LogRaw(const char* prefix, const char* detail = nullptr) noexcept;

// Logs the line (an error) and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Redirects whole lines (time stamp and line feed included) to sink; an empty function restores
// standard error. For tests that read back what was logged.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

// The time stamp prefix for a point in time, "YYYY/MM/DD HH:MM:SS" in local time.
std::string LogTimestamp(std::time_t t);

}  // namespace korvo
