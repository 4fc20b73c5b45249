#include "run_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "rt/pool.h"

namespace vel {

namespace {
// What the pool and its workers share. Kept alive by every worker: a worker stuck in a read or
// write on a stalled mount may end long after a cancelled pool has returned.
//
// The pool builds the next workers ahead, in order, into `ready`. A thread whose worker ends takes
// the next ready one itself when the task allows a start, so a run of short items (many small
// transfers) does not wait for the pool's thread to wake and hand each one over.
struct PoolState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PoolWorker> ready;
  size_t running = 0;   // threads running a worker
  bool wake = false;    // the pool has something to do: a thread ended, or `ready` runs low
  bool closed = false;  // the pool returned: its task may be gone, nothing more starts
};

size_t bound_of(const Task& task) {
  uint64_t limit = task.limit.load();
  return limit == 0 ? 1 : size_t(limit);
}

// Runs `w`, then the ready workers after it while the task allows. The task is only touched under
// the lock and while the pool is open, since a cancelled pool may return before this thread ends.
void run_chain(const std::shared_ptr<PoolState>& st, Task& task, PoolWorker w) {
  for (;;) {
    try {
      if (w) w();
    } catch (...) {
    }
    w = nullptr;
    std::lock_guard lk(st->mu);
    // This thread still counts in `running`, so it may go on while that is within the limit.
    if (!st->closed && !st->ready.empty() && !task.cancel.is_cancelled() && !task.paused.load()) {
      const size_t bound = bound_of(task);
      if (st->running <= bound) {
        w = std::move(st->ready.front());
        st->ready.pop_front();
        // The pool is woken to build more only once half of what it built is taken.
        if (st->ready.size() <= bound / 2) {
          st->wake = true;
          st->cv.notify_all();
        }
        continue;
      }
    }
    --st->running;
    st->wake = true;
    st->cv.notify_all();
    return;
  }
}
}  // namespace

Status run_pool_indexed(Task& task, size_t count, const std::function<PoolWorker(size_t)>& start_worker) {
  auto st = std::make_shared<PoolState>();
  size_t next = 0;  // the next index to build a worker for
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

  // Closes the pool; the workers built and never started are dropped here, outside the lock.
  auto close = [&] {
    std::deque<PoolWorker> dropped;
    {
      std::lock_guard lk(st->mu);
      st->closed = true;
      dropped.swap(st->ready);
    }
    task.active.store(0);
  };

  for (;;) {
    if (task.cancel.is_cancelled()) {
      // Workers stop at their next check of the token. One blocked in the kernel (a stalled NAS,
      // a pipe nobody writes) may never get there: it gets one cycle, then the task ends without
      // it and gives up its place among the running tasks. Such a worker cleans up after itself
      // and records nothing once it returns, since the task is cancelled.
      //
      // A Drive create that a cancel does not cut is waited for instead (its request's time-out
      // bounds it), and a cycle more after the last one returned for its worker to count and
      // record the file: ended earlier, the task would tell of files it did not make, and a
      // restart would send them again beside the ones landing.
      const auto begun = std::chrono::steady_clock::now();
      auto settle_until = begun + kPoolCycle;
      bool told = false;
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t sending = task.uncut.load();
        if (sending > 0) settle_until = now + kPoolCycle;
        {
          std::lock_guard lk(st->mu);
          if (st->running == 0) break;
        }
        if (now >= settle_until || now - begun >= kUncutWaitMax) break;
        if (sending > 0 && !told) {
          told = true;
          set_task_stage(task, fmt::format("Đang huỷ: chờ Google trả lời cho {} tệp đang gửi…", sending));
        }
        std::unique_lock lk(st->mu);
        st->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return st->running == 0; });
      }
      close();
      return fail(kCancelledText);
    }

    const size_t bound = bound_of(task);
    // Keep enough workers built, in index order, for the free places and a limit's worth more
    // for the threads to go on with.
    size_t have;
    {
      std::lock_guard lk(st->mu);
      have = st->ready.size();
    }
    std::deque<PoolWorker> built;
    for (; have + built.size() < 2 * bound && next < count; ++next) {
      PoolWorker w;
      try {
        w = start_worker(next);
      } catch (...) {
      }
      built.push_back(std::move(w));
    }

    std::vector<PoolWorker> to_start;
    size_t running;
    bool finished;
    {
      std::lock_guard lk(st->mu);
      for (auto& w : built) st->ready.push_back(std::move(w));
      while (st->running < bound && !st->ready.empty() && !task.paused.load()) {
        to_start.push_back(std::move(st->ready.front()));
        st->ready.pop_front();
        ++st->running;
      }
      running = st->running;
      finished = running == 0 && st->ready.empty() && next == count;
    }
    for (auto& w : to_start) rt::spawn([st, &task, w = std::move(w)]() mutable { run_chain(st, task, std::move(w)); });
    task.active.store(running);

    if (finished) {
      close();
      return {};
    }

    size_t waiting;
    {
      std::unique_lock lk(st->mu);
      st->cv.wait_for(lk, kPoolCycle, [&] { return st->wake || task.cancel.is_cancelled(); });
      st->wake = false;
      waiting = st->ready.size();
    }

    auto_tune_threads(tuner, task, count - next + waiting);
  }
}

}  // namespace vel
