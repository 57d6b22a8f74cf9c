// The indicator reporter: the bounded queue, the batching worker and its bounded stop.
#include "reporter/reporter.h"

#include <exception>

#include <boost/asio/redirect_error.hpp>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "reporter/http_post.h"

namespace korvo::reporter {

namespace asio = net::asio;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatchSize = 10;

std::unique_ptr<Reporter> Reporter::New(asio::any_io_executor ex, std::string apiURL, std::string apiKey,
                                        int64_t capacity, metrics::AgentMetrics& m, Options opts) {
  size_t cap = capacity < 1 ? 1 : static_cast<size_t>(capacity);
  if (!opts.Post) {
    opts.Post = [http = opts.HTTP](const std::string& url, const Headers& headers, std::string_view body,
                                   Deadline deadline) -> net::awaitable<korvo::Result<int>> {
      if (http == nullptr) co_return Fail("no HTTP client");
      co_return co_await HTTPPost(*http, url, headers, body, deadline);
    };
  }
  if (opts.TickPeriod <= std::chrono::nanoseconds::zero()) opts.TickPeriod = Options{}.TickPeriod;
  return std::unique_ptr<Reporter>(
      new Reporter(std::move(ex), std::move(apiURL), std::move(apiKey), cap, m, std::move(opts)));
}

Reporter::Reporter(asio::any_io_executor ex, std::string apiURL, std::string apiKey, size_t capacity,
                   metrics::AgentMetrics& m, Options opts)
    : apiURL_(std::move(apiURL)),
      apiKey_(std::move(apiKey)),
      capacity_(capacity),
      metrics_(m),
      opts_(std::move(opts)),
      strand_(asio::make_strand(std::move(ex))),
      sleep_(strand_) {}

Reporter::~Reporter() { Stop(); }

void Reporter::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
    running_ = true;
  }
  asio::co_spawn(strand_, worker(Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.TickPeriod)),
                 [this](std::exception_ptr e) {
                   {
                     std::lock_guard lock(mu_);
                     running_ = false;
                     if (wakeups_ == 0) ended_.notify_all();
                   }
                   // A worker that failed is a bug: as loud as an exception escaping a thread.
                   if (e) std::rethrow_exception(e);
                 });
}

void Reporter::Submit(IOCReport r) {
  std::unique_lock lock(mu_);
  if (closed_) {
    metrics_.reporterDroppedTotal.Inc();
    return;
  }
  if (queue_.size() >= capacity_) {
    metrics_.reporterDroppedTotal.Inc();
    lock.unlock();
    fullQueue_.Logf("reporter: queue full, dropping report for {}", text::Escape(r.IOCValue));
    return;
  }
  queue_.push_back(std::move(r));
  metrics_.reporterQueueDepth.Set(static_cast<double>(queue_.size()));
  // An awake worker takes the report before it sleeps again; only a sleeping one needs a wake-up,
  // and the first report of a burst sends the only one.
  if (sleeping_) wakeLocked();
}

void Reporter::wakeLocked() {
  sleeping_ = false;
  ++wakeups_;
  asio::post(strand_, [this] {
    // Cancels the worker's wait, or nothing when its tick came first: the worker then finds the
    // report anyway before it sleeps again.
    sleep_.cancel();
    std::lock_guard lock(mu_);
    if (--wakeups_ == 0 && !running_) ended_.notify_all();
  });
}

void Reporter::Stop() {
  fullQueue_.Flush();  // no report is offered after Stop has begun
  std::unique_lock lock(mu_);
  if (!closed_) stopBy_ = Deadline::After(opts_.StopDeadline);
  closed_ = true;
  if (sleeping_) wakeLocked();
  // A wake-up still queued on the strand refers to this object, so it must have run too.
  ended_.wait(lock, [this] { return !running_ && wakeups_ == 0; });
}

net::awaitable<void> Reporter::worker(Clock::time_point nextTick) {
  const auto period = std::chrono::duration_cast<Clock::duration>(opts_.TickPeriod);
  std::vector<IOCReport> batch;
  batch.reserve(kBatchSize);
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopBy_.Expired()) {
      // What is left is given up at once, and said in one line.
      size_t left = batch.size() + queue_.size();
      queue_.clear();
      metrics_.reporterQueueDepth.Set(0);
      lock.unlock();
      if (left > 0) {
        metrics_.reporterDroppedTotal.Add(static_cast<double>(left));
        Logf("reporter: stop deadline passed, {} reports dropped", left);
      }
      co_return;
    }
    if (Clock::now() >= nextTick) {
      // Like a ticker holding at most one pending tick: ticks missed during a flush are dropped.
      nextTick += period;
      auto now = Clock::now();
      if (now >= nextTick) nextTick += ((now - nextTick) / period) * period;
      lock.unlock();
      co_await flush(batch);
      lock.lock();
      continue;
    }
    if (!queue_.empty()) {
      while (!queue_.empty() && batch.size() < kBatchSize) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (batch.size() == kBatchSize) {
        lock.unlock();
        co_await flush(batch);
        lock.lock();
      }
      continue;
    }
    if (closed_) {
      lock.unlock();
      co_await flush(batch);
      if (batch.empty()) co_return;
      lock.lock();
      continue;  // the stop deadline passed first: the batch is counted above
    }
    // Nothing to take: sleep until the tick, unless Submit or Stop wakes us first.
    sleeping_ = true;
    lock.unlock();
    sleep_.expires_at(nextTick);
    boost::system::error_code ec;
    co_await sleep_.async_wait(asio::redirect_error(net::use_awaitable, ec));
    lock.lock();
    sleeping_ = false;
  }
}

Deadline Reporter::stopDeadline() {
  std::lock_guard lock(mu_);
  return stopBy_;
}

net::awaitable<void> Reporter::flush(std::vector<IOCReport>& batch) {
  if (batch.empty()) co_return;
  Status st = co_await sendBatch(batch);
  if (!st) {
    // A failure the stop deadline caused, or one after it, leaves the batch to the worker, which
    // counts it with the rest.
    if (stopDeadline().Expired()) co_return;
    Logf("reporter: batch submit failed ({} reports), retrying: {}", batch.size(), text::Escape(st.error().Message()));
    // A timer of its own: a late wake-up meant for sleep_ must not cut the pause short.
    asio::steady_timer pause(strand_, Deadline::After(opts_.RetryPause).Min(stopDeadline()).When());
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(net::use_awaitable, ec));
    if (stopDeadline().Expired()) co_return;
    st = co_await sendBatch(batch);
    if (!st && stopDeadline().Expired()) co_return;
  }
  if (!st) {
    metrics_.reporterDroppedTotal.Add(static_cast<double>(batch.size()));
    Logf("reporter: batch submit failed after retry ({} reports dropped): {}", batch.size(),
         text::Escape(st.error().Message()));
  } else {
    metrics_.reporterSubmittedTotal.Add(static_cast<double>(batch.size()));
    Logf("reporter: submitted {} reports", batch.size());
  }
  batch.clear();  // keeps its storage for the next batch
  std::lock_guard lock(mu_);
  metrics_.reporterQueueDepth.Set(static_cast<double>(queue_.size()));
}

std::string Reporter::EncodeBody(const std::vector<IOCReport>& batch) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("reports").BeginArray();
  for (const IOCReport& r : batch) {
    w.BeginObject();
    w.Key("ioc_type").String(r.IOCType);
    w.Key("ioc_value").String(r.IOCValue);
    if (!r.Category.empty()) w.Key("category").String(r.Category);
    if (!r.Evidence.empty()) w.Key("evidence").String(r.Evidence);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

net::awaitable<Status> Reporter::sendBatch(const std::vector<IOCReport>& batch) {
  const std::string body = EncodeBody(batch);
  const Deadline deadline = Deadline::After(opts_.RequestLimit).Min(stopDeadline());
  const std::string url = apiURL_ + "/api/v1/reports/bulk";
  const Headers headers{{"Content-Type", "application/json"}, {"X-API-Key", apiKey_}};
  korvo::Result<int> status = co_await opts_.Post(url, headers, body, deadline);
  if (!status) co_return Fail(status.error());
  if (*status >= 300) co_return Fail(Errorf("API returned {}", *status));
  co_return Status{};
}

}  // namespace korvo::reporter
