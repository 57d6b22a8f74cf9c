// The cache file as an operator tool sees it while no agent uses it: its entries with their
// decoded records and freshness, one entry by key, deleting one, and the file's own figures and
// consistency. The file's rules (the bucket, what counts as an entry, the record's form and its
// age) are the cache's, kept here and in cache.cpp, never in a tool.
//
// The cache knows nothing of indicators: a tool that looks one up by its text asks the checker
// for its lookup key (checker::LookupKeyOf) and passes that here.
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/record.h"
#include "kvstore/db.h"

namespace korvo::cache {

class Inspector {
 public:
  struct Options {
    // Deleting needs the file for writing, under the exclusive lock; everything else takes the
    // lock shared with other read-only openers and never writes.
    bool Writable = false;
    // How long to wait for the lock; a running agent holds it for as long as it runs.
    std::chrono::milliseconds LockTimeout{200};
  };

  // Opens an existing cache file; a missing file is an error, never created. Errors: the store's
  // (kvstore::ErrTimeout while an agent holds the file, a file that is no store, ...).
  static korvo::StatusOr<std::unique_ptr<Inspector>> Open(const std::string& path, Options opts);

  struct Entry {
    std::string_view key;    // valid during the call only
    std::string_view value;  // the stored bytes, valid during the call only
    korvo::StatusOr<Result> record;  // the decoded record, or why it cannot be read
    bool fresh = false;      // decoded and live at now under ttl, as Get would return it
  };
  // Calls fn for every entry in key order, stopping at its first error. A nested bucket in the
  // cache's bucket (which only another program can make) is no entry: it is passed to nested, when
  // given, by its name. A file without the cache's bucket has no entries.
  Status ForEach(WallTime now, std::chrono::nanoseconds ttl, const std::function<Status(const Entry&)>& fn,
                 const std::function<void(std::string_view)>& nested = {});

  // The stored value under key, whatever its age; none when there is no entry.
  korvo::StatusOr<std::optional<std::string>> Find(std::string_view key);

  // Deletes the entry under key; false when there was none. Needs Options::Writable.
  korvo::StatusOr<bool> Forget(std::string_view key);

  // The consistency of the whole file (kvstore::Check), and the cache's bucket missing: one line
  // per problem, none when the file is sound.
  std::vector<std::string> CheckFile();

  kvstore::Stats FileStats();

  ~Inspector();

 private:
  explicit Inspector(std::unique_ptr<kvstore::DB> db);
  std::unique_ptr<kvstore::DB> db_;
};

}  // namespace korvo::cache
