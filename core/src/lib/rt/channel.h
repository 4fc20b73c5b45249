#pragma once
// A bounded multi-producer, multi-consumer channel with close. A full channel makes senders wait
// (backpressure); a closed channel still hands out what it holds, then reports the end.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "rt/cancel.h"

namespace vel::rt {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // False when the channel was closed or the token fired before there was room.
  bool send(T value, const CancelToken& token = CancelToken()) {
    uint64_t cb = token.on_cancel([this] { wake(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_ || token.is_cancelled(); });
    bool ok = !closed_ && !token.is_cancelled();
    if (ok) {
      q_.push_back(std::move(value));
      not_empty_.notify_one();
    }
    lk.unlock();
    token.remove_callback(cb);
    return ok;
  }

  // The next value; nothing once the channel is closed and empty, or when the token fires.
  std::optional<T> recv(const CancelToken& token = CancelToken()) {
    uint64_t cb = token.on_cancel([this] { wake(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty() || token.is_cancelled(); });
    std::optional<T> out;
    if (!q_.empty() && !token.is_cancelled()) {
      out = std::move(q_.front());
      q_.pop_front();
      not_full_.notify_one();
    }
    lk.unlock();
    token.remove_callback(cb);
    return out;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  void wake() {
    std::lock_guard lk(mu_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace vel::rt
