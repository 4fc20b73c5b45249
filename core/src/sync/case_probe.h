#pragma once
// Whether a folder's file system takes names that differ only in letter case for one name.
#include <filesystem>
#include <optional>

namespace vel {

// Makes a temporary file of a mixed-case name directly beneath `root` (created afresh, never
// through a link; the root itself is followed as the user chose it), looks it up under the same
// name in other letter case, and removes it. Nothing when the answer could not be had (a folder
// that cannot be written, say). The name ends in ".part", which every walk leaves out, so a walk
// running meanwhile never lists it.
std::optional<bool> folds_case(const std::filesystem::path& root);

}  // namespace vel
