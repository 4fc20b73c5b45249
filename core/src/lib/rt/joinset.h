#pragma once
// A set of functions running on the pool that can be waited for together and cancelled
// together. Each function receives the set's token (a child of the token given at creation).
#include <condition_variable>
#include <functional>
#include <mutex>

#include "rt/cancel.h"

namespace vel::rt {

class JoinSet {
 public:
  explicit JoinSet(const CancelToken& parent = CancelToken()) : token_(parent.child()) {}
  ~JoinSet() { wait_all(); }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  void spawn(std::function<void(const CancelToken&)> fn);
  // Waits until every spawned function has returned.
  void wait_all();
  // Waits until the number running drops below `n` or `timeout` passes; returns the number running.
  size_t wait_below(size_t n, std::chrono::milliseconds timeout);
  void cancel_all() { token_.cancel(); }
  size_t running() const;
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

}  // namespace vel::rt
