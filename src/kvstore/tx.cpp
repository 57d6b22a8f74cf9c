// Transactions: reads, the write transaction's commit, rollback and the pages it frees.
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "kvstore/db_impl.h"
#include "kvstore/errors.h"
#include "kvstore/freelist.h"
#include "kvstore/node.h"

namespace korvo::kvstore {
namespace {

constexpr size_t kArenaChunk = 64 * 1024;
constexpr size_t kMaxArenaChunk = 4 * 1024 * 1024;
constexpr size_t kMapFrom = 256 * 1024;  // values this large get mapped memory of their own
// A write transaction that used more memory than this hands the heap's free memory back to the
// system when it ends, so that a sweep does not leave the process that much larger.
constexpr size_t kTrimAfter = 8 * 1024 * 1024;
// Pages of a write transaction are carved from chunks of this many pages.
constexpr size_t kPagesPerChunk = 64;
// The most pieces one vectored write takes (the system's limit).
constexpr size_t kMaxWritePieces = IOV_MAX;

}  // namespace

TxImpl::TxImpl(DBImpl* db, bool writable) : db_(db), pageSize_(db->pageSize_), writable_(writable) {}

TxImpl::~TxImpl() {
  if (!closed_) (void)Rollback();
}

Status TxImpl::Damage() const {
  if (damage_) return Fail(*damage_);
  return {};
}

Status TxImpl::noteDamage(Error e) const {
  if (!damage_ && e.Is(ErrCorrupted)) damage_ = e;
  return Fail(std::move(e));
}

std::string_view TxImpl::keep(std::string_view s) {
  if (s.empty()) return {};
  // The first chunk comes from the heap; later ones, doubling up to 4 MiB, and large values are
  // mapped, so that a large transaction (the sweep copies much of the file) gives its memory
  // back to the system when it ends instead of leaving it in the heap.
  if (s.size() > kArenaChunk / 4) {
    arena_.push_back(arenaChunk(s.size(), s.size() >= kMapFrom));
    std::memcpy(arena_.back().data(), s.data(), s.size());
    return {reinterpret_cast<const char*>(arena_.back().data()), s.size()};
  }
  if (arenaLeft_ < s.size()) {
    size_t size = arena_.empty() ? kArenaChunk : std::min<size_t>(kArenaChunk << std::min<size_t>(arena_.size(), 6), kMaxArenaChunk);
    arena_.push_back(arenaChunk(size, !arena_.empty()));
    arenaNext_ = reinterpret_cast<char*>(arena_.back().data());
    arenaLeft_ = size;
  }
  char* p = arenaNext_;
  std::memcpy(p, s.data(), s.size());
  arenaNext_ += s.size();
  arenaLeft_ -= s.size();
  return {p, s.size()};
}

StatusOr<PageView> TxImpl::pageChecked(uint64_t id) const {
  const uint64_t P = db_->pageSize_;
  if (writable_) {
    if (auto it = dirty_.find(id); it != dirty_.end()) return PageView(it->second.data, it->second.size);
  }
  if (id < 2 || id >= meta_.pgid) return Fail(noteDamage(Corrupted(fmt::format("page id {} out of range (high-water mark {})", id, meta_.pgid))).error());
  const Mapping* m = writable_ ? db_->mapping_.get() : map_;
  if (!m || !m->data) return Fail(ErrDatabaseNotMapped);
  // The state lies within the file and the image (checked at open and kept by every commit).
  if ((id + 1) * P > m->size) return Fail(noteDamage(Corrupted(fmt::format("page {} beyond the file image", id))).error());
  PageView head(m->data + id * P, P);
  uint64_t ovf = head.overflow();
  if (ovf >= meta_.pgid - id) return Fail(noteDamage(Corrupted(fmt::format("page {} overflows past the high-water mark", id))).error());
  if (head.id() != id) return Fail(noteDamage(Corrupted(fmt::format("page {} carries id {}", id, head.id()))).error());
  return PageView(m->data + id * P, (ovf + 1) * P);
}

PageChunk PageChunk::Mapped(size_t size) {
  PageChunk c;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return c;
  c.data_ = static_cast<uint8_t*>(p);
  c.size_ = size;
  c.mapped_ = true;
  return c;
}

PageChunk TxImpl::arenaChunk(size_t size, bool mapped) {
  PageChunk c = mapped ? PageChunk::Mapped(size) : PageChunk();
  if (c.data() == nullptr) c = heapChunk(size);
  if (c.data() == nullptr) throw std::bad_alloc();
  arenaBytes_ += size;
  return c;
}

PageChunk TxImpl::heapChunk(size_t size) {
  PageChunk c = PageChunk::Heap(size);
  heapBytes_ += c.size();
  return c;
}

PageChunk PageChunk::Heap(size_t size) {
  PageChunk c;
  c.data_ = new (std::nothrow) uint8_t[size];
  if (c.data_ != nullptr) c.size_ = size;
  return c;
}

PageChunk& PageChunk::operator=(PageChunk&& o) noexcept {
  if (this != &o) {
    this->~PageChunk();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

PageChunk::~PageChunk() {
  if (data_ == nullptr) return;
  if (mapped_) {
    munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

StatusOr<uint64_t> TxImpl::allocate(size_t n, uint8_t** buf) {
  const uint64_t P = db_->pageSize_;
  uint64_t id = db_->freelist_->Allocate(meta_.txid, n);
  if (id != 0) {
    fromFree_.emplace_back(id, n);
  } else {
    id = meta_.pgid;
    if ((id + n + 1) * P >= db_->mapSize_) {
      uint64_t want = std::max<uint64_t>(db_->fileSize_, (id + n + 1) * P);
      if (auto st = db_->mapImage(want, meta_.txid); !st) return Fail(Errorf("mmap allocate error: {}", st.error().Message()));
    }
    meta_.pgid += n;
    db_->freelist_->NoteAllocated(meta_.txid, id, n);
  }
  const size_t size = n * P;
  uint8_t* page;
  if (size > kPagesPerChunk * P) {
    PageChunk c = PageChunk::Mapped(size);
    if (c.data() == nullptr) c = heapChunk(size);
    if (c.data() == nullptr) return Fail(Errorf("mmap allocate error: cannot allocate memory for {} pages", n));
    if (!c.zeroed()) std::memset(c.data(), 0, size);
    pageBytes_ += size;
    page = c.data();
    ownRuns_.push_back(std::move(c));
  } else {
    if (auto st = pageRoom(size); !st) return Fail(st.error());
    page = pageNext_;
    pageNext_ += size;
    pageLeft_ -= size;
    std::memset(page, 0, size);
  }
  dirty_[id] = {page, size};
  WritePageHeader(page, id, 0, 0, uint32_t(n - 1));
  *buf = page;
  return id;
}

Status TxImpl::pageRoom(size_t size) {
  if (pageLeft_ >= size) return {};
  if (pageBuf_.data() == nullptr) {
    pageBuf_ = db_->spareChunk_.data() != nullptr ? std::move(db_->spareChunk_) : heapChunk(kPagesPerChunk * db_->pageSize_);
    if (pageBuf_.data() == nullptr) return Fail(Errorf("mmap allocate error: cannot allocate memory for {} pages", kPagesPerChunk));
    pageBytes_ += pageBuf_.size();
  } else if (auto st = writePages(); !st) {
    return st;
  }
  pageNext_ = pageBuf_.data();
  pageLeft_ = pageBuf_.size();
  return {};
}

Status TxImpl::writePages() {
  const uint64_t P = db_->pageSize_;
  std::vector<iovec> run;
  uint64_t runStart = 0, runEnd = 0, runBytes = 0;
  auto flush = [&]() -> Status {
    if (run.empty()) return {};
    auto st = db_->file_->WriteAtV(run.data(), int(run.size()), runStart);
    run.clear();
    runBytes = 0;
    return st;
  };
  for (const auto& [id, page] : dirty_) {
    const uint64_t at = id * P;
    if (!run.empty() && (at != runEnd || run.size() == kMaxWritePieces || runBytes + page.size > kMaxWriteChunk)) {
      if (auto st = flush(); !st) return st;
    }
    if (run.empty()) runStart = at;
    run.push_back({page.data, page.size});
    runEnd = at + page.size;
    runBytes += page.size;
  }
  if (auto st = flush(); !st) return st;
  dirty_.clear();
  ownRuns_.clear();
  return {};
}

Status TxImpl::release(uint64_t pgid) {
  auto p = page(pgid);
  if (!p) return Fail(p.error());
  if (auto st = db_->freelist_->Release(meta_.txid, pgid, uint64_t(p->overflow()) + 1); !st) return noteDamage(st.error());
  return {};
}

Status TxImpl::Rollback() {
  if (closed_) return Fail(ErrTxClosed);
  if (writable_) db_->freelist_->Rollback(meta_.txid, fromFree_);
  end();
  return {};
}

void TxImpl::end() {
  closed_ = true;
  child_.reset();
  childName_ = {};
  root_.reset();
  dirty_.clear();
  ownRuns_.clear();
  if (pageBuf_.data() != nullptr) db_->spareChunk_ = std::move(pageBuf_);  // serves the next writer
  pageNext_ = nullptr;
  pageLeft_ = 0;
  arena_.clear();
  arenaLeft_ = 0;
  arenaNext_ = nullptr;
  const bool large = arenaBytes_ + pageBytes_ > kTrimAfter;
  arenaBytes_ = pageBytes_ = 0;
  if (writable_) {
    db_->lastWriteHeapBytes_ = std::exchange(heapBytes_, 0);
    db_->writerMu_.unlock();
    if (large) ::malloc_trim(0);
  } else if (slot_ != nullptr) {
    // Every read of this transaction's pages comes before this store; a writer that sees the
    // slot free may reuse them, and Close may unmap the image.
    map_ = nullptr;
    std::exchange(slot_, nullptr)->txid.store(ReaderSlot::kFree, std::memory_order_release);
  }
}

Status TxImpl::Commit() {
  if (closed_) return Fail(ErrTxClosed);
  if (!writable_) return Fail(ErrTxNotWritable);
  auto st = commitLocked();
  if (!st && !closed_) (void)Rollback();
  return st;
}

Status TxImpl::writeFreelist() {
  const uint64_t P = db_->pageSize_;
  uint64_t n = db_->freelist_->FreeCount() + db_->freelist_->PendingCount();
  uint64_t pages = FreelistBytes(n) / P + 1;
  uint8_t* buf = nullptr;
  auto id = allocate(pages, &buf);
  if (!id) return Fail(id.error());
  WriteFreelistIds(buf, db_->freelist_->AllIds());
  meta_.freelist = *id;
  return {};
}

Status TxImpl::commitLocked() {
  if (damage_) return Fail(*damage_);
  const uint64_t P = db_->pageSize_;
  if (auto st = root_->rebalance(); !st) return noteDamage(st.error());
  const uint64_t h0 = meta_.pgid;
  if (auto st = root_->spill(); !st) return noteDamage(st.error());
  meta_.root = root_->root_;
  if (meta_.freelist != kNoFreelist) {
    if (auto st = release(meta_.freelist); !st) return st;
  }
  if (auto st = writeFreelist(); !st) return st;
  if (meta_.pgid > h0) {
    if (auto st = db_->grow((meta_.pgid + 1) * P); !st) return st;
  }

  // Pages first (those not written yet when the page buffer filled), then one data sync.
  if (auto st = writePages(); !st) return st;
  if (auto st = db_->file_->DataSync(); !st) return st;

  // A meta page naming pages outside its own state would make the file unreadable.
  if (meta_.root >= meta_.pgid || meta_.freelist >= meta_.pgid) {
    return Fail(Errorf("refusing to write meta page: root {} or freelist {} not below high-water mark {}", meta_.root,
                       meta_.freelist, meta_.pgid));
  }
  meta_.flags = 0;
  std::vector<uint8_t> metaPage(P, 0);
  WriteMetaPage(metaPage.data(), meta_.txid % 2, meta_);
  auto st = db_->file_->WriteAt(metaPage.data(), P, (meta_.txid % 2) * P);
  if (st) st = db_->file_->DataSync();
  if (!st) {
    // The new meta page may have reached the disk even though we report failure; pages that
    // state uses must never be handed out again, so this store takes no more writes.
    db_->writeFailure_ = st.error();
    return st;
  }
  db_->meta_ = meta_;
  db_->publish(meta_);
  end();
  return {};
}

}  // namespace korvo::kvstore
