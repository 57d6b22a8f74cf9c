// The reserve of address space given back when an allocation fails.
#include "base/memory_reserve.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

#include "base/log.h"

namespace korvo {
namespace {

std::atomic<void*> reserve{nullptr};
std::atomic<size_t> reserveBytes{0};
std::atomic<bool> released{false};

// Called by operator new when an allocation fails; it returns to have the allocation tried again,
// or throws. It must not allocate.
// A mapping of its own, not the allocator's: unmapping it gives the address space back at once.
void* mapReserve(size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void onAllocationFailure() {
  void* block = reserve.exchange(nullptr);
  if (block == nullptr) throw std::bad_alloc();
  ::munmap(block, reserveBytes.load());
  released.store(true);
  LogRaw("memory exhausted: the reserve is given back so that the work in flight can finish");
}

}  // namespace

bool InstallMemoryReserve(size_t bytes) {
  // Address space only: the block is never written, so it costs no resident memory.
  void* block = mapReserve(bytes);
  if (block == nullptr) return false;
  reserveBytes.store(bytes);
  reserve.store(block);
  std::set_new_handler(&onAllocationFailure);
  return true;
}

void RefillMemoryReserve() {
  if (!released.load(std::memory_order_relaxed)) return;
  void* block = mapReserve(reserveBytes.load());
  if (block == nullptr) return;
  void* expected = nullptr;
  if (!reserve.compare_exchange_strong(expected, block)) {
    ::munmap(block, reserveBytes.load());
    return;
  }
  released.store(false);
  Logf("memory reserve restored");
}

bool MemoryReserveHeld() { return reserve.load() != nullptr; }

}  // namespace korvo
