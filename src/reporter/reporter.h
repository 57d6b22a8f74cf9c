// The indicator reporter: reports of new malicious indicators go on a bounded queue without
// making the caller wait; one worker sends them to the reputation service in batches of up to ten,
// every tick (30 s) or as soon as ten are waiting, with one retry after a pause (1 s).
//
// What runs where: the Reporter lives on the context of the executor given to New (the agent
// passes its loop's first context). Its worker is a coroutine there: it waits on a timer for the
// next tick, awaits the HTTP exchange of a batch, and waits on a timer for the pause before the
// retry. Waiting is all it ever does between batches, and a waiting coroutine costs a timer, not
// a thread, so the Reporter owns none. Everything of the Reporter but its queue is touched only
// on that context.
//
// The queue is the one thing its callers share with the worker, from any thread: Submit holds the
// queue's mutex for the time it takes to append, and only when the worker sleeps posts it one
// wake-up (so a burst of reports costs one). It never waits for the network.
//
// Thread safety: Submit may be called from any number of threads, the loop's own included. Start
// and Stop are called once each, by the owner; Stop never from one of the loop's I/O threads (it
// would wait for a coroutine that needs that thread: the process ends there instead), StopAsync
// from any coroutine. The loop must keep running until Stop has returned. Losses (a full queue, a
// batch refused twice) are counted and logged, never stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/log_limit.h"
#include "base/thread_safety.h"
#include "net/asio.h"

namespace korvo::metrics {
struct AgentMetrics;
class Gauge;
}
namespace korvo::net {
class HTTPClient;
}

namespace korvo::reporter {

// One report. Category and Evidence may be empty; they are then left out of the request.
struct IOCReport {
  std::string IOCType;
  std::string IOCValue;
  std::string Category;
  std::string Evidence;
};

// Sends one POST; gives the final status code after redirects, or a transport error. What the
// arguments refer to stays valid until the result is in.
using PostFunc = std::function<net::awaitable<korvo::StatusOr<int>>(
    const std::string& url, const Headers& headers, std::string_view body, Deadline deadline)>;

struct Options {
  // A period that is not positive is taken as the default.
  std::chrono::nanoseconds TickPeriod = std::chrono::seconds(30);
  std::chrono::nanoseconds RetryPause = std::chrono::seconds(1);
  std::chrono::nanoseconds RequestLimit = std::chrono::seconds(10);
  // How long Stop may spend sending what is queued (see Stop).
  std::chrono::nanoseconds StopDeadline = std::chrono::seconds(30);
  // The transport; empty means HTTP, which must then be set.
  PostFunc Post;
  // The agent's HTTP client, when Post is empty; must outlive the Reporter.
  net::HTTPClient* HTTP = nullptr;
  // With HTTP: trusted certificates for the service's TLS instead of the system's store.
  std::string CAFile{};
};

class Reporter {
 public:
  // The worker runs on ex (the agent passes its loop's executor). apiURL is used unchanged:
  // requests go to apiURL + "/api/v1/reports/bulk". A capacity below 1 is taken as 1. The queue
  // depth and the submitted and dropped reports are kept in m, which must outlive the Reporter
  // (the agent passes the process-wide set). Starts nothing.
  static std::unique_ptr<Reporter> New(net::asio::any_io_executor ex, std::string apiURL, std::string apiKey,
                                       int64_t capacity, metrics::AgentMetrics& m, Options opts = {});
  ~Reporter();  // stops the worker if Stop was not called
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the worker. Once.
  void Start();
  // Offers r to the queue without waiting. A full queue drops it ("reporter: queue full, dropping
  // report for <value>", a few such lines and then a count every 10 s) and counts it. After Stop has begun, reports are dropped and counted
  // without a log line.
  void Submit(IOCReport r);
  // Closes the queue, waits until the worker has sent (or given up on) everything queued, and
  // returns when it has ended. The sending has StopDeadline in all: every send and pause after
  // Stop began ends by then, and what is still unsent when it passes is dropped and counted, with
  // one line ("reporter: stop deadline passed, <n> reports dropped"). A send or a pause already
  // under way when Stop began is not cut short, so Stop returns within StopDeadline, or within
  // RequestLimit or RetryPause when that is longer. Blocks the calling thread, which must not be
  // an I/O thread.
  void Stop();
  // Stop for a coroutine: the same, awaited instead of blocking a thread. Once Start has run, the
  // first Stop or StopAsync does the work and any later one waits until it is done.
  net::awaitable<void> StopAsync();

  // The request body for a batch, exactly as sent.
  static std::string EncodeBody(const std::vector<IOCReport>& batch);

 private:
  using Clock = std::chrono::steady_clock;

  // The reports waiting for the worker, shared by every caller of Submit and the worker. Its
  // mutex is held only to add or take reports and to set the depth gauge, never across a wait.
  class Queue {
   public:
    Queue(size_t capacity, metrics::Gauge& depth) : capacity_(capacity), depth_(depth) {}

    enum class Offer {
      kQueued,      // taken; the worker is awake and will find it
      kQueuedWake,  // taken; the worker sleeps and the caller must wake it
      kFull,        // dropped: the queue holds its capacity
      kClosed,      // dropped: Stop has begun
    };
    // Appends r (moved from only when taken) and sets the depth gauge to the number now queued.
    Offer Push(IOCReport& r) EXCLUDES(mu_);
    // Moves reports into batch until it holds n. When nothing is queued and the queue is still
    // open, the worker counts as sleeping from now on: the next Push asks for a wake-up.
    struct Taken {
      bool any = false;     // at least one report was moved
      bool closed = false;  // Stop has begun (and the queue may be empty)
    };
    Taken Take(std::vector<IOCReport>& batch, size_t n) EXCLUDES(mu_);
    // Refuses every later Push.
    void Close() EXCLUDES(mu_);
    // Drops everything queued; how many that were.
    size_t Clear() EXCLUDES(mu_);
    // Sets the depth gauge to the number queued.
    void PublishDepth() EXCLUDES(mu_);

   private:
    Mutex mu_;
    const size_t capacity_;
    metrics::Gauge& depth_;  // set under mu_, so the last setting follows the last change
    std::deque<IOCReport> reports_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    bool sleeping_ GUARDED_BY(mu_) = false;
  };

  Reporter(net::asio::any_io_executor ex, std::string apiURL, std::string apiKey, size_t capacity,
           metrics::AgentMetrics& m, Options opts);
  net::awaitable<void> worker(Clock::time_point firstTick);
  // Sends the batch and empties it; leaves it as it is when the stop deadline passed first.
  net::awaitable<void> flush(std::vector<IOCReport>& batch);
  net::awaitable<Status> sendBatch(const std::vector<IOCReport>& batch);
  // The stop, on ex_.
  net::awaitable<void> stop();

  const std::string apiURL_;
  const std::string apiKey_;
  metrics::AgentMetrics& metrics_;
  Options opts_;
  Queue queue_;

  // The Reporter's context, and what only its thread touches.
  net::asio::any_io_executor ex_;
  // The worker sleeps on it until the next tick; a wake-up cancels the wait.
  net::asio::steady_timer sleep_;
  // Cancelled when the worker has ended: what a stop waits on.
  net::asio::steady_timer ended_;
  bool running_ = false;  // the worker has been spawned and has not ended
  bool stopping_ = false;
  Deadline stopBy_;       // set by the first stop; a deadline that never passes before

  bool started_ = false;  // the owner's: set by Start

  // A flood against a full queue logs a few drop lines and then a count, not a line per report.
  LogLimiter fullQueue_{"reporter", "reports dropped from a full queue"};
};

}  // namespace korvo::reporter
