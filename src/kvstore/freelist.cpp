// The free-page list: pages freed by a transaction, released once no reader can see them.
#include "kvstore/freelist.h"

#include <algorithm>
#include <limits>

#include "kvstore/errors.h"

namespace korvo::kvstore {

// All checks run on a local copy, so a damaged page leaves the present content unchanged.
Status Freelist::Read(PageView page, uint64_t highWater) {
  auto read = ReadFreelistIds(page);
  if (!read) return Fail(read.error());
  std::vector<uint64_t> ids = std::move(*read);
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Ids 0 and 1 are the meta pages and can never be free. Sorting has placed equal ids side by
    // side, so comparing neighbours finds each repeat.
    if (ids[i] < 2 || ids[i] >= highWater) return Fail(Corrupted(fmt::format("free page id {} out of range", ids[i])));
    if (i > 0 && ids[i] == ids[i - 1]) return Fail(Corrupted(fmt::format("free page id {} listed twice", ids[i])));
  }
  Reset(std::move(ids));
  return {};
}

// Allocate and addFree depend on ascending order, which is not checked here. Pending ids and
// allocation records are forgotten.
void Freelist::Reset(std::vector<uint64_t> ids) {
  ids_ = std::move(ids);
  pending_.clear();
  allocs_.clear();
  cache_.clear();
  cache_.insert(ids_.begin(), ids_.end());
}

// One pass, with initial as the start of the current run. For free ids {3, 5, 6, 7} and n = 2, the
// run restarts at 5 and is long enough at 6, so 5 is returned and {3, 7} remain. Zero can signal
// failure because page 0 is a meta page.
uint64_t Freelist::Allocate(uint64_t txid, uint64_t n) {
  if (n == 0 || ids_.empty()) return 0;
  uint64_t initial = 0, prev = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    uint64_t id = ids_[i];
    if (i == 0 || id - prev != 1) initial = id;
    if (id - initial + 1 == n) {
      size_t first = i + 1 - size_t(n);
      ids_.erase(ids_.begin() + first, ids_.begin() + i + 1);
      for (uint64_t k = 0; k < n; ++k) {
        allocs_[initial + k] = txid;
        // Without this, a later Release of the page would be reported as a second one.
        cache_.erase(initial + k);
      }
      return initial;
    }
    prev = id;
  }
  return 0;
}

// These ids come from beyond the high-water mark and were not in the free list, so only the
// allocation record is needed.
void Freelist::NoteAllocated(uint64_t txid, uint64_t start, uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) allocs_[start + k] = txid;
}

Status Freelist::Release(uint64_t txid, uint64_t start, uint64_t n) {
  if (start < 2) return Fail(Corrupted(fmt::format("release of meta page {}", start)));
  auto& list = pending_[txid];
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t id = start + k;
    if (!cache_.insert(id).second) return Fail(Corrupted(fmt::format("page {} released twice", id)));
    // Stays 0 when no allocation was recorded, as for pages already in use when the list was read.
    // ReleaseFor then frees the id only together with its transaction's whole list.
    uint64_t alloc = 0;
    if (auto it = allocs_.find(id); it != allocs_.end()) {
      alloc = it->second;
      allocs_.erase(it);
    }
    list.push_back({id, alloc});
  }
  return {};
}

void Freelist::Rollback(uint64_t txid, const std::vector<std::pair<uint64_t, uint64_t>>& fromFree) {
  if (auto it = pending_.find(txid); it != pending_.end()) {
    for (const auto& r : it->second) {
      cache_.erase(r.id);
      if (r.allocTx != 0) allocs_[r.id] = r.allocTx;
    }
    pending_.erase(it);
  }
  // Runs after the pending ids are undone: a page that txid both allocated and released has just
  // had its record restored, and this loop removes it again.
  for (auto it = allocs_.begin(); it != allocs_.end();) {
    if (it->second == txid) {
      it = allocs_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<uint64_t> back;
  for (auto [start, n] : fromFree) {
    for (uint64_t k = 0; k < n; ++k) back.push_back(start + k);
  }
  // Comes last, because the cache_ erase above would otherwise drop ids that txid took from the
  // free list and released again.
  addFree(std::move(back));
}

// The new ids must not be in ids_ already, since the merge keeps duplicates.
void Freelist::addFree(std::vector<uint64_t> more) {
  if (more.empty()) return;
  std::sort(more.begin(), more.end());
  cache_.insert(more.begin(), more.end());
  std::vector<uint64_t> merged;
  merged.reserve(ids_.size() + more.size());
  std::merge(ids_.begin(), ids_.end(), more.begin(), more.end(), std::back_inserter(merged));
  ids_ = std::move(merged);
}

// With readers {5, 9}, everything released by transaction 3 is freed. A page allocated by 6 and
// released by 8 is freed too, but one allocated by 4 and released by 7 stays, as reader 5 can see
// it. With no readers the bound is the largest id, so every lower transaction's list is freed.
void Freelist::ReleaseFor(const std::vector<uint64_t>& readers) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t minReader = readers.empty() ? kMax : readers.front();
  std::vector<uint64_t> freed;
  // Whole lists of transactions that every open reader comes after.
  for (auto it = pending_.begin(); it != pending_.end() && it->first < minReader;) {
    for (const auto& r : it->second) freed.push_back(r.id);
    it = pending_.erase(it);
  }
  // Pages that lived and died strictly between two readers (or after the last) are visible to
  // none of them.
  if (!readers.empty()) {
    std::vector<uint64_t> bounds = readers;
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (size_t i = 0; i < bounds.size(); ++i) {
      uint64_t lo = bounds[i];
      uint64_t hi = i + 1 < bounds.size() ? bounds[i + 1] : kMax;
      for (auto it = pending_.lower_bound(lo + 1); it != pending_.end() && it->first < hi;) {
        auto& list = it->second;
        std::vector<Released> keep;
        for (const auto& r : list) {
          // An unknown allocation of 0 is never greater than lo, so such a page is kept.
          if (r.allocTx > lo && r.allocTx < hi) {
            freed.push_back(r.id);
          } else {
            keep.push_back(r);
          }
        }
        if (keep.empty()) {
          it = pending_.erase(it);
        } else {
          list = std::move(keep);
          ++it;
        }
      }
    }
  }
  for (uint64_t id : freed) cache_.erase(id);  // addFree puts them back
  addFree(std::move(freed));
}

uint64_t Freelist::PendingCount() const {
  uint64_t n = 0;
  for (const auto& [tx, list] : pending_) n += list.size();
  return n;
}

// Pending lists are grouped by transaction, not ordered by id, so they are sorted before the
// merge: free {3, 7} with pending {9} and {2} gives {2, 3, 7, 9}.
std::vector<uint64_t> Freelist::AllIds() const {
  std::vector<uint64_t> pend;
  for (const auto& [tx, list] : pending_) {
    for (const auto& r : list) pend.push_back(r.id);
  }
  std::sort(pend.begin(), pend.end());
  std::vector<uint64_t> all;
  all.reserve(ids_.size() + pend.size());
  std::merge(ids_.begin(), ids_.end(), pend.begin(), pend.end(), std::back_inserter(all));
  return all;
}

}  // namespace korvo::kvstore
