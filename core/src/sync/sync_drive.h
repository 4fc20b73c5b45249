#pragma once
// The Drive side of a sync pass: the folder's tree as a flat map, and one file fetched down.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "beneath.h"
#include "drive_worker.h"
#include "plan.h"
#include "task.h"

namespace vel {

// Every file below the target's root by relative path, each folder listed once (the task's gate
// before each). Folders found go into the target's cache, so uploads into them make none again.
// Google documents and names the local walk skips stay out; a name that is not one plain name
// ("..", "a/b") is logged and left out, with everything below it. A folder at `children_max` or
// more children fails the pass: the cut-off rest would look deleted.
Status list_drive_tree(const google::GoogleClient& c, const std::shared_ptr<DriveTarget>& target,
                       const std::filesystem::path& local, Task& task, uint64_t children_max, RemoteMap& out);

// Fetches a Drive file to `rel` beneath the folder `local` (held open) as its own content, with the given
// modification time, published only over what the pass saw at `rel` (`seen`). False when the
// local file changed meanwhile: nothing was published.
Result<bool> drive_fetch_to(const google::GoogleClient& c, Task& task, const std::string& id, const std::string& rel,
                            uint64_t size, int64_t mtime, const WriteRoot& local, const TargetSeen& seen);

}  // namespace vel
