#pragma once
// A cancellation token: a stop source with children. Cancelling a token cancels every child made
// from it (and theirs); a child never cancels its parent. Copies share one state.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vel::rt {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled together with this one.
  CancelToken child() const;

  // Waits up to `d`; true when the token was cancelled (at once or during the wait).
  bool wait_for(std::chrono::nanoseconds d) const;
  // Waits until cancelled.
  void wait() const;

  // Runs `fn` once when the token is cancelled (at once when it already is). The callback runs on
  // the cancelling thread and must be quick; it must not touch this token's registrations.
  // Returns an id for remove_callback.
  uint64_t on_cancel(std::function<void()> fn) const;
  void remove_callback(uint64_t id) const;

  bool same_as(const CancelToken& o) const { return st_ == o.st_; }

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Sleeps for `d` unless the token fires first; false when cancelled.
bool sleep_for(const CancelToken& token, std::chrono::nanoseconds d);

}  // namespace vel::rt
