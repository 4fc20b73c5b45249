/*
 * Adjusts a task's thread limit from its measured rate. Samples at least 4 seconds apart raise the
 * limit while the rate climbs, return to the last good limit when it falls, and cut it after
 * retries. TunerState carries the sample, baseline rate and hold count between calls.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "task.h"
#include "text.h"

namespace vel {

TunerState TunerState::start(const Task& t) {
  TunerState s;
  s.sampled_at = rt::now();
  s.done_at = t.done.load();
  return s;
}

void auto_tune_threads(TunerState& st, Task& t, uint64_t pending) {
  if (!t.auto_threads.load() || t.paused.load()) return;
  auto now = rt::now();
  auto elapsed = now - st.sampled_at;
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 4) return;
  uint64_t done = t.done.load();
  // A counter that went down counts as no progress; the unsigned difference would wrap.
  uint64_t d = done > st.done_at ? done - st.done_at : 0;
  double secs = std::chrono::duration<double>(elapsed).count();
  double rate = secs > 0 ? double(d) / secs : 0.0;
  st.sampled_at = now;
  st.done_at = done;

  uint64_t m = t.limit.load();
  // From m = 16 the step is 8: retries cut the limit to 8, growth raises it to 24.
  uint64_t step = m / 2 >= 3 ? m / 2 : 2;
  uint64_t next = m;
  if (t.retries.exchange(0) != 0) {
    next = step;
    st.hold = 2;
    st.prev_rate = 0;
  } else {
    if (pending < m) return;
    if (st.hold > 0) {
      // The sample that ends a hold becomes the baseline; comparison resumes with the next one.
      if (--st.hold == 0) st.prev_rate = rate;
      return;
    }
    // A zero prev_rate means no baseline, so growth is tried without a comparison.
    if (st.prev_rate == 0 || rate > 1.07 * st.prev_rate) {
      if (m >= 32) {
        st.hold = 4;
        st.prev_rate = rate;
      } else {
        st.last_good = m;
        next = std::min<uint64_t>(m + step, 32);
        st.prev_rate = rate;
      }
    } else if (rate < 0.93 * st.prev_rate) {
      next = st.last_good;
      st.hold = 5;
      st.prev_rate = 0;
    } else {
      st.hold = 4;
      st.prev_rate = rate;
      return;
    }
  }
  if (next != m) {
    t.limit.store(next);
    uint64_t whole = 0;
    // Casting a double outside uint64_t's range is undefined, hence the finite check and the
    // clamp.
    if (std::isfinite(rate) && rate > 0)
      whole = rate >= 1.8446744073709552e19 ? std::numeric_limits<uint64_t>::max() : uint64_t(rate);
    log_line(t, fmt::format("Tự động: {} → {} luồng ({}/s)", m, next, human_size(whole)));
  }
}

}  // namespace vel
