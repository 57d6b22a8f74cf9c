// The embedded store: one file, a copy-on-write B+tree of named buckets, with any number of read
// transactions running beside one write transaction at a time.
//
// Thread safety: a DB is shared by all threads. A Tx, and the Buckets and values it hands out,
// belong to the thread that began it; values and keys stay valid until that transaction ends.
// Beginning and ending a read transaction takes no lock, so readers never wait for each other
// or for the writer.
// Errors are values; compare them with the sentinels of errors.h (err.Is(ErrTimeout)).
//
// Durability: a write transaction whose Commit (or Update) returned success survives a crash or
// power loss. A crash at any moment leaves the last committed state or, when the crash hit the
// commit in flight, possibly that newer state; never anything in between.
//
// A failed commit rolls back and leaves the previous state current, and the store goes on. The
// one exception is a failure while writing or syncing the meta page: that page may have reached
// the disk all the same, and reusing the pages its state holds could destroy it on the next
// crash. The store then refuses every later write transaction (ErrWriteFailed) while reads go
// on; reopening it reads whichever state the file really holds.
//
// Damage: a file that breaks the format is reported as an error wrapping ErrCorrupted, never by
// a crash or a read outside the file.
//
// Growth: the file image is reserved in powers of two from 32 KiB up to 1 GiB, then in whole
// GiB; the file itself grows to the reserved size up to 16 MiB, then by what a commit needs plus
// 16 MiB. It never shrinks; freed pages are reused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "kvstore/errors.h"

namespace korvo::kvstore {

class FileIO;
class Tx;

// The deepest buckets nest (the root bucket's children are at level 1). Writers refuse to go
// deeper and readers report a deeper file as damaged.
inline constexpr int kMaxBucketNesting = 64;

struct Options {
  // How long Open waits for another holder of the file lock before failing with ErrTimeout
  // (checked every 50 ms). Zero waits without limit.
  std::chrono::milliseconds Timeout{0};
  // The file system; null means the real one (file_io.h).
  FileIO* IO = nullptr;
  // Page size of a new file; zero means the system's page size. Existing files keep theirs.
  uint32_t PageSize = 0;
  // Opens an existing store for reading only, under a lock shared with other read-only openers
  // (never with a writer). Nothing is ever written: a missing file is an error, an empty one is
  // ErrInvalid rather than a new store, a file without a stored free list stays so, and write
  // transactions fail with ErrDatabaseReadOnly.
  bool ReadOnly = false;
};

// Figures of an open store, for operator tools and tests.
struct Stats {
  uint32_t PageSize = 0;
  uint64_t TxID = 0;          // id of the current committed state
  uint64_t HighWater = 0;     // pages the current state spans
  uint64_t Root = 0;          // root page of the root bucket
  uint64_t FreelistPage = 0;  // ~0 when none is stored
  uint64_t FreePages = 0;     // free now
  uint64_t PendingPages = 0;  // released, waiting for readers that may still see them
  uint64_t FileSize = 0;
  uint64_t MapSize = 0;       // reserved size of the file image
  uint64_t OpenReaders = 0;
};

// A bucket: an ordered map of byte-string keys (1 to 32768 bytes) to values (at most 2147483646
// bytes) or nested buckets. Owned by its transaction; never outlives it.
class Bucket {
 public:
  virtual ~Bucket() = default;

  // The value of key; none when the key is missing or names a nested bucket, or when the file
  // turned out damaged on the way (the transaction then reports the damage: Tx::Damage).
  virtual std::optional<std::string_view> Get(std::string_view key) const = 0;
  // Inserts or replaces. The store copies key and value. Errors: "tx closed", "tx not writable",
  // "key required", "key too large", "value too large", "incompatible value" (key names a
  // nested bucket).
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  // Removes key; a missing key is no error. "incompatible value" when key names a nested bucket.
  virtual Status Delete(std::string_view key) = 0;
  // Calls fn for every plain entry and every nested bucket (whose value is then its raw bucket
  // header) in ascending key order; stops at and returns fn's first error. fn must not put or
  // delete in this bucket (collect the keys and change them after the walk).
  virtual Status ForEach(const std::function<Status(std::string_view k, std::string_view v)>& fn) const = 0;
  // Same, but tells nested buckets (nested true) from plain values.
  virtual Status ForEachElem(const std::function<Status(std::string_view k, std::string_view v, bool nested)>& fn) const = 0;
  // A nested bucket, or null when missing or a plain value.
  virtual Bucket* GetBucket(std::string_view name) = 0;
  // Creates a nested bucket when missing ("bucket name required", "incompatible value" when the
  // name holds a plain value, ErrBucketTooDeep beyond kMaxBucketNesting levels).
  virtual StatusOr<Bucket*> CreateBucketIfNotExists(std::string_view name) = 0;

  virtual Tx& tx() const = 0;
  virtual uint64_t RootPage() const = 0;  // 0 for a bucket stored inline in its parent
  virtual uint64_t Sequence() const = 0;
};

// A transaction: a consistent snapshot (read) or the one writer. End it with Commit or Rollback;
// destroying an open transaction rolls it back.
class Tx {
 public:
  virtual ~Tx() = default;

  virtual bool Writable() const = 0;
  // The id of the state a read transaction sees, or of the state a write transaction makes.
  virtual uint64_t ID() const = 0;
  // A top-level bucket, or null when missing (or when the name holds a plain value).
  virtual Bucket* GetBucket(std::string_view name) = 0;
  // Creates a top-level bucket when missing ("bucket name required", "incompatible value").
  virtual StatusOr<Bucket*> CreateBucketIfNotExists(std::string_view name) = 0;
  // The root bucket, whose entries are the top-level buckets.
  virtual Bucket& Root() = 0;
  // Writes the transaction durably (write transactions only) and ends it. On failure the
  // transaction is rolled back and the previous state stays current.
  virtual Status Commit() = 0;
  // Ends the transaction without changes. "tx closed" when it already ended.
  virtual Status Rollback() = 0;
  // The first damage of the file that this transaction met, if any.
  virtual Status Damage() const = 0;
};

class DB {
 public:
  virtual ~DB() = default;

  // Opens (creating with mode when missing, unless read-only) and locks the store file at path.
  // Errors: ErrTimeout, the system's, and those of a file that is no store or a damaged one.
  static StatusOr<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode, const Options& opts);
  // Waits for running transactions, then releases the image and the lock and closes the file.
  // Every later call fails with ErrDatabaseNotOpen. A second Close returns no error.
  virtual Status Close() = 0;

  // Begins a transaction; a write transaction waits for the previous writer to end.
  virtual StatusOr<std::unique_ptr<Tx>> Begin(bool writable) = 0;
  // Runs fn(Tx&) in a read transaction; returns fn's error, else the damage it met, else none.
  // fn is borrowed for the call, never copied, and the transaction costs no allocation.
  template <class F>
    requires(std::is_invocable_r_v<Status, F&, Tx&> && !std::is_function_v<std::remove_reference_t<F>>)
  Status View(F&& fn) {
    return view([](void* f, Tx& tx) -> Status { return (*static_cast<std::remove_reference_t<F>*>(f))(tx); },
                const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
  }
  // Runs fn in a write transaction: rolls back and returns fn's error, else commits and returns
  // the commit's error.
  virtual Status Update(const std::function<Status(Tx&)>& fn) = 0;

  // Waits for a running write transaction (do not call it while holding one).
  virtual Stats GetStats() = 0;
  virtual uint32_t PageSize() const = 0;
  virtual const std::string& Path() const = 0;
  virtual uint64_t FileSize() const = 0;

 protected:
  // View's engine: runs call(fn, tx) in a read transaction.
  virtual Status view(Status (*call)(void* fn, Tx& tx), void* fn) = 0;
};

}  // namespace korvo::kvstore
