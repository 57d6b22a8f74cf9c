// The verdict cache: verdicts by lookup key, with a time to live, in one store file.
//
// Entries live in the bucket "ioc_cache"; each value is the JSON of a Result (record.h). An entry
// older than the time to live is never returned; a background task sweeps expired and unreadable
// entries out of the file once every ttl. Ages are measured on the wall clock; an age equal to
// the ttl is still fresh, and so is an entry stamped in the future.
//
// Thread safety: Get, Set and Sweep may be called from any number of threads at once. Locking is
// the store's: readers run side by side, writes (Set and the sweep) one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "cache/record.h"

namespace korvo::kvstore {
class DB;
}

namespace korvo::cache {

inline constexpr std::string_view kBucket = "ioc_cache";

struct Options {
  // The wall clock; tests replace it.
  std::function<WallTime()> Now;
  // How long Open waits for another process's lock on the file.
  std::chrono::milliseconds LockTimeout{2000};
  // Run the periodic sweep. Operator tools switch it off.
  bool Cleanup = true;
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
  Status Set(std::string_view key, Result r);

  // One sweep: deletes every entry that is expired or cannot be decoded, in one write transaction;
  // nested buckets are left alone. A failing delete or commit deletes nothing. Returns how many
  // entries were deleted.
  korvo::Result<size_t> Sweep();

  // Stops the sweep (waiting for a running one to finish) and closes the store. Later calls fail
  // with "database not open". Safe to call more than once.
  Status Close();

  // The store underneath, for operator tools.
  kvstore::DB& Store() { return *db_; }

 private:
  Cache(std::unique_ptr<kvstore::DB> db, std::chrono::nanoseconds ttl, Options opts);
  void cleanupLoop(std::chrono::steady_clock::time_point first);
  WallTime now() const;

  std::unique_ptr<kvstore::DB> db_;
  std::chrono::nanoseconds ttl_;
  Options opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread cleanup_;
};

}  // namespace korvo::cache
