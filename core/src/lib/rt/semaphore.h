#pragma once
// A counting semaphore that serves waiters strictly in arrival order. A waiter that asks for
// several permits collects returned permits until it has them all, and later waiters queue
// behind it; this is what lets a lowered task limit withdraw permits as running tasks end.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "rt/cancel.h"

namespace vel::rt {

class Semaphore {
 public:
  explicit Semaphore(uint64_t permits) : available_(permits) {}

  // Blocks until `n` permits are held, or the token fires (false; nothing is held then).
  bool acquire(const CancelToken& token, uint64_t n = 1);
  bool try_acquire(uint64_t n = 1);
  void release(uint64_t n = 1);
  uint64_t available() const;
  size_t waiting() const;

 private:
  struct Waiter {
    uint64_t need;
    uint64_t got = 0;
    std::condition_variable cv;
  };
  void hand_out_locked(uint64_t n);

  mutable std::mutex mu_;
  uint64_t available_;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vel::rt
