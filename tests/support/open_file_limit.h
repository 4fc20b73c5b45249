#pragma once
// Few descriptors without a small machine: while one of these lives, the process may open only
// what it has open now and `extra` more, and the transfers' budget is sized from that limit as
// start-up sizes it from the real one. Both are put back after.
#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <iterator>

#include "open_files.h"

namespace vel::test {

// Descriptors open in this process now.
inline size_t open_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return 0;
  // The iterator's own descriptor is not counted.
  return size_t(std::distance(it, std::filesystem::directory_iterator())) - 1;
}

class LowOpenFileLimit {
 public:
  explicit LowOpenFileLimit(size_t extra) : budget_(transfer_open_files().capacity()) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = rlim_t(open_descriptors() + extra);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    limit_ = size_t(low.rlim_cur);
    transfer_open_files().resize(open_file_budget_for(limit_));
    transfer_open_files().reset_peak();
  }
  ~LowOpenFileLimit() {
    ::setrlimit(RLIMIT_NOFILE, &old_);
    transfer_open_files().resize(budget_);
  }
  LowOpenFileLimit(const LowOpenFileLimit&) = delete;
  LowOpenFileLimit& operator=(const LowOpenFileLimit&) = delete;

  bool ok() const { return ok_; }
  size_t limit() const { return limit_; }

 private:
  rlimit old_{};
  size_t budget_;
  size_t limit_ = 0;
  bool ok_ = false;
};

}  // namespace vel::test
