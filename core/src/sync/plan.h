#pragma once
// What one pass of a Drive or NAS pair will do: both sides' listings and the paths found in step
// last time go in, five lists of relative paths come out. Pure, so the whole rule is tested by
// table without a file system or a server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "local_files.h"

namespace vel {

// One file of the destination: a Drive file (id) or a NAS file (path).
struct RemoteEntry {
  std::string id;
  std::filesystem::path path;
  uint64_t size = 0;
  int64_t mtime = 0;  // Unix seconds; 0 when Drive's time could not be read
};

using LocalMap = std::unordered_map<std::string, LocalFile>;
using RemoteMap = std::unordered_map<std::string, RemoteEntry>;

struct SyncPlan {
  std::vector<std::string> to_upload, to_download, delete_remote, delete_local, same;
  // Paths of the last `both` below a folder that could not be read this time, or among the
  // paths that clash by letter case: they stay in step as far as the next pass knows, since
  // nothing about them was learnt.
  std::vector<std::string> kept;
  // Paths left out because another path differs from them only in letter case where a side
  // folds case, in byte order.
  std::vector<std::string> case_clash;

  bool has_work() const {
    return !to_upload.empty() || !to_download.empty() || !delete_remote.empty() || !delete_local.empty();
  }
};

struct PlanInput {
  const LocalMap& local;
  const RemoteMap& remote;
  std::string_view mode;  // "up", "down", anything else two-way; only "two" detects deletions
  bool del = false;
  const std::unordered_set<std::string>& both;
  // Relative folders one side could not read ("" is the whole side): nothing below them is
  // planned, so a folder that merely failed to open never turns into deletions.
  const std::vector<std::string>& blind;
  // Whether a side treats names that differ only in letter case as one (a vfat or exFAT stick,
  // an SMB share). There "A.jpg" and "a.jpg" are one file: copying either over the other, or
  // deleting one for the other's absence, loses a file; paths sharing one case-folded form on
  // either side are therefore left out, and folders are compared the same way.
  bool fold_case = false;
  // Folders below which a side folds case though the side itself does not (a stick mounted in a
  // folder): the same rule for the paths beneath each, by the part of them below it.
  std::vector<std::string> fold_below = {};
};

// Equal sizes and times at most this far apart count as the same file.
inline constexpr int64_t kSameSlack = 2;

SyncPlan plan_sync(const PlanInput& in);

// Whether the path `rel` lies inside the folder `folder` (both relative, '/' between pieces).
inline bool lies_below(std::string_view rel, std::string_view folder) {
  return rel.size() > folder.size() && rel[folder.size()] == '/' && rel.starts_with(folder);
}

// The listed paths that share their case-folded form with another listed path (each once, in no
// order): where none does, whether a side folds case changes nothing in the plan. Cheap enough
// for every pass (a hash of each path, folded as it is read).
std::vector<std::string_view> case_clash_candidates(const LocalMap& local, const RemoteMap& remote);

// A plan that deletes while one side lists nothing is almost always an unplugged disk, a trashed
// Drive folder or an unmounted share whose mount point stayed behind: the refusal text, or
// nothing when the plan may go ahead.
std::optional<std::string> empty_side_refusal(const SyncPlan& plan, size_t local_files, size_t remote_files);

}  // namespace vel
