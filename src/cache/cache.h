// The verdict cache: verdicts by lookup key, with a time to live, in one store file.
//
// Entries live in the bucket "ioc_cache"; each value is the JSON of a Result (record.h). An entry
// older than the time to live is never returned; a background task sweeps expired and unreadable
// entries out of the file once every ttl. Ages are measured on the wall clock; an age equal to
// the ttl is still fresh, and so is an entry stamped in the future.
//
// Thread safety: Get, Set and Sweep may be called from any number of threads at once. Readers run
// side by side; writes one at a time, all of them on the cache's writer thread, which also runs
// the periodic sweep. Sets that arrive while a write is in progress are grouped: the next write
// transaction carries all of them, with one pair of data syncs, and each caller learns its
// outcome when its own entry is durable (or failed). SetAllAsync lets a caller that must not
// block (a coroutine on an I/O thread) go on meanwhile.
#pragma once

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
};

class Cache {
 public:
  // Opens (creating with mode 0600 when missing) the store at path, makes sure the bucket exists
  // and starts the sweep, whose first run falls due one ttl from now. ttl must be positive. The
  // store's errors ("timeout", "invalid database", ...) are returned unchanged.
  static korvo::Result<std::unique_ptr<Cache>> Open(const std::string& path, std::chrono::nanoseconds ttl,
                                                    Options opts = {});

  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The live entry for key, none when there is no entry or it has expired (or key names a nested
  // bucket, which is no entry). An entry that cannot be decoded is an error. Never changes the
  // file.
  korvo::Result<std::optional<Result>> Get(std::string_view key);

  // Stores r under key, stamped with the current time, replacing any earlier entry; durable when
  // it returns. Errors: the store's ("key required", "key too large", a failed commit).
  //
  // Sets that meet in the queue are written by one transaction: a put that fails fails only its
  // own caller, a commit that fails fails every caller of the group, and a Set alone writes what
  // a transaction of its own would. After a failed Set the stored entries are as before it.
  Status Set(std::string_view key, Result r);

  struct Entry {
    std::string_view key;
    Result result;
  };
  // Stores every entry as Set does, all queued at once so that they share a transaction when
  // they fit in one; returns when all are durable or failed, with each entry's outcome in order.
  // Later entries for the same key replace earlier ones.
  std::vector<Status> SetAll(std::vector<Entry> entries);

  // As SetAll, without waiting: done is called with each entry's outcome, in order, once all are
  // durable or failed. It runs on the writer thread (or on the caller's, after Close) and must
  // not block; the keys are copied.
  void SetAllAsync(std::vector<Entry> entries, std::function<void(std::vector<Status>)> done);

  // One sweep: deletes every entry that is expired or cannot be decoded, in one write transaction;
  // nested buckets are left alone. A failing delete or commit deletes nothing. Returns how many
  // entries were deleted.
  korvo::Result<size_t> Sweep();

  // Stops the sweep (waiting for a running one to finish) and closes the store. Later calls fail
  // with "database not open". Safe to call more than once.
  Status Close();

  // The store underneath, for tests and benchmarks that look at or prepare the file directly.
  kvstore::DB& Store() { return *db_; }

  // Sets waiting for a writer to take them into a transaction. For tests.
  size_t QueuedSets();

 private:
  Cache(std::unique_ptr<kvstore::DB> db, std::chrono::nanoseconds ttl, Options opts);
  WallTime now() const;

  // The Sets of one call, waiting in the queue: on its caller's stack (Set, SetAll) or on the
  // heap until its callback has run (SetAllAsync).
  struct Group;
  struct PendingSet {
    std::string_view key;
    std::string_view value;
    Status result;
    bool done = false;
    Group* group = nullptr;
  };
  struct Group {
    std::vector<std::string> keys, values;
    std::vector<PendingSet> sets;
    size_t left = 0;
    std::condition_variable cv;                       // a caller that waits
    std::function<void(std::vector<Status>)> done;    // a caller that does not
  };
  // Fills g from entries, stamped with the current time.
  void prepare(Group& g, std::vector<Entry>& entries);
  // Queues g's Sets for the writer; true when the writer is gone (after Close) and the caller
  // must write them itself.
  bool enqueue(Group& g);
  void writeGroup();
  void writerLoop(std::chrono::steady_clock::time_point firstSweep);

  std::unique_ptr<kvstore::DB> db_;
  std::chrono::nanoseconds ttl_;
  Options opts_;

  // The write queue, taken in groups by the writer thread; it also runs the sweep when one is
  // due.
  std::mutex setMu_;
  std::condition_variable wake_;
  std::deque<PendingSet*> queue_;
  bool stopping_ = false;
  bool writerGone_ = false;
  std::thread writer_;
};

}  // namespace korvo::cache
