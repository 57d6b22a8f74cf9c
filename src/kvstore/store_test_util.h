// Helpers for tests that compare a store with an in-memory model.
#pragma once

#include <map>
#include <string>

#include "kvstore/db.h"

namespace korvo::kvstore::testutil {

// Everything a state holds, flattened: "bucket/key" -> value for plain values and
// "bucket/child/" -> "" for nested buckets (recursively).
using Flat = std::map<std::string, std::string>;

inline Status flattenBucket(Bucket& b, const std::string& prefix, Flat& out) {
  std::vector<std::string> children;
  auto st = b.ForEachElem([&](std::string_view k, std::string_view v, uint32_t flags) -> Status {
    if (flags & kBucketLeafFlag) {
      out[prefix + std::string(k) + "/"] = "";
      children.emplace_back(k);
    } else {
      out[prefix + std::string(k)] = std::string(v);
    }
    return {};
  });
  if (!st) return st;
  for (const auto& c : children) {
    Bucket* child = b.GetBucket(c);
    if (!child) return Fail("nested bucket " + c + " cannot be opened");
    if (auto s = flattenBucket(*child, prefix + c + "/", out); !s) return s;
  }
  return b.tx().Damage();
}

inline Result<Flat> Flatten(Tx& tx) {
  Flat out;
  if (auto st = flattenBucket(tx.Root(), "", out); !st) return Fail(st.error());
  return out;
}

inline Result<Flat> Flatten(DB& db) {
  Flat out;
  auto st = db.View([&](Tx& tx) -> Status {
    auto f = Flatten(tx);
    if (!f) return Fail(f.error());
    out = std::move(*f);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

inline std::vector<std::string> CheckDB(DB& db) {
  std::vector<std::string> problems;
  auto st = db.View([&](Tx& tx) -> Status {
    problems = Check(tx);
    return {};
  });
  if (!st) problems.push_back(st.error().Message());
  return problems;
}

}  // namespace korvo::kvstore::testutil
