/*
 * Runs the task commands through the command table on an App built anew for each test, and
 * compares the JSON replies with the Task objects the test holds. Tasks are added straight to the
 * registry and no job is run for them, so a test sets status, start, end and byte counts by hand.
 * Time comes from a manual clock installed process-wide before the App is built, and it moves when
 * a test advances it. A snapshot also takes the speed sample, so in the speed test the order of
 * clock steps and snapshots is part of the result.
 */
#include "support/app_fixture.h"

using namespace vel;
using vel::test::call;

namespace {
struct TasksFixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  AppPtr app;
  void SetUp() override {
    rt::set_clock(clock);
    StartupEnv env;
    env.data_dir = dir.path;
    app = build_app_state(env);
  }
  // The clock is global to the process: without this, later tests in the same binary would run on
  // a clock that stands still.
  void TearDown() override { rt::set_clock(std::make_shared<rt::SystemClock>()); }
  TaskPtr task(const char* kind = "up") { return add_task(*app->registry, kind, "T", "D", 4, false); }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  nlohmann::ordered_json tasks() {
    auto r = call(app, "tasks");
    EXPECT_TRUE(r.ok) << r.text;
    return r.json();
  }
};
}  // namespace

TEST_F(TasksFixture, SnapshotKeysOrderAndCaps) {
  auto older = task();
  auto t = task("zipup");
  for (int i = 0; i < 70; ++i) log_line(*t, "l" + std::to_string(i));
  for (int i = 0; i < 120; ++i) record_fail(*t, "f" + std::to_string(i), Error("e"));
  // begin_current hands back owning pointers; the vector keeps all 15 alive until the snapshot has
  // been read.
  std::vector<std::unique_ptr<CurrentItem>> cur;
  for (int i = 0; i < 15; ++i) cur.push_back(begin_current(t, "c" + std::to_string(i)));
  for (int i = 0; i < 25; ++i) record_made(*t, "k", "id" + std::to_string(i), "n", false);

  auto j = tasks();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], t->id);  // newest first
  EXPECT_EQ(j[1]["id"], older->id);
  // ordered_json keeps insertion order, so this comparison pins the sequence of the keys as well
  // as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "dest", "st", "stage", "total", "done", "files",
                                            "ok", "err", "skip", "limit", "active", "auto", "bps", "secs", "log",
                                            "fails", "cur", "result", "made", "made_n", "shared"}));
  auto& s = j[0];
  EXPECT_EQ(s["st"], "queued");
  // 70 plain lines went in, then 120 failures that are logged too; the snapshot shows 60 of them.
  EXPECT_EQ(s["log"].size(), 60u);
  EXPECT_TRUE(s["log"][0].get<std::string>().ends_with("f119: e"));  // newest first
  EXPECT_EQ(s["fails"].size(), 100u);
  // Failures run the other way from the log: the first one, f0, leads the list.
  EXPECT_EQ(s["fails"][0], "f0: e");
  EXPECT_EQ(s["cur"].size(), 12u);
  EXPECT_EQ(s["made"].size(), 20u);
  EXPECT_EQ(s["made_n"], 25);
  EXPECT_EQ(s["made"][0].dump(), R"({"k":"k","id":"id0","name":"n","dir":false,"link":""})");
  EXPECT_EQ(s["secs"], 0);
  // The snapshot stops at 20 made entries but made_n tells the full 25, which task_made returns.
  // An unknown id gives an empty list, not an error.
  auto made = call(app, "task_made", {{"id", t->id}});
  EXPECT_EQ(made.json().size(), 25u);
  EXPECT_EQ(call(app, "task_made", {{"id", 999}}).text, "[]");
}

TEST_F(TasksFixture, SpeedSampleAndElapsed) {
  auto t = task();
  t->set_status(TaskStatus::Running);
  t->start = rt::now();
  t->done = 1000;
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_EQ(tasks()[0]["bps"], 0.0);  // too soon: the sample stays
  clock->advance(std::chrono::milliseconds(500));
  // The early snapshot did not restart the interval: 1000 bytes over the full second since start
  // give 1000.
  EXPECT_DOUBLE_EQ(tasks()[0]["bps"].get<double>(), 1000.0);  // first sample takes the raw rate
  t->done = 3000;
  clock->advance(std::chrono::seconds(1));
  auto s = tasks()[0];
  // 2000 new bytes in one second, smoothed: 0.4 * 2000 + 0.6 * 1000 = 1400.
  EXPECT_DOUBLE_EQ(s["bps"].get<double>(), 0.4 * 2000 + 0.6 * 1000);
  EXPECT_EQ(s["secs"], 2);
  t->done = 100;  // a job that restarts its count: rate 0 for that sample, never negative
  clock->advance(std::chrono::seconds(1));
  // 0.4 * 0 + 0.6 * 1400 = 840.
  EXPECT_DOUBLE_EQ(tasks()[0]["bps"].get<double>(), 0.6 * 1400);
  t->set_status(TaskStatus::Paused);
  EXPECT_EQ(tasks()[0]["bps"], 0.0);
  t->set_status(TaskStatus::Done);
  t->end = rt::now();
  clock->advance(std::chrono::seconds(10));
  // Start to end is 0.5 + 0.5 + 1 + 1 = 3 seconds; the 10 seconds after the end do not count.
  EXPECT_EQ(tasks()[0]["secs"], 3);  // fixed at start to end
}

TEST_F(TasksFixture, SteeringCommands) {
  auto t = task();
  ASSERT_TRUE(call(app, "task_pause", {{"id", t->id}, {"on", true}}).ok);
  EXPECT_TRUE(t->paused);
  EXPECT_EQ(t->get_status(), TaskStatus::Queued);  // a queued task stays queued
  t->set_status(TaskStatus::Running);
  call(app, "task_pause", {{"id", t->id}, {"on", true}});
  EXPECT_EQ(t->get_status(), TaskStatus::Paused);
  call(app, "task_pause", {{"id", t->id}, {"on", false}});
  EXPECT_EQ(t->get_status(), TaskStatus::Running);

  // The cases build on each other: 0 is raised to 1, 100 is cut to 32, 7 is taken as is, and
  // switching to automatic ignores n = 20 and leaves the limit at the 7 set just before.
  struct {
    uint64_t n;
    bool autot;
    uint64_t want;
  } cases[] = {{0, false, 1}, {100, false, 32}, {7, false, 7}, {20, true, 7}};
  for (auto c : cases) {
    call(app, "task_threads", {{"id", t->id}, {"n", c.n}, {"auto", c.autot}});
    EXPECT_EQ(t->limit.load(), c.want);
    EXPECT_EQ(t->auto_threads.load(), c.autot);
  }
  EXPECT_FALSE(call(app, "task_threads", {{"id", t->id}, {"n", -1}, {"auto", false}}).ok);
  EXPECT_FALSE(call(app, "task_cancel", {{"id", 1.5}}).ok);

  // Set by hand, so that the check below proves that cancel lifts the pause.
  t->paused = true;
  call(app, "task_cancel", {{"id", t->id}});
  EXPECT_TRUE(t->cancel.is_cancelled());
  EXPECT_FALSE(t->paused);
  // One argument object serves all three commands; an id that is not registered answers null.
  for (const char* name : {"task_cancel", "task_pause", "task_threads"})
    EXPECT_EQ(call(app, name, {{"id", 999}, {"on", true}, {"n", 1}, {"auto", true}}).text, "null");
}

TEST_F(TasksFixture, ClearKeepsUnfinishedInOrder) {
  // Created in the order q, d, r, f, so with the newest first the two survivors come out as r,
  // then q.
  auto q = task(), d = task(), r = task(), f = task();
  d->set_status(TaskStatus::Done);
  r->set_status(TaskStatus::Running);
  f->set_status(TaskStatus::Failed);
  ASSERT_TRUE(call(app, "tasks_clear").ok);
  auto j = tasks();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], r->id);
  EXPECT_EQ(j[1]["id"], q->id);
}
