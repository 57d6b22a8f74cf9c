#include "reporter/reporter.h"

#include "base/json_writer.h"
#include "base/log.h"
#include "base/thread.h"
#include "metrics/metrics.h"
#include "reporter/http_post.h"

namespace korvo::reporter {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatchSize = 10;

std::unique_ptr<Reporter> Reporter::New(std::string apiURL, std::string apiKey, int64_t capacity,
                                        metrics::AgentMetrics& m, Options opts) {
  size_t cap = capacity < 1 ? 1 : static_cast<size_t>(capacity);
  if (!opts.Post) {
    opts.Post = [http = opts.HTTP](const std::string& url, const std::vector<Header>& headers, std::string_view body,
                                   Deadline deadline) -> korvo::Result<int> {
      if (http == nullptr) return Fail("no HTTP client");
      return HTTPPost(*http, url, headers, body, deadline);
    };
  }
  if (opts.TickPeriod <= std::chrono::nanoseconds::zero()) opts.TickPeriod = Options{}.TickPeriod;
  return std::unique_ptr<Reporter>(new Reporter(std::move(apiURL), std::move(apiKey), cap, m, std::move(opts)));
}

Reporter::Reporter(std::string apiURL, std::string apiKey, size_t capacity, metrics::AgentMetrics& m, Options opts)
    : apiURL_(std::move(apiURL)),
      apiKey_(std::move(apiKey)),
      capacity_(capacity),
      metrics_(m),
      opts_(std::move(opts)) {}

Reporter::~Reporter() { Stop(); }

void Reporter::Start() {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  worker_ = StartThread([this] { worker(); });
}

void Reporter::Submit(IOCReport r) {
  size_t depth = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      metrics_.reporterDroppedTotal.Inc();
      return;
    }
    if (queue_.size() >= capacity_) {
      metrics_.reporterDroppedTotal.Inc();
      Logf("reporter: queue full, dropping report for {}", r.IOCValue);
      return;
    }
    queue_.push_back(std::move(r));
    depth = queue_.size();
    metrics_.reporterQueueDepth.Set(static_cast<double>(depth));
  }
  cv_.notify_one();
}

void Reporter::Stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Reporter::worker() {
  const auto period = std::chrono::duration_cast<Clock::duration>(opts_.TickPeriod);
  auto nextTick = Clock::now() + period;
  std::vector<IOCReport> batch;
  batch.reserve(kBatchSize);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_until(lock, nextTick, [&] { return !queue_.empty() || closed_ || Clock::now() >= nextTick; });
    if (Clock::now() >= nextTick) {
      // Like a ticker holding at most one pending tick: ticks missed during a flush are dropped.
      nextTick += period;
      auto now = Clock::now();
      if (now >= nextTick) nextTick += ((now - nextTick) / period) * period;
      lock.unlock();
      flush(batch);
      lock.lock();
      continue;
    }
    if (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (batch.size() == kBatchSize) {
        lock.unlock();
        flush(batch);
        lock.lock();
      }
      continue;
    }
    if (closed_) {
      lock.unlock();
      flush(batch);
      return;
    }
  }
}

void Reporter::flush(std::vector<IOCReport>& batch) {
  if (batch.empty()) return;
  Status st = sendBatch(batch);
  if (!st) {
    Logf("reporter: batch submit failed ({} reports), retrying: {}", batch.size(), st.error());
    std::this_thread::sleep_for(opts_.RetryPause);
    st = sendBatch(batch);
  }
  if (!st) {
    metrics_.reporterDroppedTotal.Add(static_cast<double>(batch.size()));
    Logf("reporter: batch submit failed after retry ({} reports dropped): {}", batch.size(), st.error());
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

Status Reporter::sendBatch(const std::vector<IOCReport>& batch) {
  std::string body = EncodeBody(batch);
  Deadline deadline = Deadline::After(opts_.RequestLimit);
  auto status = opts_.Post(apiURL_ + "/api/v1/reports/bulk",
                           {{"Content-Type", "application/json"}, {"X-API-Key", apiKey_}}, body, deadline);
  if (!status) return Fail(status.error());
  if (*status >= 300) return Fail(Errorf("API returned {}", *status));
  return {};
}

}  // namespace korvo::reporter
