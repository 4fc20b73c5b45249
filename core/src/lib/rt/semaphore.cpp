/*
 * Hands permits to blocked threads in queue order under mu_. acquire takes what is free or queues
 * a Waiter, and release feeds the front waiter through hand_out_locked. Only what no waiter needs
 * goes back to available_, so available_ is above zero only while the queue is empty.
 */
#include "rt/semaphore.h"

#include <algorithm>

namespace vel::rt {

void Semaphore::hand_out_locked(uint64_t n) {
  while (n > 0 && !queue_.empty()) {
    Waiter* w = queue_.front().get();
    // A front waiter with need 5 and got 2 takes 3 from a release of 4; the last permit goes to
    // the next waiter or to available_.
    uint64_t give = std::min(n, w->need - w->got);
    w->got += give;
    n -= give;
    if (w->got == w->need) {
      queue_.pop_front();
      w->cv.notify_one();
    }
  }
  available_ += n;
}

bool Semaphore::acquire(const CancelToken& token, uint64_t n) {
  if (n == 0) return true;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty() && available_ >= n) {
      available_ -= n;
      return true;
    }
  }
  if (token.is_cancelled()) return false;
  auto w = std::make_shared<Waiter>();
  w->need = n;
  // Registered before the lock is taken: a token that is already cancelled runs the callback at
  // once, and the callback takes the lock itself.
  uint64_t cb = token.on_cancel([this, w] {
    std::lock_guard g(mu_);
    w->cv.notify_one();
  });
  std::unique_lock lk(mu_);
  if (queue_.empty()) {
    w->got = std::min(available_, n);
    available_ -= w->got;
  }
  bool ok = w->got == w->need;
  if (!ok) {
    queue_.push_back(w);
    auto it = std::prev(queue_.end());
    w->cv.wait(lk, [&] { return w->got == w->need || token.is_cancelled(); });
    // A waiter whose last permit arrived just as the token fired still succeeds.
    ok = w->got == w->need;
    if (!ok) {
      // Erased first, or hand_out_locked could give the collected permits straight back to this
      // waiter.
      queue_.erase(it);
      uint64_t back = w->got;
      w->got = 0;
      hand_out_locked(back);
    }
  }
  lk.unlock();
  token.remove_callback(cb);
  return ok;
}

bool Semaphore::try_acquire(uint64_t n) {
  std::lock_guard lk(mu_);
  if (queue_.empty() && available_ >= n) {
    available_ -= n;
    return true;
  }
  return false;
}

void Semaphore::release(uint64_t n) {
  std::lock_guard lk(mu_);
  hand_out_locked(n);
}

uint64_t Semaphore::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

size_t Semaphore::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace vel::rt
