#pragma once
// The process's open-file limit, and the share of it that the transfers may keep open.
//
// A transfer keeps descriptors open past the file at hand: the folders its finished temporaries
// wait in until their flush, the folders a write root holds for the next files. How many depends
// on the tree's shape and on how slow the destination is, so it is bounded by one budget for the
// whole program, shared by every upload and sync that runs. The budget is at most half the
// limit: the window, the workers' own files and the connections keep the other half.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vel {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit the process was started with
  uint64_t now = 0;     // the soft limit it runs with
};

// Raises the soft open-file limit to the hard one (the soft 1,024 of a desktop session guards
// only programs that still use select) and sizes the transfers' budget from what it got. The old
// soft limit is remembered for the programs we start. Called once at start, before any thread.
OpenFileLimit raise_open_file_limit();

// Puts back, in a program about to be started (between fork and exec), the soft limit the
// process was started with, when it was raised. Only system calls: async-signal-safe.
void restore_open_file_limit_in_child() noexcept;

// Tests: forget that the limit was raised (children keep the limit they inherit).
void forget_raised_open_file_limit_for_tests();

// The most descriptors the transfers may hold, whatever the limit: past this, batches of waiting
// files would only grow without making the copy faster.
inline constexpr size_t kOpenFileBudgetCap = 4096;

// The budget for a soft open-file limit: half of it at most, kOpenFileBudgetCap at most, 1 at
// least.
size_t open_file_budget_for(uint64_t soft_limit);

// Units of the budget: one a descriptor held open past the file at hand.
class OpenFileBudget {
 public:
  explicit OpenFileBudget(size_t capacity) : cap_(capacity) {}
  OpenFileBudget(const OpenFileBudget&) = delete;
  OpenFileBudget& operator=(const OpenFileBudget&) = delete;

  size_t capacity() const;
  // A new size; units held above it are given back as their holders let go.
  void resize(size_t capacity);
  // One unit when the budget has one left.
  bool try_take();
  // One unit even past the capacity, for a holder that cannot wait: others wait the longer.
  void take_over();
  void give();
  size_t held() const;
  // The most units held at once since the last reset (tests and logs).
  size_t peak() const;
  void reset_peak();
  // Waits until a unit is given back, or `most` has passed.
  void wait_for(std::chrono::milliseconds most);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t cap_;
  size_t held_ = 0;
  size_t peak_ = 0;
};

// The program's one budget. Sized by raise_open_file_limit; before that (a test, a tool), from
// the soft limit the process has when it is first used.
OpenFileBudget& transfer_open_files();

}  // namespace vel
