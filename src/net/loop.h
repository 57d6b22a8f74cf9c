// The agent's event loop: a fixed set of I/O threads, each running an io_context of its own.
// Everything that waits on the network or a clock runs on it as a coroutine or a handler, so the
// number of threads never depends on the load.
//
// Why a context per thread rather than one context shared by all: a shared context hands every
// ready handler to whichever thread is free, so one connection's requests hop between threads
// and a thread is woken for nearly every one of them. With a context per thread, a connection
// stays on the thread it was given (Next deals them out in turn) and its requests are served
// without a wake-up.
//
// The one rule for shared state:
//   - An object lives on one context and is touched only by the thread that runs it. Another
//     thread that needs it posts to that context (or, for a coroutine, awaits work posted there).
//     A context has exactly one thread, so no object on the loop needs a strand or a lock.
//   - A client that every connection uses (the resolver, the HTTP client) keeps one part for each
//     context (PerContext, per_context.h); a coroutine uses the part of the context it runs on.
//     A service's connections are listed per context the same way (service.h).
//   - What must be shared by threads of different contexts, or with a thread off the loop (the
//     cache's store, the metrics, the log, the reporter's queue, a service's gates), says how in its own header, and
//     its locks carry the thread-safety annotations of base/thread_safety.h, which the clang
//     build checks.
//
// What may run on an I/O thread: anything that does not block (parsing, a read of the mapped
// cache file, metrics, encoding). What may not: an fsync, a blocking network call, a lock held
// across I/O, a wait for other work on the loop (RunSync, Stop), which fails loudly there.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/asio.h"

namespace korvo::net {

class Loop {
 public:
  // One thread for every two usable cores, at least two, so that one handler that runs long never
  // stalls the rest, and at most four. Not one per core: a thread with a single busy connection
  // sleeps and is woken for each of its requests, and on a virtual machine that wake-up costs more
  // than the request; a thread serving several connections finds several ready at each wait. The
  // README has the measurements behind the rule.
  static size_t DefaultThreads();
  // The rule above, for a given number of cores.
  static size_t ThreadsFor(size_t cores);
  // The cores this process may run on (its affinity mask).
  static size_t UsableCores();
  static constexpr size_t kMinThreads = 2;
  static constexpr size_t kMaxThreads = 4;

  // Makes the contexts; no thread runs until Start.
  explicit Loop(size_t threads = DefaultThreads());
  // Stops and joins the threads if that has not happened yet.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the I/O threads. Once.
  void Start();
  // Stops the contexts and joins the threads: no handler runs after it returns. Work still queued
  // is dropped when the contexts are destroyed. Safe to call more than once; never from an I/O
  // thread.
  void Stop();

  // True on an I/O thread of any Loop.
  static bool OnIOThread();
  // Ends the process with a line naming what was called when the calling thread is an I/O thread:
  // for a call that blocks until other work on the loop is done, which there would wait for
  // itself or stall every connection of the thread.
  static void AssertOffIOThread(const char* what) noexcept;

  // The first context: the home of work that belongs to no connection (the reporter's worker).
  asio::any_io_executor Executor() { return contexts_.front()->get_executor(); }
  // The context for a new connection: each in turn. Every context runs on exactly one thread, so
  // the handlers of one connection never run at the same time, without a strand.
  asio::any_io_executor Next();
  // Every context, for a client that spreads its work over all of them.
  std::vector<asio::any_io_executor> Executors();
  size_t Size() const { return contexts_.size(); }

  // Room in every context for n more descriptors watched at once, made now and side by side. A
  // context keeps the state of every descriptor it has watched for good (a freed state waits for
  // the next descriptor), and a state made in the middle of a flood of connections, among their
  // buffers, holds its page of memory once the flood has freed everything around it: ten
  // thousand connections kept 35 MiB that way. Made in blocks ahead of them instead, the states
  // lie together and take a few pages. Posted to each context, where it opens and closes n
  // descriptors (fewer when descriptors run short); from any thread.
  void ReserveDescriptors(size_t n);

 private:
  // An io_context whose shutdown the loop calls itself. Work left on one context at the end may
  // hold objects of another (a coroutine of one context holding a timer of the other); every
  // context is shut down (its pending work destroyed) before any is destroyed, so such an object
  // never outlives its context.
  class context : public asio::io_context {
   public:
    using io_context::io_context;
    void Shutdown() { shutdown(); }
  };
  std::vector<std::unique_ptr<context>> contexts_;
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> work_;
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> pool_;
};

// Runs a coroutine on ex and blocks the calling thread until it has finished; its exception, if
// any, is rethrown here. For callers that are not coroutines (the entry point, operator tools,
// tests). Never from an I/O thread (the process ends there): it would wait for itself or hold up
// every connection of that thread.
template <class T>
T RunSync(asio::any_io_executor ex, awaitable<T> a) {
  Loop::AssertOffIOThread("RunSync");
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(ex, std::move(a), [&done](std::exception_ptr e, auto... value) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(value)...);
  });
  return result.get();
}

}  // namespace korvo::net
