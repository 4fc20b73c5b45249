#include "run_pool.h"

#include <condition_variable>
#include <mutex>

#include "rt/pool.h"

namespace vel {

namespace {
// What the pool and its workers share. Kept alive by every worker: a worker stuck in a read or
// write on a stalled mount may end long after a cancelled pool has returned.
struct PoolState {
  std::mutex mu;
  std::condition_variable cv;
  size_t ended = 0;
};
}  // namespace

Status run_pool_indexed(Task& task, size_t count, const std::function<PoolWorker(size_t)>& start_worker) {
  auto st = std::make_shared<PoolState>();
  size_t next = 0;       // front of the queue
  size_t in_set = 0;     // started and not yet collected
  size_t collected = 0;  // ended workers taken out of the set
  TunerState tuner = TunerState::start(task);

  // A cancel wakes the cycle at once instead of at the end of its 400 ms.
  uint64_t cb = task.cancel.on_cancel([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  struct Unregister {
    Task& t;
    uint64_t id;
    ~Unregister() { t.cancel.remove_callback(id); }
  } unregister{task, cb};

  for (;;) {
    if (task.cancel.is_cancelled()) {
      // Workers stop at their next check of the token. One blocked in the kernel (a stalled NAS,
      // a pipe nobody writes) may never get there: it gets one cycle, then the task ends without
      // it and gives up its place among the running tasks. Such a worker cleans up after itself
      // and records nothing once it returns, since the task is cancelled.
      std::unique_lock lk(st->mu);
      st->cv.wait_for(lk, kPoolCycle, [&] { return st->ended == collected + in_set; });
      task.active.store(0);
      return fail(kCancelledText);
    }

    uint64_t limit = task.limit.load();
    size_t bound = limit == 0 ? 1 : size_t(limit);
    while (in_set < bound && next < count && !task.paused.load()) {
      PoolWorker w;
      try {
        w = start_worker(next);
      } catch (...) {
      }
      ++next;
      ++in_set;
      rt::spawn([st, w = std::move(w)] {
        try {
          if (w) w();
        } catch (...) {
        }
        std::lock_guard lk(st->mu);
        ++st->ended;
        st->cv.notify_all();
      });
    }
    task.active.store(in_set);

    if (in_set == 0 && next == count) {
      task.active.store(0);
      return {};
    }

    {
      std::unique_lock lk(st->mu);
      st->cv.wait_for(lk, kPoolCycle, [&] { return st->ended > collected || task.cancel.is_cancelled(); });
      if (st->ended > collected) {
        ++collected;
        --in_set;
      }
    }

    auto_tune_threads(tuner, task, count - next);
  }
}

}  // namespace vel
