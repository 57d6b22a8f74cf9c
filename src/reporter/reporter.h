// The indicator reporter: reports of new malicious indicators go on a bounded queue without
// making the caller wait; one worker sends them to the reputation service in batches of up to ten,
// every tick (30 s) or as soon as ten are waiting, with one retry after a pause (1 s).
//
// What runs where: the worker is a coroutine on the agent's event loop (on a strand of the
// executor given to New). It waits on a timer for the next tick, awaits the HTTP exchange of a
// batch, and waits on a timer for the pause before the retry. Waiting is all it ever does between
// batches, and a waiting coroutine costs a timer, not a thread, so the Reporter owns none.
// Submit runs on the caller's thread (a front end's I/O thread, or any other): it holds a mutex
// for the time it takes to append to the queue and, only when the worker sleeps, posts one
// wake-up to the worker's strand (so a burst of reports costs one). It never waits for the
// network. Stop runs on the owner's thread and blocks it until the worker has ended.
//
// Thread safety: Submit may be called from any number of threads, the loop's own included. Start
// and Stop are called once each, by the owner; Stop never from one of the loop's I/O threads (it
// would wait for a coroutine that needs that thread). The loop must keep running until Stop has
// returned. Losses (a full queue, a batch refused twice) are counted and logged, never stored.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/log_limit.h"
#include "net/asio.h"

namespace korvo::metrics {
struct AgentMetrics;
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
using PostFunc = std::function<net::awaitable<korvo::Result<int>>(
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
  // RequestLimit or RetryPause when that is longer.
  void Stop();

  // The request body for a batch, exactly as sent.
  static std::string EncodeBody(const std::vector<IOCReport>& batch);

 private:
  using Strand = net::asio::strand<net::asio::any_io_executor>;

  Reporter(net::asio::any_io_executor ex, std::string apiURL, std::string apiKey, size_t capacity,
           metrics::AgentMetrics& m, Options opts);
  net::awaitable<void> worker(std::chrono::steady_clock::time_point firstTick);
  // Sends the batch and empties it; leaves it as it is when the stop deadline passed first.
  net::awaitable<void> flush(std::vector<IOCReport>& batch);
  // The stop deadline, once Stop has begun; a deadline that never passes before.
  Deadline stopDeadline();
  net::awaitable<Status> sendBatch(const std::vector<IOCReport>& batch);
  // Posts a wake-up to the sleeping worker. Called with mu_ held, only while sleeping_.
  void wakeLocked();

  const std::string apiURL_;
  const std::string apiKey_;
  const size_t capacity_;
  metrics::AgentMetrics& metrics_;
  Options opts_;
  // The worker and the wake-ups that cancel its sleep run here, never at the same time, whatever
  // the number of threads behind the executor.
  Strand strand_;
  // The worker sleeps on it until the next tick; a wake-up cancels the wait. Touched only on
  // strand_.
  net::asio::steady_timer sleep_;

  std::mutex mu_;
  std::condition_variable ended_;  // the worker has ended and no wake-up is pending
  std::deque<IOCReport> queue_;
  bool closed_ = false;
  Deadline stopBy_;  // set by the first Stop
  bool started_ = false;
  bool running_ = false;   // the worker has been spawned and has not ended
  bool sleeping_ = false;  // the worker waits on sleep_ and nobody has woken it yet
  int wakeups_ = 0;        // wake-ups posted to strand_ that have not run yet

  // A flood against a full queue logs a few drop lines and then a count, not a line per report.
  LogLimiter fullQueue_{"reporter", "reports dropped from a full queue"};
};

}  // namespace korvo::reporter
