#pragma once
// The attempts of one file inside a job: four at most, waiting 1, 3 and 9 s between them. A
// failure that no retry can fix (Fatal, AuthLost) or the last one is recorded against the file;
// a failure while the task is being cancelled is dropped, since the user asked for the stop.
#include <chrono>
#include <functional>
#include <string>

#include "error.h"
#include "rt/cancel.h"
#include "task.h"

namespace vel {

inline constexpr int kFileAttempts = 4;

// The wait after failed attempt n (1-based): 1 s, 3 s, 9 s.
std::chrono::seconds file_retry_wait(int failed_attempt);

// Sleeps unless the token fires first; false when cancelled. Tests put a recorder in its place.
using RetryWait = std::function<bool(const rt::CancelToken&, std::chrono::milliseconds)>;
RetryWait real_retry_wait();

// Runs `attempt` until it succeeds, after passing the task's gate each time. The attempt does its
// own counting on success; the name is the one the worker shows in the task's current items.
void run_file_attempts(Task& task, const std::string& name, const std::function<Status()>& attempt,
                       const RetryWait& wait);

}  // namespace vel
