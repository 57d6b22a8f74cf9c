// The store's file I/O on the real file system: positioned reads and writes, syncs, the lock, the map.
#include "kvstore/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvo::kvstore {
namespace {

Error sysError(int err) { return Error(ErrnoText(err)); }

// A mapped page past the end of a file that someone cut short while it was mapped is gone, and
// reading it raises SIGBUS, which would end the process. So the mappings are registered here,
// and a SIGBUS inside one of them puts zero pages in place of the whole mapping: the faulting
// read is repeated on them, and the store reads them as a damaged file (no page carries the id
// it should). This costs a read nothing; a SIGBUS anywhere else takes its usual course.
struct MapGuard {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0}, end{0};
};
constexpr size_t kGuards = 256;  // mappings beyond that many at once go unguarded
MapGuard guards[kGuards];
struct sigaction previousBus;

void onBus(int sig, siginfo_t* info, void* ctx) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MapGuard& g : guards) {
    uintptr_t b = g.begin.load(std::memory_order_acquire);
    if (b == 0 || addr < b || addr >= g.end.load(std::memory_order_acquire)) continue;
    // The system call itself: a library's wrapper need not be safe inside a signal handler.
    if (syscall(SYS_mmap, b, g.end.load() - b, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != -1) return;
    break;
  }
  if ((previousBus.sa_flags & SA_SIGINFO) != 0 && previousBus.sa_sigaction != nullptr) {
    previousBus.sa_sigaction(sig, info, ctx);
  } else if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(sig);
  } else {
    signal(SIGBUS, SIG_DFL);  // the read is repeated and ends the process as it would have
  }
}

void guardMapping(const void* p, size_t size) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &previousBus);
  });
  for (MapGuard& g : guards) {
    if (g.used.exchange(true)) continue;
    g.end.store(reinterpret_cast<uintptr_t>(p) + size, std::memory_order_release);
    g.begin.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    return;
  }
}

void unguardMapping(const void* p) {
  for (MapGuard& g : guards) {
    if (g.begin.load(std::memory_order_acquire) != reinterpret_cast<uintptr_t>(p)) continue;
    g.begin.store(0, std::memory_order_release);
    g.end.store(0, std::memory_order_release);
    g.used.store(false, std::memory_order_release);
    return;
  }
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { Close(); }

  StatusOr<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = pread(fd_, static_cast<char*>(buf) + done, n - done, off_t(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError(errno));
      }
      if (r == 0) break;
      done += size_t(r);
    }
    return done;
  }
  Status WriteAt(const void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off_t(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError(errno));
      }
      done += size_t(r);
    }
    return {};
  }
  Status WriteAtV(const struct iovec* pieces, int count, uint64_t off) override {
    std::vector<iovec> left(pieces, pieces + count);
    size_t first = 0;
    while (first < left.size()) {
      ssize_t r = pwritev(fd_, left.data() + first, int(left.size() - first), off_t(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError(errno));
      }
      off += uint64_t(r);
      // Skip what was written; a piece written in part continues from where it stopped.
      for (size_t n = size_t(r); n > 0 && first < left.size();) {
        size_t k = std::min(n, left[first].iov_len);
        left[first].iov_base = static_cast<char*>(left[first].iov_base) + k;
        left[first].iov_len -= k;
        n -= k;
        if (left[first].iov_len == 0) ++first;
      }
      while (first < left.size() && left[first].iov_len == 0) ++first;
    }
    return {};
  }
  StatusOr<uint64_t> Size() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return Fail(sysError(errno));
    return uint64_t(st.st_size);
  }
  Status Truncate(uint64_t size) override {
    if (ftruncate(fd_, off_t(size)) != 0) return Fail(sysError(errno));
    return {};
  }
  Status Sync() override {
    if (fsync(fd_) != 0) return Fail(sysError(errno));
    return {};
  }
  Status DataSync() override {
    if (fdatasync(fd_) != 0) return Fail(sysError(errno));
    return {};
  }
  StatusOr<bool> TryLock(bool shared) override {
    if (flock(fd_, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return Fail(sysError(errno));
  }
  Status Unlock() override {
    if (flock(fd_, LOCK_UN) != 0) return Fail(sysError(errno));
    return {};
  }
  StatusOr<const uint8_t*> Map(size_t size) override {
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return Fail(sysError(errno));
    // Lookups jump around the file; read-ahead would only waste memory.
    madvise(p, size, MADV_RANDOM);
    guardMapping(p, size);
    return static_cast<const uint8_t*>(p);
  }
  Status Unmap(const uint8_t* addr, size_t size) override {
    unguardMapping(addr);
    if (munmap(const_cast<uint8_t*>(addr), size) != 0) return Fail(sysError(errno));
    return {};
  }
  Status Close() override {
    if (fd_ < 0) return {};
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(sysError(errno));
    return {};
  }

 private:
  int fd_;
};

Status syncDirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(Errorf("open {}: {}", dir, ErrnoText(errno)));
  int rc = fsync(dfd);
  int err = errno;
  close(dfd);
  if (rc != 0) return Fail(Errorf("file sync error: sync {}: {}", dir, ErrnoText(err)));
  return {};
}

class PosixFileIO final : public FileIO {
 public:
  StatusOr<std::unique_ptr<File>> Open(const std::string& path, mode_t mode) override {
    int fd;
    bool created = false;
    do {
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) errno = EINTR;  // made by someone else meanwhile: open it
      }
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
    if (created) {
      // The new name must survive a power cut too, not only the file's contents.
      if (Status st = syncDirectoryOf(path); !st) {
        close(fd);
        return Fail(st.error());
      }
    }
    return std::unique_ptr<File>(new PosixFile(fd));
  }
  StatusOr<std::unique_ptr<File>> OpenReadOnly(const std::string& path) override {
    int fd;
    do {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
    return std::unique_ptr<File>(new PosixFile(fd));
  }
  uint32_t PageSize() override { return uint32_t(sysconf(_SC_PAGESIZE)); }
};

}  // namespace

FileIO* DefaultFileIO() {
  static PosixFileIO* io = new PosixFileIO();
  return io;
}

}  // namespace korvo::kvstore
