// Read-only inspection of a cache file for operator tools.
#include "cache/inspect.h"

#include "cache/cache.h"
#include "kvstore/check.h"

namespace korvo::cache {

korvo::StatusOr<std::unique_ptr<Inspector>> Inspector::Open(const std::string& path, Options opts) {
  kvstore::Options so;
  so.Timeout = opts.LockTimeout;
  so.ReadOnly = !opts.Writable;
  auto db = kvstore::DB::Open(path, 0600, so);
  if (!db) return Fail(db.error());
  return std::unique_ptr<Inspector>(new Inspector(std::move(*db)));
}

Inspector::Inspector(std::unique_ptr<kvstore::DB> db) : db_(std::move(db)) {}

Inspector::~Inspector() { (void)db_->Close(); }

Status Inspector::ForEach(WallTime now, std::chrono::nanoseconds ttl, const std::function<Status(const Entry&)>& fn,
                          const std::function<void(std::string_view)>& nested) {
  return db_->View([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(kBucket);
    if (b == nullptr) return {};
    return b->ForEachElem([&](std::string_view k, std::string_view v, bool isBucket) -> Status {
      if (isBucket) {
        if (nested) nested(k);
        return {};
      }
      // A value that does not decode is still handed to fn, with the error in record and fresh
      // left false.
      Entry e{.key = k, .value = v, .record = DecodeResult(v), .fresh = false};
      e.fresh = e.record && IsFresh(e.record->CachedAt, now, ttl);
      return fn(e);
    });
  });
}

korvo::StatusOr<std::optional<std::string>> Inspector::Find(std::string_view key) {
  std::optional<std::string> value;
  Status st = db_->View([&](kvstore::Tx& tx) -> Status {
    if (kvstore::Bucket* b = tx.GetBucket(kBucket)) {
      if (auto v = b->Get(key)) value = std::string(*v);
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return value;
}

korvo::StatusOr<bool> Inspector::Forget(std::string_view key) {
  bool found = false;
  Status st = db_->Update([&](kvstore::Tx& tx) -> Status {
    kvstore::Bucket* b = tx.GetBucket(kBucket);
    if (b == nullptr || !b->Get(key)) return {};
    found = true;
    return b->Delete(key);
  });
  if (!st) return Fail(st.error());
  return found;
}

std::vector<std::string> Inspector::CheckFile() {
  std::vector<std::string> problems;
  Status st = db_->View([&](kvstore::Tx& tx) -> Status {
    problems = kvstore::Check(tx);
    if (tx.GetBucket(kBucket) == nullptr) problems.push_back("bucket \"ioc_cache\" is missing");
    return {};
  });
  if (!st) problems.push_back(st.error().Message());
  return problems;
}

kvstore::Stats Inspector::FileStats() { return db_->GetStats(); }

}  // namespace korvo::cache
