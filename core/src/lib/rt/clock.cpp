#include "rt/clock.h"

#include <mutex>
#include <vector>

namespace vel::rt {
namespace {
std::mutex g_mu;
std::shared_ptr<const Clock> g_clock = std::make_shared<SystemClock>();
}  // namespace

const Clock& clock() {
  std::lock_guard lk(g_mu);
  return *g_clock;
}

void set_clock(std::shared_ptr<const Clock> c) {
  std::lock_guard lk(g_mu);
  // The old clock is kept alive for the program's life: references to it may still be in use.
  static std::vector<std::shared_ptr<const Clock>> retired;
  retired.push_back(g_clock);
  g_clock = std::move(c);
}

}  // namespace vel::rt
