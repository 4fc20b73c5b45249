/*
 * Drives auto_tune_threads with a hand-moved clock and checks the thread limit it leaves on the
 * task. Each step advances the clock, adds bytes to the task and lets the tuner compare the new
 * speed with the reference in its TunerState. The limit climbs while speed grows, falls back on a
 * drop and is halved after retries, and a hold counter makes the tuner sit out some looks.
 */
#include <gtest/gtest.h>

#include "task.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {
struct TunerFixture : ::testing::Test {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  TaskRegistry reg{3};
  TaskPtr task;
  void SetUp() override {
    // Set before the task is created, so that times taken from then on come from the manual clock.
    rt::set_clock(clock);
    task = add_task(reg, "up", "t", "d", 0, true);
  }
  // Later tests would otherwise run on a clock that stands still.
  void TearDown() override { rt::set_clock(std::make_shared<rt::SystemClock>()); }
  // Moves `bytes` in `secs` seconds, then lets the tuner look.
  void step(TunerState& st, uint64_t bytes, std::chrono::milliseconds d = 4000ms, uint64_t pending = 1000) {
    clock->advance(d);
    task->done += bytes;
    auto_tune_threads(st, *task, pending);
  }
};
}  // namespace

TEST_F(TunerFixture, GrowsWhileEachStepIsFaster) {
  auto st = TunerState::start(*task);
  std::vector<uint64_t> seen{task->limit.load()};
  uint64_t bytes = 1000;
  for (int i = 0; i < 7; ++i) {
    step(st, bytes);
    bytes = bytes * 2;
    seen.push_back(task->limit.load());
  }
  // Each step adds half, rounded down: 9 + 4 = 13, 13 + 6 = 19. From 28 it would be 42, which the
  // cap cuts to 32.
  EXPECT_EQ(seen, (std::vector<uint64_t>{4, 6, 9, 13, 19, 28, 32, 32}));
  EXPECT_EQ(st.hold, 4u);  // at the cap a faster step only holds
  auto log = task->log_lines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("Tự động: 4 → 6 luồng (250 B/s)"), std::string::npos) << log[0];
}

TEST_F(TunerFixture, WaitsFourSecondsBetweenLooks) {
  auto st = TunerState::start(*task);
  // 3.9 s is too short for a look, but the bytes stay counted: 100 ms later the 4 s are full and
  // the limit grows without new data.
  step(st, 1000, 3900ms);
  EXPECT_EQ(task->limit.load(), 4u);
  step(st, 0, 100ms);
  EXPECT_EQ(task->limit.load(), 6u);
}

TEST_F(TunerFixture, DropFallsBackAndHoldsFive) {
  auto st = TunerState::start(*task);
  step(st, 4000);  // 4 -> 6, reference 1000 B/s
  step(st, 8000);  // 6 -> 9, last_good 6
  ASSERT_EQ(task->limit.load(), 9u);
  // 1000 bytes in 4 s is 250 B/s against 2000 B/s before.
  step(st, 1000);  // much slower: back to 6
  EXPECT_EQ(task->limit.load(), 6u);
  // These looks see 25000 B/s, far faster than before, yet the hold uses them up.
  for (int i = 0; i < 5; ++i) step(st, 100000);
  EXPECT_EQ(task->limit.load(), 6u);
  step(st, 1000000);  // the fifth quiet look set the reference; now faster again
  EXPECT_EQ(task->limit.load(), 9u);
}

TEST_F(TunerFixture, RetriesHalveTheCount) {
  struct {
    // Halving rounds down, 5 to 2, and never goes below 2, so even 1 becomes 2.
    uint64_t m, want;
  } cases[] = {{16, 8}, {5, 2}, {1, 2}, {32, 16}};
  for (auto c : cases) {
    auto st = TunerState::start(*task);
    task->limit = c.m;
    task->retries = 3;
    step(st, 1000, 4000ms, 0);  // retries count even with nothing pending
    EXPECT_EQ(task->limit.load(), c.want) << c.m;
    EXPECT_EQ(st.hold, 2u);
    EXPECT_EQ(task->retries.load(), 0u);
  }
}

TEST_F(TunerFixture, NothingChangesWhenOffPausedOrFewPending) {
  auto st = TunerState::start(*task);
  task->auto_threads = false;
  task->retries = 2;
  step(st, 1000);
  EXPECT_EQ(task->limit.load(), 4u);
  // With tuning off, the retries are not even consumed.
  EXPECT_EQ(task->retries.load(), 2u);
  task->auto_threads = true;
  task->paused = true;
  step(st, 1000);
  EXPECT_EQ(task->limit.load(), 4u);
  task->paused = false;
  task->retries = 0;
  step(st, 1000, 4000ms, 3);  // fewer pending than the limit
  EXPECT_EQ(task->limit.load(), 4u);
  EXPECT_EQ(st.hold, 0u);
}

// A speed of zero is not taken as a drop: 4, 6, 9.
TEST_F(TunerFixture, NoBytesStillClimbs) {
  auto st = TunerState::start(*task);
  step(st, 0);
  step(st, 0);
  EXPECT_EQ(task->limit.load(), 9u);
}
