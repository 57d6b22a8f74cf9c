// The store as a whole: opening and checking the file, the transactions, growing and closing.
#include "kvstore/db_impl.h"

#include <algorithm>
#include <thread>

#include "kvstore/errors.h"
#include "kvstore/freelist.h"
#include "kvstore/node.h"

namespace korvo::kvstore {

// Pages reachable from the root bucket of tx's state (tree pages with their overflow), marked in
// used (indexed by page id). Defined with the checker.
Status MarkReachable(TxImpl& tx, std::vector<uint8_t>& used);

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);

// Tells stores apart in a thread's slot hint, also a new store at a freed one's address.
std::atomic<uint64_t> nextSerial{1};

// The slot this thread registered in last, and in which store.
struct SlotHint {
  uint64_t serial = 0;
  ReaderSlot* slot = nullptr;
};
thread_local SlotHint slotHint;

// The last test holds for powers of two: 4096 & 4095 is 0, while 5000 & 4999 is 4992.
bool goodPageSize(uint32_t p) { return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0; }

}  // namespace

Mapping::~Mapping() {
  if (file && data) (void)file->Unmap(data, size);
}

DBImpl::DBImpl() : serial_(nextSerial.fetch_add(1)), freelist_(std::make_unique<Freelist>()) {}

DBImpl::~DBImpl() {
  (void)Close();
  for (ReaderBlock* b = slots_.next.load(); b != nullptr;) {
    ReaderBlock* next = b->next.load();
    delete b;
    b = next;
  }
}

StatusOr<std::unique_ptr<DB>> DB::Open(const std::string& path, mode_t mode, const Options& opts) {
  auto db = std::make_unique<DBImpl>();
  if (auto st = db->openFile(path, mode, opts); !st) {
    db->abandon();
    return Fail(st.error());
  }
  return std::unique_ptr<DB>(std::move(db));
}

void DBImpl::abandon() {
  open_ = false;
  image_ = nullptr;
  if (file_) {
    retired_.clear();
    mapping_.reset();
    (void)file_->Unlock();
    (void)file_->Close();
    file_.reset();
  }
}

Status DBImpl::lockFile(std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto got = file_->TryLock(readOnly_);
    if (!got) return Fail(got.error());
    if (*got) return {};
    // Gives up one retry interval early so that the next sleep does not overrun the limit: with
    // 1000 ms it fails once more than 950 ms have passed. A limit below 50 ms allows a single
    // attempt.
    if (timeout.count() > 0 && std::chrono::steady_clock::now() - start > timeout - kLockRetry) return Fail(ErrTimeout);
    std::this_thread::sleep_for(kLockRetry);
  }
}

Status DBImpl::initFile() {
  const uint32_t P = pageSize_;
  // A new store is four pages: metas 0 and 1, an empty free list at 2 and an empty leaf as root at
  // 3, hence high-water mark 4. The metas differ in txid (0 and 1), so loadMetas starts from page
  // 1.
  std::vector<uint8_t> buf(size_t(P) * 4, 0);
  for (uint64_t i = 0; i < 2; ++i) {
    Meta m;
    m.pageSize = P;
    m.root = 3;
    m.rootSeq = 0;
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    WriteMetaPage(buf.data() + i * P, i, m);
  }
  WritePageHeader(buf.data() + 2 * P, 2, kFreelistPage, 0, 0);
  WritePageHeader(buf.data() + 3 * P, 3, kLeafPage, 0, 0);
  if (auto st = file_->WriteAt(buf.data(), buf.size(), 0); !st) return st;
  return file_->DataSync();
}

StatusOr<uint32_t> DBImpl::findPageSize(uint64_t size) {
  std::vector<uint8_t> buf(kPageSizeProbeRead);
  auto n = file_->ReadAt(buf.data(), buf.size(), 0);
  if (!n) return Fail(n.error());
  if (*n == buf.size()) {
    Meta m = Meta::Decode(buf.data() + kMetaOffset);
    if (m.Validate()) {
      if (!goodPageSize(m.pageSize)) return Fail(ErrInvalid);
      return m.pageSize;
    }
  }
  bool counted = false;
  for (int i = 0; i < kPageSizeProbes; ++i) {
    uint64_t off = kPageSizeProbeBase << i;
    if (size < kPageSizeProbeBase || off >= size - kPageSizeProbeBase) break;
    auto r = file_->ReadAt(buf.data(), buf.size(), off);
    if (!r) return Fail(r.error());
    if (*r != buf.size() && off + *r != size) continue;
    counted = true;
    if (*r < kMetaOffset + kMetaSize) continue;
    Meta m = Meta::Decode(buf.data() + kMetaOffset);
    if (m.Validate()) {
      if (!goodPageSize(m.pageSize)) return Fail(ErrInvalid);
      return m.pageSize;
    }
  }
  if (counted) return io_->PageSize();
  return Fail(ErrInvalid);
}

Status DBImpl::loadMetas(uint64_t size) {
  Meta metas[2];
  Status errs[2];
  for (int i = 0; i < 2; ++i) {
    uint8_t rec[kMetaSize] = {};
    auto n = file_->ReadAt(rec, kMetaSize, uint64_t(i) * pageSize_ + kMetaOffset);
    if (!n) return Fail(n.error());
    metas[i] = Meta::Decode(rec);
    errs[i] = metas[i].Validate();
    if (errs[i] && metas[i].pageSize != pageSize_) errs[i] = Fail(ErrInvalid);
  }
  // The newer state is preferred and the other is the fallback. With txids 7 and 8, page 1 is
  // taken; if it fails validation, state 7 on page 0 is used. Equal txids favour page 0.
  int first = metas[1].txid > metas[0].txid ? 1 : 0;
  int pick = errs[first] ? first : (errs[1 - first] ? 1 - first : -1);
  if (pick < 0) return Fail(errs[0].error());
  const Meta& m = metas[pick];
  // The state must lie within the file, and its pages must lie within the state.
  if (m.pgid > size / pageSize_) {
    return Fail(Corrupted(fmt::format("high-water mark {} does not fit a file of {} bytes", m.pgid, size)));
  }
  // Pages 0 and 1 are the metas, so with high-water mark 9 the root and free list must lie in
  // 2..8. loadFreelist relies on this when it subtracts and maps.
  if (m.root < 2 || m.root >= m.pgid || (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.pgid))) {
    return Fail(Corrupted(fmt::format("meta page {} names pages beyond its high-water mark", pick)));
  }
  meta_ = m;
  return {};
}

Status DBImpl::mapImage(uint64_t wanted, uint64_t tag) {
  auto r = MapSizeFor(wanted, pageSize_);
  if (!r) return Fail(r.error());
  if (*r <= mapSize_ && mapping_) return {};
  auto p = file_->Map(*r);
  if (!p) return Fail(p.error());
  auto m = std::make_unique<Mapping>();
  m->file = file_.get();
  m->data = *p;
  m->size = *r;
  // Readers may still read the old image, and this transaction's nodes may point into it: it
  // stays until dropRetired finds no reader that can hold it.
  if (mapping_) retired_.emplace_back(tag, std::move(mapping_));
  mapping_ = std::move(m);
  mapSize_ = *r;
  image_.store(mapping_.get(), std::memory_order_seq_cst);
  return {};
}

Status DBImpl::grow(uint64_t wanted) {
  if (wanted <= fileSize_) return {};
  // A small file grows to the whole mapped size: with 32 KiB mapped and 20 KiB wanted it becomes
  // 32 KiB. The next line covers a mapping smaller than wanted.
  uint64_t len = mapSize_ <= kGrowthStep ? mapSize_ : wanted + kGrowthStep;
  if (len < wanted) len = wanted;
  if (auto st = file_->Truncate(len); !st) return Fail(Errorf("file resize error: {}", st.error().Message()));
  if (auto st = file_->Sync(); !st) return Fail(Errorf("file sync error: {}", st.error().Message()));
  // Set after the sync, so a failed attempt keeps the old figure and the next call tries again.
  fileSize_ = len;
  return {};
}

Status DBImpl::loadFreelist() {
  if (meta_.freelist == kNoFreelist) {
    // Free pages are worked out as those the tree does not reach. The read transaction needs
    // opened_ and the mapping to be set already.
    auto tx = Begin(false);
    if (!tx) return Fail(tx.error());
    std::vector<uint8_t> used(meta_.pgid, 0);
    auto st = MarkReachable(Internal(**tx), used);
    (void)(*tx)->Rollback();
    if (!st) return st;
    std::vector<uint64_t> ids;
    for (uint64_t id = 2; id < meta_.pgid; ++id) {
      if (!used[id]) ids.push_back(id);
    }
    freelist_->Reset(std::move(ids));
    return {};
  }
  const uint64_t P = pageSize_;
  PageView head(mapping_->data + meta_.freelist * P, P);
  if (head.id() != meta_.freelist) return Fail(Corrupted(fmt::format("freelist page {} carries id {}", meta_.freelist, head.id())));
  // Checked before the view is widened over the overflow pages. With the list at page 5 and
  // high-water mark 9, an overflow of 3 ends at page 8 and passes; 4 is refused.
  if (head.overflow() >= meta_.pgid - meta_.freelist) return Fail(Corrupted("freelist page overflows past the high-water mark"));
  PageView page(head.data(), (uint64_t(head.overflow()) + 1) * P);
  return freelist_->Read(page, meta_.pgid);
}

Status DBImpl::openFile(const std::string& path, mode_t mode, const Options& opts) {
  path_ = path;
  readOnly_ = opts.ReadOnly;
  io_ = opts.IO ? opts.IO : DefaultFileIO();
  auto f = readOnly_ ? io_->OpenReadOnly(path) : io_->Open(path, mode);
  if (!f) return Fail(f.error());
  file_ = std::move(*f);
  if (auto st = lockFile(opts.Timeout); !st) return st;
  auto size = file_->Size();
  if (!size) return Fail(Wrap("file stat error", size.error()));
  if (*size == 0 && readOnly_) return Fail(Wrap("empty file", ErrInvalid));
  if (*size == 0) {
    pageSize_ = opts.PageSize ? opts.PageSize : io_->PageSize();
    if (!goodPageSize(pageSize_)) return Fail(Errorf("unsupported page size {}", pageSize_));
    if (auto st = initFile(); !st) return st;
    *size = uint64_t(pageSize_) * 4;
  } else {
    auto p = findPageSize(*size);
    if (!p) return Fail(p.error());
    pageSize_ = *p;
  }
  if (*size < 2 * uint64_t(pageSize_)) return Fail(Errorf("file size too small {}", *size));
  fileSize_ = *size;
  if (auto st = loadMetas(*size); !st) return st;
  if (auto st = mapImage(*size, 0); !st) return Fail(Errorf("mmap allocate error: {}", st.error().Message()));
  publish(meta_);
  open_ = true;
  if (auto st = loadFreelist(); !st) return st;
  if (meta_.freelist == kNoFreelist && !readOnly_) {
    if (auto st = Update([](Tx&) -> Status { return {}; }); !st) return st;
  }
  return {};
}

StatusOr<std::unique_ptr<Tx>> DBImpl::Begin(bool writable) {
  auto tx = std::make_unique<TxImpl>(this, writable);
  if (!writable) {
    if (auto st = beginRead(*tx); !st) return Fail(st.error());
    return std::unique_ptr<Tx>(std::move(tx));
  }
  auto refuse = [&](Error e) NO_THREAD_SAFETY_ANALYSIS -> StatusOr<std::unique_ptr<Tx>> {
    writerMu_.unlock();
    tx->closed_ = true;
    return Fail(std::move(e));
  };
  if (readOnly_) {
    tx->closed_ = true;
    return Fail(ErrDatabaseReadOnly);
  }
  writerMu_.lock();
  if (!open_) return refuse(ErrDatabaseNotOpen);
  if (writeFailure_) return refuse(Wrap(writeFailure_->Message(), ErrWriteFailed));
  if (!mapping_) return refuse(ErrDatabaseNotMapped);
  if (auto st = checkFileSize(); !st) return refuse(st.error());
  tx->meta_ = meta_;
  tx->meta_.txid += 1;
  openReaders(readerIds_);
  freelist_->ReleaseFor(readerIds_);
  dropRetired(readerIds_);
  tx->root_.emplace(BucketImpl::Key{}, tx.get(), tx->meta_.root, tx->meta_.rootSeq, std::string_view{});
  return std::unique_ptr<Tx>(std::move(tx));
}

Status DBImpl::checkFileSize() {
  if (shrunk_) return Fail(*shrunk_);
  auto size = file_->Size();
  if (!size) return Fail(Wrap("file stat error", size.error()));
  if (*size >= fileSize_) return {};
  shrunk_ = Corrupted(fmt::format("file cut to {} bytes, below the {} bytes in use", *size, fileSize_.load()));
  shrunkSeen_.store(true, std::memory_order_release);
  return Fail(*shrunk_);
}

void DBImpl::publish(const Meta& m) {
  MetaCell& c = metas_[m.txid % 2];
  // Orders the publication of the previous state (curTx_) before these stores, for a reader
  // still copying this cell for the state two commits back (see beginRead).
  std::atomic_thread_fence(std::memory_order_release);
  c.root.store(m.root, std::memory_order_relaxed);
  c.rootSeq.store(m.rootSeq, std::memory_order_relaxed);
  c.freelist.store(m.freelist, std::memory_order_relaxed);
  c.pgid.store(m.pgid, std::memory_order_relaxed);
  c.txid.store(m.txid, std::memory_order_relaxed);
  curTx_.store(m.txid, std::memory_order_seq_cst);
}

ReaderSlot* DBImpl::claimSlot(uint64_t t) {
  if (slotHint.serial == serial_) {
    uint64_t free = ReaderSlot::kFree;
    if (slotHint.slot->txid.compare_exchange_strong(free, t, std::memory_order_seq_cst)) return slotHint.slot;
  }
  ReaderBlock* b = &slots_;
  for (;;) {
    for (ReaderSlot& s : b->slots) {
      uint64_t free = ReaderSlot::kFree;
      if (s.txid.load(std::memory_order_relaxed) == free &&
          s.txid.compare_exchange_strong(free, t, std::memory_order_seq_cst)) {
        slotHint = {serial_, &s};
        return &s;
      }
    }
    ReaderBlock* next = b->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      auto* fresh = new ReaderBlock;
      fresh->slots[0].txid.store(t, std::memory_order_relaxed);
      if (b->next.compare_exchange_strong(next, fresh, std::memory_order_seq_cst)) {
        slotHint = {serial_, &fresh->slots[0]};
        return &fresh->slots[0];
      }
      delete fresh;  // another reader added a block first: look there
    }
    b = next;
  }
}

void DBImpl::openReaders(std::vector<uint64_t>& out) const {
  out.clear();
  for (const ReaderBlock* b = &slots_; b != nullptr; b = b->next.load(std::memory_order_seq_cst)) {
    for (const ReaderSlot& s : b->slots) {
      uint64_t t = s.txid.load(std::memory_order_seq_cst);
      if (t != ReaderSlot::kFree) out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
}

void DBImpl::dropRetired(const std::vector<uint64_t>& readers) {
  const uint64_t oldest = readers.empty() ? ReaderSlot::kFree : readers.front();
  std::erase_if(retired_, [&](const auto& r) { return r.first <= oldest; });
}

Status DBImpl::beginRead(TxImpl& tx) {
  auto refuse = [&](ReaderSlot* slot, Error e) -> Status {
    if (slot) slot->txid.store(ReaderSlot::kFree, std::memory_order_release);
    tx.closed_ = true;
    return Fail(std::move(e));
  };
  if (!open_.load(std::memory_order_acquire)) return refuse(nullptr, ErrDatabaseNotOpen);
  uint64_t t = curTx_.load(std::memory_order_seq_cst);
  if (beforeRegister) [[unlikely]] beforeRegister();
  ReaderSlot* slot = claimSlot(t);
  for (;;) {
    if (!open_.load(std::memory_order_seq_cst)) return refuse(slot, ErrDatabaseNotOpen);
    if (shrunkSeen_.load(std::memory_order_acquire)) return refuse(slot, *shrunk_);
    const Mapping* m = image_.load(std::memory_order_seq_cst);
    if (m == nullptr) return refuse(slot, ErrDatabaseNotMapped);
    const MetaCell& c = metas_[t % 2];
    Meta meta;
    meta.pageSize = pageSize_;
    meta.root = c.root.load(std::memory_order_relaxed);
    meta.rootSeq = c.rootSeq.load(std::memory_order_relaxed);
    meta.freelist = c.freelist.load(std::memory_order_relaxed);
    meta.pgid = c.pgid.load(std::memory_order_relaxed);
    meta.txid = c.txid.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t now = curTx_.load(std::memory_order_seq_cst);
    if (now == t && meta.txid == t) {
      tx.map_ = m;
      tx.meta_ = meta;
      tx.slot_ = slot;
      break;
    }
    // A commit came in between: register for the newer state and look again.
    t = now;
    slot->txid.store(t, std::memory_order_seq_cst);
  }
  tx.root_.emplace(BucketImpl::Key{}, &tx, tx.meta_.root, tx.meta_.rootSeq, std::string_view{});
  return {};
}

Status DBImpl::view(Status (*call)(void* fn, Tx& tx), void* fn) {
  TxImpl tx(this, false);  // on the stack: a read costs no allocation
  if (auto st = beginRead(tx); !st) return st;
  Status st = call(fn, tx);
  // Get returns none on damage, so a callback can succeed on incomplete data; asking here turns
  // that into an error.
  Status dmg = tx.Damage();
  // The callback may have ended the transaction itself, and a second Rollback would report "tx
  // closed".
  Status rb = tx.closed_ ? Status{} : tx.Rollback();
  if (!st) return st;
  if (!dmg) return dmg;
  return rb;
}

Status DBImpl::Update(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin(true);
  if (!tx) return Fail(tx.error());
  Status st = fn(**tx);
  if (!st) {
    if (!Internal(**tx).closed()) (void)(*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

Status DBImpl::Close() {
  // New transactions fail from here on; then wait for the running ones.
  if (!open_.exchange(false, std::memory_order_seq_cst)) return {};
  for (std::vector<uint64_t> readers;;) {
    openReaders(readers);
    if (readers.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  MutexLock wl(writerMu_);
  return closeLocked();
}

Status DBImpl::closeLocked() {
  Status first;
  image_ = nullptr;
  retired_.clear();
  mapping_.reset();
  mapSize_ = 0;
  if (file_) {
    if (auto st = file_->Unlock(); !st && first) first = st;
    if (auto st = file_->Close(); !st && first) first = st;
    file_.reset();
  }
  return first;
}

Stats DBImpl::GetStats() {
  MutexLock wl(writerMu_);  // the free list belongs to the writer
  Stats s;
  s.PageSize = pageSize_;
  s.TxID = meta_.txid;
  s.HighWater = meta_.pgid;
  s.Root = meta_.root;
  s.FreelistPage = meta_.freelist;
  s.FreePages = freelist_->FreeCount();
  s.PendingPages = freelist_->PendingCount();
  s.FileSize = fileSize_;
  s.MapSize = mapSize_;
  openReaders(readerIds_);
  s.OpenReaders = readerIds_.size();
  return s;
}

}  // namespace korvo::kvstore
