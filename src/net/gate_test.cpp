// The gate that a stop closes: entries, the wait for those inside, its deadline, and closers and
// leavers on different threads.
#include "net/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "net/loop.h"

namespace korvo::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Gate, CloseStopsEntriesAndWaitsForThoseInsideUntilItsDeadline) {
  Loop loop(2);
  loop.Start();
  Gate gate;
  ASSERT_TRUE(gate.TryEnter());
  ASSERT_TRUE(gate.TryEnter());
  gate.Leave();

  // One is still inside: the deadline passes first, and entries are refused from the start.
  auto t0 = Clock::now();
  EXPECT_FALSE(RunSync(loop.Executor(), gate.Close(Deadline::After(200ms))));
  EXPECT_GE(Clock::now() - t0, 190ms);
  EXPECT_FALSE(gate.TryEnter());
  EXPECT_EQ(gate.Inside(), 1u);

  // Two closers on two contexts, and the last one leaves from a third thread: both see it.
  std::vector<asio::any_io_executor> ex = loop.Executors();
  auto first = asio::co_spawn(ex[0], gate.Close(Deadline{}), asio::use_future);
  auto second = asio::co_spawn(ex[1], gate.Close(Deadline::After(10s)), asio::use_future);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  std::thread([&] { gate.Leave(); }).join();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(RunSync(loop.Executor(), gate.Close(Deadline::After(0s)))) << "empty: true at once, deadline or not";
  gate.WaitEmpty();
  loop.Stop();
}

// Entries and leaves race with Close on many threads: Close returns once nobody is inside, and
// nobody enters after that.
TEST(Gate, NobodyIsLeftInsideWhenCloseRacesWithEntries) {
  Loop loop(2);
  loop.Start();
  for (int round = 0; round < 20; ++round) {
    Gate gate;
    std::atomic<bool> returned{false};
    std::atomic<int> enteredAfterClose{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          bool after = returned.load();
          if (!gate.TryEnter()) continue;
          if (after) ++enteredAfterClose;
          gate.Leave();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    auto done = asio::co_spawn(loop.Executor(), gate.Close(Deadline{}), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(gate.Inside(), 0u);
    returned = true;
    workers.clear();
    EXPECT_EQ(enteredAfterClose.load(), 0);
    EXPECT_EQ(gate.Inside(), 0u);
  }
  loop.Stop();
}

}  // namespace
}  // namespace korvo::net
