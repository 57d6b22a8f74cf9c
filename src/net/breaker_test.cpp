// The breaker's cycle on a fake clock: opening on the threshold, refusing, the single probe, and
// the outcomes that must not move it.
#include "net/breaker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvo::net {
namespace {

using namespace std::chrono_literals;
using Admit = Breaker::Admit;
using State = Breaker::State;

struct Fixture {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::string> changes;
  Breaker b{{.Threshold = 3, .OpenFor = 5s, .Now = [this] { return t; }},
            [this](State from, State to) { changes.push_back(std::string(StateName(from)) + ">" + StateName(to)); }};
};

TEST(Breaker, OpensOnConsecutiveFailuresThenProbesOnceAndClosesOnSuccess) {
  Fixture f;
  // A success in between resets the count.
  for (bool ok : {false, false, true, false, false}) f.b.Record(f.b.Allow(), ok);
  EXPECT_EQ(f.b.Current(), State::kClosed);
  Admit late = f.b.Allow();  // admitted before it opens; its outcome comes after
  f.b.Record(f.b.Allow(), false);
  EXPECT_EQ(f.b.Current(), State::kOpen);
  EXPECT_EQ(f.b.Allow(), Admit::kRefused);
  f.b.Record(late, true);  // only the probe decides
  EXPECT_EQ(f.b.Current(), State::kOpen);

  f.t += 5s;
  Admit probe = f.b.Allow();
  ASSERT_EQ(probe, Admit::kProbe);
  EXPECT_EQ(f.b.Allow(), Admit::kRefused);  // one probe at a time
  f.b.Record(probe, true);
  EXPECT_EQ(f.b.Current(), State::kClosed);
  EXPECT_EQ(f.b.Allow(), Admit::kCall);
  EXPECT_EQ(f.changes, (std::vector<std::string>{"closed>open", "open>probing", "probing>closed"}));
}

TEST(Breaker, AFailedOrLostProbeOpensItAgain) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.b.Record(f.b.Allow(), false);
  f.t += 5s;
  f.b.Record(f.b.Allow(), false);  // the probe fails: open for another 5 s
  EXPECT_EQ(f.b.Current(), State::kOpen);
  f.t += 4s;
  EXPECT_EQ(f.b.Allow(), Admit::kRefused);
  f.t += 1s;
  ASSERT_EQ(f.b.Allow(), Admit::kProbe);
  // A probe that never reports is replaced once OpenFor has passed.
  f.t += 4s;
  EXPECT_EQ(f.b.Allow(), Admit::kRefused);
  f.t += 1s;
  Admit second = f.b.Allow();
  ASSERT_EQ(second, Admit::kProbe);
  f.b.Record(second, true);
  EXPECT_EQ(f.b.Current(), State::kClosed);
  EXPECT_EQ(f.changes, (std::vector<std::string>{"closed>open", "open>probing", "probing>open", "open>probing",
                                                 "probing>closed"}));
}

TEST(Breaker, MarkedHealthyItClosesAtOnceAndTheProbeOutDecidesNothing) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.b.Record(f.b.Allow(), false);
  f.b.MarkHealthy();
  EXPECT_EQ(f.b.Allow(), Admit::kCall);
  for (int i = 0; i < 3; ++i) f.b.Record(f.b.Allow(), false);
  f.t += 5s;
  Admit probe = f.b.Allow();
  ASSERT_EQ(probe, Admit::kProbe);
  f.b.MarkHealthy();
  f.b.Record(probe, false);
  EXPECT_EQ(f.b.Current(), State::kClosed);
  // The failures before count no more: it takes three new ones.
  for (int i = 0; i < 2; ++i) f.b.Record(f.b.Allow(), false);
  f.b.MarkHealthy();
  f.b.Record(f.b.Allow(), false);
  EXPECT_EQ(f.b.Current(), State::kClosed);
  EXPECT_EQ(f.changes, (std::vector<std::string>{"closed>open", "open>closed", "closed>open", "open>probing",
                                                 "probing>closed"}));
}

TEST(Breaker, JitterShortensTheOpenTimeWithinItsFraction) {
  std::chrono::steady_clock::time_point t{};
  Breaker b({.Threshold = 1, .OpenFor = 10s, .Jitter = 0.5, .Now = [&] { return t; }});
  b.Record(b.Allow(), false);
  t += 4999ms;
  EXPECT_EQ(b.Allow(), Admit::kRefused);
  t += 5001ms;
  EXPECT_EQ(b.Allow(), Admit::kProbe);
}

// Callers on many threads at once: the changes reach the hook one at a time and in order (each
// starts where the last ended), so a gauge it sets ends with the breaker's state.
TEST(Breaker, ChangesReachTheHookInOrderFromManyThreads) {
  std::vector<std::pair<State, State>> changes;  // written by the hook only
  Breaker b({.Threshold = 2, .OpenFor = 200us}, [&](State from, State to) { changes.emplace_back(from, to); });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&b, t] {
        std::minstd_rand rng(t);
        for (int i = 0; i < 20000; ++i) {
          Admit a = b.Allow();
          if (a != Admit::kRefused) b.Record(a, rng() % 3 == 0);
        }
      });
    }
  }
  ASSERT_GT(changes.size(), 10u);
  State at = State::kClosed;
  for (const auto& [from, to] : changes) {
    ASSERT_EQ(from, at) << StateName(from) << ">" << StateName(to);
    at = to;
  }
  EXPECT_EQ(at, b.Current());
}

}  // namespace
}  // namespace korvo::net
