#include "net/loop.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

namespace korvo::net {
namespace {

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

}  // namespace
}  // namespace korvo::net
