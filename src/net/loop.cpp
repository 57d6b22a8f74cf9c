// The event loop's threads and contexts.
#include "net/loop.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/log.h"
#include "base/thread.h"

namespace korvo::net {
namespace {

thread_local bool onIOThread = false;

}  // namespace

size_t Loop::DefaultThreads() { return ThreadsFor(UsableCores()); }

size_t Loop::ThreadsFor(size_t cores) { return std::clamp<size_t>(cores / 2, kMinThreads, kMaxThreads); }

size_t Loop::UsableCores() {
  // The affinity mask, not the machine: a service confined to two cores (CPUAffinity=, taskset)
  // must not run as many threads as the host has cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

Loop::Loop(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) {
    // Each context is run by one thread: the hint lets it skip the work of sharing.
    contexts_.push_back(std::make_unique<context>(1));
  }
  work_.resize(threads);
}

Loop::~Loop() {
  Stop();
  for (auto& c : contexts_) c->Shutdown();
}

void Loop::Start() {
  if (!pool_.empty()) return;
  for (size_t i = 0; i < contexts_.size(); ++i) {
    asio::io_context& ioc = *contexts_[i];
    work_[i].emplace(ioc.get_executor());
    // Stop signals belong to the entry point's wait, never to an I/O thread.
    pool_.push_back(StartThread<std::jthread>([&ioc] {
      onIOThread = true;
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          // Handlers report failures as values; this is the last resort (memory exhausted), and
          // serving goes on. Nothing here may allocate: formatting the line could fail again and
          // throw out of the thread, which would end the process.
          LogRaw("net: ", e.what());
        } catch (...) {
          LogRaw("net: unknown exception in a handler");
        }
      }
    }));
  }
}

bool Loop::OnIOThread() { return onIOThread; }

void Loop::AssertOffIOThread(const char* what) noexcept {
  if (!onIOThread) return;
  LogRaw("net: blocking call on an I/O thread: ", what);
  std::abort();
}

void Loop::Stop() {
  AssertOffIOThread("Loop::Stop");
  for (auto& w : work_) w.reset();
  for (auto& c : contexts_) c->stop();
  pool_.clear();  // joins
}

asio::any_io_executor Loop::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Loop::ReserveDescriptors(size_t n) {
  for (auto& c : contexts_) {
    asio::post(c->get_executor(), [ex = c->get_executor(), n] {
      try {
        // Watched all at once, so that every state the context has no free one for is made now,
        // one after the other; closed again at the end, their states wait for connections.
        std::vector<asio::posix::stream_descriptor> held;
        held.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
          if (fd < 0) break;
          boost::system::error_code ec;
          held.emplace_back(ex).assign(fd, ec);
          if (ec) {
            held.pop_back();
            ::close(fd);
            break;
          }
        }
      } catch (const std::exception&) {
        // Memory ran out: what was not made now is made when it is needed.
      }
    });
  }
}

std::vector<asio::any_io_executor> Loop::Executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

}  // namespace korvo::net
