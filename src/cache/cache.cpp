#include "cache/cache.h"

#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "kvstore/db.h"

namespace korvo::cache {

using Clock = std::chrono::steady_clock;

korvo::Result<std::unique_ptr<Cache>> Cache::Open(const std::string& path, std::chrono::nanoseconds ttl,
                                                  Options opts) {
  if (ttl.count() <= 0) return Fail("cache ttl must be greater than zero");
  kvstore::Options so;
  so.Timeout = opts.LockTimeout;
  so.IO = opts.IO;
  auto db = kvstore::DB::Open(path, 0600, so);
  if (!db) return Fail(db.error());
  Status st = (*db)->Update([](kvstore::Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists(kBucket);
    if (!b) return Fail(b.error());
    return {};
  });
  if (!st) {
    (void)(*db)->Close();
    return Fail(st.error());
  }
  auto start = Clock::now();
  std::unique_ptr<Cache> c(new Cache(std::move(*db), ttl, std::move(opts)));
  if (c->opts_.Cleanup) {
    // A ttl too long for the steady clock simply never falls due.
    auto first = ttl > Clock::time_point::max() - start ? Clock::time_point::max()
                                                         : start + std::chrono::duration_cast<Clock::duration>(ttl);
    c->cleanup_ = StartThread([p = c.get(), first] { p->cleanupLoop(first); });
  }
  return c;
}

Cache::Cache(std::unique_ptr<kvstore::DB> db, std::chrono::nanoseconds ttl, Options opts)
    : db_(std::move(db)), ttl_(ttl), opts_(std::move(opts)) {}

Cache::~Cache() { (void)Close(); }

WallTime Cache::now() const {
  if (opts_.Now) return opts_.Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

korvo::Result<std::optional<Result>> Cache::Get(std::string_view key) {
  std::optional<Result> out;
  WallTime t = now();
  Status st = db_->View([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(kBucket);
    if (b == nullptr) return {};
    std::optional<std::string_view> v = b->Get(key);
    if (!v) return {};
    auto r = DecodeResult(*v);
    if (!r) return Fail(r.error());
    if (IsFresh(r->CachedAt, t, ttl_)) out = std::move(*r);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// The most Sets one transaction carries; later arrivals wait for the next.
constexpr size_t kMaxGroup = 512;

Status Cache::Set(std::string_view key, Result r) {
  r.CachedAt = now();
  std::string value = EncodeResult(r);
  PendingSet me{.key = key, .value = value, .result = {}, .done = false, .waiter = nullptr};
  enqueueAndWait(&me, 1);
  return std::move(me.result);
}

std::vector<Status> Cache::SetAll(std::vector<Entry> entries) {
  std::vector<std::string> values;
  values.reserve(entries.size());
  std::vector<PendingSet> sets;
  sets.reserve(entries.size());
  const WallTime t = now();
  for (auto& e : entries) {
    e.result.CachedAt = t;
    values.push_back(EncodeResult(e.result));
    sets.push_back({.key = e.key, .value = values.back(), .result = {}, .done = false, .waiter = nullptr});
  }
  enqueueAndWait(sets.data(), sets.size());
  std::vector<Status> out;
  out.reserve(sets.size());
  for (auto& p : sets) out.push_back(std::move(p.result));
  return out;
}

void Cache::enqueueAndWait(PendingSet* sets, size_t n) {
  if (n == 0) return;
  std::condition_variable cv;
  std::unique_lock lock(setMu_);
  for (size_t i = 0; i < n; ++i) {
    sets[i].waiter = &cv;
    queue_.push_back(&sets[i]);
  }
  auto allDone = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (!sets[i].done) return false;
    }
    return true;
  };
  // Whoever finds no writer at work becomes the writer and keeps writing groups until its own
  // entries are done; the waiters' entries usually go with them.
  while (!allDone()) {
    if (writing_) {
      cv.wait(lock);
      continue;
    }
    writing_ = true;
    lock.unlock();
    writeGroup();
    lock.lock();
    writing_ = false;
    // The writer's turn passes to the caller of the oldest entry still queued.
    if (!queue_.empty()) queue_.front()->waiter->notify_one();
  }
}

void Cache::writeGroup() {
  std::vector<PendingSet*> group;
  group.reserve(16);
  bool anyPut = false;
  // The group is taken once the writer's turn in the store has come, so that every Set that
  // queued while an earlier write (another group, the sweep) held the store goes along.
  Status st = db_->Update([&](kvstore::Tx& tx) -> Status {
    {
      std::lock_guard lock(setMu_);
      while (!queue_.empty() && group.size() < kMaxGroup) {
        group.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    auto b = tx.CreateBucketIfNotExists(kBucket);
    if (!b) return Fail(b.error());
    for (PendingSet* p : group) {
      p->result = (*b)->Put(p->key, p->value);
      anyPut = anyPut || bool(p->result);
    }
    // Nothing to write: roll back, as a lone failing Set always did.
    if (!anyPut) return Fail(group.front()->result.error());
    return {};
  });
  if (group.empty()) {
    // The transaction could not even begin (a closed store): fail whatever is queued.
    std::lock_guard lock(setMu_);
    for (PendingSet* p : queue_) {
      p->result = st;
      p->done = true;
      p->waiter->notify_one();
    }
    queue_.clear();
    return;
  }
  std::lock_guard lock(setMu_);
  for (PendingSet* p : group) {
    if (!st && p->result) p->result = st;
    p->done = true;
    p->waiter->notify_one();
  }
}

size_t Cache::QueuedSets() {
  std::lock_guard lock(setMu_);
  return queue_.size();
}

korvo::Result<size_t> Cache::Sweep() {
  size_t deleted = 0;
  Status st = db_->Update([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(kBucket);
    if (b == nullptr) return {};
    std::vector<std::string> doomed;
    Status walk = b->ForEachElem([&](std::string_view k, std::string_view v, bool nested) -> Status {
      // A nested bucket, which only another program can have made, is no entry: deleting it
      // would fail and roll the whole sweep back.
      if (nested) return {};
      auto r = DecodeResult(v);
      if (!r || !IsFresh(r->CachedAt, now(), ttl_)) doomed.emplace_back(k);
      return {};
    });
    if (!walk) return walk;
    for (const auto& k : doomed) {
      if (Status d = b->Delete(k); !d) return d;  // rolls the whole sweep back
    }
    deleted = doomed.size();
    return {};
  });
  if (!st) return Fail(st.error());
  return deleted;
}

void Cache::cleanupLoop(Clock::time_point next) {
  const auto period = std::chrono::duration_cast<Clock::duration>(ttl_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return done_; })) return;
    lock.unlock();
    if (auto r = Sweep(); !r) Logf("cache cleanup error: {}", r.error());
    lock.lock();
    // Like a ticker that holds one pending tick: when sweeps fall behind, the next runs at once
    // and the ticks missed meanwhile are dropped.
    auto now = Clock::now();
    if (next > Clock::time_point::max() - period) return;  // never due again
    next += period;
    if (now >= next) next += ((now - next) / period) * period;
  }
}

Status Cache::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
  return db_->Close();
}

}  // namespace korvo::cache
