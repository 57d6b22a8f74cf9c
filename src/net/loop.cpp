#include "net/loop.h"

#include "base/log.h"
#include "base/thread.h"

namespace korvo::net {

size_t Loop::DefaultThreads() { return std::max<size_t>(2, std::thread::hardware_concurrency()); }

Loop::Loop(size_t threads) : ioc_(static_cast<int>(std::max<size_t>(threads, 1))), threads_(std::max<size_t>(threads, 1)) {}

Loop::~Loop() { Stop(); }

void Loop::Start() {
  if (!pool_.empty()) return;
  work_.emplace(ioc_.get_executor());
  for (size_t i = 0; i < threads_; ++i) {
    // Stop signals belong to the entry point's wait, never to an I/O thread.
    pool_.push_back(StartThread<std::jthread>([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          // Handlers report failures as values; this is the last resort (memory exhausted), and
          // serving goes on.
          Logf("net: {}", e.what());
        }
      }
    }));
  }
}

void Loop::Stop() {
  work_.reset();
  ioc_.stop();
  pool_.clear();  // joins
}

}  // namespace korvo::net
