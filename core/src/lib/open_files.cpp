/*
 * Raises the soft descriptor limit at start, keeps the old one for child programs, and sizes a
 * shared budget from the result. The budget opens and closes nothing itself: it counts units that
 * holders take and must give back, under one mutex, with a condition variable to wake those
 * waiting for room.
 */
#include "open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace vel {

namespace {

// What a started program gets back; written once at start, read between fork and exec.
struct rlimit g_child_limit {};
// Set after g_child_limit is filled, so true means there is a limit to put back.
std::atomic<bool> g_raised{false};

// The kernel's ceiling for the limit (a hard limit shown as unlimited cannot be set as such).
rlim_t nr_open() {
  // Used when the kernel's file cannot be read or holds no positive number.
  rlim_t n = 1024 * 1024;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) n = rlim_t(v);
    std::fclose(f);
  }
  return n;
}

}  // namespace

OpenFileLimit raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  OpenFileLimit out{uint64_t(lim.rlim_cur), uint64_t(lim.rlim_cur)};
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit up = lim;
    up.rlim_cur = lim.rlim_max == RLIM_INFINITY ? nr_open() : lim.rlim_max;
    // If the first try is refused, the comma expression lowers the value to the kernel's ceiling
    // before the second, so out.now reports what was really set.
    if (up.rlim_cur > lim.rlim_cur &&
        (::setrlimit(RLIMIT_NOFILE, &up) == 0 ||
         (up.rlim_cur = std::min(up.rlim_cur, nr_open()), ::setrlimit(RLIMIT_NOFILE, &up) == 0))) {
      g_child_limit = lim;
      g_raised.store(true);
      out.now = uint64_t(up.rlim_cur);
    }
  }
  transfer_open_files().resize(open_file_budget_for(out.now));
  return out;
}

void restore_open_file_limit_in_child() noexcept {
  if (g_raised.load(std::memory_order_relaxed)) (void)::setrlimit(RLIMIT_NOFILE, &g_child_limit);
}

void forget_raised_open_file_limit_for_tests() { g_raised.store(false); }

size_t open_file_budget_for(uint64_t soft_limit) {
  // A limit of 1024 gives 512, 1048576 is cut to 4096, and 0 or 1 still gives 1.
  return size_t(std::clamp<uint64_t>(soft_limit / 2, 1, kOpenFileBudgetCap));
}

size_t OpenFileBudget::capacity() const {
  std::lock_guard lk(mu_);
  return cap_;
}

void OpenFileBudget::resize(size_t capacity) {
  std::lock_guard lk(mu_);
  // With at least one unit, try_take can succeed once nothing is held. Waiters are woken because a
  // larger size may have made room.
  cap_ = std::max<size_t>(capacity, 1);
  cv_.notify_all();
}

bool OpenFileBudget::try_take() {
  std::lock_guard lk(mu_);
  if (held_ >= cap_) return false;
  peak_ = std::max(peak_, ++held_);
  return true;
}

void OpenFileBudget::take_over() {
  std::lock_guard lk(mu_);
  // May push held_ above cap_; try_take then refuses until enough units come back.
  peak_ = std::max(peak_, ++held_);
}

void OpenFileBudget::give() {
  {
    std::lock_guard lk(mu_);
    // held_ is unsigned: a give with nothing held would wrap it to a huge count.
    if (held_ > 0) --held_;
  }
  cv_.notify_all();
}

size_t OpenFileBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t OpenFileBudget::peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

void OpenFileBudget::reset_peak() {
  std::lock_guard lk(mu_);
  peak_ = held_;
}

// Reserves nothing and may return early on any wake-up, so the caller has to call try_take again
// afterwards.
void OpenFileBudget::wait_for(std::chrono::milliseconds most) {
  std::unique_lock lk(mu_);
  if (held_ < cap_) return;
  cv_.wait_for(lk, most);
}

OpenFileBudget& transfer_open_files() {
  static OpenFileBudget budget([] {
    struct rlimit lim {};
    return open_file_budget_for(::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? uint64_t(lim.rlim_cur) : 1024);
  }());
  return budget;
}

}  // namespace vel
