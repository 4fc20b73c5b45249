#pragma once
// A pool of threads that grows on demand: every spawned function gets a thread at once (an idle
// one or a new one), so blocking work (HTTP, disk, child processes) never starves other work.
// Idle threads leave after a while.
#include <functional>

namespace vel::rt {

class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> fn);
  size_t threads() const;

 private:
  struct Impl;
  Impl* impl_;
};

// The process-wide pool. Functions that throw are caught and dropped: a worker that throws is a
// failed item, never a dead program.
WorkerPool& pool();
inline void spawn(std::function<void()> fn) { pool().spawn(std::move(fn)); }

}  // namespace vel::rt
