#pragma once
// Time behind an interface so tests move it by hand instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vel::rt {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  // Wall-clock time in milliseconds since 1970 (UTC): pair ids, the scheduler's due test.
  virtual int64_t unix_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  int64_t unix_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// Both times move together, only when a test says so. The wall clock may also be set (backwards
// included), as a user may set the computer's clock.
class ManualClock final : public Clock {
 public:
  ManualClock() : t_(std::chrono::steady_clock::now().time_since_epoch().count()), unix_ms_(SystemClock().unix_ms()) {}
  SteadyTime now() const override { return SteadyTime(std::chrono::steady_clock::duration(t_.load())); }
  int64_t unix_ms() const override { return unix_ms_.load(); }
  void advance(std::chrono::steady_clock::duration d) {
    t_ += d.count();
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  void set_unix_ms(int64_t ms) { unix_ms_ = ms; }

 private:
  std::atomic<std::chrono::steady_clock::rep> t_;
  std::atomic<int64_t> unix_ms_;
};

// The clock the program runs on; tests may swap it.
const Clock& clock();
void set_clock(std::shared_ptr<const Clock> c);
inline SteadyTime now() { return clock().now(); }
inline int64_t unix_ms() { return clock().unix_ms(); }
inline int64_t unix_now() { return clock().unix_ms() / 1000; }

}  // namespace vel::rt
