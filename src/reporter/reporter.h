// The indicator reporter: reports of new malicious indicators go on a bounded queue without
// making the caller wait; one worker sends them to the reputation service in batches of up to ten,
// every tick (30 s) or as soon as ten are waiting, with one retry after a pause (1 s).
//
// Thread safety: Submit may be called from any number of threads. Start and Stop are called once
// each, by the owner. Losses (a full queue, a batch refused twice) are counted and logged, never
// stored.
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
#include <thread>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"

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

// Sends one POST; returns the final status code after redirects, or a transport error.
using Header = std::pair<std::string, std::string>;
using PostFunc = std::function<korvo::Result<int>(const std::string& url, const std::vector<Header>& headers,
                                                  std::string_view body, Deadline deadline)>;

struct Options {
  // A period that is not positive is taken as the default.
  std::chrono::nanoseconds TickPeriod = std::chrono::seconds(30);
  std::chrono::nanoseconds RetryPause = std::chrono::seconds(1);
  std::chrono::nanoseconds RequestLimit = std::chrono::seconds(10);
  // The transport; empty means HTTP, which must then be set.
  PostFunc Post;
  // The agent's HTTP client, when Post is empty; must outlive the Reporter.
  net::HTTPClient* HTTP = nullptr;
};

class Reporter {
 public:
  // apiURL is used unchanged: requests go to apiURL + "/api/v1/reports/bulk". A capacity below
  // 1 is taken as 1. The queue depth and the submitted and dropped reports are kept in m, which
  // must outlive the Reporter (the agent passes the process-wide set). Starts nothing.
  static std::unique_ptr<Reporter> New(std::string apiURL, std::string apiKey, int64_t capacity,
                                       metrics::AgentMetrics& m, Options opts = {});
  ~Reporter();  // stops the worker if Stop was not called
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the worker. Once.
  void Start();
  // Offers r to the queue without waiting. A full queue drops it ("reporter: queue full, dropping
  // report for <value>") and counts it. After Stop has begun, reports are dropped and counted
  // without a log line.
  void Submit(IOCReport r);
  // Closes the queue, waits until the worker has sent (or given up on) everything queued, and
  // returns when it has ended.
  void Stop();

  // The request body for a batch, exactly as sent.
  static std::string EncodeBody(const std::vector<IOCReport>& batch);

 private:
  Reporter(std::string apiURL, std::string apiKey, size_t capacity, metrics::AgentMetrics& m, Options opts);
  void worker();
  void flush(std::vector<IOCReport>& batch);
  Status sendBatch(const std::vector<IOCReport>& batch);

  const std::string apiURL_;
  const std::string apiKey_;
  const size_t capacity_;
  metrics::AgentMetrics& metrics_;
  Options opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IOCReport> queue_;
  bool closed_ = false;
  bool started_ = false;
  std::thread worker_;
};

}  // namespace korvo::reporter
