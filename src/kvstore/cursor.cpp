// The cursor: the path from a bucket's root to a key, and walking the keys in order.
#include "kvstore/cursor.h"

#include <cstring>

#include "kvstore/db_impl.h"
#include "kvstore/errors.h"
#include "kvstore/node.h"

namespace korvo::kvstore {

// A set node wins; page is then left default-constructed and must not be read.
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

[[gnu::cold]] Error outside(const uint8_t* page, size_t i) {
  return Corrupted(fmt::format("page {}: element {} outside the page", Load64(page), i));
}

// Ranges of at most this many elements are scanned from the left rather than halved.
constexpr size_t kScan = 64;

// The first element of a page (at d, len bytes, n elements that fit) whose key is not below
// key, or n; equal tells whether its key is key. keyAt is the offset of an element's key
// position and size (4 in a leaf element, 0 in a branch element).
//
// A range of up to kScan elements is scanned from its left end. The loads of a scan do not wait
// for the comparisons before them, so the processor has the keys of a cold page on their way at
// once, where each step of a binary search waits for the key before it: on pages that come from
// memory this is the faster search. Longer ranges are halved down to that size first.
Status firstNotBelow(const uint8_t* d, size_t len, size_t n, size_t keyAt, std::string_view key, size_t& at, bool& equal) {
  auto keyOf = [&](size_t i, std::string_view& k) {
    const size_t off = kPageHeaderSize + i * kLeafElemSize;
    const uint64_t start = off + Load32(d + off + keyAt), ksize = Load32(d + off + keyAt + 4);
    if (start + ksize > len) [[unlikely]] return false;
    k = std::string_view(reinterpret_cast<const char*>(d + start), ksize);
    return true;
  };
  size_t lo = 0, hi = n;
  std::string_view k;
  while (hi - lo > kScan) {
    const size_t mid = lo + (hi - lo) / 2;
    if (!keyOf(mid, k)) [[unlikely]] return Fail(outside(d, mid));
    const int c = KeyCompare(k, key);
    if (c == 0) {
      at = mid;
      equal = true;
      return {};
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (; lo < hi; ++lo) {
    if (!keyOf(lo, k)) [[unlikely]] return Fail(outside(d, lo));
    const int c = KeyCompare(k, key);
    if (c >= 0) {
      at = lo;
      equal = c == 0;
      return {};
    }
  }
  at = hi;
  equal = false;
  return {};
}

}  // namespace

// Page pgid of b, a branch or leaf page, as bytes: a sound page of the file without building a
// page view, anything else through BucketImpl::pageOf, which says what is wrong with it.
Status Cursor::treePage(const BucketImpl* b, uint64_t pgid, const uint8_t*& d, size_t& len) {
  if (b->root_ != 0) {
    if (const uint8_t* p = b->tx_->soundPage(pgid, len); p != nullptr) {
      const uint16_t type = Load16(p + 8);
      if (type == kLeafPage || type == kBranchPage) [[likely]] {
        d = p;
        return {};
      }
    }
  }
  auto p = b->pageOf(pgid);
  if (!p) return Fail(p.error());
  d = p->data();
  len = p->size();
  return {};
}

StatusOr<bool> Cursor::Lookup(const BucketImpl* b, std::string_view key, LeafElem& out) {
  const uint8_t* d = nullptr;
  size_t len = 0;
  if (auto st = treePage(b, b->root_, d, len); !st) return Fail(st.error());
  for (int depth = 1;; ++depth) {
    const size_t n = Load16(d + 10);
    if (kPageHeaderSize + n * kLeafElemSize > len) [[unlikely]] {
      return Fail(Corrupted(fmt::format("page {}: {} elements do not fit", Load64(d), n)));
    }
    const bool leaf = Load16(d + 8) == kLeafPage;
    size_t i = 0;
    bool equal = false;
    if (auto st = firstNotBelow(d, len, n, leaf ? 4 : 0, key, i, equal); !st) return Fail(st.error());
    if (leaf) {
      if (!equal) return false;
      if (!PageView(d, len).leaf(i, out)) [[unlikely]] return Fail(outside(d, i));
      return true;
    }
    // Branch: the element with this key, else the one before it, else the first.
    if (n == 0) return Fail(Corrupted("empty branch page"));
    if (!equal) i = i > 0 ? i - 1 : 0;
    const uint64_t child = Load64(d + kPageHeaderSize + i * kBranchElemSize + 8);
    if (child == 0) return Fail(Corrupted("branch element points at page 0"));
    if (depth >= kMaxDepth) return Fail(Corrupted("tree deeper than any sound file"));
    if (auto st = treePage(b, child, d, len); !st) return Fail(st.error());
  }
}

Status Cursor::Search(std::string_view key) {
  stack_.clear();
  uint64_t pgid = bucket_->root_;
  for (int depth = 0;; ++depth) {
    // Checked before the push, because Path is a fixed buffer of kMaxDepth entries with no bounds
    // check.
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
      // With branch keys a and m, key c has lower bound 1, so child 0 covers it. A key below a
      // also goes to child 0.
      if (i == n || r.node->inodes_[i].key != key) i = i > 0 ? i - 1 : 0;
      child = r.node->inodes_[i].pgid;
    } else {
      BranchElem e;
      // This read repeats one lowerBound already made: an index below n was its last value of hi.
      if (i < n) r.page.branch(i, e);
      if (i == n || e.key != key) {
        i = i > 0 ? i - 1 : 0;
        if (!r.page.branch(i, e)) return Fail(Corrupted("branch element outside the page"));
      }
      child = e.child;
    }
    // Replaces the lower bound with the child really taken, since LeafNode follows these indexes
    // through childAt.
    stack_.back().index = i;
    pgid = child;
    if (pgid == 0) return Fail(Corrupted("branch element points at page 0"));
  }
}

bool Cursor::Current(LeafElem& out) const {
  if (stack_.empty()) return false;
  const Ref& r = stack_.back();
  // Search does not move on to the next leaf, so a key above the leaf's last one leaves index
  // equal to count().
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
