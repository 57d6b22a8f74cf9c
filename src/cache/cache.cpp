// The verdict cache: reads inline, writes grouped on one writer thread, the periodic sweep.
#include "cache/cache.h"

#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "kvstore/db.h"
#include "metrics/metric.h"
#include "net/ticker.h"

namespace korvo::cache {

using Clock = std::chrono::steady_clock;

korvo::StatusOr<std::unique_ptr<Cache>> Cache::Open(const std::string& path, std::chrono::nanoseconds ttl,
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
  // A ttl too long for the steady clock simply never falls due.
  auto first = !c->opts_.Cleanup || ttl > Clock::time_point::max() - start
                   ? Clock::time_point::max()
                   : start + std::chrono::duration_cast<Clock::duration>(ttl);
  c->writer_ = StartThread([p = c.get(), first] { p->writerLoop(first); });
  return c;
}

Cache::Cache(std::unique_ptr<kvstore::DB> db, std::chrono::nanoseconds ttl, Options opts)
    : db_(std::move(db)), ttl_(ttl.count()), opts_(std::move(opts)) {}

Cache::~Cache() { (void)Close(); }

WallTime Cache::Now() const {
  if (opts_.Now) return opts_.Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

korvo::StatusOr<std::optional<Result>> Cache::Get(std::string_view key, WallTime t) {
  std::optional<Result> out(std::in_place);
  auto found = Get(key, t, *out);
  if (!found) return Fail(found.error());
  if (!*found) out.reset();
  return out;
}

korvo::StatusOr<bool> Cache::Get(std::string_view key, WallTime t, Result& out) {
  bool live = false;
  Status st = db_->View([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(kBucket);
    if (b == nullptr) return {};
    std::optional<std::string_view> v = b->Get(key);
    if (!v) return {};
    if (Status d = DecodeResultInto(*v, out); !d) return d;
    live = IsFresh(out.CachedAt, t, TTL());
    return {};
  });
  if (!st) {
    if (opts_.ReadErrors) opts_.ReadErrors->Inc();
    return Fail(st.error());
  }
  return live;
}

// The most entries one transaction carries; later arrivals wait for the next.
constexpr size_t kMaxGroup = 512;

void Cache::prepare(Group& g, std::vector<Entry>& entries) {
  // The keys are copied so that a group outlives its caller's entries; beside the syncs of a write
  // that costs nothing.
  const WallTime t = Now();
  g.keys.reserve(entries.size());
  g.values.reserve(entries.size());
  g.sets.reserve(entries.size());
  for (auto& e : entries) {
    if (!e.KeepStamp) e.result.CachedAt = t;
    g.values.push_back(EncodeResult(e.result));
    g.sets.push_back({.key = g.keys.emplace_back(e.key), .value = g.values.back(), .result = {}, .group = &g});
  }
  g.left = g.sets.size();
}

bool Cache::enqueue(Group& g) {
  std::lock_guard lock(setMu_);
  for (auto& p : g.sets) queue_.push_back(&p);
  wake_.notify_one();
  return writerGone_;
}

void Cache::SetAllAsync(std::vector<Entry> entries, std::function<void(std::vector<Status>)> done) {
  auto g = std::make_unique<Group>();
  prepare(*g, entries);
  g->done = std::move(done);
  submit(std::move(g));
}

void Cache::DeleteAllAsync(std::vector<std::string> keys, std::function<void(std::vector<Status>)> done) {
  auto g = std::make_unique<Group>();
  g->keys = std::move(keys);
  g->sets.reserve(g->keys.size());
  for (const auto& k : g->keys) g->sets.push_back({.key = k, .value = {}, .result = {}, .group = g.get(), .erase = true});
  g->left = g->sets.size();
  g->done = std::move(done);
  submit(std::move(g));
}

void Cache::submit(std::unique_ptr<Group> g) {
  if (g->sets.empty()) {
    g->done({});
    return;
  }
  Group& ref = *g.release();  // freed by the writer once its callback has run
  if (enqueue(ref)) writeGroup();
}

void Cache::writeGroup() {
  std::vector<PendingSet*> group;
  group.reserve(16);
  bool anyPut = false;
  // The group is taken once the writer's turn in the store has come, so that every entry that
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
      p->result = p->erase ? (*b)->Delete(p->key) : (*b)->Put(p->key, p->value);
      anyPut = anyPut || bool(p->result);
    }
    // Nothing to write: roll back, as a lone failing entry always did.
    if (!anyPut) return Fail(group.front()->result.error());
    return {};
  });
  std::vector<Group*> finished;
  {
    std::lock_guard lock(setMu_);
    auto finish = [&](PendingSet* p) {
      if (--p->group->left == 0) finished.push_back(p->group);
    };
    if (group.empty()) {
      // The transaction could not even begin (a closed store): fail whatever is queued.
      for (PendingSet* p : queue_) {
        p->result = st;
        if (opts_.WriteErrors) opts_.WriteErrors->Inc();
        finish(p);
      }
      queue_.clear();
    }
    for (PendingSet* p : group) {
      if (!st && p->result) p->result = st;
      if (!p->result && opts_.WriteErrors) opts_.WriteErrors->Inc();
      finish(p);
    }
  }
  // Callbacks run outside the lock: they may queue further writes.
  for (Group* g : finished) {
    std::unique_ptr<Group> owned(g);
    std::vector<Status> out;
    out.reserve(g->sets.size());
    for (auto& p : g->sets) out.push_back(std::move(p.result));
    g->done(std::move(out));
  }
}

size_t Cache::QueuedSets() {
  std::lock_guard lock(setMu_);
  return queue_.size();
}

korvo::StatusOr<size_t> Cache::Sweep() {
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
      if (!r || !IsFresh(r->CachedAt, Now(), TTL())) doomed.emplace_back(k);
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

namespace {

// One ttl after from, or never when that is beyond the steady clock.
Clock::time_point oneTTLAfter(Clock::time_point from, std::chrono::nanoseconds ttl) {
  if (ttl > Clock::time_point::max() - from) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(ttl);
}

}  // namespace

void Cache::SetTTL(std::chrono::nanoseconds ttl) {
  if (ttl.count() <= 0) return;
  {
    std::lock_guard lock(setMu_);
    ttl_.store(ttl.count(), std::memory_order_relaxed);
    ttlChanged_ = true;
  }
  wake_.notify_all();
}

void Cache::writerLoop(Clock::time_point firstSweep) {
  net::Ticker sweeps(firstSweep, std::chrono::duration_cast<Clock::duration>(TTL()));
  std::unique_lock lock(setMu_);
  for (;;) {
    wake_.wait_until(lock, sweeps.Next(),
                     [&] { return !queue_.empty() || stopping_ || ttlChanged_ || sweeps.Due(Clock::now()); });
    if (ttlChanged_) {
      ttlChanged_ = false;
      if (opts_.Cleanup)
        sweeps = net::Ticker(oneTTLAfter(Clock::now(), TTL()), std::chrono::duration_cast<Clock::duration>(TTL()));
      continue;
    }
    if (!queue_.empty()) {
      lock.unlock();
      writeGroup();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (!sweeps.Due(Clock::now())) continue;
    lock.unlock();
    if (auto r = Sweep(); !r) {
      LogErrorf("cache cleanup error: {}", r.error());
      if (opts_.WriteErrors) opts_.WriteErrors->Inc();
    }
    lock.lock();
    sweeps.Take(Clock::now());
  }
  writerGone_ = true;
}

Status Cache::Close() {
  {
    std::lock_guard lock(setMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer finishes what is queued, then ends.
  if (writer_.joinable()) writer_.join();
  return db_->Close();
}

}  // namespace korvo::cache
