// Buckets: the named key spaces of the store, their headers, gets, puts, deletes and nesting.
#include <algorithm>

#include "kvstore/cursor.h"
#include "kvstore/db_impl.h"
#include "kvstore/errors.h"
#include "kvstore/node.h"

namespace korvo::kvstore {
namespace {

// The value of a new, empty bucket: header (root 0, sequence 0) and an empty inline leaf page.
std::string emptyInlineBucket() {
  std::string v(kBucketHeaderSize + kPageHeaderSize, '\0');
  WritePageTypeCount(reinterpret_cast<uint8_t*>(v.data()) + kBucketHeaderSize, kLeafPage, 0);
  return v;
}

}  // namespace

BucketImpl::BucketImpl(Key, TxImpl* tx, uint64_t root, uint64_t seq, std::string_view inlinePage)
    : tx_(tx), root_(root), seq_(seq), inline_(inlinePage) {}

BucketImpl::~BucketImpl() = default;

Tx& BucketImpl::tx() const { return *tx_; }

Status BucketImpl::writable() const {
  if (tx_->closed_) return Fail(ErrTxClosed);
  if (!tx_->writable_) return Fail(ErrTxNotWritable);
  return {};
}

StatusOr<PageView> BucketImpl::pageOf(uint64_t pgid) const {
  if (root_ == 0) {
    if (pgid != 0) return Fail(Corrupted("inline bucket refers to a page"));
    PageView p(reinterpret_cast<const uint8_t*>(inline_.data()), inline_.size());
    if (inline_.size() < kPageHeaderSize || p.type() != kLeafPage) return Fail(Corrupted("inline bucket is not a leaf page"));
    return p;
  }
  auto p = tx_->page(pgid);
  if (!p) return p;
  if (p->type() != kBranchPage && p->type() != kLeafPage) {
    return Fail(Corrupted(fmt::format("page {} has type {:#x}, want branch or leaf", pgid, p->type())));
  }
  return p;
}

StatusOr<Node*> BucketImpl::node(uint64_t pgid, Node* parent) {
  if (auto it = nodes_.find(pgid); it != nodes_.end()) return it->second;
  auto p = pageOf(pgid);
  if (!p) return Fail(p.error());
  auto owned = std::make_unique<Node>(this, p->isLeaf(), parent);
  Node* n = owned.get();
  if (auto st = n->read(*p); !st) return Fail(st.error());
  n->pgid_ = pgid;
  ownedNodes_.push_back(std::move(owned));
  if (parent) {
    parent->children_.push_back(n);
  } else {
    rootNode_ = n;
  }
  nodes_[pgid] = n;
  return n;
}

StatusOr<bool> BucketImpl::find(std::string_view key, LeafElem& out) const {
  if (nodes_.empty()) return Cursor::Lookup(this, key, out);
  Cursor c(this);
  if (auto st = c.Search(key); !st) return Fail(st.error());
  return c.Exact(key, &out);
}

std::optional<std::string_view> BucketImpl::Get(std::string_view key) const {
  if (tx_->closed_) return std::nullopt;
  LeafElem e;
  auto found = find(key, e);
  if (!found) {
    tx_->noteDamage(found.error());
    return std::nullopt;
  }
  if (!*found || (e.flags & kBucketLeafFlag)) return std::nullopt;
  return e.value;
}

Status BucketImpl::Put(std::string_view key, std::string_view value) {
  if (auto st = writable(); !st) return st;
  if (key.empty()) return Fail(ErrKeyRequired);
  if (key.size() > kMaxKeySize) return Fail(ErrKeyTooLarge);
  if (value.size() > kMaxValueSize) return Fail(ErrValueTooLarge);
  Cursor c(this);
  if (auto st = c.Search(key); !st) return tx_->noteDamage(st.error());
  LeafElem e;
  // Nested buckets share the key space with plain values. Overwriting a bucket's entry would drop
  // the header that leads to its pages.
  if (c.Exact(key, &e) && (e.flags & kBucketLeafFlag)) return Fail(ErrIncompatibleValue);
  auto n = c.LeafNode();
  if (!n) return tx_->noteDamage(n.error());
  // The node outlives this call, so it gets the transaction's views of key and value and not the
  // caller's, whose storage may be gone when the node is written.
  std::string_view k = tx_->keep(key);
  (*n)->put(k, k, tx_->keep(value), 0, 0);
  return {};
}

Status BucketImpl::Delete(std::string_view key) {
  if (auto st = writable(); !st) return st;
  Cursor c(this);
  if (auto st = c.Search(key); !st) return tx_->noteDamage(st.error());
  LeafElem e;
  // Deleting an absent key succeeds, and no node is loaded for it.
  if (!c.Exact(key, &e)) return {};
  if (e.flags & kBucketLeafFlag) return Fail(ErrIncompatibleValue);
  auto n = c.LeafNode();
  if (!n) return tx_->noteDamage(n.error());
  (*n)->del(key);
  return {};
}

StatusOr<BucketImpl*> BucketImpl::openChild(std::string_view name, std::string_view value) {
  if (value.size() < kBucketHeaderSize) return Fail(Corrupted("bucket header too short"));
  const auto* v = reinterpret_cast<const uint8_t*>(value.data());
  auto [root, seq] = ReadBucketHeader(v);
  std::string_view page;
  if (root == 0) {
    page = value.substr(kBucketHeaderSize);
    if (page.size() < kPageHeaderSize) return Fail(Corrupted("inline bucket too short"));
  }
  if (!tx_->writable_ && this == &*tx_->root_ && !tx_->child_) {
    // The common read: one top-level bucket, opened without allocating. A read transaction
    // never writes its buckets back, so it needs no entry in buckets_.
    tx_->childName_ = name;
    BucketImpl* child = &tx_->child_.emplace(Key{}, tx_, root, seq, page);
    child->nesting_ = nesting_ + 1;
    return child;
  }
  auto b = std::make_unique<BucketImpl>(Key{}, tx_, root, seq, page);
  BucketImpl* raw = b.get();
  raw->nesting_ = nesting_ + 1;
  buckets_.emplace(std::string(name), std::move(b));
  return raw;
}

BucketImpl* BucketImpl::GetBucket(std::string_view name) {
  if (tx_->closed_) return nullptr;
  if (tx_->child_ && this == &*tx_->root_ && tx_->childName_ == name) return &*tx_->child_;
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  LeafElem e;
  auto found = find(name, e);
  if (!found) {
    tx_->noteDamage(found.error());
    return nullptr;
  }
  if (!*found || !(e.flags & kBucketLeafFlag)) return nullptr;
  auto b = openChild(e.key, e.value);
  if (!b) {
    tx_->noteDamage(b.error());
    return nullptr;
  }
  return *b;
}

StatusOr<Bucket*> BucketImpl::CreateBucketIfNotExists(std::string_view name) {
  if (auto st = writable(); !st) return Fail(st.error());
  if (name.empty()) return Fail(ErrBucketNameRequired);
  if (name.size() > kMaxKeySize) return Fail(ErrKeyTooLarge);
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  Cursor c(this);
  if (auto st = c.Search(name); !st) return Fail(tx_->noteDamage(st.error()).error());
  LeafElem e;
  if (c.Exact(name, &e)) {
    if (!(e.flags & kBucketLeafFlag)) return Fail(ErrIncompatibleValue);
    auto b = openChild(name, e.value);
    if (!b) return Fail(tx_->noteDamage(b.error()).error());
    return static_cast<Bucket*>(*b);
  }
  if (nesting_ + 1 > kMaxBucketNesting) return Fail(ErrBucketTooDeep);
  auto n = c.LeafNode();
  if (!n) return Fail(tx_->noteDamage(n.error()).error());
  std::string_view k = tx_->keep(name);
  std::string_view v = tx_->keep(emptyInlineBucket());
  (*n)->put(k, k, v, 0, kBucketLeafFlag);
  auto b = openChild(name, v);
  if (!b) return Fail(b.error());
  return static_cast<Bucket*>(*b);
}

Status BucketImpl::ForEach(const std::function<Status(std::string_view, std::string_view)>& fn) const {
  return ForEachElem([&](std::string_view k, std::string_view v, bool) { return fn(k, v); });
}

// Walks the tree depth first in key order and prefers loaded nodes to pages, so a write
// transaction sees its own changes. A failed Status from fn ends the walk and is returned.
Status BucketImpl::ForEachElem(const std::function<Status(std::string_view, std::string_view, bool)>& fn) const {
  if (tx_->closed_) return Fail(ErrTxClosed);
  // Every page is visited at most once in a sound tree; more visits mean a damaged file.
  uint64_t budget = tx_->meta_.pgid + nodes_.size() + 1;
  std::function<Status(uint64_t, Node*, int)> walk = [&](uint64_t pgid, Node* node, int depth) -> Status {
    // With a high-water mark of 10 and 2 loaded nodes the budget is 13: the 13th visit passes and
    // the 14th fails.
    if (depth >= kMaxDepth || budget-- == 0) return tx_->noteDamage(Corrupted("tree walk visits more pages than the file holds"));
    if (!node) {
      // Id 0 stands for a loaded node in an inline bucket only. In a bucket with pages, a child id
      // of 0 goes on to pageOf().
      if (auto it = nodes_.find(pgid); it != nodes_.end() && (pgid != 0 || root_ == 0)) node = it->second;
    }
    if (node) {
      for (const auto& in : node->inodes_) {
        Status st = node->isLeaf_ ? fn(in.key, in.value, (in.flags & kBucketLeafFlag) != 0) : walk(in.pgid, nullptr, depth + 1);
        if (!st) return st;
      }
      return {};
    }
    auto p = pageOf(pgid);
    if (!p) return tx_->noteDamage(p.error());
    if (!p->elementsFit()) return tx_->noteDamage(Corrupted(fmt::format("page {}: elements do not fit", pgid)));
    for (size_t i = 0; i < p->count(); ++i) {
      Status st;
      if (p->isLeaf()) {
        LeafElem e;
        if (!p->leaf(i, e)) return tx_->noteDamage(Corrupted(fmt::format("page {}: element outside the page", pgid)));
        st = fn(e.key, e.value, (e.flags & kBucketLeafFlag) != 0);
      } else {
        BranchElem e;
        if (!p->branch(i, e)) return tx_->noteDamage(Corrupted(fmt::format("page {}: element outside the page", pgid)));
        // Catches the shortest loop before descending; longer ones run into the depth limit or the
        // budget.
        if (e.child == pgid || e.child == 0) return tx_->noteDamage(Corrupted(fmt::format("page {}: bad child", pgid)));
        st = walk(e.child, nullptr, depth + 1);
      }
      if (!st) return st;
    }
    return {};
  };
  return walk(root_, rootNode_, 0);
}

StatusOr<Bucket*> TxImpl::CreateBucketIfNotExists(std::string_view name) {
  if (closed_) return Fail(ErrTxClosed);
  return root_->CreateBucketIfNotExists(name);
}

BucketImpl* TxImpl::GetBucket(std::string_view name) {
  if (closed_) return nullptr;
  return root_->GetBucket(name);
}

Status BucketImpl::rebalance() {
  // The loop runs over a copy of the pointers, so nodes_ may change while nodes rebalance. A node
  // marked removed_ by then is skipped.
  std::vector<Node*> snapshot;
  for (auto& [id, n] : nodes_) snapshot.push_back(n);
  for (Node* n : snapshot) {
    if (n->removed_) continue;
    if (auto st = n->rebalance(); !st) return st;
  }
  for (auto& [name, child] : buckets_) {
    if (auto st = child->rebalance(); !st) return st;
  }
  return {};
}

// True when the bucket can be stored inside its parent's value: a loaded leaf root, no nested
// buckets, and at most a quarter page in size. With 4096-byte pages, 1024 bytes still fit and 1025
// do not. A root that was not loaded gives false, which leaves the bucket on its pages.
bool BucketImpl::inlineable() const {
  Node* n = rootNode_;
  if (!n || !n->isLeaf_) return false;
  size_t limit = tx_->db().PageSize() / 4;
  size_t size = kPageHeaderSize;
  for (const auto& in : n->inodes_) {
    size += kLeafElemSize + in.key.size() + in.value.size();
    if (in.flags & kBucketLeafFlag) return false;
    if (size > limit) return false;
  }
  return true;
}

// Gives back the pages of the whole tree, children before their parent. Where a branch is loaded,
// its inodes_ are followed and not the page, since the node holds the current children.
Status BucketImpl::releaseAll() {
  if (root_ == 0) return {};
  std::function<Status(uint64_t, int)> walk = [&](uint64_t pgid, int depth) -> Status {
    if (depth >= kMaxDepth) return Fail(Corrupted("tree too deep"));
    if (auto it = nodes_.find(pgid); it != nodes_.end()) {
      Node* n = it->second;
      if (!n->isLeaf_) {
        for (const auto& in : n->inodes_) {
          if (auto st = walk(in.pgid, depth + 1); !st) return st;
        }
      }
      return n->release();
    }
    auto p = pageOf(pgid);
    if (!p) return Fail(p.error());
    if (!p->isLeaf()) {
      for (size_t i = 0; i < p->count(); ++i) {
        BranchElem e;
        if (!p->branch(i, e)) return Fail(Corrupted("branch element outside the page"));
        if (auto st = walk(e.child, depth + 1); !st) return st;
      }
    }
    return tx_->release(pgid);
  };
  auto st = walk(root_, 0);
  // Cleared after the walk: with root_ at 0, pageOf() would treat the bucket as inline and reject
  // the page ids still to be read.
  root_ = 0;
  return st;
}

// Needs a loaded root node, which inlineable() has made sure of. The header gets root 0 and keeps
// the sequence.
std::string BucketImpl::writeInline() const {
  size_t sz = rootNode_->size();
  std::string v(kBucketHeaderSize + sz, '\0');
  auto* p = reinterpret_cast<uint8_t*>(v.data());
  WriteBucketHeader(p, {0, seq_});
  rootNode_->write(p + kBucketHeaderSize);
  return v;
}

Status BucketImpl::spill() {
  for (auto& [name, child] : buckets_) {
    std::string value;
    if (child->inlineable()) {
      if (auto st = child->releaseAll(); !st) return st;
      // The root node now lives inside the parent's value, not on a page of its own.
      if (auto st = child->rootNode_->release(); !st) return st;
      value = child->writeInline();
    } else {
      if (auto st = child->spill(); !st) return st;
      value.assign(kBucketHeaderSize, '\0');
      WriteBucketHeader(reinterpret_cast<uint8_t*>(value.data()), {child->root_, child->seq_});
    }
    // Without a loaded root node the child's stored header still holds. The test follows
    // child->spill(), because storing a grandchild's header there can load the child's nodes.
    if (!child->rootNode_) continue;
    Cursor c(this);
    if (auto st = c.Search(name); !st) return st;
    LeafElem e;
    if (!c.Exact(name, &e) || !(e.flags & kBucketLeafFlag)) return Fail(Corrupted("nested bucket lost from its parent"));
    auto n = c.LeafNode();
    if (!n) return Fail(n.error());
    // value lives for one turn of the loop, while the parent's node holds on to what it is given,
    // so both parts go through keep().
    std::string_view k = tx_->keep(name);
    (*n)->put(k, k, tx_->keep(value), 0, kBucketLeafFlag);
  }
  if (!rootNode_) return {};
  if (auto st = rootNode_->spill(); !st) return st;
  // Spilling can put a new root above the old one, so the topmost node is taken. Its page id
  // becomes root_, which the parent's spill() then writes into this bucket's header.
  rootNode_ = rootNode_->root();
  root_ = rootNode_->pgid_;
  return {};
}

}  // namespace korvo::kvstore
