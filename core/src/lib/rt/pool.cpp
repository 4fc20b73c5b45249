/*
 * Runs queued functions on detached threads that share one Impl. spawn queues a function, then
 * wakes an idle worker or starts a thread; run takes functions from the front until 30 seconds
 * pass without work or the pool stops. The destructor waits for total to reach zero before it
 * deletes Impl.
 */
#include "rt/pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vel::rt {

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable gone;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t total = 0;
  bool stopping = false;

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle;
        bool woke = cv.wait_for(lk, std::chrono::seconds(30), [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woke) break;
      }
      if (queue.empty()) break;
      auto fn = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
      }
      // Destroys the captures while mu is free, since their destructors may call spawn, which
      // locks mu.
      fn = nullptr;
      lk.lock();
    }
    --total;
    gone.notify_all();
  }
};

WorkerPool::WorkerPool() : impl_(new Impl) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(impl_->mu);
  impl_->stopping = true;
  impl_->cv.notify_all();
  impl_->gone.wait(lk, [&] { return impl_->total == 0; });
  lk.unlock();
  delete impl_;
}

void WorkerPool::spawn(std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->queue.push_back(std::move(fn));
  // A notified worker counts as idle until it retakes mu, so idle is compared with the whole
  // queue: with 1 idle and 2 queued, a new thread starts.
  if (impl_->idle >= impl_->queue.size()) {
    impl_->cv.notify_one();
    return;
  }
  ++impl_->total;
  std::thread([impl = impl_] { impl->run(); }).detach();
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->total;
}

WorkerPool& pool() {
  // Never destroyed: detached workers may still be finishing when static destructors run.
  static WorkerPool* p = new WorkerPool;
  return *p;
}

}  // namespace vel::rt
