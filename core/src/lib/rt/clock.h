#pragma once
// Time behind an interface so tests move it by hand instead of sleeping.
#include <atomic>
#include <chrono>
#include <memory>

namespace vel::rt {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
};

class ManualClock final : public Clock {
 public:
  ManualClock() : t_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
  SteadyTime now() const override { return SteadyTime(std::chrono::steady_clock::duration(t_.load())); }
  void advance(std::chrono::steady_clock::duration d) { t_ += d.count(); }

 private:
  std::atomic<std::chrono::steady_clock::rep> t_;
};

// The clock the program runs on; tests may swap it.
const Clock& clock();
void set_clock(std::shared_ptr<const Clock> c);
inline SteadyTime now() { return clock().now(); }

}  // namespace vel::rt
