/*
 * Exercises the threading primitives: cancel tokens, a fair semaphore, a bounded channel and a set
 * of joined tasks. Tokens tie them together, since each blocking call tested here either takes one
 * or runs in a task that is handed one. Where order matters, the tests spin on a visible state,
 * such as the semaphore's count of waiters, before the next step. The short sleeps only give a
 * wrong wake-up time to show itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/joinset.h"
#include "rt/pool.h"
#include "rt/semaphore.h"

using namespace vel::rt;
using namespace std::chrono_literals;

TEST(CancelToken, ChildFollowsParentNeverTheOtherWay) {
  CancelToken parent;
  CancelToken kid = parent.child();
  CancelToken grandkid = kid.child();
  kid.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(grandkid.is_cancelled());
  CancelToken other = parent.child();
  parent.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // made after the cancel
}

// The cancel may land before the thread has begun to sleep or while it sleeps; both must return
// false promptly instead of after 60 seconds.
TEST(CancelToken, WakesASleeperAtOnce) {
  CancelToken t;
  std::atomic<bool> woke{false};
  std::thread th([&] {
    EXPECT_FALSE(sleep_for(t, 60s));
    woke = true;
  });
  t.cancel();
  th.join();
  EXPECT_TRUE(woke);
}

// A callback registered after the cancel must still run, and one registered before must run once,
// so the count is exactly 20 however the threads interleave. Children made on either side of the
// cancel must end up cancelled as well.
TEST(CancelToken, CancelRacesWithCallbacksAndChildren) {
  for (int round = 0; round < 200; ++round) {
    CancelToken t;
    std::atomic<int> fired{0};
    std::vector<CancelToken> kids;
    std::thread a([&] {
      for (int i = 0; i < 20; ++i) t.on_cancel([&] { ++fired; });
    });
    std::thread b([&] { t.cancel(); });
    for (int i = 0; i < 20; ++i) kids.push_back(t.child());
    a.join();
    b.join();
    EXPECT_EQ(fired.load(), 20);
    for (auto& k : kids) EXPECT_TRUE(k.is_cancelled());
  }
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
  Semaphore s(0);
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ths;
  // Each thread is seen in the queue before the next one starts, otherwise the arrival order would
  // be up to the scheduler.
  for (int i = 0; i < 5; ++i) {
    ths.emplace_back([&, i] {
      ASSERT_TRUE(s.acquire(CancelToken()));
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    while (s.waiting() != size_t(i + 1)) std::this_thread::yield();
  }
  // One permit at a time, waiting until its taker has recorded itself. Releasing all five at once
  // would let woken threads race for the mutex and scramble the order even with a fair semaphore.
  for (int i = 0; i < 5; ++i) {
    s.release();
    for (;;) {
      std::lock_guard lk(mu);
      if (order.size() == size_t(i + 1)) break;
    }
  }
  for (auto& t : ths) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The first in line collects permits as they come: it takes the initial 1, then 2, then 3 of 3.
// Without this a steady flow of small requests could starve a large one.
TEST(Semaphore, MultiPermitWaiterBlocksLaterWaiters) {
  Semaphore s(1);
  std::atomic<bool> big_done{false}, small_done{false};
  std::thread big([&] {
    ASSERT_TRUE(s.acquire(CancelToken(), 3));
    big_done = true;
  });
  while (s.waiting() != 1) std::this_thread::yield();
  std::thread small([&] {
    ASSERT_TRUE(s.acquire(CancelToken(), 1));
    small_done = true;
  });
  while (s.waiting() != 2) std::this_thread::yield();
  s.release();  // the big waiter now holds 2 of 3; the small one must still wait
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(big_done);
  EXPECT_FALSE(small_done);
  s.release();
  big.join();
  EXPECT_TRUE(big_done);
  EXPECT_FALSE(small_done);
  s.release();
  small.join();
  EXPECT_EQ(s.available(), 0u);
}

// The big waiter has already taken both permits towards its 5. Cancelling it must hand them to the
// next in the queue, or the small waiter would block forever and the join would hang.
TEST(Semaphore, CancelledWaiterPassesPartialPermitsOn) {
  Semaphore s(2);
  CancelToken tok;
  std::thread big([&] { EXPECT_FALSE(s.acquire(tok, 5)); });
  while (s.waiting() != 1) std::this_thread::yield();
  std::atomic<bool> got{false};
  std::thread small([&] {
    ASSERT_TRUE(s.acquire(CancelToken(), 2));
    got = true;
  });
  while (s.waiting() != 2) std::this_thread::yield();
  tok.cancel();
  big.join();
  small.join();
  EXPECT_TRUE(got);
}

TEST(Semaphore, PermitsAddedAndWithdrawnUnderLoad) {
  Semaphore s(3);
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ths;
  for (int i = 0; i < 8; ++i)
    ths.emplace_back([&] {
      while (!stop) {
        if (!s.acquire(CancelToken())) continue;
        int r = ++running;
        int p = peak.load();
        // A failed exchange reloads p with the current peak, so the loop ends once this thread's
        // value is stored or a higher one is there.
        while (r > p && !peak.compare_exchange_weak(p, r)) {
        }
        std::this_thread::yield();
        --running;
        s.release();
      }
    });
  s.release(2);  // 5 permits
  std::this_thread::sleep_for(20ms);
  // Withdraw 4 for good: afterwards at most one holder at a time.
  ASSERT_TRUE(s.acquire(CancelToken(), 4));
  // The peak so far may be as high as 5, so it is cleared to measure only the time after the
  // withdrawal.
  peak = 0;
  std::this_thread::sleep_for(30ms);
  stop = true;
  for (auto& t : ths) t.join();
  EXPECT_LE(peak.load(), 1);
  // 3 permits plus 2 added minus the 4 never given back leaves 1 once the workers have ended.
  EXPECT_EQ(s.available(), 1u);
}

// A send given up on a full channel must not leave its value behind, so 3 is missing from the
// result. Closing refuses new values, but those already queued, here 4, still reach the receiver
// before recv ends.
TEST(Channel, BoundedWithCloseAndBackpressure) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  CancelToken tok;
  std::thread sender([&] { EXPECT_FALSE(ch.send(3, tok)); });  // full: waits until cancelled
  std::this_thread::sleep_for(10ms);
  tok.cancel();
  sender.join();
  std::vector<int> got;
  std::thread recv([&] {
    while (auto v = ch.recv()) got.push_back(*v);
  });
  EXPECT_TRUE(ch.send(4));
  ch.close();
  recv.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
  EXPECT_FALSE(ch.send(5));
}

TEST(JoinSet, WaitsForAllAndCancelsAll) {
  std::atomic<int> ended{0};
  JoinSet js;
  for (int i = 0; i < 10; ++i)
    js.spawn([&](const CancelToken& t) {
      t.wait();
      ++ended;
    });
  // Each task blocks on its token, so none can have finished yet and the count is exact.
  EXPECT_EQ(js.running(), 10u);
  js.cancel_all();
  js.wait_all();
  EXPECT_EQ(ended.load(), 10);
}

TEST(WorkerPool, RunsBlockingWorkConcurrently) {
  // Forty functions that each wait for all the others: only a pool that grows can finish them.
  std::atomic<int> arrived{0};
  JoinSet js;
  for (int i = 0; i < 40; ++i)
    js.spawn([&](const CancelToken&) {
      ++arrived;
      while (arrived.load() < 40) std::this_thread::yield();
    });
  js.wait_all();
  EXPECT_EQ(arrived.load(), 40);
}
