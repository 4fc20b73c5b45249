#pragma once
// What a job gets besides its request and its task: the settings as they were when the task was
// created (a task that waits for a permit keeps them), and the shared service state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>

#include "file_attempts.h"
#include "google_client.h"
#include "service_state.h"
#include "settings.h"

namespace vel {

class MemoryBudget;

struct JobEnv {
  Settings settings;
  std::shared_ptr<ServiceState> svc;
  // Waits between attempts. Empty: real, cancellable sleeps. Tests put recorders here so that
  // storms of scripted faults cost no real time.
  google::Waiter google_wait;
  RetryWait file_wait;
  // Tests: the error number the NAS answers a file's write with (0: none), for a full or
  // read-only share without mounting one.
  std::function<int(std::string_view rel)> nas_write_fault;
  google::TokenSource tokens;  // empty: the account service
  // Downloads: what bounds the whole bodies held in memory at once (empty: the default budget)
  // and how long a transfer may go without a byte before it fails (0: the default). Tests make
  // both small.
  std::shared_ptr<MemoryBudget> download_budget;
  std::chrono::seconds download_stall{0};

  RetryWait retry_wait() const { return file_wait ? file_wait : real_retry_wait(); }
  // A client of account `k` whose requests and waits stop when `cancel` fires.
  google::GoogleClient client(const std::string& k, const rt::CancelToken& cancel) const;
};

}  // namespace vel
