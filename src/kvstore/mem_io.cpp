// The in-memory file system that fails on demand and forgets what was never synced.
#include "kvstore/mem_io.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <vector>

namespace korvo::kvstore {

struct MemFS::State {
  Mutex mu;  // guards the rest
  std::vector<uint8_t> data GUARDED_BY(mu);     // what reads see
  std::vector<uint8_t> durable GUARDED_BY(mu);  // what survives power loss
  struct Write {
    uint64_t off;
    std::vector<uint8_t> bytes;
  };
  std::vector<Write> unsynced GUARDED_BY(mu);
  bool locked GUARDED_BY(mu) = false;  // exclusively
  int shared GUARDED_BY(mu) = 0;       // holders of the shared lock
  std::list<std::vector<uint8_t>> maps GUARDED_BY(mu);
};

class MemFile final : public File {
 public:
  MemFile(MemFS* fs, std::shared_ptr<MemFS::State> st, bool readOnly)
      : fs_(fs), st_(std::move(st)), readOnly_(readOnly) {}
  ~MemFile() override { (void)Close(); }

  StatusOr<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    MutexLock lk(st_->mu);
    if (off >= st_->data.size()) return size_t(0);
    size_t k = std::min<uint64_t>(n, st_->data.size() - off);
    std::memcpy(buf, st_->data.data() + off, k);
    return k;
  }
  Status WriteAt(const void* buf, size_t n, uint64_t off) override {
    if (readOnly_) return Fail("bad file descriptor");
    auto st = fs_->countOp();
    MutexLock lk(st_->mu);
    size_t k = st ? n : (n / 2) & ~size_t(511);
    apply(static_cast<const uint8_t*>(buf), k, off);
    return st;
  }
  Status WriteAtV(const struct iovec* pieces, int count, uint64_t off) override {
    std::vector<uint8_t> all;
    for (int i = 0; i < count; ++i) {
      const auto* b = static_cast<const uint8_t*>(pieces[i].iov_base);
      all.insert(all.end(), b, b + pieces[i].iov_len);
    }
    return WriteAt(all.data(), all.size(), off);
  }
  StatusOr<uint64_t> Size() override {
    MutexLock lk(st_->mu);
    return uint64_t(st_->data.size());
  }
  Status Truncate(uint64_t size) override {
    if (readOnly_) return Fail("invalid argument");
    if (auto st = fs_->countOp(); !st) return st;
    MutexLock lk(st_->mu);
    st_->data.resize(size, 0);
    for (auto& m : st_->maps) {
      if (size < m.size()) std::fill(m.begin() + long(size), m.end(), 0);
    }
    return {};
  }
  Status Sync() override { return DataSync(); }
  Status DataSync() override {
    if (readOnly_) return Fail("bad file descriptor");
    if (auto st = fs_->countOp(); !st) return st;
    MutexLock lk(st_->mu);
    // Only what changed since the last sync is copied.
    st_->durable.resize(st_->data.size(), 0);
    for (const auto& w : st_->unsynced) {
      if (w.off < st_->durable.size()) {
        std::memcpy(st_->durable.data() + w.off, st_->data.data() + w.off,
                    std::min<uint64_t>(w.bytes.size(), st_->durable.size() - w.off));
      }
    }
    st_->unsynced.clear();
    return {};
  }
  StatusOr<bool> TryLock(bool shared) override {
    MutexLock lk(st_->mu);
    if (lock_ != Lock::kNone) return true;
    if (st_->locked || (!shared && st_->shared > 0)) return false;
    if (shared) {
      ++st_->shared;
      lock_ = Lock::kShared;
    } else {
      st_->locked = true;
      lock_ = Lock::kExclusive;
    }
    return true;
  }
  Status Unlock() override {
    MutexLock lk(st_->mu);
    if (lock_ == Lock::kShared) --st_->shared;
    if (lock_ == Lock::kExclusive) st_->locked = false;
    lock_ = Lock::kNone;
    return {};
  }
  StatusOr<const uint8_t*> Map(size_t size) override {
    MutexLock lk(st_->mu);
    auto& m = st_->maps.emplace_back(size, 0);
    std::memcpy(m.data(), st_->data.data(), std::min(size, st_->data.size()));
    return static_cast<const uint8_t*>(m.data());
  }
  Status Unmap(const uint8_t* addr, size_t) override {
    MutexLock lk(st_->mu);
    st_->maps.remove_if([&](const std::vector<uint8_t>& m) { return m.data() == addr; });
    return {};
  }
  Status Close() override {
    if (!st_) return {};
    (void)Unlock();
    st_.reset();
    return {};
  }

 private:
  void apply(const uint8_t* p, size_t n, uint64_t off) REQUIRES(st_->mu) {
    if (n == 0) return;
    if (st_->data.size() < off + n) st_->data.resize(off + n, 0);
    std::memcpy(st_->data.data() + off, p, n);
    st_->unsynced.push_back({off, std::vector<uint8_t>(p, p + n)});
    for (auto& m : st_->maps) {
      if (off < m.size()) std::memcpy(m.data() + off, p, std::min<uint64_t>(n, m.size() - off));
    }
  }

  // Not owned: the file system must outlive its handles, which call it to count operations.
  MemFS* fs_;
  std::shared_ptr<MemFS::State> st_;
  bool readOnly_;
  enum class Lock { kNone, kShared, kExclusive } lock_ = Lock::kNone;
};

MemFS::~MemFS() = default;

Status MemFS::countOp() {
  MutexLock lk(mu_);
  ++ops_;
  if (failAt_ != 0 && ops_ == failAt_) return Fail("input/output error");
  return {};
}

void MemFS::FailAt(uint64_t n) {
  MutexLock lk(mu_);
  ops_ = 0;
  failAt_ = n;
}

uint64_t MemFS::Ops() {
  MutexLock lk(mu_);
  return ops_;
}

StatusOr<std::unique_ptr<File>> MemFS::Open(const std::string& path, mode_t) {
  MutexLock lk(mu_);
  auto& st = files_[path];
  if (!st) st = std::make_shared<State>();
  return std::unique_ptr<File>(new MemFile(this, st, false));
}

StatusOr<std::unique_ptr<File>> MemFS::OpenReadOnly(const std::string& path) {
  MutexLock lk(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return Fail(Errorf("open {}: no such file or directory", path));
  return std::unique_ptr<File>(new MemFile(this, it->second, true));
}

std::string MemFS::Contents(const std::string& path) {
  std::shared_ptr<State> st;
  {
    MutexLock lk(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return {};
    st = it->second;
  }
  MutexLock lk(st->mu);
  return std::string(st->data.begin(), st->data.end());
}

void MemFS::SetContents(const std::string& path, const std::string& data) {
  MutexLock lk(mu_);
  auto& st = files_[path];
  if (!st) st = std::make_shared<State>();
  MutexLock lk2(st->mu);
  st->data.assign(data.begin(), data.end());
  st->durable = st->data;
  st->unsynced.clear();
}

void MemFS::PowerLoss(Crash mode, uint32_t seed) {
  std::mt19937 rng(seed);
  MutexLock lk(mu_);
  for (auto& [path, st] : files_) {
    MutexLock lk2(st->mu);
    std::vector<uint8_t> out = st->durable;
    if (mode == Crash::kTear) {
      // The size change may or may not have reached the disk.
      if (rng() & 1) out.resize(std::max(out.size(), st->data.size()), 0);
      for (const auto& w : st->unsynced) {
        for (size_t off = 0; off < w.bytes.size(); off += 512) {
          if (rng() & 1) continue;
          size_t k = std::min<size_t>(512, w.bytes.size() - off);
          if (out.size() < w.off + off + k) out.resize(w.off + off + k, 0);
          std::memcpy(out.data() + w.off + off, w.bytes.data() + off, k);
        }
      }
    }
    st->data = out;
    st->durable = std::move(out);
    st->unsynced.clear();
    st->locked = false;
    st->shared = 0;
  }
}

}  // namespace korvo::kvstore
