#pragma once
// What a download fetches and where each file goes: the picks and the folders below them walked
// to the bottom, Google documents given their export's extension, and every target made unique
// so no two workers ever write one file (or one archive entry).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download_req.h"
#include "error.h"
#include "google_client.h"
#include "records.h"
#include "task.h"

namespace vel {

struct DlWork {
  google::Item item;
  std::string rel;  // "/"-separated, every segment sanitized; also the archive entry's name
};

// `rel` with "." and the extension appended unless it already ends so (any letter case); the
// last segment gives up the end of its stem when the whole would pass 255 bytes.
std::string with_extension(const std::string& rel, std::string_view ext);

// Lists the picks and walks their folders into the plan, in the order files leave the walk's
// stack. A folder already on its own chain of parents is not entered again, and one whose
// listing is cut at its limit is recorded as a failure; the rest of the walk goes on.
Result<std::vector<DlWork>> walk_download(const google::GoogleClient& c, Task& task, const std::vector<DlPick>& picks);

// Drops exact repeats (one item reached twice at one place) and numbers every other target that
// would meet another: equal but for letter case, a file where a folder goes, a name equal to
// another's temporary name, or one of `reserved` (an archive next to the files).
void make_plan_unique(std::vector<DlWork>& plan, const std::vector<std::string>& reserved = {});

// (small, large) in plan order: small are the items strictly below the threshold.
std::pair<std::vector<DlWork>, std::vector<DlWork>> split_by_size(const std::vector<DlWork>& items,
                                                                 uint64_t threshold);

// max(small_mb, 1) MiB in bytes; a count too large for 64 bits gives the largest.
uint64_t small_threshold(uint64_t small_mb);

// The archive's base name: the request's name, else the one pick's, else "Velantra-%Y%m%d-%H%M"
// of the local time `now`; always sanitized.
std::string archive_base_name(const DlReq& rq, int64_t now);

}  // namespace vel
