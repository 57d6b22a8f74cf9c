// An in-memory file system for tests and the fuzzer: it can fail any chosen write, sync or
// resize, and it forgets or tears writes that were never synced when told the power went out.
// Thread safety: every call may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/thread_safety.h"
#include "kvstore/file_io.h"

namespace korvo::kvstore {

class MemFS final : public FileIO {
 public:
  explicit MemFS(uint32_t pageSize = 4096) : pageSize_(pageSize) {}
  ~MemFS() override;

  StatusOr<std::unique_ptr<File>> Open(const std::string& path, mode_t mode) override;
  // Fails for a missing file; every write, sync or resize through the file fails.
  StatusOr<std::unique_ptr<File>> OpenReadOnly(const std::string& path) override;
  uint32_t PageSize() override { return pageSize_; }

  // What a reader of the file sees now (synced or not).
  std::string Contents(const std::string& path);
  // Replaces a file's content, as synced.
  void SetContents(const std::string& path, const std::string& data);

  // Counts every WriteAt, Sync, DataSync and Truncate from now on; the n-th (1-based) fails
  // with an I/O error. A failing write stores the first half of its bytes, as a device may.
  // Zero turns failures off.
  void FailAt(uint64_t n);
  uint64_t Ops();

  enum class Crash {
    kDrop,  // every write since the last sync is lost
    kTear,  // each 512-byte piece of those writes is kept or lost at random
  };
  // Simulates power loss for every file: afterwards each file holds what had been synced plus,
  // for kTear, a random selection of what had not. Open handles must be gone already.
  void PowerLoss(Crash mode, uint32_t seed);

  struct State;

 private:
  // Guards the files and the fault counters; a file's own state has its own mutex, taken after
  // this one when both are held.
  Mutex mu_;
  uint32_t pageSize_;
  std::map<std::string, std::shared_ptr<State>> files_ GUARDED_BY(mu_);
  uint64_t ops_ GUARDED_BY(mu_) = 0;
  uint64_t failAt_ GUARDED_BY(mu_) = 0;
  friend class MemFile;
  Status countOp() EXCLUDES(mu_);
};

}  // namespace korvo::kvstore
