// The per-context part of a client that the whole agent shares (the resolver, the HTTP client):
// one part for each of the loop's contexts, made once and touched only by the thread that runs
// that context (see the rule in loop.h), so a part needs neither a lock nor a strand.
//
// A coroutine finds the part of the context it runs on with Mine, and hands work to a part by
// posting to that part's executor. A caller off the loop (a tool, a test, a thread of its own)
// is given the first part, whose work still runs on the first context's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "net/asio.h"

namespace korvo::net {

// The context an executor runs its work on.
template <class Executor>
asio::execution_context* ContextOf(const Executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

template <class T>
class PerContext {
 public:
  // One part for each executor, made by make(executor, index); at least one executor. A part is
  // never moved, so what it hands out (its address, to a handler) stays valid for its life.
  template <class Make>
  PerContext(const std::vector<asio::any_io_executor>& executors, Make&& make) {
    for (size_t i = 0; i < executors.size(); ++i)
      slots_.push_back(Slot{ContextOf(executors[i]), executors[i], make(executors[i], i)});
  }
  PerContext(const PerContext&) = delete;
  PerContext& operator=(const PerContext&) = delete;

  // The index of the part that belongs to the context ex runs on; 0 when ex is none of them.
  size_t IndexOf(const asio::any_io_executor& ex) const {
    asio::execution_context* home = ContextOf(ex);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].home == home) return i;
    }
    return 0;
  }
  // The part of the context ex runs on (the caller's own, for a coroutine's executor).
  T& Mine(const asio::any_io_executor& ex) { return *slots_[IndexOf(ex)].part; }

  size_t Size() const { return slots_.size(); }
  T& operator[](size_t i) { return *slots_[i].part; }
  // The executor of part i: where the work of that part must run.
  const asio::any_io_executor& ExecutorOf(size_t i) const { return slots_[i].ex; }

 private:
  struct Slot {
    asio::execution_context* home;
    asio::any_io_executor ex;
    std::unique_ptr<T> part;
  };
  std::vector<Slot> slots_;
};

}  // namespace korvo::net
