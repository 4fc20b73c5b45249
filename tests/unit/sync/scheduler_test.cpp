// The scheduler's due test, pruning and loop, with the clock moved by hand; nothing sleeps.
#include <atomic>

#include "service_state.h"
#include "sync_fixture.h"

using namespace vel;
using namespace vel::test;

namespace {

class SchedulerTest : public SyncTest {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  const int64_t now = 1'800'000'000;

  void SetUp() override {
    SyncTest::SetUp();
    rt::set_clock(clock);
    clock->set_unix_ms(now * 1000);
    set_session_token(*app->svc, std::string("phiên"));
  }
  void TearDown() override {
    SyncTest::TearDown();
    rt::set_clock(std::make_shared<rt::SystemClock>());
  }

  void add(const std::string& id, uint32_t every, bool on, int64_t last) {
    Pair p;
    p.id = id;
    p.name = id;
    p.local = local.string();
    p.dest = DestNas{nas.string()};
    p.mode = "up";
    p.every = every;
    p.on = on;
    p.last = last;
    std::lock_guard lk(app->pairs_mu);
    app->pairs.push_back(p);
  }
};

}  // namespace

TEST_F(SchedulerTest, DueByTable) {
  struct Case {
    uint32_t every;
    bool on;
    int64_t last;
    bool due;
  };
  const std::vector<Case> cases = {
      {0, true, 0, false},                 // by hand only
      {5, false, 0, false},                // switched off
      {5, true, 0, true},                  // never ran
      {5, true, now - 300 + 1, false},     // one second early
      {5, true, now - 300, true},          // exactly due
      {5, true, now + 3600, false},        // the clock was set back
      {4294967295u, true, now - 1, false}, // a huge interval does not wrap
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    add("p" + std::to_string(i), cases[i].every, cases[i].on, cases[i].last);
    if (cases[i].due) want.push_back("p" + std::to_string(i));
  }
  PermitHold hold(*app);  // runs stay queued: the tick only starts them
  EXPECT_EQ(sync_scheduler_tick(app), want);
  EXPECT_TRUE(sync_scheduler_tick(app).empty());  // each has its run now

  set_session_token(*app->svc, std::nullopt);
  clock->advance(std::chrono::hours(10));
  EXPECT_TRUE(sync_scheduler_tick(app).empty());  // signed out: nothing at all
}

TEST_F(SchedulerTest, PrunesRunsThatEndedWithoutBooking) {
  add("p", 5, true, 0);
  TaskPtr first;
  {
    PermitHold hold(*app);
    ASSERT_EQ(sync_scheduler_tick(app), std::vector<std::string>{"p"});
    first = app->registry->find(app->sync_tasks.at(0).task_id);
    first->cancel.cancel();  // cancelled while it waits for its permit: nothing is booked
    wait_final(first);
    EXPECT_EQ(call(app, "sync_run", {{"id", "p"}}).text, "Cặp đồng bộ này đang chạy");
    // Signed out, the entry stays.
    set_session_token(*app->svc, std::nullopt);
    EXPECT_TRUE(sync_scheduler_tick(app).empty());
    EXPECT_EQ(app->sync_tasks.size(), 1u);
    set_session_token(*app->svc, std::string("phiên"));
    // The next tick prunes it and, `last` unchanged, starts the pair again at once.
    EXPECT_EQ(sync_scheduler_tick(app), std::vector<std::string>{"p"});
    std::lock_guard lk(app->sync_tasks_mu);
    ASSERT_EQ(app->sync_tasks.size(), 1u);
    EXPECT_NE(app->sync_tasks[0].task_id, first->id);
  }
}

TEST_F(SchedulerTest, LoopTicksAfterEachWait) {
  add("p", 1, true, now);
  std::vector<std::chrono::seconds> waits;
  std::vector<size_t> running;  // entries seen at each wait
  PermitHold hold(*app);
  sync_scheduler(app, [&](std::chrono::seconds d) {
    waits.push_back(d);
    {
      std::lock_guard lk(app->sync_tasks_mu);
      running.push_back(app->sync_tasks.size());
    }
    clock->advance(d);
    return waits.size() < 4;  // ticks at 20, 40 and 60 s
  });
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>(4, std::chrono::seconds(20)));
  EXPECT_EQ(running, (std::vector<size_t>{0, 0, 0, 1}));  // due at the third tick, not before
}

TEST_F(SchedulerTest, RunRacingATickStartsOneRun) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = "r" + std::to_string(i);
    add(id, 1, true, 0);
    std::atomic<int> go{0};
    std::optional<uint64_t> by_hand;
    std::vector<std::string> by_tick;
    PermitHold hold(*app);
    std::thread a([&] {
      while (go.load() == 0) {
      }
      by_hand = start_sync_run(app, id);
    });
    std::thread b([&] {
      while (go.load() == 0) {
      }
      by_tick = sync_scheduler_tick(app);
    });
    go = 1;
    a.join();
    b.join();
    EXPECT_EQ(int(by_hand.has_value()) + int(std::count(by_tick.begin(), by_tick.end(), id)), 1) << i;
    {
      std::lock_guard lk(app->sync_tasks_mu);
      EXPECT_EQ(std::count_if(app->sync_tasks.begin(), app->sync_tasks.end(),
                              [&](const RunningSync& r) { return r.pair_id == id; }),
                1);
    }
    std::lock_guard lk(app->pairs_mu);
    app->pairs.back().on = false;  // done with this one
  }
  app->registry->cancel_all();
}
