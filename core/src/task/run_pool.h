#pragma once
// The one shape in which every transfer job runs its per-item workers: items handed out in
// order, as many workers at a time as the task's limit allows (read afresh every cycle, so the
// user's and the tuner's changes apply within one cycle), no new start while paused, and on
// cancellation a wait of at most one cycle for the running workers before the job goes on.
// Workers must therefore own (or share by reference count) everything they touch.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "error.h"
#include "task.h"

namespace vel {

// How long a cycle waits for a worker to end before it looks at the task again.
inline constexpr std::chrono::milliseconds kPoolCycle{400};

// The longest a cancelled pool waits for the writes that a cancel does not cut (Task::uncut):
// the longest of their requests (a resumable upload's last chunk) times out after ten minutes.
inline constexpr std::chrono::seconds kUncutWaitMax{630};

// A worker records its own outcome in the task; what it throws is dropped.
using PoolWorker = std::function<void()>;

// Runs one worker per index 0..count-1 in index order. Success once every worker has ended;
// "Đã huỷ" when the task is cancelled, once the running workers have ended or one cycle has
// passed, whichever comes first; while uncut Drive creates are on their way, once they returned
// (at most kUncutWaitMax) and a cycle more.
Status run_pool_indexed(Task& task, size_t count, const std::function<PoolWorker(size_t)>& start_worker);

template <class T>
Status run_pool(Task& task, std::vector<T> items, const std::function<PoolWorker(T)>& start_worker) {
  auto shared = std::make_shared<std::vector<T>>(std::move(items));
  return run_pool_indexed(task, shared->size(),
                          [&](size_t i) { return start_worker(std::move((*shared)[i])); });
}

}  // namespace vel
