#pragma once
// The name of a packed set (an archive, its volumes, the volumes of one large file) is chosen
// before packing from what the destination already holds. A second backup of the same folder
// then travels under a name of its own: none of its volumes can be taken for, mixed with, or
// written over a volume of the first.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dest.h"
#include "error.h"
#include "job_env.h"
#include "task.h"

namespace vel {

// How a name is compared against those at a destination: in NFC, since a Mac writes names
// decomposed and they look no different; `fold` also folds letter case.
std::string dest_name_key(std::string_view name, bool fold);

class DestNames {
 public:
  DestNames() = default;  // nothing at the destination
  // `fold`: names that differ only in letter case are one (a NAS share may fold them).
  DestNames(const std::vector<std::string>& names, bool fold);

  // Whether an entry begins with `stem` followed by ".7z", ".zip", ".z", ".rar", ".part" or "."
  // and a digit: any archive, volume or temporary a set of that name could be written as.
  bool taken(std::string_view stem) const;
  // `stem`, "stem (2)", "stem (3)", …: the first not taken. With a `tail` (the longest ending a
  // name of the set gets, such as ".7z.1000"), each try gives up the end of `stem` so that it,
  // its number and the tail stay within one file name's 255 bytes.
  std::string free_stem(const std::string& stem, std::string_view tail = {}) const;
  // One more name counted as there, such as an output this upload already sends.
  void add(std::string_view name) { names_.insert(key(name)); }

 private:
  std::string key(std::string_view s) const { return dest_name_key(s, fold_); }
  std::set<std::string, std::less<>> names_;
  bool fold_ = false;
};

// The entries directly in the upload's destination folder, read afresh: every page of the Drive
// folder's listing (exact names), or the NAS folder's entries (letter case folded). Photos keeps
// no names to avoid.
Result<DestNames> dest_names(const JobEnv& env, const Task& task, const Dest& dest);

// The failure of a NAS folder that is missing or no folder.
std::string nas_folder_missing_text(const std::string& path);

}  // namespace vel
