// A pool of threads for work that may block (checks wait on the network for up to 3 s): it starts
// a thread whenever a task arrives and no thread is free, up to a cap; beyond the cap tasks wait
// in order. A thread that has had nothing to do for the idle time ends.
//
// Thread safety: Submit may be called from any thread. The destructor waits for running tasks
// and drops those still waiting (their callables are destroyed unrun).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvo::httpcheck {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::nanoseconds idleTime);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads alive now, and tasks waiting for a thread.
  size_t Threads();
  size_t Waiting();

 private:
  void run(std::list<std::jthread>::iterator self);
  void joinExited();

  const size_t maxThreads_;
  const std::chrono::nanoseconds idleTime_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::jthread> threads_;
  std::list<std::jthread> exited_;  // ended on their own; joined by the next Submit or the destructor
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korvo::httpcheck
