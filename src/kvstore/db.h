// The embedded store: one file, a copy-on-write B+tree of named buckets, with any number of read
// transactions running beside one write transaction at a time.
//
// Thread safety: a DB is shared by all threads. A Tx, and the Buckets and values it hands out,
// belong to the thread that began it; values and keys stay valid until that transaction ends.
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
// Growth: the file image is reserved in powers of two from 32 KiB up to 1 GiB, then in whole
// GiB; the file itself grows to the reserved size up to 16 MiB, then by what a commit needs plus
// 16 MiB. It never shrinks; freed pages are reused.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "kvstore/errors.h"
#include "kvstore/file_io.h"
#include "kvstore/format.h"

namespace korvo::kvstore {

class DB;
class Tx;

// A callable borrowed for the length of one call: unlike std::function it never copies the
// callable or allocates, whatever the callable captures. Never store one.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor): takes lambdas where a std::function did
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return std::invoke(*static_cast<std::remove_reference_t<F>*>(o), std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};
class Node;
class Freelist;
class Cursor;

// One read-only mapping of the file. A larger mapping replaces it when the file grows; the old
// one is unmapped once no reader is open (or at Close), so readers never wait for the writer.
struct Mapping {
  File* file = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  ~Mapping();
};

struct Options {
  // How long Open waits for another holder of the file lock before failing with ErrTimeout
  // (checked every 50 ms). Zero waits without limit.
  std::chrono::milliseconds Timeout{0};
  // The file system; null means the real one.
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
  uint64_t FreelistPage = 0;  // kNoFreelist when none is stored
  uint64_t FreePages = 0;     // free now
  uint64_t PendingPages = 0;  // released, waiting for readers that may still see them
  uint64_t FileSize = 0;
  uint64_t MapSize = 0;       // reserved size of the file image
  uint64_t OpenReaders = 0;
};

// A bucket: an ordered map of byte-string keys to values or nested buckets. Owned by its
// transaction; never outlives it.
class Bucket {
  struct Key {
    explicit Key() = default;
  };

 public:
  // For the store only (Key is private): a bucket of tx whose tree starts at page root, or at
  // inlinePage when root is 0.
  Bucket(Key, Tx* tx, uint64_t root, uint64_t seq, std::string_view inlinePage);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // The value of key; none when the key is missing or names a nested bucket, or when the file
  // turned out damaged on the way (the transaction then reports the damage: Tx::Damage).
  std::optional<std::string_view> Get(std::string_view key) const;
  // Inserts or replaces. The store copies key and value.
  Status Put(std::string_view key, std::string_view value);
  // Removes key; a missing key is no error.
  Status Delete(std::string_view key);
  // Calls fn for every plain entry and every nested bucket (whose value is then its raw bucket
  // header) in ascending key order; stops at and returns fn's first error. fn must not put or
  // delete in this bucket (collect the keys and change them after the walk).
  Status ForEach(const std::function<Status(std::string_view k, std::string_view v)>& fn) const;
  // Same, but tells nested buckets (flags 0x01) from plain values (flags 0).
  Status ForEachElem(const std::function<Status(std::string_view k, std::string_view v, uint32_t flags)>& fn) const;
  // A nested bucket, or null when missing or a plain value.
  Bucket* GetBucket(std::string_view name);
  // Creates a nested bucket when missing ("bucket name required", "incompatible value" when the
  // name holds a plain value, ErrBucketTooDeep beyond kMaxBucketNesting levels).
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);

  Tx& tx() const { return *tx_; }
  uint64_t RootPage() const { return root_; }  // 0 for an inline bucket
  uint64_t Sequence() const { return seq_; }
  // Fraction of a page filled before a node splits (limited to 0.1 .. 1.0 when used).
  double FillPercent = kDefaultFillPercent;

 private:
  friend class Tx;
  friend class DB;
  friend class Node;
  friend class Cursor;
  friend std::vector<std::string> Check(Tx& tx);

  Result<Bucket*> openChild(std::string_view name, std::string_view value);
  Status writable() const;
  // Node for page pgid (the inline page when pgid is 0 and the bucket is inline), loaded once.
  Result<Node*> node(uint64_t pgid, Node* parent);
  Result<PageView> pageOf(uint64_t pgid) const;
  Status rebalance();
  Status spill();
  bool inlineable() const;
  Status releaseAll();  // releases every page of this bucket's tree
  std::string writeInline() const;  // header + inline page of the root node

  Tx* tx_;
  uint64_t root_;
  uint64_t seq_;
  int nesting_ = 0;          // 0 for the root bucket, 1 for its children, ...
  std::string_view inline_;  // the inline page when root_ == 0
  Node* rootNode_ = nullptr;
  std::map<uint64_t, Node*> nodes_;               // loaded nodes by the page they came from
  std::vector<std::unique_ptr<Node>> ownedNodes_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;  // opened children
};

// A transaction: a consistent snapshot (read) or the one writer. End it with Commit or Rollback;
// destroying an open transaction rolls it back.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool Writable() const { return writable_; }
  uint64_t ID() const { return meta_.txid; }
  // A top-level bucket, or null when missing (or when the name holds a plain value).
  Bucket* GetBucket(std::string_view name);
  // Creates a top-level bucket when missing ("bucket name required", "incompatible value").
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  Bucket& Root() { return *root_; }
  // Writes the transaction durably (write transactions only) and ends it. On failure the
  // transaction is rolled back and the previous state stays current.
  Status Commit();
  // Ends the transaction without changes. "tx closed" when it already ended.
  Status Rollback();
  // The first damage of the file that this transaction met, if any.
  Status Damage() const;
  const Meta& meta() const { return meta_; }
  DB& db() const { return *db_; }
  // The page id of this transaction's state with its continuation pages, checked against the
  // high-water mark, its own id field and the file image.
  Result<PageView> ReadPage(uint64_t id) const { return page(id); }

 private:
  friend class DB;
  friend class Bucket;
  friend class Node;
  friend class Cursor;
  friend std::vector<std::string> Check(Tx& tx);
  Tx(DB* db, bool writable);

  Result<PageView> page(uint64_t id) const;
  Result<uint64_t> allocate(size_t n, uint8_t** buf);
  Status release(uint64_t pgid);
  Status noteDamage(Error e) const;
  std::string_view keep(std::string_view s);  // copies s into memory that lives as long as the tx
  void end();
  Status commitLocked();
  Status writeFreelist();

  DB* db_;
  bool writable_;
  bool closed_ = false;
  Meta meta_;
  std::optional<Bucket> root_;  // in place: beginning a transaction allocates no bucket
  // Read transactions: the first top-level bucket opened, in place, named by bytes of the image.
  std::optional<Bucket> child_;
  std::string_view childName_;
  const Mapping* map_ = nullptr;  // the image a read transaction reads
  mutable std::optional<Error> damage_;
  // Write transactions only.
  std::map<uint64_t, std::vector<uint8_t>> dirty_;  // allocated pages by id
  std::vector<std::pair<uint64_t, uint64_t>> fromFree_;  // runs taken from the free list
  std::vector<std::unique_ptr<char[]>> arena_;
  size_t arenaLeft_ = 0;
  char* arenaNext_ = nullptr;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating with mode when missing) and locks the store file at path.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode, const Options& opts);
  // Waits for running transactions, then releases the image and the lock and closes the file.
  // Every later call fails with ErrDatabaseNotOpen. A second Close returns no error.
  Status Close();

  // Begins a transaction; a write transaction waits for the previous writer to end.
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a read transaction; returns fn's error, else the damage it met, else none.
  Status View(FunctionRef<Status(Tx&)> fn);
  // Runs fn in a write transaction: rolls back and returns fn's error, else commits and returns
  // the commit's error.
  Status Update(const std::function<Status(Tx&)>& fn);

  // Waits for a running write transaction (do not call it while holding one).
  Stats GetStats();
  uint32_t PageSize() const { return pageSize_; }
  const std::string& Path() const { return path_; }
  uint64_t FileSize() const { return fileSize_.load(); }

 private:
  friend class Tx;
  friend class Bucket;
  friend class Node;
  DB();
  Status openFile(const std::string& path, mode_t mode, const Options& opts);
  Status lockFile(std::chrono::milliseconds timeout);
  Status initFile();
  Result<uint32_t> findPageSize(uint64_t size);
  Status loadMetas(uint64_t size);
  Status loadFreelist();
  Status mapImage(uint64_t wanted);
  Status grow(uint64_t wanted);
  Status closeLocked();
  // Registers tx as a reader of the current state; on failure tx is left closed.
  Status beginRead(Tx& tx);

  std::string path_;
  FileIO* io_ = nullptr;
  std::unique_ptr<File> file_;
  uint32_t pageSize_ = 0;
  bool opened_ = false;
  bool readOnly_ = false;

  // Lock order: writerMu_, then metaMu_. Readers take only metaMu_, briefly, when they begin
  // and end.
  std::mutex writerMu_;             // held by the write transaction for its life
  std::mutex metaMu_;               // meta_, readers_, mapping_, freelist release, opened_
  std::unique_ptr<Mapping> mapping_;             // the current image
  std::vector<std::unique_ptr<Mapping>> retired_;  // older images that readers may still use
  uint64_t mapSize_ = 0;
  std::atomic<uint64_t> fileSize_{0};
  Meta meta_;                       // the current committed state
  std::vector<uint64_t> readers_;   // txids of open read transactions, in no order
  std::condition_variable readersDone_;  // signalled when the last reader ends
  std::unique_ptr<Freelist> freelist_;
  std::optional<Error> writeFailure_;  // set when a meta write may have reached the file
};

// Verifies every validity rule of the file for the state a read transaction sees: every page from
// 2 below the high-water mark used exactly once (freelist, reachable tree page, or listed free),
// ids in range, page types, keys ascending and within their branch bounds, key and value sizes,
// and the file length. Returns one line per problem; empty when the state is sound.
std::vector<std::string> Check(Tx& tx);

}  // namespace korvo::kvstore
