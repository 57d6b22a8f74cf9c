// Finding a key in a bucket: the path from the bucket's root to the leaf where the key is or
// would be, over committed pages or, in a write transaction, the nodes already loaded.
#pragma once

#include <new>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "kvstore/format.h"

namespace korvo::kvstore {

class BucketImpl;
class Node;

// The deepest a tree may be. A sound tree with pages of 1 KiB or more never comes near it, so a
// deeper path means a cycle in a damaged file.
inline constexpr int kMaxDepth = 64;

class Cursor {
 public:
  explicit Cursor(const BucketImpl* b) : bucket_(b) {}

  // Builds the path to where key belongs. Damage of the file is an error.
  Status Search(std::string_view key);
  // The element at the end of the path; false when the path ends past the leaf's last element.
  bool Current(LeafElem& out) const;
  // True when the path ends at an element whose key equals key.
  bool Exact(std::string_view key, LeafElem* out = nullptr) const;
  // Loads the nodes along the path (write transactions) and returns the leaf node.
  StatusOr<Node*> LeafNode() const;

  // Looks key up over the committed pages of b, which has no loaded node (every bucket of a read
  // transaction): true, with the element, when the key is there. Builds no path and copies no
  // page view; damage of the file is an error.
  static StatusOr<bool> Lookup(const BucketImpl* b, std::string_view key, LeafElem& out);

  struct Ref {
    PageView page;
    Node* node = nullptr;
    size_t index = 0;
    bool isLeaf() const;
    size_t count() const;
  };
  static_assert(std::is_trivially_destructible_v<Ref>);

 private:
  // Page pgid of b, which must be a branch or leaf page, as d and len.
  static Status treePage(const BucketImpl* b, uint64_t pgid, const uint8_t*& d, size_t& len);

  // The path, in place: a lookup allocates nothing. Search never goes deeper than kMaxDepth.
  class Path {
   public:
    void clear() { n_ = 0; }
    void push_back(const Ref& r) { new (slot(n_++)) Ref(r); }
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    Ref& back() { return *std::launder(reinterpret_cast<Ref*>(slot(n_ - 1))); }
    const Ref& back() const { return (*this)[n_ - 1]; }
    const Ref& operator[](size_t i) const { return *std::launder(reinterpret_cast<const Ref*>(buf_ + i * sizeof(Ref))); }

   private:
    unsigned char* slot(size_t i) { return buf_ + i * sizeof(Ref); }
    alignas(Ref) unsigned char buf_[kMaxDepth * sizeof(Ref)];
    size_t n_ = 0;
  };

  const BucketImpl* bucket_;
  Path stack_;
};

}  // namespace korvo::kvstore
