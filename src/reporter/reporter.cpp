// The indicator reporter: the bounded queue, the batching worker and its bounded stop.
#include "reporter/reporter.h"

#include <exception>

#include <boost/asio/redirect_error.hpp>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "net/loop.h"
#include "net/ticker.h"
#include "reporter/http_post.h"

namespace korvo::reporter {

namespace asio = net::asio;

constexpr size_t kBatchSize = 10;

std::unique_ptr<Reporter> Reporter::New(asio::any_io_executor ex, std::string apiURL, std::string apiKey,
                                        int64_t capacity, metrics::AgentMetrics& m, Options opts) {
  size_t cap = capacity < 1 ? 1 : static_cast<size_t>(capacity);
  if (!opts.Post) {
    opts.Post = [http = opts.HTTP, caFile = opts.CAFile](const std::string& url, const Headers& headers,
                                                         std::string_view body,
                                                         Deadline deadline) -> net::awaitable<korvo::StatusOr<int>> {
      if (http == nullptr) co_return Fail("no HTTP client");
      co_return co_await HTTPPost(*http, url, headers, body, deadline, caFile);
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
      metrics_(m),
      opts_(std::move(opts)),
      queue_(capacity, m.reporterQueueDepth),
      ex_(std::move(ex)),
      sleep_(ex_),
      ended_(ex_, Clock::time_point::max()) {}

Reporter::~Reporter() { Stop(); }

void Reporter::Start() {
  if (started_) return;
  started_ = true;
  // The completion runs on ex_ too.
  asio::co_spawn(ex_, worker(Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.TickPeriod)),
                 [this](std::exception_ptr e) {
                   running_ = false;
                   ended_.cancel();
                   // A worker that failed is a bug: as loud as an exception escaping a thread.
                   if (e) std::rethrow_exception(e);
                 });
}

void Reporter::Submit(IOCReport r) {
  switch (queue_.Push(r)) {
    case Queue::Offer::kQueued:
      return;
    case Queue::Offer::kQueuedWake:
      // Cancels the worker's wait, or nothing when its tick came first: the worker then finds the
      // report anyway before it sleeps again.
      asio::post(ex_, [this] { sleep_.cancel(); });
      return;
    case Queue::Offer::kFull:
      metrics_.reporterDroppedTotal.Inc();
      fullQueue_.Logf("reporter: queue full, dropping report for {}", text::Escape(r.IOCValue));
      return;
    case Queue::Offer::kClosed:
      metrics_.reporterDroppedTotal.Inc();
      return;
  }
}

void Reporter::Stop() {
  if (started_) return net::RunSync(ex_, StopAsync());
  fullQueue_.Flush();
  queue_.Close();
}

net::awaitable<void> Reporter::StopAsync() {
  fullQueue_.Flush();  // no report is offered after Stop has begun
  queue_.Close();
  if (!started_) co_return;
  // The stop runs on the Reporter's context, whoever awaits it.
  co_await asio::co_spawn(ex_, stop(), net::use_awaitable);
}

net::awaitable<void> Reporter::stop() {
  if (!stopping_) {
    stopping_ = true;
    stopBy_ = Deadline::After(opts_.StopDeadline);
  }
  sleep_.cancel();  // a sleeping worker finds the queue closed
  if (running_) {
    boost::system::error_code ec;
    co_await ended_.async_wait(asio::redirect_error(net::use_awaitable, ec));
  }
  // A wake-up that a Submit posted before the stop began is queued ahead of this: once it has run,
  // nothing queued on the context refers to the Reporter any more.
  co_await asio::post(ex_, net::use_awaitable);
}

Reporter::Queue::Offer Reporter::Queue::Push(IOCReport& r) {
  MutexLock lock(mu_);
  if (closed_) return Offer::kClosed;
  if (reports_.size() >= capacity_) return Offer::kFull;
  reports_.push_back(std::move(r));
  depth_.Set(static_cast<double>(reports_.size()));
  // An awake worker takes the report before it sleeps again; only a sleeping one needs a wake-up,
  // and the first report of a burst sends the only one.
  if (!sleeping_) return Offer::kQueued;
  sleeping_ = false;
  return Offer::kQueuedWake;
}

Reporter::Queue::Taken Reporter::Queue::Take(std::vector<IOCReport>& batch, size_t n) {
  MutexLock lock(mu_);
  Taken t;
  while (!reports_.empty() && batch.size() < n) {
    batch.push_back(std::move(reports_.front()));
    reports_.pop_front();
    t.any = true;
  }
  t.closed = closed_;
  sleeping_ = !t.any && reports_.empty() && !closed_;
  return t;
}

void Reporter::Queue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

size_t Reporter::Queue::Clear() {
  MutexLock lock(mu_);
  size_t n = reports_.size();
  reports_.clear();
  depth_.Set(0);
  return n;
}

void Reporter::Queue::PublishDepth() {
  MutexLock lock(mu_);
  depth_.Set(static_cast<double>(reports_.size()));
}

net::awaitable<void> Reporter::worker(Clock::time_point firstTick) {
  net::Ticker ticks(firstTick, std::chrono::duration_cast<Clock::duration>(opts_.TickPeriod));
  running_ = true;
  std::vector<IOCReport> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    if (stopBy_.Expired()) {
      // What is left is given up at once, and said in one line.
      size_t left = batch.size() + queue_.Clear();
      if (left > 0) {
        metrics_.reporterDroppedTotal.Add(static_cast<double>(left));
        LogWarnf("reporter: stop deadline passed, {} reports dropped", left);
      }
      co_return;
    }
    if (ticks.Due(Clock::now())) {
      ticks.Take(Clock::now());
      co_await flush(batch);
      continue;
    }
    const Queue::Taken taken = queue_.Take(batch, kBatchSize);
    if (taken.any) {
      if (batch.size() == kBatchSize) co_await flush(batch);
      continue;
    }
    if (taken.closed) {
      co_await flush(batch);
      if (batch.empty()) co_return;
      continue;  // the stop deadline passed first: the batch is counted above
    }
    // Nothing to take: sleep until the tick, unless Submit or Stop wakes us first.
    sleep_.expires_at(ticks.Next());
    boost::system::error_code ec;
    co_await sleep_.async_wait(asio::redirect_error(net::use_awaitable, ec));
  }
}

net::awaitable<void> Reporter::flush(std::vector<IOCReport>& batch) {
  if (batch.empty()) co_return;
  Status st = co_await sendBatch(batch);
  if (!st) {
    // A failure the stop deadline caused, or one after it, leaves the batch to the worker, which
    // counts it with the rest.
    if (stopBy_.Expired()) co_return;
    LogWarnf("reporter: batch submit failed ({} reports), retrying: {}", batch.size(), text::Escape(st.error().Message()));
    // A timer of its own: a late wake-up meant for sleep_ must not cut the pause short.
    asio::steady_timer pause(ex_, Deadline::After(opts_.RetryPause).Min(stopBy_).When());
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(net::use_awaitable, ec));
    if (stopBy_.Expired()) co_return;
    st = co_await sendBatch(batch);
    if (!st && stopBy_.Expired()) co_return;
  }
  if (!st) {
    metrics_.reporterDroppedTotal.Add(static_cast<double>(batch.size()));
    LogWarnf("reporter: batch submit failed after retry ({} reports dropped): {}", batch.size(),
         text::Escape(st.error().Message()));
  } else {
    metrics_.reporterSubmittedTotal.Add(static_cast<double>(batch.size()));
    Logf("reporter: submitted {} reports", batch.size());
  }
  batch.clear();  // keeps its storage for the next batch
  queue_.PublishDepth();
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
  const Deadline deadline = Deadline::After(opts_.RequestLimit).Min(stopBy_);
  const std::string url = apiURL_ + "/api/v1/reports/bulk";
  const Headers headers{{"Content-Type", "application/json"}, {"X-API-Key", apiKey_}};
  korvo::StatusOr<int> status = co_await opts_.Post(url, headers, body, deadline);
  if (!status) co_return Fail(status.error());
  if (*status >= 300) co_return Fail(Errorf("API returned {}", *status));
  co_return Status{};
}

}  // namespace korvo::reporter
