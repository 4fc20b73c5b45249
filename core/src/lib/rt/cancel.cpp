/*
 * Implements a one-way cancel flag shared by copies of a token. Cancelling sets the flag, wakes
 * the waiters, runs the callbacks and then does the same for each living child. Flag, children and
 * callbacks change under the state's mutex, so a registration either gets into the lists that fire
 * takes or sees the flag already set.
 */
#include "rt/cancel.h"

#include <atomic>
#include <utility>

namespace vel::rt {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  // Weak, so a parent does not keep its children's states alive.
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_cb = 1;

  // The first call takes both lists under the lock and later calls return at once, so a callback
  // cannot run twice. Callbacks and children run after the lock is released, since they may take
  // locks of their own.
  static void fire(const std::shared_ptr<State>& s) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(s->mu);
      if (s->cancelled.load()) return;
      s->cancelled.store(true);
      kids.swap(s->children);
      cbs.swap(s->callbacks);
    }
    s->cv.notify_all();
    for (auto& cb : cbs) cb.second();
    for (auto& w : kids)
      if (auto k = w.lock()) fire(k);
  }
};

CancelToken::CancelToken() : st_(std::make_shared<State>()) {}

void CancelToken::cancel() const { State::fire(st_); }

bool CancelToken::is_cancelled() const { return st_->cancelled.load(std::memory_order_acquire); }

CancelToken CancelToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lk(st_->mu);
    if (!st_->cancelled.load()) {
      // Drop children that are gone so long-lived parents do not grow without bound.
      std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      st_->children.push_back(kid);
      return CancelToken(kid);
    }
  }
  // The parent has already fired and will not visit new children, so the child starts out
  // cancelled. Nobody else holds it yet, so no lock is needed.
  kid->cancelled.store(true);
  return CancelToken(kid);
}

bool CancelToken::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(st_->mu);
  // The flag is tested before sleeping and after each wake-up, so an earlier cancel returns at
  // once and a spurious wake-up does not count.
  return st_->cv.wait_for(lk, d, [&] { return st_->cancelled.load(); });
}

void CancelToken::wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->cancelled.load(); });
}

uint64_t CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->cancelled.load()) {
      uint64_t id = st_->next_cb++;
      st_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so passing this 0 to remove_callback removes nothing.
  return 0;
}

void CancelToken::remove_callback(uint64_t id) const {
  std::lock_guard lk(st_->mu);
  std::erase_if(st_->callbacks, [id](const auto& p) { return p.first == id; });
}

// The result is the reverse of wait_for: true means the full time passed.
bool sleep_for(const CancelToken& token, std::chrono::nanoseconds d) { return !token.wait_for(d); }

}  // namespace vel::rt
