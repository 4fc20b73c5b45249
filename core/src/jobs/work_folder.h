#pragma once
// Private folders for a job's temporary files (an upload's archive, a download's staged files).
#include <filesystem>

#include "error.h"

namespace vel {

// Creates the work folder, private to this user; the folder above it must be a real folder of
// this user, and is closed to others.
Status make_work_folder(const std::filesystem::path& folder);

// Removes the work folder with what it holds when it goes, unless let go of; its leftovers are
// ours alone. A path holding NUL is never removed (make_work_folder refuses it).
struct WorkFolder {
  std::filesystem::path path;
  WorkFolder() = default;
  explicit WorkFolder(std::filesystem::path p) : path(std::move(p)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() { remove(); }
  void remove();
  // Keeps the folder on disk (what is in it may still be wanted).
  void keep() { path.clear(); }
};

}  // namespace vel
