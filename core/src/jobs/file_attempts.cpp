/*
 * Repeats one file's attempt until it succeeds, is cancelled or fails for good, waiting three
 * times longer after each failure.
 */
#include "file_attempts.h"

#include <fmt/format.h>

namespace vel {

std::chrono::seconds file_retry_wait(int failed_attempt) {
  int64_t s = 1;
  // For attempt 3 the loop runs twice: 1 * 3 * 3 = 9 s.
  for (int i = 1; i < failed_attempt; ++i) s *= 3;
  return std::chrono::seconds(s);
}

RetryWait real_retry_wait() {
  return [](const rt::CancelToken& token, std::chrono::milliseconds d) { return rt::sleep_for(token, d); };
}

void run_file_attempts(Task& task, const std::string& name, const std::function<Status()>& attempt,
                       const RetryWait& wait) {
  for (int n = 1;; ++n) {
    if (!task_gate(task)) return;
    Status r = attempt();
    if (r) return;
    if (task.cancel.is_cancelled()) return;
    const Error& e = r.error();
    // The fourth failure is recorded at once, with no wait after it.
    if (e.is_fatal() || e.is_auth_lost() || n >= kFileAttempts) {
      record_fail(task, name, e);
      return;
    }
    task.retries.fetch_add(1);
    log_line(task, fmt::format("Thử lại {} ({})", name, e.message()));
    if (!wait(task.cancel, file_retry_wait(n))) return;
  }
}

}  // namespace vel
