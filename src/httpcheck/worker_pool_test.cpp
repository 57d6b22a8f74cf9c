#include "httpcheck/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <vector>

namespace korvo::httpcheck {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(WorkerPool, GrowsToTheCapQueuesInOrderAndShrinks) {
  WorkerPool pool(4, 200ms);
  std::counting_semaphore<> release(0);
  std::latch started(4);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&] {
      started.count_down();
      release.acquire();
    });
  }
  started.wait();  // four blocked tasks: four threads
  EXPECT_EQ(pool.Threads(), 4u);
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool.Threads(), 4u);  // the cap holds; the rest wait
  EXPECT_EQ(pool.Waiting(), 3u);
  release.release(1);  // one thread frees up and takes the waiting tasks in order
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  release.release(3);
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));  // idle threads end
  // And it grows again afterwards.
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, DestructorWaitsForRunningTasksAndDropsWaitingOnes) {
  std::atomic<int> finished{0};
  auto dropped = std::make_shared<int>(0);
  {
    WorkerPool pool(1, 10s);
    std::latch started(1);
    pool.Submit([&] {
      started.count_down();
      std::this_thread::sleep_for(100ms);
      finished++;
    });
    started.wait();
    pool.Submit([&, dropped] { finished += 100; });
  }
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(dropped.use_count(), 1);  // the waiting task's callable was destroyed
}

}  // namespace
}  // namespace korvo::httpcheck
