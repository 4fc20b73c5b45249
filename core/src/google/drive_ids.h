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
#include <string_view>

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
  // `expected`: how many new items the job may make (each fetch asks for the part not yet handed
  // out, at most kGeneratedIdsMax, at least one). `log` hears the one line of a refusal.
  explicit DriveIdPool(uint64_t expected = 0, LogFn log = {});

  // `more` new items the job learnt it will make (a folder's children once listed), so that one
  // fetch covers them.
  void expect(uint64_t more);

  // An id for one new item. None when Drive refuses to generate ids (a 4xx other than 401, 429
  // and a rate limit), or still fails to after the request scheme's tries: the job then goes
  // without them from here on (the listing fallback), with one log line. A lost sign-in and a
  // cancel are the failure.
  Result<std::optional<std::string>> take(const GoogleClient& c);

  // A create refused the id it carried as not usable (`refusals`: the item's count of such
  // refusals, raised here). The first time the item gets one fresh id; after that it and the rest
  // of the job go without ids. The first refusal of the job is logged.
  Result<std::optional<std::string>> after_unusable(const GoogleClient& c, int& refusals);

  bool refused() const;

 private:
  Status fetch(const GoogleClient& c);
  void give_up(const std::string& line);

  mutable std::mutex mu_;  // the fields below; held only to read or change them
  std::deque<std::string> ids_;
  uint64_t expected_ = 0, handed_ = 0;
  bool refused_ = false, unusable_logged_ = false;
  std::mutex fetch_mu_;  // one fetch at a time: workers that find the pool empty wait for it
  LogFn log_;
};

// Whether a create's reply refuses the generated id it carried (Drive's reason fileIdNotUsable).
bool id_not_usable(long status, std::string_view body);

}  // namespace vel::google
