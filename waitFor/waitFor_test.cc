#include "waitFor/waitFor.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using waitFor::Clock;

TEST(WaitUntil, TrueAtOnceReturnsWithoutSleepingEvenPastDeadline) {
  int calls = 0;
  auto start = Clock::now();
  auto err = waitFor::WaitUntil(
      [&] {
        ++calls;
        return errors::Result{true, errors::Error()};
      },
      Clock::now() - 1h, 60s);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 60s);  // shorter than one interval: no sleep
}

TEST(WaitUntil, ConditionErrorWinsOverTruthAndStopsAtOnce) {
  auto boom = errors::New("boom");
  int calls = 0;
  auto err = waitFor::WaitFor([&] { ++calls; return errors::Result{true, boom}; }, 1h, 1ms);
  EXPECT_TRUE(err == boom);
  EXPECT_EQ(calls, 1);
}

TEST(WaitFor, ZeroTimeoutCallsOnceThenTimesOut) {
  int calls = 0;
  auto err = waitFor::WaitFor([&] { ++calls; return errors::Result{false, errors::Error()}; }, 0ns, 1ms);
  EXPECT_TRUE(err == waitFor::ErrTimedout);
  EXPECT_EQ(err.Text(), "Timedout");
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 2);
}

TEST(WaitFor, PollsUntilConditionHolds) {
  int calls = 0;
  auto err = waitFor::WaitFor([&] { return errors::Result{++calls == 5, errors::Error()}; }, 10s, 1ms);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 5);
}

TEST(WaitFor, TimesOutOnlyAfterAnUnmetCallPastTheDeadline) {
  std::vector<Clock::time_point> calls;
  auto deadline = Clock::now() + 50ms;
  auto err = waitFor::WaitUntil([&] { calls.push_back(Clock::now()); return errors::Result{false, errors::Error()}; },
                                deadline, 20ms);
  EXPECT_TRUE(err == waitFor::ErrTimedout);
  // A loaded machine may run the first call only past the deadline: then it is the only one.
  ASSERT_GE(calls.size(), 1u);
  EXPECT_GT(Clock::now(), deadline);
  // Every call but the last came before the deadline; the last may come after it.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_LE(calls[i], deadline) << i;
}

}  // namespace
