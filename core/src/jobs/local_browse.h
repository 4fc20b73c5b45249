#pragma once
// The computer's folders as the destination picker walks them, and the count of what the user
// chose before an upload. Everything here blocks on the disk: run it on the pool, never on the
// window's main loop.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vel {

struct LocalEntry {
  std::string name;  // shown (invalid UTF-8 as U+FFFD)
  std::string path;  // the listed path joined with the name, shown the same way
  bool dir = false;  // links are never followed, so a link is never a folder
  uint64_t size = 0;
};

// The folder's entries without hidden ones (a leading "."), folders first, then by lower-cased
// name compared as UTF-8 bytes; equal keys keep the system's order. Fails with
// "Không mở được {path}: {system text}".
Result<std::vector<LocalEntry>> read_local_dir(const std::string& path);

nlohmann::ordered_json local_entry_json(const LocalEntry& e);

// Creates one folder, the safe form of `name`, directly in `parent` and returns its path. Only
// that one folder is ever made: a parent that is missing (an unmounted share, a name shown with
// U+FFFD in place of its real bytes) fails with the system's text rather than growing a lookalike
// tree. A folder that is already there is success.
Result<std::string> make_local_folder(const std::string& parent, const std::string& name);

struct LocalCount {
  uint64_t files = 0, bytes = 0;
};

// What an upload of these paths would send: a path that is a file (links followed) counts
// itself, anything else is walked as the upload walks it (no links inside, no junk, no trash
// folder). Apparent sizes, read from status alone: no file is ever opened.
LocalCount measure_paths(const std::vector<std::string>& paths);

}  // namespace vel
