#pragma once
// A sync never deletes a file of a local or NAS folder outright: the file moves into the trash
// folder at the top of that folder, below one sub-folder per pass, keeping its relative folders.
// The folder may be a share others write to: below the root (itself followed, as the user chose
// it) no link is followed, so a planted link fails the call and nothing outside the root moves.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "beneath.h"
#include "error.h"

namespace vel {

// The local date and time of a pass as "%Y-%m-%d_%H%M": one trash sub-folder per pass minute.
std::string trash_stamp(int64_t unix_seconds);

// Moves root/rel to root/.velantra_thung_rac/stamp/rel and returns where it landed. A file already
// trashed there (an earlier pass of the same minute) is kept: the newcomer gets a numbered name
// ("a (2).jpg"). Across volumes the file is copied with its metadata and then removed.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& root, std::string_view rel,
                                            std::string_view stamp);

// Before a two-way pass replaces a file that was edited on its side too, the edit goes to the
// trash: hard-linked there (else copied), the original left for the replacement to overwrite.
// `kept` receives the (device, inode) of the file that stood at `rel` and was kept, so that the
// replacement can tell it from a file saved there since.
Result<std::filesystem::path> keep_copy_in_trash(const std::filesystem::path& root, std::string_view rel,
                                                 std::string_view stamp,
                                                 std::optional<std::pair<dev_t, ino_t>>* kept = nullptr);

// The same beneath a root the caller holds open (a pass's folder, opened once for the whole pass).
Result<std::filesystem::path> move_to_trash(const WriteRoot& root, std::string_view rel, std::string_view stamp);
Result<std::filesystem::path> keep_copy_in_trash(const WriteRoot& root, std::string_view rel, std::string_view stamp,
                                                 std::optional<std::pair<dev_t, ino_t>>* kept = nullptr);

}  // namespace vel
