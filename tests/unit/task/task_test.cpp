/*
 * Checks the task record, the runner, the pause gate and the choice of work folder. A TaskRegistry
 * hands out ids and holds the semaphore whose permits decide how many tasks run at once; run_task
 * is finished when it returns, while spawn_task leaves the job running in the background. The
 * runner turns the job's result, the task's ok and err counters and its cancel state into status,
 * stage, result and a last log line. The threaded tests wait by polling that state, so the order
 * of those waits matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "task.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {
// The final false turns automatic threads off, so the given 8 is the limit.
TaskPtr new_task(TaskRegistry& reg) { return add_task(reg, "up", "t", "d", 8, false); }
}  // namespace

TEST(TaskRecord, IdsLimitsAndCaps) {
  TaskRegistry reg(3);
  auto a = add_task(reg, "up", "a", "d", 16, true);
  auto b = add_task(reg, "sync", "b", "d", 16, false);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  // With automatic threads on, the requested 16 does not count at the start and the limit is 4;
  // with them off it is taken as given.
  EXPECT_EQ(a->limit.load(), 4u);
  EXPECT_EQ(b->limit.load(), 16u);
  EXPECT_EQ(a->get_stage(), "Đang xếp hàng");

  for (int i = 1; i <= 301; ++i) log_line(*a, "line " + std::to_string(i));
  auto log = a->log_lines();
  ASSERT_EQ(log.size(), 300u);
  EXPECT_TRUE(log.front().ends_with(" line 2"));
  EXPECT_TRUE(log.back().ends_with(" line 301"));
  EXPECT_EQ(log.back().size(), std::string("12:34:56 line 301").size());

  // The failure list keeps the oldest 500, unlike the log, so f500 appears only in the log. The
  // err counter has no such cap and reaches 501.
  for (int i = 0; i < 501; ++i) record_fail(*b, "f" + std::to_string(i), Error("hỏng"));
  EXPECT_EQ(b->err.load(), 501u);
  EXPECT_EQ(b->fail_lines().size(), 500u);
  EXPECT_EQ(b->fail_lines()[0], "f0: hỏng");
  EXPECT_TRUE(b->log_lines().back().ends_with("f500: hỏng"));

  // An empty id is ignored and so is one already recorded, even with another name, so these three
  // calls leave one item.
  record_made(*a, "k", "", "empty", false);
  record_made(*a, "k", "id1", "x", false);
  record_made(*a, "k", "id1", "again", true);
  EXPECT_EQ(a->made_items().size(), 1u);
  // 1 item plus 1100 new ones stops at the cap of 1000.
  for (int i = 0; i < 1100; ++i) record_made(*a, "k", "m" + std::to_string(i), "n", false);
  EXPECT_EQ(a->made_items().size(), 1000u);

  {
    // The returned guard keeps its name listed for as long as it lives, and a name may be listed
    // twice.
    auto g1 = begin_current(a, "same");
    auto g2 = begin_current(a, "other");
    {
      auto g3 = begin_current(a, "same");
      EXPECT_EQ(a->current(), (std::vector<std::string>{"same", "other", "same"}));
    }
    // Ending the inner guard removed the first "same", not the last: removal goes by name from the
    // front.
    EXPECT_EQ(a->current(), (std::vector<std::string>{"other", "same"}));
  }
  EXPECT_TRUE(a->current().empty());
}

TEST(Runner, Outcomes) {
  struct Case {
    const char* name;
    Result<std::string> out;
    uint64_t ok, err;
    bool cancel_during;
    TaskStatus want;
    std::string stage, result;
  };
  // Errors fail a task only when nothing succeeded: 0 ok with 3 errors is Failed, 5 ok with 2 is
  // Done. The error count is added to the stage, while the result keeps the job's own text.
  std::vector<Case> cases = {
      {"summary", std::string("Xong 5 tệp"), 5, 0, false, TaskStatus::Done, "Xong 5 tệp", "Xong 5 tệp"},
      {"all failed", std::string("Xong"), 0, 3, false, TaskStatus::Failed, "Xong · 3 lỗi", "Xong"},
      {"some failed", std::string("Xong"), 5, 2, false, TaskStatus::Done, "Xong · 2 lỗi", "Xong"},
      {"error", fail("hết dung lượng"), 0, 0, false, TaskStatus::Failed, "Lỗi: hết dung lượng", "hết dung lượng"},
      {"cancel wins", std::string("Xong"), 1, 0, true, TaskStatus::Cancelled, "Đã huỷ", ""},
      {"cancel wins over error", fail("x"), 0, 0, true, TaskStatus::Cancelled, "Đã huỷ", ""},
  };
  for (auto& c : cases) {
    TaskRegistry reg(1);
    auto t = new_task(reg);
    run_task(t, reg.semaphore, [&](const TaskPtr& task) -> Result<std::string> {
      EXPECT_EQ(task->get_status(), TaskStatus::Running);
      task->ok = c.ok;
      task->err = c.err;
      // The job still returns normally after this, so the runner has to look at the cancel state
      // once the job is over.
      if (c.cancel_during) task->cancel.cancel();
      return c.out;
    });
    EXPECT_EQ(t->get_status(), c.want) << c.name;
    EXPECT_EQ(t->get_stage(), c.stage) << c.name;
    EXPECT_EQ(t->get_result(), c.result) << c.name;
    EXPECT_TRUE(t->log_lines().back().ends_with(c.stage)) << c.name;
    // The only permit must come back whatever the outcome, or the next task would wait forever.
    EXPECT_EQ(reg.semaphore->available(), 1u) << c.name;
  }
}

TEST(Runner, CancelBeforePermitNeverRunsTheJob) {
  TaskRegistry reg(1);
  auto first = new_task(reg);
  auto second = new_task(reg);
  std::atomic<bool> release{false}, second_ran{false};
  spawn_task(first, reg.semaphore, [&](const TaskPtr&) -> Result<std::string> {
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string("ok");
  });
  // The second must be the one left waiting: the first holds the permit before it is spawned.
  while (first->get_status() != TaskStatus::Running) std::this_thread::sleep_for(1ms);
  spawn_task(second, reg.semaphore, [&](const TaskPtr&) -> Result<std::string> {
    second_ran = true;
    return std::string("ok");
  });
  while (reg.semaphore->waiting() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(second->get_status(), TaskStatus::Queued);
  EXPECT_EQ(second->get_stage(), "Đang xếp hàng");
  // The first task still holds the only permit, so the second can leave the queue only through its
  // cancel.
  second->cancel.cancel();
  while (second->get_stage() != "Đã huỷ") std::this_thread::sleep_for(1ms);
  EXPECT_EQ(second->get_status(), TaskStatus::Cancelled);
  EXPECT_FALSE(second->start.has_value());
  // Released only after the second is seen cancelled, so a freed permit cannot have started it.
  // The wait that follows also keeps release alive while the first job reads it.
  release = true;
  while (first->get_stage() != "ok") std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(second_ran);
}

TEST(Gate, PassesWaitsWhilePausedAndLeavesOnCancel) {
  TaskRegistry reg(1);
  auto t = new_task(reg);
  EXPECT_TRUE(task_gate(*t).has_value());
  t->paused = true;
  std::atomic<bool> left{false};
  // Written by the worker and read only after join, so it needs no lock.
  Status got;
  std::thread worker([&] {
    got = task_gate(*t);
    left = true;
  });
  // Gives the worker time to reach the gate and be held there.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(left);
  auto cancelled_at = std::chrono::steady_clock::now();
  t->cancel.cancel();
  worker.join();
  // The worker is woken by the cancel itself, not by its next 300 ms look.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 300ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Đã huỷ");
}

TEST(WorkDir, TrimmedSettingOrSystemTemp) {
  EXPECT_EQ(work_dir("  /data/tmp  "), "/data/tmp/velantra");
  // A setting of blanks alone counts as unset.
  EXPECT_EQ(work_dir(" \t"), (std::filesystem::temp_directory_path() / "velantra").string());
}
