// An in-memory file system for tests and the fuzzer: it can fail any chosen write, sync or
// resize, and it forgets or tears writes that were never synced when told the power went out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kvstore/file_io.h"

namespace korvo::kvstore {

class MemFS final : public FileIO {
 public:
  explicit MemFS(uint32_t pageSize = 4096) : pageSize_(pageSize) {}
  ~MemFS() override;

  Result<std::unique_ptr<File>> Open(const std::string& path, mode_t mode) override;
  // Fails for a missing file; every write, sync or resize through the file fails.
  Result<std::unique_ptr<File>> OpenReadOnly(const std::string& path) override;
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
  std::mutex mu_;
  uint32_t pageSize_;
  std::map<std::string, std::shared_ptr<State>> files_;
  uint64_t ops_ = 0;
  uint64_t failAt_ = 0;
  friend class MemFile;
  Status countOp();
};

}  // namespace korvo::kvstore
