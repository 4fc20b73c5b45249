#pragma once
// Runs `work(i)` for every i below `n` on up to `threads` threads, the caller's among them, and
// returns when all are done. A thread that cannot be started only means fewer at once: the work
// is the same.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vel {

template <class Work>
void parallel_each(size_t n, size_t threads, Work&& work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min(n, threads); ++k) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (auto& h : helpers) h.join();
}

}  // namespace vel
