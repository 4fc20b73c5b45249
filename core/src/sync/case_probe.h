#pragma once
// Whether a folder's file system takes names that differ only in letter case for one name.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vel {

// Makes a temporary file of a mixed-case name directly in the folder `dir` (created afresh, never
// through a link), looks it up under the same name in other letter case, and removes it. Nothing
// when the answer could not be had (a folder that cannot be written, say). The name ends in
// ".part", which every walk leaves out, so a walk running meanwhile never lists it. Leftovers of
// earlier probes cut short (exactly the probe's own names) are removed first.
std::optional<bool> folds_case(int dir);
// The same for a folder by its path (followed when it is a link).
std::optional<bool> folds_case(const std::filesystem::path& root);

// Whether `name` is one the probe makes: ".velantra-HoaThuong-", 16 hex digits, ".part".
bool is_case_probe_name(std::string_view name);

}  // namespace vel
