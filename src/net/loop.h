// The agent's one event loop: a single io_context run by a fixed set of I/O threads. Everything
// that waits on the network or a clock runs on it as a coroutine or a handler, so the number of
// threads never depends on the load.
//
// What may run on an I/O thread: anything that does not block (parsing, a read of the mapped
// cache file, metrics, encoding). What may not: an fsync, a blocking network call, a lock held
// across I/O.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "net/asio.h"

namespace korvo::net {

class Loop {
 public:
  // One thread per core, at least two, so that one handler that runs long never stalls the rest.
  static size_t DefaultThreads();

  // Makes the context; no thread runs until Start.
  explicit Loop(size_t threads = DefaultThreads());
  // Stops and joins the threads if that has not happened yet.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the I/O threads. Once.
  void Start();
  // Stops the context and joins the threads: no handler runs after it returns. Work still queued
  // is dropped when the context is destroyed. Safe to call more than once; never from an I/O
  // thread.
  void Stop();

  asio::io_context& Context() { return ioc_; }
  asio::any_io_executor Executor() { return ioc_.get_executor(); }
  size_t Threads() const { return threads_; }

  // True on one of this loop's I/O threads.
  bool OnIOThread() const { return ioc_.get_executor().running_in_this_thread(); }

 private:
  mutable asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  const size_t threads_;
  std::vector<std::jthread> pool_;
};

// Runs a coroutine on ex and blocks the calling thread until it has finished; its exception, if
// any, is rethrown here. For callers that are not coroutines (operator tools, tests, and the
// parts of the agent that still have a thread of their own). Never call it from an I/O thread of
// the same loop: it would wait for itself.
template <class T>
T RunSync(asio::any_io_executor ex, awaitable<T> a) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(ex, std::move(a), [&done](std::exception_ptr e, auto... value) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(value)...);
  });
  return result.get();
}

}  // namespace korvo::net
