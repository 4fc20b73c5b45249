// The worker pool: order, the task's limit, pause and cancel, and workers that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "run_pool.h"

using namespace vel;

namespace {

// Counts how many workers run at once; each worker waits until the test lets it go.
struct Gauge {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, released = 0;
  std::vector<int> order;

  void enter(int item) {
    std::unique_lock lk(mu);
    order.push_back(item);
    peak = std::max(peak, ++running);
    cv.notify_all();
  }
  void leave() {
    std::lock_guard lk(mu);
    --running;
  }
};

}  // namespace

TEST(RunPool, LimitBoundsTheWorkersAndItemsGoInOrder) {
  for (uint64_t limit : {0u, 1u, 4u}) {
    Task task;
    task.limit = limit;
    Gauge g;
    std::vector<int> items(10);
    for (int i = 0; i < 10; ++i) items[size_t(i)] = i;
    auto r = run_pool<int>(task, items, [&](int i) -> PoolWorker {
      return [&g, i] {
        g.enter(i);
        // Long enough for the pool to try starting more than it may.
        std::this_thread::yield();
        g.leave();
      };
    });
    ASSERT_TRUE(r);
    EXPECT_LE(g.peak, int(limit == 0 ? 1 : limit)) << limit;
    ASSERT_EQ(g.order.size(), 10u);
    if (limit <= 1) {
      for (int i = 0; i < 10; ++i) EXPECT_EQ(g.order[size_t(i)], i);
    }
    EXPECT_EQ(task.active.load(), 0u);
  }
}

TEST(RunPool, HoldsTheLimitWhileWorkersAreBusy) {
  Task task;
  task.limit = 4;
  Gauge g;
  std::atomic<bool> go{false};
  std::thread pool([&] {
    auto r = run_pool<int>(task, std::vector<int>(10, 0), [&](int) -> PoolWorker {
      return [&] {
        g.enter(0);
        std::unique_lock lk(g.mu);
        g.cv.wait(lk, [&] { return go.load(); });
        --g.running;
      };
    });
    EXPECT_TRUE(r);
  });
  {
    std::unique_lock lk(g.mu);
    g.cv.wait(lk, [&] { return g.running == 4; });
    EXPECT_EQ(g.order.size(), 4u);
  }
  {
    std::lock_guard lk(g.mu);
    go = true;
    g.cv.notify_all();
  }
  pool.join();
  EXPECT_EQ(g.peak, 4);
  EXPECT_EQ(g.order.size(), 10u);
}

// Threads go on with the next item themselves; a limit lowered meanwhile must still hold for
// every item started after it.
TEST(RunPool, ALoweredLimitHoldsForTheItemsStartedAfterIt) {
  Task task;
  task.limit = 4;
  Gauge g;
  std::atomic<bool> go{false};
  int late_peak = 0;
  std::thread pool([&] {
    std::vector<int> items(20);
    for (int i = 0; i < 20; ++i) items[size_t(i)] = i;
    auto r = run_pool<int>(task, items, [&](int i) -> PoolWorker {
      return [&, i] {
        g.enter(i);
        std::unique_lock lk(g.mu);
        if (i >= 4) late_peak = std::max(late_peak, g.running);
        g.cv.wait(lk, [&] { return go.load(); });
        --g.running;
      };
    });
    EXPECT_TRUE(r);
  });
  {
    std::unique_lock lk(g.mu);
    g.cv.wait(lk, [&] { return g.running == 4; });
    task.limit = 1;
    go = true;
    g.cv.notify_all();
  }
  pool.join();
  EXPECT_EQ(late_peak, 1);
  ASSERT_EQ(g.order.size(), 20u);
  for (int i = 4; i < 20; ++i) EXPECT_EQ(g.order[size_t(i)], i);
}

TEST(RunPool, CancelStopsRunningWorkersAndStartsNoMore) {
  Task task;
  task.limit = 2;
  std::atomic<int> started{0}, finished{0};
  std::thread pool([&] {
    auto r = run_pool<int>(task, std::vector<int>(50, 0), [&](int) -> PoolWorker {
      return [&] {
        ++started;
        task.cancel.wait();  // a worker that only stops when the task does
        ++finished;
      };
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Đã huỷ");
  });
  while (started.load() < 2) std::this_thread::yield();
  task.cancel.cancel();
  pool.join();
  EXPECT_EQ(started.load(), 2);
  // The pool waits at most a cycle for them; they end on their own.
  while (finished.load() < started.load()) std::this_thread::yield();
}

// A worker whose Drive create a cancel does not cut is waited for, with a cycle after it to count
// what it made; meanwhile the stage tells why the cancel takes a while.
TEST(RunPool, CancelWaitsForCreatesThatCannotBeCut) {
  Task task;
  task.limit = 2;
  std::atomic<bool> release{false}, recorded{false}, returned{false};
  std::atomic<int> started{0};
  std::thread pool([&] {
    auto r = run_pool<int>(task, std::vector<int>{0, 1}, [&](int i) -> PoolWorker {
      return [&, i] {
        if (i == 1) {
          ++started;
          task.cancel.wait();
          return;
        }
        ++task.uncut;
        ++started;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --task.uncut;
        recorded = true;
      };
    });
    EXPECT_FALSE(r);
    EXPECT_TRUE(recorded.load());
    returned = true;
  });
  while (started.load() < 2) std::this_thread::yield();
  task.cancel.cancel();
  for (int i = 0; i < 30000 && task.get_stage().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(task.get_stage(), "Đang huỷ: chờ Google trả lời cho 1 tệp đang gửi…");
  EXPECT_FALSE(returned.load());
  release = true;
  pool.join();
}

TEST(RunPool, PausedTaskStartsNothingAndStillCancels) {
  Task task;
  task.limit = 4;
  task.paused = true;
  std::atomic<int> started{0};
  std::thread pool([&] {
    auto r = run_pool<int>(task, std::vector<int>(5, 0), [&](int) -> PoolWorker { return [&] { ++started; }; });
    EXPECT_FALSE(r);
  });
  task.cancel.cancel();
  pool.join();
  EXPECT_EQ(started.load(), 0);
}

TEST(RunPool, ThrowingWorkersAndAnEmptyListDoNotStopThePool) {
  Task task;
  task.limit = 3;
  std::atomic<int> ran{0};
  auto r = run_pool<int>(task, std::vector<int>(7, 0), [&](int) -> PoolWorker {
    return [&] {
      ++ran;
      throw std::runtime_error("boom");
    };
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(ran.load(), 7);
  EXPECT_TRUE(run_pool<int>(task, {}, [](int) -> PoolWorker { return [] {}; }));
}
