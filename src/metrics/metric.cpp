// Counters, gauges, histograms and labelled counters.
#include "metrics/metric.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace korvo::metrics {

namespace {

// All-zero bits are 0.0, so atomics initialised to 0 start out as a valid sum.
double fromBits(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t toBits(double v) { return std::bit_cast<uint64_t>(v); }

void atomicAddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  // A failed exchange stores the current bits in old, so each retry adds v to the latest value and
  // no concurrent addition is lost.
  while (!bits.compare_exchange_weak(old, toBits(fromBits(old) + v), std::memory_order_relaxed)) {
  }
}

// The returned reference points into out and is valid only until the next family is appended.
pb::MetricFamily& newFamily(std::vector<pb::MetricFamily>& out, const Opts& o, pb::MetricType t) {
  pb::MetricFamily& f = out.emplace_back();
  f.set_name(o.name);
  f.set_help(o.help);
  f.set_type(t);
  return f;
}

// Bytes that are not valid UTF-8 would make the exposition unreadable; replace them.
std::string validUTF8(std::string_view s) {
  if (text::ValidUTF8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    text::AppendRune(out, r.cp);
    i += r.size;
  }
  return out;
}

}  // namespace

// ---- Counter ----

void Counter::Add(double v) {
  if (!(v >= 0)) return;  // negative or NaN
  // The limit lies below 2^63, so the cast cannot overflow. Infinity and larger amounts take the
  // floating-point path. Add(2) goes to ints_ and Add(0.25) to floatBits_, and Value gives 2.25.
  if (v == std::floor(v) && v < 9.0e18) {
    ints_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  atomicAddDouble(floatBits_, v);
}

double Counter::Value() const {
  // The two parts are loaded one after the other, so an Add that lands in between may or may not
  // be included.
  return static_cast<double>(ints_.load(std::memory_order_relaxed)) +
         fromBits(floatBits_.load(std::memory_order_relaxed));
}

std::vector<Desc> Counter::Describe() const { return {Desc{opts_.name, opts_.help, pb::COUNTER, {}}}; }

Status Counter::Collect(std::vector<pb::MetricFamily>& out) const {
  newFamily(out, opts_, pb::COUNTER).add_metric()->mutable_counter()->set_value(Value());
  return {};
}

// ---- Gauge ----

void Gauge::Set(double v) { bits_.store(toBits(v), std::memory_order_relaxed); }
void Gauge::Add(double v) { atomicAddDouble(bits_, v); }
double Gauge::Value() const { return fromBits(bits_.load(std::memory_order_relaxed)); }

std::vector<Desc> Gauge::Describe() const { return {Desc{opts_.name, opts_.help, pb::GAUGE, {}}}; }

Status Gauge::Collect(std::vector<pb::MetricFamily>& out) const {
  newFamily(out, opts_, pb::GAUGE).add_metric()->mutable_gauge()->set_value(Value());
  return {};
}

// ---- InfoGauge ----

std::vector<Desc> InfoGauge::Describe() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : labels_) names.push_back(name);
  return {Desc{opts_.name, opts_.help, pb::GAUGE, std::move(names)}};
}

Status InfoGauge::Collect(std::vector<pb::MetricFamily>& out) const {
  pb::Metric* m = newFamily(out, opts_, pb::GAUGE).add_metric();
  for (const auto& [name, value] : labels_) {
    pb::LabelPair* l = m->add_label();
    l->set_name(name);
    l->set_value(value);
  }
  m->mutable_gauge()->set_value(1);
  return {};
}

// ---- Histogram ----

Histogram::Histogram(Opts opts, std::vector<double> bounds) : opts_(std::move(opts)) {
  for (double b : bounds) {
    // Compares with the last bound kept, not the last one given: {1, 1, 0.5, INFINITY, 2} becomes
    // {1, 2}.
    if (std::isfinite(b) && (bounds_.empty() || b > bounds_.back())) bounds_.push_back(b);
  }
  for (Shard& s : shards_) {
    // Sized after filtering, with one extra slot for +Inf. make_unique value-initialises the
    // array, so all counts start at zero.
    s.buckets = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  }
}

void Histogram::Observe(double v) {
  // Inclusive upper bounds: the first bound >= v. NaN compares false everywhere and so
  // belongs only to +Inf.
  size_t i = std::isnan(v) ? bounds_.size()
                           : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // One atomic step both counts the observation and picks its shard. With two steps, a swap in
  // between could leave Read waiting for an observation that went to the other shard.
  uint64_t n = started_.fetch_add(1, std::memory_order_acquire);
  Shard& s = shards_[n >> 63];
  s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  atomicAddDouble(s.sumBits, v);
  // Release: a scrape that sees this completion also sees the bucket and the sum above.
  s.done.fetch_add(1, std::memory_order_release);
}

Histogram::Snapshot Histogram::Read() const {
  MutexLock lock(scrapeMu_);
  // Swap shards. Every observation that started before the swap writes to the old hot shard,
  // now cold; every later one to the new hot shard.
  uint64_t n = started_.fetch_add(kHotBit, std::memory_order_acq_rel);
  uint64_t count = n & ~kHotBit;
  Shard& cold = shards_[n >> 63];
  Shard& hot = shards_[(n >> 63) ^ 1];
  while (cold.done.load(std::memory_order_acquire) != count) std::this_thread::yield();

  Snapshot snap;
  snap.count = count;
  snap.sum = fromBits(cold.sumBits.load(std::memory_order_relaxed));
  snap.cumulative.resize(bounds_.size());
  uint64_t acc = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    uint64_t c = cold.buckets[i].exchange(0, std::memory_order_relaxed);
    hot.buckets[i].fetch_add(c, std::memory_order_relaxed);
    acc += c;
    if (i < bounds_.size()) snap.cumulative[i] = acc;
  }
  cold.sumBits.store(0, std::memory_order_relaxed);
  atomicAddDouble(hot.sumBits, snap.sum);
  // The hot shard's completion count must again reach the total of all observations, so the
  // next scrape can wait for it; it is raised last, after the buckets and the sum it covers.
  cold.done.store(0, std::memory_order_relaxed);
  hot.done.fetch_add(count, std::memory_order_release);
  return snap;
}

std::vector<Desc> Histogram::Describe() const { return {Desc{opts_.name, opts_.help, pb::HISTOGRAM, {}}}; }

Status Histogram::Collect(std::vector<pb::MetricFamily>& out) const {
  Snapshot s = Read();
  pb::Histogram* h = newFamily(out, opts_, pb::HISTOGRAM).add_metric()->mutable_histogram();
  h->set_sample_count(s.count);
  h->set_sample_sum(s.sum);
  for (size_t i = 0; i < bounds_.size(); ++i) {
    pb::Bucket* b = h->add_bucket();
    b->set_cumulative_count(s.cumulative[i]);
    b->set_upper_bound(bounds_[i]);
  }
  return {};
}

// ---- CounterVec ----

CounterVec::CounterVec(Opts opts, std::vector<std::string> labelNames)
    : opts_(std::move(opts)), labelNames_(std::move(labelNames)) {}

CounterVec::~CounterVec() {
  for (Child* c = head_.load(std::memory_order_acquire); c != nullptr;) {
    // next must be read before the node is deleted. References handed out by WithLabelValues end
    // here as well.
    Child* next = c->next;
    delete c;
    c = next;
  }
}

CounterVec::Child* CounterVec::find(std::span<const std::string_view> values) const {
  for (Child* c = head_.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    // The four-iterator form also compares lengths. No lock is needed because a published child's
    // values and next do not change.
    if (std::equal(c->values.begin(), c->values.end(), values.begin(), values.end())) return c;
  }
  return nullptr;
}

Counter& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) {
    if (!misuseLogged_.exchange(true)) {
      LogWarnf("metrics: {} takes {} label values, got {}; the update is not exposed", opts_.name, labelNames_.size(),
           values.size());
    }
    return misuse_;
  }
  if (Child* c = find(values)) return c->counter;

  std::vector<std::string> owned;
  owned.reserve(values.size());
  for (std::string_view v : values) owned.push_back(validUTF8(v));
  MutexLock lock(createMu_);
  // Another thread may have created it, possibly under the repaired spelling, meanwhile.
  std::vector<std::string_view> ownedViews(owned.begin(), owned.end());
  if (Child* c = find(ownedViews)) return c->counter;
  auto* child = new Child{std::move(owned), {}, head_.load(std::memory_order_relaxed)};
  head_.store(child, std::memory_order_release);
  return child->counter;
}

std::vector<Desc> CounterVec::Describe() const { return {Desc{opts_.name, opts_.help, pb::COUNTER, labelNames_}}; }

Status CounterVec::Collect(std::vector<pb::MetricFamily>& out) const {
  // Children added after this load are left for the next scrape.
  Child* c = head_.load(std::memory_order_acquire);
  if (c == nullptr) return {};
  pb::MetricFamily& f = newFamily(out, opts_, pb::COUNTER);
  for (; c != nullptr; c = c->next) {
    pb::Metric* m = f.add_metric();
    for (size_t i = 0; i < labelNames_.size(); ++i) {
      pb::LabelPair* l = m->add_label();
      l->set_name(labelNames_[i]);
      l->set_value(c->values[i]);
    }
    m->mutable_counter()->set_value(c->counter.Value());
  }
  return {};
}

}  // namespace korvo::metrics
