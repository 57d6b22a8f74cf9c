// Helpers for the store's tests: stores on the in-memory file system and their content.
#include "kvstore/store_test_util.h"

namespace korvo::kvstore::testutil {
namespace {

Status flattenBucket(Bucket& b, const std::string& prefix, Flat& out) {
  // Nested buckets are only noted during the walk and opened once it has ended.
  std::vector<std::string> children;
  auto st = b.ForEachElem([&](std::string_view k, std::string_view v, bool nested) -> Status {
    if (nested) {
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
  // Damage recorded in the transaction turns the result into a failure, so an incomplete map is
  // not passed off as the content.
  return b.tx().Damage();
}

}  // namespace

StatusOr<std::unique_ptr<DB>> OpenMem(MemFS& fs, Options o) {
  o.IO = &fs;
  return DB::Open("db", 0600, o);
}

StatusOr<std::unique_ptr<DB>> OpenMem(MemFS& fs, const std::string& contents, Options o) {
  fs.SetContents("db", contents);
  return OpenMem(fs, o);
}

StatusOr<Flat> Flatten(Tx& tx) {
  Flat out;
  if (auto st = flattenBucket(tx.Root(), "", out); !st) return Fail(st.error());
  return out;
}

StatusOr<Flat> Flatten(DB& db) {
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

std::vector<std::string> CheckDB(DB& db) {
  std::vector<std::string> problems;
  auto st = db.View([&](Tx& tx) -> Status {
    problems = Check(tx);
    return {};
  });
  if (!st) problems.push_back(st.error().Message());
  return problems;
}

}  // namespace korvo::kvstore::testutil
