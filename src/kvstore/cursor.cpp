// The cursor: the path from a bucket's root to a key, and walking the keys in order.
#include "kvstore/cursor.h"

#include "kvstore/db_impl.h"
#include "kvstore/errors.h"
#include "kvstore/node.h"

namespace korvo::kvstore {

bool Cursor::Ref::isLeaf() const { return node ? node->isLeaf_ : page.isLeaf(); }
size_t Cursor::Ref::count() const { return node ? node->inodes_.size() : page.count(); }

namespace {

// Index of the first element whose key is >= key.
StatusOr<size_t> lowerBound(const Cursor::Ref& r, std::string_view key) {
  size_t lo = 0, hi = r.count();
  if (r.node) {
    const auto& in = r.node->inodes_;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (KeyLess(in[mid].key, key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  const bool leaf = r.page.isLeaf();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::string_view k;
    if (!r.page.keyAt(mid, leaf, k)) [[unlikely]] {
      return Fail(Corrupted(fmt::format("page {}: element {} outside the page", r.page.id(), mid)));
    }
    if (KeyLess(k, key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

Status Cursor::Search(std::string_view key) {
  stack_.clear();
  uint64_t pgid = bucket_->root_;
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxDepth) return Fail(Corrupted("tree deeper than any sound file"));
    Ref r;
    if (pgid == bucket_->root_ && depth == 0 && bucket_->rootNode_) {
      r.node = bucket_->rootNode_;
    } else if (auto it = bucket_->nodes_.find(pgid); it != bucket_->nodes_.end() && (pgid != 0 || bucket_->root_ == 0)) {
      r.node = it->second;
    } else {
      auto p = bucket_->pageOf(pgid);
      if (!p) return Fail(p.error());
      r.page = *p;
    }
    auto idx = lowerBound(r, key);
    if (!idx) return Fail(idx.error());
    r.index = *idx;
    stack_.push_back(r);
    if (r.isLeaf()) return {};
    // Branch: take the element with this key, else the one before, else the first.
    size_t n = r.count();
    if (n == 0) return Fail(Corrupted("empty branch page"));
    size_t i = *idx;
    uint64_t child;
    if (r.node) {
      if (i == n || r.node->inodes_[i].key != key) i = i > 0 ? i - 1 : 0;
      child = r.node->inodes_[i].pgid;
    } else {
      BranchElem e;
      if (i < n) r.page.branch(i, e);
      if (i == n || e.key != key) {
        i = i > 0 ? i - 1 : 0;
        if (!r.page.branch(i, e)) return Fail(Corrupted("branch element outside the page"));
      }
      child = e.child;
    }
    stack_.back().index = i;
    pgid = child;
    if (pgid == 0) return Fail(Corrupted("branch element points at page 0"));
  }
}

bool Cursor::Current(LeafElem& out) const {
  if (stack_.empty()) return false;
  const Ref& r = stack_.back();
  if (r.index >= r.count()) return false;
  if (r.node) {
    const auto& in = r.node->inodes_[r.index];
    out.flags = in.flags;
    out.key = in.key;
    out.value = in.value;
    return true;
  }
  return r.page.leaf(r.index, out);
}

bool Cursor::Exact(std::string_view key, LeafElem* out) const {
  LeafElem e;
  if (!Current(e) || e.key != key) return false;
  if (out) *out = e;
  return true;
}

StatusOr<Node*> Cursor::LeafNode() const {
  if (stack_.empty()) return Fail(Corrupted("empty search path"));
  if (stack_.back().node && stack_.back().node->isLeaf_) return stack_.back().node;
  auto* b = const_cast<BucketImpl*>(bucket_);
  Node* n = stack_[0].node;
  if (!n) {
    auto r = b->node(b->root_, nullptr);
    if (!r) return r;
    n = *r;
  }
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    auto c = n->childAt(stack_[i].index);
    if (!c) return c;
    n = *c;
  }
  if (!n->isLeaf_) return Fail(Corrupted("search path does not end at a leaf"));
  return n;
}

}  // namespace korvo::kvstore
