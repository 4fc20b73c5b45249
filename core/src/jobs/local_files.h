#pragma once
// Turning what the user chose (files and folders) into flat lists of regular files. Junk files,
// files still being written (".part") and the sync trash folder are never listed, and links
// inside a folder are never followed, so a walk cannot leave the tree the user chose.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vel {

struct LocalFile {
  std::filesystem::path src;  // where the bytes are read from
  std::string rel;            // "/"-separated, valid UTF-8: the name at the destination or in an archive
  uint64_t size = 0;
  uint64_t mtime = 0;  // whole Unix seconds; 0 before 1970
  // Written by the pack step (an archive or a volume) under a name no earlier backup at the
  // destination uses: never taken for a duplicate of what is there, never replacing it.
  bool packed = false;
  // Pack output only: the volumes of one set (an archive cut in parts, the parts of one large
  // file) share a number from 1, and are worth something only together. 0: a file on its own.
  uint32_t set = 0;
};

// The sync's trash folder, kept inside synced local and NAS folders.
inline constexpr const char* kTrashDirName = ".velantra_thung_rac";

// Whether a file or folder of this name is left out of every list.
bool is_skipped_name(std::string_view name);

// The file list of an upload. Fails only when a chosen path cannot be read ("Không đọc được {}").
// Relative paths are made unique within the list ("a.jpg", "a (2).jpg"; letter case ignored with
// `fold_case`), so no two files of one job ever share a destination.
Result<std::vector<LocalFile>> scan_local_tree(const std::vector<std::string>& paths, bool keep_tree,
                                               bool fold_case = false);

// Every regular file below a folder, relative to it. A missing or unreadable folder gives an
// empty list; a regular file gives itself with an empty relative path. Blocking; never fails.
std::vector<LocalFile> walk_local(const std::filesystem::path& folder);

// Opens the folder `name` of the folder `at` for reading, through no link (fdopendir of openat
// with O_NOFOLLOW).
DIR* opendir_beneath(int at, const char* name);

// statx of `name` in the folder `dir_fd` without following a link ("": `dir_fd` itself, as fstat
// gives it, needing no right to search it): the basic fields and, where the kernel gives one, the
// mount id (STATX_MNT_ID in `stx_mask`). Where statx itself is refused (an old kernel, a sandbox),
// fstatat's fields without a mount id.
int lstatx_at(int dir_fd, const char* name, struct statx* stx);

// Whether `below` lies on another mount than `above`: another device, or another mount of the
// same one (a bind mount), where both mount ids are known.
bool mounted_apart(const struct statx& above, const struct statx& below);

// The calls a sync's walk reads folders with. Each fails as the system call does (nullptr or -1
// with errno set; readdir's end leaves errno alone). Tests put failing ones in their place.
struct DirCalls {
  // The folder `name` ("." for the start) of the folder `at`, never through a link.
  std::function<DIR*(int at, const char* name)> opendir = opendir_beneath;
  std::function<dirent*(DIR* d)> readdir = ::readdir;
  // One entry's details with its mount id, as lstatx_at; "" gives the folder `dir_fd` itself.
  std::function<int(int dir_fd, const char* name, struct statx* stx)> lstatat = lstatx_at;
};

// walk_local for a sync, which must tell a folder it could not read from an empty one: the
// relative paths of unreadable folders ("" for the start itself) come with the files. A folder
// counts as unreadable when it cannot be opened, when the folder opened is not the one its
// details described (a disk unmounted meanwhile leaves the bare folder beneath it), when reading
// its entries fails part way, and when an entry's details cannot be had for any reason but its
// being gone: a folder read in part would otherwise look as though the rest had been deleted.
struct LocalWalk {
  // A folder on another mount than its parent (a stick, a share or a bind mount inside the start).
  struct Mount {
    std::string rel;  // as the files' `rel`
    std::string raw;  // its real bytes, to open it by
    // What it was when found: a step that reaches below it later checks it is still this mount.
    dev_t dev = 0;
    uint64_t mnt = 0;
    bool has_mnt = false;  // the kernel gave a mount id
  };
  std::vector<LocalFile> files;
  std::vector<std::string> unreadable;
  std::vector<Mount> mounts;
};
// Below the folder `root_fd` (held by the caller), each file's `src` being `shown` joined with its
// real names; no link below the folder is followed, not even one put there while the walk runs.
LocalWalk walk_local_reporting(int root_fd, const std::filesystem::path& shown, const DirCalls& calls = {});
// The same from a path (followed when it is a link); a regular file gives itself.
LocalWalk walk_local_reporting(const std::filesystem::path& folder, const DirCalls& calls = {});

// "a.jpg" -> "a (2).jpg"; "Trip/x" -> "Trip/x (2)"; ".env" -> ".env (2)".
std::string numbered_name(std::string_view rel, unsigned n);

// Renames later duplicates of a relative path in place; the first holder keeps its name. With
// `fold_case`, paths that differ only in letter case clash too (for a NAS share, which may treat
// them as one file); elsewhere they are different files and keep their names.
void make_rel_paths_unique(std::vector<LocalFile>& files, bool fold_case = false);

// What else a path takes, besides its own name, when paths are made unique.
struct UniqueRules {
  // Paths that differ only in letter case clash too.
  bool fold_case = false;
  // A file may not take the name of a folder that another path passes through.
  bool folders_too = false;
  // A second name each path takes while it is written (its temporary name).
  std::function<std::string(const std::string&)> shadow;
  // Names taken before any path.
  std::vector<std::string> reserved;
};
// make_rel_paths_unique over any paths, with further rules.
void make_rels_unique(const std::vector<std::string*>& rels, const UniqueRules& rules = {});

}  // namespace vel

namespace vel {

// A "/"-separated relative path joined below a root. Refuses empty, ".", ".." and absolute
// pieces, so a name that arrived from elsewhere can never point outside the root.
Result<std::filesystem::path> join_rel(const std::filesystem::path& root, std::string_view rel);

}  // namespace vel
