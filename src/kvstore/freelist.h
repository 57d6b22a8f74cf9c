// The free-page list of an open store: ids that are free now, and per write transaction the ids
// it released, which become free once no open reader can still see them.
// Not thread-safe: the store calls it under its writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "kvstore/format.h"

namespace korvo::kvstore {

class Freelist {
 public:
  // Replaces the content with the ids of a freelist page (ascending after sorting). Damage
  // (wrong type, ids out of range or repeated, count beyond the page) is an error.
  Status Read(PageView page, uint64_t highWater);
  // Replaces the content with the given ascending ids.
  void Reset(std::vector<uint64_t> ids);

  // Takes the first run of n consecutive free ids, lowest first; 0 when no run fits.
  uint64_t Allocate(uint64_t txid, uint64_t n);
  // Remembers that txid allocated ids [start, start + n) from the high-water mark.
  void NoteAllocated(uint64_t txid, uint64_t start, uint64_t n);
  // Makes ids [start, start + n) pending for txid. Releasing an id that is already free or
  // pending, or a meta page id, means the file is damaged.
  Status Release(uint64_t txid, uint64_t start, uint64_t n);
  // Undoes what txid did: its pending ids are dropped, and the runs it took from the free list
  // (fromFree) go back.
  void Rollback(uint64_t txid, const std::vector<std::pair<uint64_t, uint64_t>>& fromFree);
  // Moves pending ids into the free list: every list of a transaction below minReader, and the
  // ids released and allocated strictly inside a gap between open readers (and above the last).
  // readers: the ids of the open read transactions, ascending (repeats allowed).
  void ReleaseFor(const std::vector<uint64_t>& readers);

  uint64_t FreeCount() const { return ids_.size(); }
  uint64_t PendingCount() const;
  // Free and pending ids together, ascending: what a freelist page lists.
  std::vector<uint64_t> AllIds() const;
  const std::vector<uint64_t>& FreeIds() const { return ids_; }

 private:
  struct Released {
    uint64_t id;
    uint64_t allocTx;  // 0 when unknown
  };
  void addFree(std::vector<uint64_t> more);

  std::vector<uint64_t> ids_;  // ascending
  std::map<uint64_t, std::vector<Released>> pending_;
  std::unordered_map<uint64_t, uint64_t> allocs_;  // id -> allocating transaction
  std::unordered_set<uint64_t> cache_;             // free or pending
};

}  // namespace korvo::kvstore
