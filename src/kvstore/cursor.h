// Finding a key in a bucket: the path from the bucket's root to the leaf where the key is or
// would be, over committed pages or, in a write transaction, the nodes already loaded.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "kvstore/format.h"

namespace korvo::kvstore {

class Bucket;
class Node;

// The deepest a tree may be. A sound tree with pages of 1 KiB or more never comes near it, so a
// deeper path means a cycle in a damaged file.
inline constexpr int kMaxDepth = 64;

class Cursor {
 public:
  explicit Cursor(const Bucket* b) : bucket_(b) {}

  // Builds the path to where key belongs. Damage of the file is an error.
  Status Search(std::string_view key);
  // The element at the end of the path; false when the path ends past the leaf's last element.
  bool Current(LeafElem& out) const;
  // True when the path ends at an element whose key equals key.
  bool Exact(std::string_view key, LeafElem* out = nullptr) const;
  // Loads the nodes along the path (write transactions) and returns the leaf node.
  Result<Node*> LeafNode() const;

  struct Ref {
    PageView page;
    Node* node = nullptr;
    size_t index = 0;
    bool isLeaf() const;
    size_t count() const;
  };

 private:
  const Bucket* bucket_;
  std::vector<Ref> stack_;
};

}  // namespace korvo::kvstore
