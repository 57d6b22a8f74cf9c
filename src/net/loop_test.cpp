// The event loop: its thread count, its handler of last resort and the memory reserve.
#include "net/loop.h"

#include <sched.h>
#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>

#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "base/memory_reserve.h"

// Allocation that fails on demand, on one thread: what an I/O thread meets when memory runs out.
namespace {
thread_local bool failAllocations = false;
thread_local size_t allocations = 0;
}

void* operator new(size_t n) {
  ++allocations;
  if (!failAllocations) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  }
  if (std::new_handler h = std::get_new_handler()) {
    failAllocations = false;  // the handler gave memory back: the next try succeeds
    h();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace korvo::net {
namespace {

// Work left on one context at the end that holds an object of another: the second context's
// pending coroutine owns a timer of the first, which is destroyed with the coroutine after the
// loop has stopped. (ASan: a use after free when the first context went first.)
TEST(Loop, WorkLeftAcrossContextsIsDestroyedBeforeAnyContext) {
  auto loop = std::make_unique<Loop>(2);
  loop->Start();
  std::vector<asio::any_io_executor> ex = loop->Executors();
  std::promise<void> waiting;
  asio::co_spawn(
      ex[1],
      [&]() -> awaitable<void> {
        asio::steady_timer other(ex[0]);  // of the first context, held by this frame
        other.expires_after(std::chrono::hours(1));
        other.async_wait([](const boost::system::error_code&) {});
        asio::steady_timer mine(ex[1]);
        mine.expires_after(std::chrono::hours(1));
        waiting.set_value();
        co_await mine.async_wait(use_awaitable);
      },
      asio::detached);
  waiting.get_future().wait();
  loop.reset();
}

TEST(Loop, ThreadsFollowTheCoresThisProcessMayUse) {
  for (auto [cores, threads] : std::vector<std::pair<size_t, size_t>>{
           {1, 2}, {2, 2}, {5, 2}, {6, 3}, {8, 4}, {15, 4}, {64, 4}}) {
    EXPECT_EQ(Loop::ThreadsFor(cores), threads) << cores << " cores";
  }

  // A thread confined to one core (as CPUAffinity= or taskset confine the service) counts one,
  // however many the machine has.
  size_t confined = 0;
  std::thread([&confined] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &mine)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    confined = Loop::UsableCores();
  }).join();
  EXPECT_EQ(confined, 1u);
  EXPECT_GE(Loop::UsableCores(), 1u);
}

// A handler that throws because memory ran out must not end the I/O thread: the loop's handler
// of last resort logs without allocating (every allocation on the thread fails meanwhile) and the
// thread goes on with the next handler.
// Reserved ahead, the states of the next descriptors are made already: watching that many at once
// allocates nothing more, and the reserve leaves no descriptor open.
TEST(Loop, ReservedDescriptorsAreMadeAhead) {
  auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  Loop loop(1);
  loop.Start();
  constexpr size_t kN = 200;
  // Allocations made while kN descriptors are watched at once on the loop's thread.
  auto watchMany = [&](size_t count) {
    std::promise<size_t> made;
    asio::post(loop.Executor(), [&] {
      size_t n = 0;
      {
        std::vector<asio::posix::stream_descriptor> held;
        held.reserve(count);
        const size_t before = allocations;
        for (size_t i = 0; i < count; ++i) held.emplace_back(loop.Executor()).assign(::eventfd(0, EFD_CLOEXEC));
        n = allocations - before;
      }  // closed
      made.set_value(n);
    });
    return made.get_future().get();
  };
  EXPECT_GE(watchMany(kN), kN);  // the states the loop had none of, kept from now on
  const auto fds = openFds();
  loop.ReserveDescriptors(2 * kN);
  EXPECT_EQ(watchMany(2 * kN), 0u);
  EXPECT_EQ(openFds(), fds);
  loop.Stop();
}

TEST(Loop, AnIOThreadOutlivesMemoryRunningOut) {
  Loop loop(1);
  loop.Start();
  asio::post(loop.Executor(), [] {
    failAllocations = true;
    throw std::bad_alloc();
  });
  std::promise<bool> next;
  asio::post(loop.Executor(), [&next] {
    const bool stillFailing = failAllocations;
    failAllocations = false;
    next.set_value(stillFailing);
  });
  auto ran = next.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran.get()) << "the handler of last resort allocated";
  loop.Stop();
}

// A blocking wait on an I/O thread would wait for itself (or stall every connection of the
// thread): the process ends with a line naming the call instead of hanging.
void runSyncOnAnIOThread() {
  Loop loop(1);
  loop.Start();
  auto inner = []() -> awaitable<int> { co_return 1; };
  auto outer = [&loop, inner]() -> awaitable<int> { co_return RunSync(loop.Executor(), inner()); };
  RunSync(loop.Executor(), outer());
}

TEST(LoopDeathTest, RunSyncOnAnIOThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(runSyncOnAnIOThread(), "blocking call on an I/O thread: RunSync");
}

// The reserve is given back when an allocation first fails, so that the allocation succeeds, and
// taken again once memory is to be had.
TEST(Loop, MemoryReserveIsGivenBackOnceAndTakenAgain) {
  ASSERT_TRUE(InstallMemoryReserve(size_t{1} << 20));
  EXPECT_TRUE(MemoryReserveHeld());
  failAllocations = true;
  auto* kept = new std::string(100, 'x');  // the first try fails, the reserve goes, the second succeeds
  failAllocations = false;
  EXPECT_FALSE(MemoryReserveHeld());
  EXPECT_EQ(kept->size(), 100u);
  delete kept;
  RefillMemoryReserve();
  EXPECT_TRUE(MemoryReserveHeld());
  std::set_new_handler(nullptr);
}

}  // namespace
}  // namespace korvo::net
