#include "httpcheck/worker_pool.h"

#include <utility>

namespace korvo::httpcheck {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::nanoseconds idleTime)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), idleTime_(idleTime) {}

WorkerPool::~WorkerPool() {
  std::list<std::jthread> all;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    all.splice(all.end(), threads_);
    all.splice(all.end(), exited_);
  }
  cv_.notify_all();
  all.clear();  // joins
  dropped.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  joinExited();
  std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  // Every waiting task beyond the idle threads needs a thread of its own.
  if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
    auto it = threads_.emplace(threads_.end());
    *it = std::jthread([this, it] { run(it); });
  } else {
    cv_.notify_one();
  }
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::Waiting() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void WorkerPool::joinExited() {
  std::list<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(exited_);
  }
  done.clear();
}

void WorkerPool::run(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty() && !stopping_) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idleTime_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        // Idle for long enough: leave the handle for someone else to join.
        exited_.splice(exited_.end(), threads_, self);
        return;
      }
    }
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever it holds is released before the thread waits again
    lock.lock();
  }
}

}  // namespace korvo::httpcheck
