#pragma once
// Raw descriptors for the loops that stream user files: they need errno and a close that can
// fail, which the standard streams hide.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "error.h"

namespace vel {

// Owns one descriptor and closes it once, whichever way the caller leaves.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; false (errno set) when the close itself fails, as a network share may report a
  // late write error there.
  bool close() {
    int f = fd_;
    fd_ = -1;
    return ::close(f) == 0;
  }

 private:
  int fd_;
};

// Writes every byte, going on after interruptions; false with errno set on failure.
inline bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The failure that carries the system's own text for an errno value.
inline std::unexpected<Error> fail_errno(int e) { return fail(std::error_code(e, std::generic_category()).message()); }

}  // namespace vel
