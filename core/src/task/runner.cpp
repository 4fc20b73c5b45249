/*
 * Takes a job from the queue to its recorded outcome. spawn_task hands run_task to the pool, where
 * it waits for one permit, runs the job and stores the result before the final status. While a job
 * works, task_gate is the point where a pause or a cancel takes hold.
 */
#include <filesystem>

#include <fmt/format.h>

#include "rt/pool.h"
#include "task.h"
#include "text.h"

namespace vel {

void run_task(const TaskPtr& task, const std::shared_ptr<rt::Semaphore>& sem, const Job& job) {
  if (!sem->acquire(task->cancel, 1)) {
    // No permit was obtained, so this path skips the release; `start` and `end` stay empty.
    set_task_stage(*task, kCancelledText);
    task->set_status(TaskStatus::Cancelled);
    return;
  }
  task->set_status(TaskStatus::Running);
  {
    std::lock_guard lk(task->start_mu);
    task->start = rt::now();
  }
  // Exceptions become failed results here, so the code below still sets a final status and gives
  // the permit back.
  Result<std::string> out = fail("");
  try {
    out = job(task);
  } catch (const std::exception& e) {
    out = fail(fmt::format("Lỗi không mong đợi: {}", e.what()));
  } catch (...) {
    out = fail("Lỗi không mong đợi");
  }
  {
    std::lock_guard lk(task->end_mu);
    task->end = rt::now();
  }
  // The closing stage and result go in before the final status: whoever sees the task ended
  // (the window's poll, a waiting caller) reads its last words, not the stage of a step.
  if (task->cancel.is_cancelled()) {
    // Tested before `out`: a job that returned success after a cancel still ends Cancelled, with
    // `result` left as it was.
    set_task_stage(*task, kCancelledText);
    task->set_status(TaskStatus::Cancelled);
  } else if (!out) {
    {
      std::lock_guard lk(task->result_mu);
      task->result = out.error().message();
    }
    set_task_stage(*task, fmt::format("Lỗi: {}", out.error().message()));
    task->set_status(TaskStatus::Failed);
  } else {
    uint64_t err = task->err.load(), okc = task->ok.load();
    {
      std::lock_guard lk(task->result_mu);
      task->result = *out;
    }
    set_task_stage(*task, err == 0 ? *out : fmt::format("{} · {} lỗi", *out, err));
    // With ok 5 and err 2 the task is Done and its stage ends in "· 2 lỗi"; with ok 0 and err 2 it
    // is Failed; with both 0 it is Done.
    task->set_status(err > 0 && okc == 0 ? TaskStatus::Failed : TaskStatus::Done);
  }
  sem->release(1);
}

void spawn_task(TaskPtr task, std::shared_ptr<rt::Semaphore> sem, Job job) {
  rt::spawn([task = std::move(task), sem = std::move(sem), job = std::move(job)] { run_task(task, sem, job); });
}

Status task_gate(const Task& t) {
  for (;;) {
    if (t.cancel.is_cancelled()) return fail(kCancelledText);
    if (!t.paused.load()) return {};
    t.cancel.wait_for(std::chrono::milliseconds(300));
  }
}

void forget_permits(std::shared_ptr<rt::Semaphore> sem, uint64_t n) {
  // The withdrawn permits are never given back: the semaphore shrinks for good.
  rt::spawn([sem = std::move(sem), n] { sem->acquire(rt::CancelToken(), n); });
}

std::string work_dir(const std::string& temp_dir) {
  std::string base = trim_ws(temp_dir);
  std::filesystem::path p;
  if (!base.empty()) {
    p = base;
  } else {
    std::error_code ec;
    p = std::filesystem::temp_directory_path(ec);
    if (ec) p = "/tmp";
  }
  return (p / "velantra").string();
}

}  // namespace vel
