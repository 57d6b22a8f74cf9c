// A gate for "no new work, wait for the running" at a stop: work enters before it starts and
// leaves when it ends; Close stops entries and waits for those inside.
//
//   if (!gate.TryEnter()) return;   // stopped: do nothing
//   ... the work ...
//   gate.Leave();
//
//   bool inTime = co_await gate.Close(Deadline::After(5s));
//
// Thread safety: every member may be called from any thread at once. TryEnter and Leave take no
// lock (one atomic operation each, two when the gate closes under them); only Close and the one
// Leave that empties a closed gate touch the list of waiting closers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/deadline.h"
#include "net/asio.h"

namespace korvo::net {

class Gate {
 public:
  Gate() = default;
  // Nobody may be inside any more (WaitEmpty, or a Close that returned true, says so); waits only
  // for the last Leave to finish waking the closers.
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // True, and the caller is inside until its Leave, while the gate is open; false once Close has
  // begun (the caller must then not start its work).
  bool TryEnter();
  // Ends one TryEnter that returned true.
  void Leave();

  // Stops entries at once and returns true once everyone inside has left, or false when deadline
  // passes first (those inside stay inside until they leave). Deadline{} waits as long as it
  // takes. Any number of closers, on any executors.
  awaitable<bool> Close(Deadline deadline);
  // Blocks the calling thread until the gate is closed and empty. Never on an I/O thread whose
  // work may still have to leave.
  void WaitEmpty();

  bool IsClosed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }
  // How many are inside now.
  uint64_t Inside() const { return state_.load(std::memory_order_acquire) & ~kClosed; }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  // The count of those inside, and kClosed once Close has begun.
  std::atomic<uint64_t> state_{0};
  // The closers waiting for the last one to leave; the last one cancels their timers. Held by
  // that last Leave until it is done with the gate, so that nobody destroys it under it.
  std::mutex mu_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace korvo::net
