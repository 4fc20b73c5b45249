#pragma once
// Ids that Drive makes ahead for new files. A create that carries one cannot make a second file
// when it is sent again: Drive answers 409 for an id in use, and the file that holds it is then
// the earlier send's result. So a reply lost whole costs no duplicate and no listing per file.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "google_client.h"

namespace vel::google {

// Ids asked of Drive in one request, at most.
inline constexpr uint64_t kGeneratedIdsMax = 1000;

// One account's ids for the new files of one job, fetched in batches as the job takes them.
// Shared by the job's workers.
class DriveIdPool {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // `expected`: how many new files the job may make (each fetch asks for the part not yet handed
  // out, at most kGeneratedIdsMax, at least one). `log` hears the one line of a refusal.
  explicit DriveIdPool(uint64_t expected = 0, LogFn log = {});

  // An id for one new file. None when Drive refuses to generate ids (a 4xx other than 401, 429
  // and a rate limit): the job then goes without them from here on. A failure that a later try
  // may not meet (transport, 5xx, rate limit, sign-in) is the failure.
  Result<std::optional<std::string>> take(const GoogleClient& c);

  bool refused() const;

 private:
  Status fetch(const GoogleClient& c);

  mutable std::mutex mu_;  // the fields below; held only to read or change them
  std::deque<std::string> ids_;
  uint64_t expected_ = 0, handed_ = 0;
  bool refused_ = false;
  std::mutex fetch_mu_;  // one fetch at a time: workers that find the pool empty wait for it
  LogFn log_;
};

}  // namespace vel::google
