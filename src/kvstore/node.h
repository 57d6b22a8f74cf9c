// A node: the in-memory form of one branch or leaf page while a write transaction changes it.
// Keys and values point into the page the node was read from (every image the transaction has
// seen stays mapped until it ends) or into memory owned by the transaction, so they stay valid
// until it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kvstore/format.h"

namespace korvo::kvstore {

class BucketImpl;

struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;  // child page (branch elements)
  std::string_view key;
  std::string_view value;
};

class Node {
 public:
  Node(BucketImpl* bucket, bool isLeaf, Node* parent) : bucket_(bucket), isLeaf_(isLeaf), parent_(parent) {}

  // Fills the node from a page; keys and values stay in the page.
  Status read(PageView page);
  // Serialised size: header plus every element with its key and value.
  size_t size() const;
  bool sizeLessThan(size_t v) const;
  // Writes the node as a page into buf (at least size() bytes, zeroed); the header's id and
  // overflow are left to the caller.
  void write(uint8_t* buf) const;

  // Inserts or replaces the element found by oldKey.
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, uint64_t pgid, uint32_t flags);
  void del(std::string_view key);
  size_t minKeys() const { return isLeaf_ ? 1 : 2; }

  StatusOr<Node*> childAt(size_t index);
  size_t childIndex(const Node* child) const;
  Node* root();

  Status rebalance();
  Status spill();
  Status release();  // releases the page the node was read from

  BucketImpl* bucket_;
  bool isLeaf_;
  bool unbalanced_ = false;
  bool spilled_ = false;
  bool removed_ = false;
  std::string_view key_;  // the parent's key for this node
  uint64_t pgid_ = 0;     // page it was read from; 0 when new or an inline root
  Node* parent_;
  std::vector<Node*> children_;
  std::vector<Inode> inodes_;

 private:
  StatusOr<std::vector<Node*>> split(size_t pageSize);
  Node* splitTwo(size_t pageSize);
  void removeChild(Node* child);
};

}  // namespace korvo::kvstore
