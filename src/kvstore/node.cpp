// Nodes: reading a page into a node, changing it, splitting it and writing it back.
#include "kvstore/node.h"

#include <algorithm>

#include "kvstore/db_impl.h"
#include "kvstore/errors.h"

namespace korvo::kvstore {
namespace {

size_t lowerBound(const std::vector<Inode>& inodes, std::string_view key) {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return KeyLess(in.key, k); });
  return size_t(it - inodes.begin());
}

}  // namespace

Status Node::read(PageView p) {
  if (p.type() != kBranchPage && p.type() != kLeafPage) {
    return Fail(Corrupted(fmt::format("page {} has type {:#x}, want branch or leaf", p.id(), p.type())));
  }
  isLeaf_ = p.isLeaf();
  if (!p.elementsFit()) return Fail(Corrupted(fmt::format("page {}: {} elements do not fit", p.id(), p.count())));
  size_t n = p.count();
  inodes_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Inode& in = inodes_[i];
    if (isLeaf_) {
      LeafElem e;
      if (!p.leaf(i, e)) return Fail(Corrupted(fmt::format("page {}: element {} outside the page", p.id(), i)));
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      BranchElem e;
      if (!p.branch(i, e)) return Fail(Corrupted(fmt::format("page {}: element {} outside the page", p.id(), i)));
      in.key = e.key;
      in.pgid = e.child;
    }
    if (i > 0 && !KeyLess(inodes_[i - 1].key, in.key)) return Fail(Corrupted(fmt::format("page {}: keys out of order", p.id())));
  }
  if (!inodes_.empty()) key_ = inodes_[0].key;
  return {};
}

size_t Node::size() const {
  size_t sz = kPageHeaderSize;
  for (const auto& in : inodes_) sz += kLeafElemSize + in.key.size() + in.value.size();
  return sz;
}

bool Node::sizeLessThan(size_t v) const {
  size_t sz = kPageHeaderSize;
  for (const auto& in : inodes_) {
    sz += kLeafElemSize + in.key.size() + in.value.size();
    if (sz >= v) return false;
  }
  return true;
}

void Node::write(uint8_t* buf) const {
  WritePageTypeCount(buf, isLeaf_ ? kLeafPage : kBranchPage, uint16_t(inodes_.size()));
  size_t data = size_t(ElemAt(buf, inodes_.size()) - buf);  // keys (and values) follow the elements
  for (size_t i = 0; i < inodes_.size(); ++i) {
    const Inode& in = inodes_[i];
    uint8_t* e = ElemAt(buf, i);
    // Positions count from the element itself, not from the page start: with a single element at
    // offset 16 and its key at 32, pos is 16.
    uint32_t pos = uint32_t(data - (e - buf));
    if (isLeaf_) {
      WriteLeafElem(e, in.flags, pos, uint32_t(in.key.size()), uint32_t(in.value.size()));
    } else {
      WriteBranchElem(e, pos, uint32_t(in.key.size()), in.pgid);
    }
    std::memcpy(buf + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (!in.value.empty()) std::memcpy(buf + data, in.value.data(), in.value.size());
    data += in.value.size();
  }
}

// Searches by oldKey but stores newKey, which lets a child rename its element in the parent.
// Nothing is sorted again, so newKey has to fit between the neighbours of that position.
void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, uint64_t pgid, uint32_t flags) {
  size_t i = lowerBound(inodes_, oldKey);
  if (i == inodes_.size() || inodes_[i].key != oldKey) inodes_.insert(inodes_.begin() + i, Inode{});
  Inode& in = inodes_[i];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = pgid;
}

void Node::del(std::string_view key) {
  size_t i = lowerBound(inodes_, key);
  if (i == inodes_.size() || inodes_[i].key != key) return;
  inodes_.erase(inodes_.begin() + i);
  unbalanced_ = true;
}

StatusOr<Node*> Node::childAt(size_t index) {
  if (isLeaf_ || index >= inodes_.size()) return Fail(Corrupted("child index out of range"));
  auto child = bucket_->node(inodes_[index].pgid, this);
  if (!child) return child;
  (*child)->key_ = inodes_[index].key;
  return child;
}

size_t Node::childIndex(const Node* child) const { return lowerBound(inodes_, child->key_); }

Node* Node::root() {
  Node* n = this;
  while (n->parent_) n = n->parent_;
  return n;
}

void Node::removeChild(Node* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it != children_.end()) children_.erase(it);
}

// Clears pgid_ whatever the outcome, so a second call does nothing and the page is not released
// twice.
Status Node::release() {
  if (pgid_ == 0) return {};
  auto st = bucket_->tx_->release(pgid_);
  pgid_ = 0;
  return st;
}

Status Node::rebalance() {
  if (!unbalanced_) return {};
  unbalanced_ = false;
  double fill = std::clamp(bucket_->FillPercent, kMinFillPercent, kMaxFillPercent);
  // Half of the wanted fill: with 4096-byte pages and a fill of 0.5 this is 1024 bytes. A node is
  // left alone only if it is larger than that and also has more than minKeys elements.
  const size_t threshold = size_t(double(bucket_->tx_->db().PageSize()) * fill) / 2;
  if (size() > threshold && inodes_.size() > minKeys()) return {};

  if (!parent_) {
    // A root branch with a single child hands its place to that child.
    if (!isLeaf_ && inodes_.size() == 1) {
      auto c = bucket_->node(inodes_[0].pgid, this);
      if (!c) return Fail(c.error());
      Node* child = *c;
      isLeaf_ = child->isLeaf_;
      inodes_ = child->inodes_;
      children_ = child->children_;
      for (Node* gc : children_) gc->parent_ = this;
      child->parent_ = nullptr;
      child->removed_ = true;
      bucket_->nodes_.erase(child->pgid_);
      return child->release();
    }
    return {};
  }

  if (inodes_.empty()) {
    // del also marks the parent unbalanced, without which the parent's rebalance below would
    // return at once.
    parent_->del(key_);
    parent_->removeChild(this);
    // The entry is found by page id, so it has to go before release sets pgid_ to zero.
    bucket_->nodes_.erase(pgid_);
    removed_ = true;
    if (auto st = release(); !st) return st;
    return parent_->rebalance();
  }

  size_t idx = parent_->childIndex(this);
  bool useNext = idx == 0;
  if (useNext && parent_->inodes_.size() < 2) return {};  // no sibling to merge with
  auto t = parent_->childAt(useNext ? idx + 1 : idx - 1);
  if (!t) return Fail(t.error());
  Node* target = *t;
  if (target == this || target->isLeaf_ != isLeaf_) return Fail(Corrupted("sibling pages of different kinds"));
  // The right-hand node of the pair is absorbed into the left-hand one and leaves its parent.
  Node* into = useNext ? this : target;
  Node* from = useNext ? target : this;
  for (Node* c : std::vector<Node*>(from->children_)) {
    c->parent_ = into;
    into->children_.push_back(c);
  }
  from->children_.clear();
  // Appending keeps the keys sorted, because the right-hand node's keys follow the left-hand ones.
  // The result may outgrow a page; spill splits it later.
  into->inodes_.insert(into->inodes_.end(), from->inodes_.begin(), from->inodes_.end());
  parent_->del(from->key_);
  parent_->removeChild(from);
  bucket_->nodes_.erase(from->pgid_);
  from->removed_ = true;
  if (auto st = from->release(); !st) return st;
  return parent_->rebalance();
}

Node* Node::splitTwo(size_t pageSize) {
  // With very large pages the element count, not the size, is what must be kept in bounds.
  if (inodes_.size() <= 4 || (sizeLessThan(pageSize) && inodes_.size() <= kMaxElements)) return nullptr;
  double fill = std::clamp(bucket_->FillPercent, kMinFillPercent, kMaxFillPercent);
  size_t threshold = size_t(double(pageSize) * fill);
  size_t index = inodes_.size() - 3;
  size_t sz = kPageHeaderSize;
  for (size_t i = 0; i < inodes_.size(); ++i) {
    sz += kLeafElemSize + inodes_[i].key.size() + inodes_[i].value.size();
    // The cut falls at the element that takes the size past the threshold, but not before the
    // third one, so the left part keeps at least two elements.
    if (i >= 2 && sz > threshold) {
      index = i;
      break;
    }
  }
  index = std::min(index, kMaxElements);
  // A root needs a new parent to hold both parts. It starts with page id 0 and no elements; spill
  // fills and writes it.
  if (!parent_) {
    auto p = std::make_unique<Node>(bucket_, false, nullptr);
    parent_ = p.get();
    parent_->children_.push_back(this);
    bucket_->ownedNodes_.push_back(std::move(p));
  }
  auto next = std::make_unique<Node>(bucket_, isLeaf_, parent_);
  Node* n = next.get();
  bucket_->ownedNodes_.push_back(std::move(next));
  parent_->children_.push_back(n);
  n->inodes_.assign(inodes_.begin() + long(index), inodes_.end());
  inodes_.resize(index);
  return n;
}

StatusOr<std::vector<Node*>> Node::split(size_t pageSize) {
  std::vector<Node*> nodes{this};
  Node* n = this;
  while (Node* next = n->splitTwo(pageSize)) {
    nodes.push_back(next);
    n = next;
  }
  return nodes;
}

Status Node::spill() {
  if (spilled_) return {};
  TxImpl& tx = *bucket_->tx_;
  const size_t pageSize = tx.db().PageSize();
  // Works on a copy, because a child that splits appends its new sibling to children_ while the
  // loop runs.
  std::vector<Node*> kids = children_;
  std::stable_sort(kids.begin(), kids.end(), [](const Node* a, const Node* b) {
    std::string_view ka = a->inodes_.empty() ? a->key_ : a->inodes_[0].key;
    std::string_view kb = b->inodes_.empty() ? b->key_ : b->inodes_[0].key;
    return ka < kb;
  });
  for (Node* c : kids) {
    // Children go first: they put new page ids and perhaps extra elements into inodes_, so this
    // node's size is final only afterwards.
    if (auto st = c->spill(); !st) return st;
  }
  children_.clear();

  auto parts = split(pageSize);
  if (!parts) return Fail(parts.error());
  for (Node* n : *parts) {
    if (auto st = n->release(); !st) return st;
    // Rounds up to whole pages: 4097 bytes take two pages of 4096.
    size_t pages = (n->size() + pageSize - 1) / pageSize;
    uint8_t* buf = nullptr;
    auto id = tx.allocate(pages, &buf);
    if (!id) return Fail(id.error());
    n->pgid_ = *id;
    n->write(buf);
    n->spilled_ = true;
    if (n->parent_) {
      if (n->inodes_.empty()) return Fail(Corrupted("empty node below a branch"));
      // The parent lists the node under key_ even if its first key has changed since, so searching
      // by key_ replaces that element instead of adding a second. Parts cut off by a split have an
      // empty key_ and go in under their first key.
      std::string_view key = n->key_.empty() ? n->inodes_[0].key : n->key_;
      n->parent_->put(key, n->inodes_[0].key, {}, n->pgid_, 0);
      n->key_ = n->inodes_[0].key;
    }
  }
  // A root made by splitting has no page yet; write it now.
  if (parent_ && parent_->pgid_ == 0 && !parent_->spilled_) {
    children_.clear();
    return parent_->spill();
  }
  return {};
}

}  // namespace korvo::kvstore
