/*
 * Counts the functions handed to the pool under mu_, so that waiters on cv_ can block until that
 * count falls.
 */
#include "rt/joinset.h"

#include "rt/pool.h"

namespace vel::rt {

void JoinSet::spawn(std::function<void(const CancelToken&)> fn) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  pool().spawn([this, fn = std::move(fn)] {
    try {
      fn(token_);
    } catch (...) {
    }
    // Notified with the lock held: once a waiter sees zero, the JoinSet and its cv_ may be
    // destroyed.
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
  });
}

void JoinSet::wait_all() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

size_t JoinSet::wait_below(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return running_ < n; });
  return running_;
}

size_t JoinSet::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace vel::rt
