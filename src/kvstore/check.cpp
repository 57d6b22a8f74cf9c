// The consistency checker, and the reachability walk that rebuilds a missing free list.
#include <algorithm>

#include "kvstore/check.h"
#include "kvstore/cursor.h"
#include "kvstore/db_impl.h"
#include "kvstore/errors.h"

namespace korvo::kvstore {
namespace {

// What a page was found to be used for. kFreelistUse marks the pages that store the list, kFreeUse
// the pages listed in it. Unused is 0, so a zeroed vector means nothing has been claimed.
enum Use : uint8_t { kUnused = 0, kFreelistUse, kTreeUse, kFreeUse };

const char* useName(uint8_t u) {
  switch (u) {
    case kFreelistUse: return "the freelist";
    case kTreeUse: return "a tree";
    case kFreeUse: return "the free list";
  }
  return "nothing";
}

// Claims pages in used_ and collects a line in problems for each rule found broken, going on where
// it can. The caller owns used_ and must give it an entry for every id below the high-water mark,
// since ids are checked against hwm_ and not against the vector's size.
class Walker {
 public:
  Walker(TxImpl& tx, std::vector<uint8_t>& used) : tx_(tx), used_(used), hwm_(tx.meta().pgid) {}

  std::vector<std::string> problems;

  // Marks [id, id + n) as used for u; false when any of them is out of range or already used.
  bool mark(uint64_t id, uint64_t n, uint8_t u) {
    bool ok = true;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t p = id + k;
      // Leaving the range ends the loop, so an overflow count far past the file gives one line and
      // not one per page. With hwm_ 10, marking 4 pages from 8 claims 8 and 9, reports 10 and
      // returns false.
      if (p < 2 || p >= hwm_) {
        problems.push_back(fmt::format("page {} ({}) outside 2..{}", p, useName(u), hwm_ - 1));
        return false;
      }
      // The earlier use stays recorded, and the rest of the run is still marked.
      if (used_[p] != kUnused) {
        problems.push_back(fmt::format("page {} used by {} and by {}", p, useName(used_[p]), useName(u)));
        ok = false;
        continue;
      }
      used_[p] = u;
    }
    return ok;
  }

  struct Bounds {
    std::string_view lo;  // keys >= lo
    std::string_view hi;  // keys < hi (when hasHi)
    bool hasLo = false, hasHi = false;
  };

  // Keys must rise strictly, so a duplicate is reported too. prev counts from the second element
  // on; b comes from the branches above and is empty for a bucket's root page.
  void checkKey(uint64_t pgid, size_t i, std::string_view key, std::string_view prev, const Bounds& b) {
    if (key.empty() || key.size() > kMaxKeySize) problems.push_back(fmt::format("page {}: key {} has size {}", pgid, i, key.size()));
    if (i > 0 && !(prev < key)) problems.push_back(fmt::format("page {}: key {} not above key {}", pgid, i, i - 1));
    if (b.hasLo && key < b.lo) problems.push_back(fmt::format("page {}: key {} below its branch key", pgid, i));
    if (b.hasHi && !(key < b.hi)) problems.push_back(fmt::format("page {}: key {} not below the next branch key", pgid, i));
  }

  // Walks the tree from root page pgid, nested buckets included, with a stack of pages still to
  // visit rather than recursion: a damaged file may nest buckets once per page.
  void walk(uint64_t pgid) {
    todo_.push_back({pgid, Bounds{}, 0, 0});
    while (!todo_.empty()) {
      Visit v = todo_.back();
      todo_.pop_back();
      tree(v);
    }
  }

 private:
  struct Visit {
    uint64_t pgid;
    Bounds bounds;
    int depth;    // levels above this page within its bucket
    int nesting;  // buckets above this page's bucket; 0 for the root bucket
  };

  // Serves both tree leaves and inline pages; for the latter, pgid is 0 in the messages.
  void leafElems(PageView p, uint64_t pgid, const Bounds& b, bool isInline, int nesting) {
    std::string_view prev;
    for (size_t i = 0; i < p.count(); ++i) {
      LeafElem e;
      if (!p.leaf(i, e)) {
        problems.push_back(fmt::format("page {}: element {} outside the page", pgid, i));
        return;
      }
      checkKey(pgid, i, e.key, prev, b);
      prev = e.key;
      if (e.value.size() > kMaxValueSize) problems.push_back(fmt::format("page {}: value {} too large", pgid, i));
      if (e.flags & kBucketLeafFlag) {
        // Matches inlineable(), which keeps a bucket with nested buckets on pages. Stopping here
        // also keeps the calls between leafElems() and bucket() from recursing further.
        if (isInline) {
          problems.push_back(fmt::format("inline bucket holds nested bucket {}", text(e.key)));
          continue;
        }
        bucket(e.key, e.value, nesting + 1);
      }
    }
  }

  void bucket(std::string_view name, std::string_view value, int nesting) {
    if (nesting > kMaxBucketNesting) {
      problems.push_back(fmt::format("bucket {} nested deeper than {} levels", text(name), kMaxBucketNesting));
      return;
    }
    if (value.size() < kBucketHeaderSize) {
      problems.push_back(fmt::format("bucket {}: header too short", text(name)));
      return;
    }
    uint64_t root = ReadBucketHeader(reinterpret_cast<const uint8_t*>(value.data())).root;
    if (root != 0) {
      // Queued with empty bounds and depth 0: a nested bucket's keys are unrelated to the
      // parent's, and the depth limit counts within one bucket.
      todo_.push_back({root, Bounds{}, 0, nesting});
      return;
    }
    std::string_view page = value.substr(kBucketHeaderSize);
    PageView p(reinterpret_cast<const uint8_t*>(page.data()), page.size());
    if (page.size() < kPageHeaderSize || p.type() != kLeafPage || !p.elementsFit()) {
      problems.push_back(fmt::format("bucket {}: damaged inline page", text(name)));
      return;
    }
    leafElems(p, 0, Bounds{}, true, nesting);
  }

  // Checks one page, claims it and queues its children. Range and earlier use are tested before
  // the page is read.
  void tree(const Visit& v) {
    const uint64_t pgid = v.pgid;
    const Bounds& b = v.bounds;
    if (v.depth >= kMaxDepth) {
      problems.push_back(fmt::format("page {}: tree too deep", pgid));
      return;
    }
    if (pgid < 2 || pgid >= hwm_) {
      problems.push_back(fmt::format("reference to page {} outside 2..{}", pgid, hwm_ - 1));
      return;
    }
    // A page already claimed is not entered again, so the walk ends even when pages refer back to
    // one another.
    if (used_[pgid] != kUnused) {
      if (used_[pgid] == kTreeUse) {
        problems.push_back(fmt::format("page {} reached twice", pgid));
      } else {
        problems.push_back(fmt::format("page {} used by {} and by a tree", pgid, useName(used_[pgid])));
      }
      return;
    }
    auto pr = tx_.ReadPage(pgid);
    if (!pr) {
      problems.push_back(pr.error().Message());
      // Claimed although unreadable, so that Check() does not also report it as neither used nor
      // free.
      used_[pgid] = kTreeUse;
      return;
    }
    PageView p = *pr;
    // A page with overflow 2 at id 7 claims 7, 8 and 9. If one of them is taken or out of range,
    // its contents are left unread.
    if (!mark(pgid, uint64_t(p.overflow()) + 1, kTreeUse)) return;
    if (p.type() != kBranchPage && p.type() != kLeafPage) {
      problems.push_back(fmt::format("page {} has type {:#x} where a branch or leaf belongs", pgid, p.type()));
      return;
    }
    if (!p.elementsFit() || p.count() > kMaxElements) {
      problems.push_back(fmt::format("page {}: {} elements do not fit", pgid, p.count()));
      return;
    }
    if (p.isLeaf()) {
      leafElems(p, pgid, b, false, v.nesting);
      return;
    }
    if (p.count() == 0) problems.push_back(fmt::format("page {}: empty branch", pgid));
    // The elements are all read before a child is queued, so one outside the page keeps the whole
    // branch from being followed.
    std::vector<BranchElem> elems(p.count());
    for (size_t i = 0; i < elems.size(); ++i) {
      if (!p.branch(i, elems[i])) {
        problems.push_back(fmt::format("page {}: element {} outside the page", pgid, i));
        return;
      }
      checkKey(pgid, i, elems[i].key, i ? elems[i - 1].key : std::string_view{}, b);
      if (elems[i].child == pgid) problems.push_back(fmt::format("page {}: element {} points at its own page", pgid, i));
    }
    // Pushed last to first, so that children are visited in key order.
    for (size_t i = elems.size(); i-- > 0;) {
      // A child's keys start at its own branch key and end below the next one; the last child
      // keeps the upper bound from above. With branch keys "c" and "h" under an upper bound of
      // "m", the children hold "c" up to "h" and "h" up to "m".
      Bounds cb = b;
      cb.lo = elems[i].key;
      cb.hasLo = true;
      if (i + 1 < elems.size()) {
        cb.hi = elems[i + 1].key;
        cb.hasHi = true;
      }
      if (elems[i].child != pgid) todo_.push_back({elems[i].child, cb, v.depth + 1, v.nesting});
    }
  }

 public:
  // Claims the list's own pages, then the ids in it. An id listed twice shows up as a page used by
  // the free list twice. Check() runs this before walk(), so a tree page that is also listed free
  // is reported when the walk reaches it.
  void freelist(uint64_t pgid) {
    auto pr = tx_.ReadPage(pgid);
    if (!pr) {
      problems.push_back(pr.error().Message());
      return;
    }
    PageView p = *pr;
    if (!mark(pgid, uint64_t(p.overflow()) + 1, kFreelistUse)) return;
    auto ids = ReadFreelistIds(p);
    if (!ids) {
      problems.push_back(ids.error().Message());
      return;
    }
    for (uint64_t id : *ids) mark(id, 1, kFreeUse);
  }

  // Cut to 64 bytes, so a long key does not swamp the message.
  static std::string text(std::string_view s) { return fmt::format("\"{}\"", s.substr(0, 64)); }

 private:
  std::vector<Visit> todo_;
  TxImpl& tx_;
  std::vector<uint8_t>& used_;
  uint64_t hwm_;
};

}  // namespace

// Marks the pages the root bucket leads to, nested buckets included, and leaves the rest unused. A
// single problem fails the call: after an incomplete walk, pages still in use would look free.
// used must come in zeroed, with an entry for each page below the high-water mark.
Status MarkReachable(TxImpl& tx, std::vector<uint8_t>& used) {
  Walker w(tx, used);
  w.walk(tx.meta().root);
  if (!w.problems.empty()) return Fail(Corrupted(w.problems.front()));
  return {};
}

std::vector<std::string> Check(Tx& t) {
  TxImpl& tx = Internal(t);
  const Meta& m = tx.meta();
  std::vector<std::string> problems;
  if (tx.closed()) return {"transaction closed"};
  uint64_t P = tx.db().PageSize();
  uint64_t fileSize = tx.db().FileSize();
  // The division counts whole pages: 40000 bytes at 4096 a page hold 9, so a high-water mark of 10
  // is reported.
  if (m.pgid > fileSize / P) problems.push_back(fmt::format("file of {} bytes shorter than {} pages", fileSize, m.pgid));
  if (m.root >= m.pgid) problems.push_back(fmt::format("root page {} not below high-water mark {}", m.root, m.pgid));
  if (m.freelist != kNoFreelist && m.freelist >= m.pgid) {
    problems.push_back(fmt::format("freelist page {} not below high-water mark {}", m.freelist, m.pgid));
  }
  // Stops before used is sized from m.pgid and before pages are read, as both rely on the limits
  // just tested.
  if (!problems.empty()) return problems;
  std::vector<uint8_t> used(m.pgid, kUnused);
  Walker w(tx, used);
  if (m.freelist != kNoFreelist) w.freelist(m.freelist);
  w.walk(m.root);
  problems = std::move(w.problems);
  // Without a stored free list there is nothing to say which pages are free, so unclaimed ones are
  // not a problem.
  if (m.freelist != kNoFreelist) {
    for (uint64_t id = 2; id < m.pgid; ++id) {
      if (used[id] == kUnused) problems.push_back(fmt::format("page {} is neither used nor free", id));
    }
  }
  return problems;
}

}  // namespace korvo::kvstore
