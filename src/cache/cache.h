// The verdict cache: verdicts by lookup key, with a time to live, in one store file.
//
// Entries live in the bucket "ioc_cache"; each value is the JSON of a Result (record.h). An entry
// older than the time to live is never returned; a background task sweeps expired and unreadable
// entries out of the file once every ttl. Ages are measured on the wall clock; an age equal to
// the ttl is still fresh, and so is an entry stamped in the future.
//
// Thread safety: Get, SetAllAsync, DeleteAllAsync and Sweep may be called from any number of threads at once.
// Readers run side by side; writes one at a time, all of them on the cache's writer thread, which
// also runs the periodic sweep. Writes that arrive while a write is in progress are grouped: the
// next write transaction carries all of them, with one pair of data syncs, and each caller learns
// its outcome when its own entries are durable (or failed). No caller ever waits for a write, so a
// coroutine on an I/O thread can store verdicts and resume when they are durable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "cache/record.h"

namespace korvo::kvstore {
class DB;
class FileIO;
}
namespace korvo::metrics {
class Counter;
}

namespace korvo::cache {

inline constexpr std::string_view kBucket = "ioc_cache";

struct Options {
  // The wall clock; tests replace it.
  std::function<WallTime()> Now;
  // How long Open waits for another process's lock on the file.
  std::chrono::milliseconds LockTimeout{2000};
  // Run the periodic sweep. Tests and benchmarks that must not have entries swept under them
  // switch it off. (Operator tools do not open a Cache at all: see inspect.h.)
  bool Cleanup = true;
  // The file system under the store; null means the real one. Tests inject faults through it.
  kvstore::FileIO* IO = nullptr;
  // Counted, when set: a Get that fails (the store, an entry that cannot be decoded), and a write
  // that fails (each entry SetAllAsync could not store, each sweep that failed). They must
  // outlive the Cache.
  metrics::Counter* ReadErrors = nullptr;
  metrics::Counter* WriteErrors = nullptr;
};

class Cache {
 public:
  // Opens (creating with mode 0600 when missing) the store at path, makes sure the bucket exists
  // and starts the sweep, whose first run falls due one ttl from now. ttl must be positive. The
  // store's errors ("timeout", "invalid database", ...) are returned unchanged.
  static korvo::StatusOr<std::unique_ptr<Cache>> Open(const std::string& path, std::chrono::nanoseconds ttl,
                                                    Options opts = {});

  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The live entry for key, none when there is no entry or it has expired (or key names a nested
  // bucket, which is no entry). An entry that cannot be decoded is an error. Never changes the
  // file.
  korvo::StatusOr<std::optional<Result>> Get(std::string_view key) { return Get(key, Now()); }
  // The same, with now read by the caller (one clock read for the lookups of one check).
  korvo::StatusOr<std::optional<Result>> Get(std::string_view key, WallTime now);
  // The same, decoded into out, which must come empty: true when the live entry is in out
  // (without the moves of a value passed back; what a cached check reads).
  korvo::StatusOr<bool> Get(std::string_view key, WallTime now, Result& out);
  // The wall clock the entries' ages are measured on (the options' clock, if given).
  WallTime Now() const;

  struct Entry {
    std::string_view key;
    Result result;
    // Keep result.CachedAt as it is instead of stamping the entry now: for a verdict learned
    // elsewhere (another host's), whose age must go on counting from when it was first learned.
    bool KeepStamp = false;
  };
  // Stores every entry under its key, stamped with the current time (unless it keeps its own),
  // replacing any earlier entry; later entries for the same key replace earlier ones. Does not
  // wait: done is called with each
  // entry's outcome, in order, once all are durable or failed. It runs on the writer thread (or on
  // the caller's, after Close) and must not block; the keys are copied. Errors: the store's
  // ("key required", "key too large", a failed commit, "database not open" after Close).
  //
  // Entries that meet in the queue, of this call and of others, are written by one transaction
  // when they fit in one: a put that fails fails only its own entry, a commit that fails fails
  // every entry of the transaction, and a lone entry writes what a transaction of its own would.
  // After a failed entry the stored entries are as before it.
  void SetAllAsync(std::vector<Entry> entries, std::function<void(std::vector<Status>)> done);

  // Deletes the entries under keys (no error for a key without one), on the writer thread and
  // grouped with the writes queued beside it, in queue order: a delete queued after a write of
  // the same key removes it, one queued before it does not. done as for SetAllAsync.
  void DeleteAllAsync(std::vector<std::string> keys, std::function<void(std::vector<Status>)> done);

  // One sweep: deletes every entry that is expired or cannot be decoded, in one write transaction;
  // nested buckets are left alone. A failing delete or commit deletes nothing. Returns how many
  // entries were deleted.
  korvo::StatusOr<size_t> Sweep();

  // The time to live from now on, for every Get and sweep, and the sweep's period: the next sweep
  // falls due one new ttl from now. ttl must be positive (anything else is ignored). Any thread.
  void SetTTL(std::chrono::nanoseconds ttl);
  std::chrono::nanoseconds TTL() const { return std::chrono::nanoseconds(ttl_.load(std::memory_order_relaxed)); }

  // Stops the sweep (waiting for a running one to finish) and closes the store. Later calls fail
  // with "database not open". Safe to call more than once.
  Status Close();

  // The store underneath, for tests and benchmarks that look at or prepare the file directly.
  kvstore::DB& Store() { return *db_; }

  // Entries waiting for the writer to take them into a transaction. For tests.
  size_t QueuedSets();

 private:
  Cache(std::unique_ptr<kvstore::DB> db, std::chrono::nanoseconds ttl, Options opts);

  // The entries of one SetAllAsync, on the heap until its callback has run.
  struct Group;
  struct PendingSet {
    std::string_view key;
    std::string_view value;
    Status result;
    Group* group = nullptr;
    bool erase = false;  // a delete of key rather than a put
  };
  struct Group {
    std::vector<std::string> keys, values;
    std::vector<PendingSet> sets;
    size_t left = 0;
    std::function<void(std::vector<Status>)> done;
  };
  // Fills g from entries, stamped with the current time.
  void prepare(Group& g, std::vector<Entry>& entries);
  // Queues g (prepared, with done set) for the writer and gives it up to the writer.
  void submit(std::unique_ptr<Group> g);
  // Queues g's entries for the writer; true when the writer is gone (after Close) and the caller
  // must write them itself.
  bool enqueue(Group& g);
  void writeGroup();
  void writerLoop(std::chrono::steady_clock::time_point firstSweep);

  std::unique_ptr<kvstore::DB> db_;
  std::atomic<std::chrono::nanoseconds::rep> ttl_;
  Options opts_;

  // The write queue, taken in groups by the writer thread; it also runs the sweep when one is
  // due.
  std::mutex setMu_;
  std::condition_variable wake_;
  std::deque<PendingSet*> queue_;
  bool stopping_ = false;
  bool writerGone_ = false;
  bool ttlChanged_ = false;  // the writer starts the sweep's schedule again
  std::thread writer_;
};

}  // namespace korvo::cache
