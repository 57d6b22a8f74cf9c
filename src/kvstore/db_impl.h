// The store's internals behind the classes of db.h: the file image, buckets with their loaded
// nodes, transactions with their pages and the open store. For the store's own code and its
// tests only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_safety.h"
#include "kvstore/db.h"
#include "kvstore/errors.h"
#include "kvstore/file_io.h"
#include "kvstore/format.h"

namespace korvo::kvstore {

class DBImpl;

// Memory for the pages a write transaction allocates. Mapped chunks come zeroed and resident
// from the system in one call, instead of a fault per page on first touch; a heap chunk (the one
// kept from writer to writer) is zeroed by hand as it is carved.
class PageChunk {
 public:
  PageChunk() = default;
  // A mapped chunk of size bytes; data() is null when the system refused.
  static PageChunk Mapped(size_t size);
  static PageChunk Heap(size_t size);
  PageChunk(PageChunk&& o) noexcept { *this = std::move(o); }
  PageChunk& operator=(PageChunk&& o) noexcept;
  ~PageChunk();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool zeroed() const { return mapped_; }  // fresh from the system: no need to clear

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};
class TxImpl;
class Node;
class Freelist;
class Cursor;

// One read-only mapping of the file. A larger mapping replaces it when the file grows; the old
// one stays mapped until no reader can still be reading it (see DBImpl), so readers never wait
// for the writer, and a write transaction's nodes may point into any mapping it has seen.
struct Mapping {
  File* file = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  ~Mapping();
};

// A read transaction's registration: the id of the state it reads, or kFree. One cache line
// each, so readers on different threads never share one.
struct alignas(64) ReaderSlot {
  static constexpr uint64_t kFree = ~uint64_t{0};
  std::atomic<uint64_t> txid{kFree};
};

// A fixed run of reader slots; the table is a list of these that only grows while the store is
// open, so a slot's address stays valid for the store's life.
struct ReaderBlock {
  static constexpr size_t kSlots = 63;
  ReaderSlot slots[kSlots];
  std::atomic<ReaderBlock*> next{nullptr};
};

// A committed meta record as readers copy it: the fields a state's readers need, each an atomic
// word, so that a reader copying the record of state t while the writer already overwrites it
// for state t + 2 sees no torn record it could trust (it checks the current id afterwards).
struct MetaCell {
  std::atomic<uint64_t> root{0}, rootSeq{0}, freelist{0}, pgid{0}, txid{0};
};

class BucketImpl final : public Bucket {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A bucket of tx whose tree starts at page root, or at inlinePage when root is 0.
  BucketImpl(Key, TxImpl* tx, uint64_t root, uint64_t seq, std::string_view inlinePage);
  ~BucketImpl() override;
  BucketImpl(const BucketImpl&) = delete;
  BucketImpl& operator=(const BucketImpl&) = delete;

  std::optional<std::string_view> Get(std::string_view key) const override;
  Status Put(std::string_view key, std::string_view value) override;
  Status Delete(std::string_view key) override;
  Status ForEach(const std::function<Status(std::string_view k, std::string_view v)>& fn) const override;
  Status ForEachElem(const std::function<Status(std::string_view k, std::string_view v, bool nested)>& fn) const override;
  BucketImpl* GetBucket(std::string_view name) override;
  StatusOr<Bucket*> CreateBucketIfNotExists(std::string_view name) override;

  Tx& tx() const override;
  uint64_t RootPage() const override { return root_; }
  uint64_t Sequence() const override { return seq_; }
  // Fraction of a page filled before a node splits (limited to 0.1 .. 1.0 when used).
  double FillPercent = kDefaultFillPercent;

 private:
  friend class TxImpl;
  friend class DBImpl;
  friend class Node;
  friend class Cursor;

  StatusOr<BucketImpl*> openChild(std::string_view name, std::string_view value);
  // The element with key, if any: over the committed pages while no node is loaded, else along
  // a cursor's path. Damage is an error.
  StatusOr<bool> find(std::string_view key, LeafElem& out) const;
  Status writable() const;
  // Node for page pgid (the inline page when pgid is 0 and the bucket is inline), loaded once.
  StatusOr<Node*> node(uint64_t pgid, Node* parent);
  StatusOr<PageView> pageOf(uint64_t pgid) const;
  Status rebalance();
  Status spill();
  bool inlineable() const;
  Status releaseAll();  // releases every page of this bucket's tree
  std::string writeInline() const;  // header + inline page of the root node

  TxImpl* tx_;
  uint64_t root_;
  uint64_t seq_;
  int nesting_ = 0;          // 0 for the root bucket, 1 for its children, ...
  std::string_view inline_;  // the inline page when root_ == 0
  Node* rootNode_ = nullptr;
  std::map<uint64_t, Node*> nodes_;               // loaded nodes by the page they came from
  std::vector<std::unique_ptr<Node>> ownedNodes_;
  std::map<std::string, std::unique_ptr<BucketImpl>, std::less<>> buckets_;  // opened children
};

class TxImpl final : public Tx {
 public:
  TxImpl(DBImpl* db, bool writable);
  ~TxImpl() override;
  TxImpl(const TxImpl&) = delete;
  TxImpl& operator=(const TxImpl&) = delete;

  bool Writable() const override { return writable_; }
  uint64_t ID() const override { return meta_.txid; }
  BucketImpl* GetBucket(std::string_view name) override;
  StatusOr<Bucket*> CreateBucketIfNotExists(std::string_view name) override;
  BucketImpl& Root() override { return *root_; }
  Status Commit() override;
  Status Rollback() override;
  Status Damage() const override;

  bool closed() const { return closed_; }
  const Meta& meta() const { return meta_; }
  DBImpl& db() const { return *db_; }
  // The page id of this transaction's state with its continuation pages, checked against the
  // high-water mark, its own id field and the file image.
  StatusOr<PageView> ReadPage(uint64_t id) const { return page(id); }

 private:
  friend class DBImpl;
  friend class BucketImpl;
  friend class Node;
  friend class Cursor;

  // Inline for the read path: a read transaction's sound page is checked here, anything else
  // (and every failure) by pageChecked.
  StatusOr<PageView> page(uint64_t id) const {
    size_t len;
    if (const uint8_t* p = soundPage(id, len); p != nullptr) [[likely]] return PageView(p, len);
    return pageChecked(id);
  }
  // The bytes (len of them) of a read transaction's page id when it is sound, else null.
  const uint8_t* soundPage(uint64_t id, size_t& len) const {
    if (map_ != nullptr && id >= 2 && id < meta_.pgid && (id + 1) * pageSize_ <= map_->size) [[likely]] {
      const uint8_t* p = map_->data + id * pageSize_;
      uint64_t ovf = Load32(p + 12);
      if (ovf < meta_.pgid - id && Load64(p) == id) [[likely]] {
        len = (ovf + 1) * pageSize_;
        return p;
      }
    }
    return nullptr;
  }
  StatusOr<PageView> pageChecked(uint64_t id) const;
  StatusOr<uint64_t> allocate(size_t n, uint8_t** buf);
  Status release(uint64_t pgid);
  Status noteDamage(Error e) const;
  std::string_view keep(std::string_view s);  // copies s into memory that lives as long as the tx
  // Ends the transaction; a write transaction gives back the store's writerMu_ (taken in Begin).
  void end() NO_THREAD_SAFETY_ANALYSIS;
  Status commitLocked();
  Status writeFreelist();

  DBImpl* db_;
  uint64_t pageSize_;
  bool writable_;
  bool closed_ = false;
  Meta meta_;
  std::optional<BucketImpl> root_;  // in place: beginning a transaction allocates no bucket
  // Read transactions: the first top-level bucket opened, in place, named by bytes of the image.
  std::optional<BucketImpl> child_;
  std::string_view childName_;
  const Mapping* map_ = nullptr;  // the image a read transaction reads
  ReaderSlot* slot_ = nullptr;    // a read transaction's registration
  mutable std::optional<Error> damage_;
  // Write transactions only.
  struct Dirty {
    uint8_t* data;
    size_t size;
  };
  std::map<uint64_t, Dirty> dirty_;  // allocated pages not yet written, by id
  // Memory of the allocated pages, carved in order from one buffer of a standard size, which is
  // handed back to the store at the end and reused by the next writer. A page is finished as
  // soon as it is allocated and filled, so a full buffer is written out and carved again: a
  // transaction that writes thousands of pages (a sweep) needs no more memory than one that
  // writes a few. Runs too large for the buffer get memory of their own until they are written.
  PageChunk pageBuf_;
  std::vector<PageChunk> ownRuns_;
  uint8_t* pageNext_ = nullptr;
  size_t pageLeft_ = 0;
  // Room for size bytes of pages in the buffer, writing out its pages when it is full.
  Status pageRoom(size_t size);
  // Writes every page in dirty_ (pages that follow each other in one call) and forgets them.
  Status writePages();
  std::vector<std::pair<uint64_t, uint64_t>> fromFree_;  // runs taken from the free list
  std::vector<PageChunk> arena_;  // copies of keys and values (keep)
  size_t arenaLeft_ = 0;
  char* arenaNext_ = nullptr;
  size_t arenaBytes_ = 0, pageBytes_ = 0;  // memory this transaction took
  size_t heapBytes_ = 0;                   // of which from the heap
  // A chunk of heap memory, counted in heapBytes_.
  PageChunk heapChunk(size_t size);
  // A chunk for copies (keep), counted in arenaBytes_: mapped when asked for and the system
  // agrees, else from the heap; throws std::bad_alloc when neither has it.
  PageChunk arenaChunk(size_t size, bool mapped);
};

// The open store.
//
// Locks: writerMu_ is held by a write transaction for its whole life and guards everything the
// writer owns (the free list, meta_, the mappings and their retirement, the file's size). Read
// transactions take no lock at all; they meet the writer only through the atomics below.
//
// How a reader registers (beginRead), and why the writer never reuses a page it may read:
//   1. It loads the current id t (curTx_), claims a free slot and stores t there (one CAS, on a
//      slot the thread usually had last time, so on a line no other thread writes).
//   2. It loads the image (image_) and copies the meta record of state t (metas_[t % 2]).
//   3. It loads curTx_ again. Only if it is still t does the reader go on; otherwise it stores
//      the new id in its slot and repeats from 2.
//   The writer publishes a commit by storing its id in curTx_ and, at the beginning of every
//   write transaction, reads every slot to find which states are still read (freeing a page of
//   a state no slot names). All of these accesses are sequentially consistent, so for a reader
//   that got past step 3 with id t, either its slot store comes before the writer's read of the
//   slots, and the writer keeps t's pages, or the reader's second load of curTx_ comes before
//   the commit of t + 1, and then t's pages are still part of the current state or pending,
//   which no writer frees before it has seen the slots after that commit. A slot that names a
//   stale id for a moment (a reader between steps 1 and 3) only keeps pages longer.
//   Step 3 also proves the copied record whole: the writer of state t + 2 overwrites the record
//   of t only after publishing t + 1 (with a release fence before the overwrite), so a copy that
//   saw any of its words finds curTx_ moved on.
//
// Growing the image: the writer maps the file anew at a larger size, publishes the new mapping
// (image_) and keeps the old one in retired_, tagged with its own transaction id w. A reader
// loads image_ after its slot store, so a reader that got the old mapping has a slot the writer
// sees (with an id below w) whenever it looks after the swap; a reader of a state w or later
// loaded image_ after the commit of w and so got the new one. The writer unmaps a retired
// mapping at the beginning of a write transaction once no slot names an id below its tag, and
// every one at Close, so an unmap never pulls pages from under a reader, and never from under a
// write transaction (whose nodes point into the mappings it read).
//
// Close stores open_ = false and then waits until every slot is free; a reader checks open_
// after its slot store, so it either sees the store closing (and leaves) or is waited for.
class DBImpl final : public DB {
 public:
  DBImpl();
  ~DBImpl() override;
  DBImpl(const DBImpl&) = delete;
  DBImpl& operator=(const DBImpl&) = delete;

  Status Close() override EXCLUDES(writerMu_);
  // A write transaction leaves holding writerMu_.
  StatusOr<std::unique_ptr<Tx>> Begin(bool writable) override NO_THREAD_SAFETY_ANALYSIS;
  Status Update(const std::function<Status(Tx&)>& fn) override;
  Stats GetStats() override EXCLUDES(writerMu_);
  uint32_t PageSize() const override { return pageSize_; }
  const std::string& Path() const override { return path_; }
  uint64_t FileSize() const override { return fileSize_.load(); }

  // Opens the file; on failure the caller closes what was opened.
  Status openFile(const std::string& path, mode_t mode, const Options& opts);
  // Releases the image, the lock and the file after a failed open.
  void abandon();

  // Heap memory the last write transaction took for its copies and pages. The heap keeps what it
  // is given back, so this must stay small however large the transaction. For tests.
  size_t LastWriteHeapBytes() EXCLUDES(writerMu_) {
    MutexLock lk(writerMu_);
    return lastWriteHeapBytes_;
  }
  // For tests: runs in a reader between its first load of the current id and its registration,
  // the window a commit may slip into.
  std::function<void()> beforeRegister;
  // Images replaced by a larger one and not yet unmapped. For tests.
  size_t RetiredImages() EXCLUDES(writerMu_) {
    MutexLock lk(writerMu_);
    return retired_.size();
  }

 protected:
  Status view(Status (*call)(void* fn, Tx& tx), void* fn) override;

 private:
  friend class TxImpl;
  friend class BucketImpl;
  friend class Node;
  Status lockFile(std::chrono::milliseconds timeout);
  Status initFile();
  StatusOr<uint32_t> findPageSize(uint64_t size);
  Status loadMetas(uint64_t size);
  Status loadFreelist();
  // Under writerMu_ (or while opening): maps the file at the reserved size for wanted and
  // retires the old mapping for the writer with id tag.
  Status mapImage(uint64_t wanted, uint64_t tag);
  Status grow(uint64_t wanted);
  Status closeLocked();
  // Fails (and marks the store shrunk) when the file is shorter than fileSize_. Called by the
  // writer.
  Status checkFileSize();
  // Registers tx as a reader of the current state; on failure tx is left closed.
  Status beginRead(TxImpl& tx);
  // A free slot, claimed for a reader of state t.
  ReaderSlot* claimSlot(uint64_t t);
  // The ids that open readers have registered, ascending (repeats kept), into out.
  void openReaders(std::vector<uint64_t>& out) const;
  // Publishes m as the committed state (the writer, after its meta page is durable).
  void publish(const Meta& m);
  // Unmaps the retired mappings no registered reader can still use; readers ascending.
  void dropRetired(const std::vector<uint64_t>& readers);

  std::string path_;
  FileIO* io_ = nullptr;
  std::unique_ptr<File> file_;
  uint32_t pageSize_ = 0;
  bool readOnly_ = false;
  const uint64_t serial_;  // tells this store from any other in a thread's slot hint

  // Held by the write transaction for its life (taken in Begin, given back when it ends; see
  // above), which the thread-safety analysis cannot follow, so the writer's fields below carry no
  // GUARDED_BY; the functions that take it for a moment of their own say EXCLUDES.
  Mutex writerMu_;
  std::atomic<bool> open_{false};
  // The committed state as readers see it.
  std::atomic<uint64_t> curTx_{0};
  MetaCell metas_[2];
  std::atomic<const Mapping*> image_{nullptr};
  ReaderBlock slots_;  // the first block of the reader table

  // The writer's (under writerMu_).
  std::unique_ptr<Mapping> mapping_;  // the current image
  std::vector<std::pair<uint64_t, std::unique_ptr<Mapping>>> retired_;  // (writer id, image)
  std::vector<uint64_t> readerIds_;  // scratch for openReaders
  uint64_t mapSize_ = 0;
  std::atomic<uint64_t> fileSize_{0};
  Meta meta_;  // the current committed state
  std::unique_ptr<Freelist> freelist_;
  std::optional<Error> writeFailure_;  // set when a meta write may have reached the file
  // Set once the file is found shorter than this store made it: something cut it while it was
  // open. Its pages past the new end are gone from the mapping too, and touching one would kill
  // the process, so from then on no transaction begins. Written once, before shrunkSeen_.
  std::optional<Error> shrunk_;
  std::atomic<bool> shrunkSeen_{false};
  PageChunk spareChunk_;  // page memory kept from one writer to the next
  size_t lastWriteHeapBytes_ = 0;  // see LastWriteHeapBytes
};

// The internals behind a transaction or bucket handed out by the store.
inline TxImpl& Internal(Tx& tx) { return static_cast<TxImpl&>(tx); }
inline BucketImpl& Internal(Bucket& b) { return static_cast<BucketImpl&>(b); }

}  // namespace korvo::kvstore
