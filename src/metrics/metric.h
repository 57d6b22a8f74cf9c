// The metric values: Counter, Gauge, Histogram and the labelled CounterVec.
//
// Every update is a lock-free atomic operation and cannot fail. CounterVec takes a short lock
// only when a label combination is used for the first time (to create its child); finding an
// existing child reads an append-only list without locking. A scrape reads each value at some
// moment while it runs; a histogram's buckets, sum and count are always read consistently with
// each other, even while observations are being made.
//
// Each of these types is also a Collector of the one family it describes, so it can be
// registered with a Registry. None of them is copyable or movable: handles are references.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "metrics/registry.h"

namespace korvo::metrics {

// Name and help text of one family.
struct Opts {
  std::string name;
  std::string help;
};

// A value that only grows. Whole increments are kept in an integer so that Inc is a single
// atomic add; fractional amounts go into a separate floating-point part.
class Counter : public Collector {
 public:
  Counter() = default;  // a child of a CounterVec: no family of its own
  explicit Counter(Opts opts) : opts_(std::move(opts)) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v. A negative or NaN amount would break the promise that counters only grow; it is
  // ignored.
  void Add(double v);
  double Value() const;

  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<pb::MetricFamily>& out) const override;

 private:
  Opts opts_;
  std::atomic<uint64_t> ints_{0};
  std::atomic<uint64_t> floatBits_{0};  // a double's bits
};

// A value that is set, and may go up and down.
class Gauge : public Collector {
 public:
  explicit Gauge(Opts opts) : opts_(std::move(opts)) {}
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v);
  void Add(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const;

  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<pb::MetricFamily>& out) const override;

 private:
  Opts opts_;
  std::atomic<uint64_t> bits_{0};
};

// A family of one sample with fixed labels and the value 1: what a build or a setting is, as
// the "_info" families expose it (korvo_agent_build_info{version="0.1.2"} 1).
class InfoGauge : public Collector {
 public:
  InfoGauge(Opts opts, std::vector<std::pair<std::string, std::string>> labels)
      : opts_(std::move(opts)), labels_(std::move(labels)) {}
  InfoGauge(const InfoGauge&) = delete;
  InfoGauge& operator=(const InfoGauge&) = delete;

  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<pb::MetricFamily>& out) const override;

 private:
  Opts opts_;
  std::vector<std::pair<std::string, std::string>> labels_;
};

// A classic histogram with fixed, inclusive upper bounds (a value equal to a bound counts in
// that bound's bucket) and the implied +Inf bucket, its sum and count.
//
// Observations land in one of two shards: the "hot" one. A scrape swaps hot and cold, waits
// for the few observations still finishing in the now-cold shard, reads it (so buckets, sum and
// count belong to one set of observations), then folds it into the hot shard. Observers never
// wait; scrapes of one histogram take turns.
class Histogram : public Collector {
 public:
  // bounds must be finite, strictly increasing and not empty; anything else (including a +Inf
  // bound, which is always implied) is dropped so that the rest remains valid.
  Histogram(Opts opts, std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, +Inf excluded
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const EXCLUDES(scrapeMu_);
  const std::vector<double>& Bounds() const { return bounds_; }

  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<pb::MetricFamily>& out) const override;

 private:
  struct Shard {
    std::atomic<uint64_t> done{0};     // observations completed in this shard
    std::atomic<uint64_t> sumBits{0};  // a double's bits
    std::unique_ptr<std::atomic<uint64_t>[]> buckets;  // per bound, then +Inf; not cumulative
  };
  static constexpr uint64_t kHotBit = uint64_t{1} << 63;

  Opts opts_;
  std::vector<double> bounds_;
  // Top bit: which shard is hot. Low bits: observations started, ever.
  mutable std::atomic<uint64_t> started_{0};
  mutable Shard shards_[2];
  // One scrape at a time swaps the shards; observations never take it.
  mutable Mutex scrapeMu_;
};

// A counter family with labels. WithLabelValues gives the child for one combination of label
// values, in the order of the label names; the child exists from its first use on and is never
// removed, so a caller may keep the reference. A family without children is absent from the
// exposition.
//
//   m.checksTotal.WithLabelValues({"policy", "reject"}).Inc();
class CounterVec : public Collector {
 public:
  CounterVec(Opts opts, std::vector<std::string> labelNames);
  ~CounterVec() override;
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  // The child for these values. Values that are not valid UTF-8 have the bad bytes replaced by
  // U+FFFD. A call with the wrong number of values is a programming error: it is logged once
  // and counted in a child that is never exposed, so the caller cannot crash the process.
  Counter& WithLabelValues(std::span<const std::string_view> values) EXCLUDES(createMu_);
  Counter& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<pb::MetricFamily>& out) const override;

 private:
  struct Child {
    std::vector<std::string> values;
    Counter counter;
    Child* next = nullptr;
  };
  Child* find(std::span<const std::string_view> values) const;

  Opts opts_;
  std::vector<std::string> labelNames_;
  std::atomic<Child*> head_{nullptr};  // newest first; published with release
  Mutex createMu_;                     // held by whoever adds a child, so one is added at a time
  Counter misuse_;
  std::atomic<bool> misuseLogged_{false};
};

// The child of a counter family for label values fixed in the code (literals), looked up at its
// first use and kept, so that counting an event on a hot path is one atomic add rather than a
// search of the family's children. The child appears in the exposition at that first use, as it
// would through WithLabelValues. Safe from any thread (two first uses may both look it up; they
// find the same child).
class CounterHandle {
 public:
  static constexpr size_t kMaxLabels = 4;
  CounterHandle(CounterVec& family, std::initializer_list<std::string_view> values) : family_(family) {
    for (std::string_view v : values)
      if (n_ < kMaxLabels) values_[n_++] = v;
  }
  CounterHandle(const CounterHandle&) = delete;
  CounterHandle& operator=(const CounterHandle&) = delete;

  void Inc() { Child().Inc(); }
  Counter& Child() {
    Counter* c = child_.load(std::memory_order_acquire);
    if (c == nullptr) {
      c = &family_.WithLabelValues(std::span<const std::string_view>(values_.data(), n_));
      child_.store(c, std::memory_order_release);
    }
    return *c;
  }

 private:
  CounterVec& family_;
  std::array<std::string_view, kMaxLabels> values_{};
  size_t n_ = 0;
  std::atomic<Counter*> child_{nullptr};
};

}  // namespace korvo::metrics
