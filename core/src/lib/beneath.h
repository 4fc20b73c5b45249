#pragma once
// Writing files beneath a folder that other people can write to (a NAS share, a download folder,
// a synced folder) without ever following a link someone planted there.
//
// The danger: a folder `Trip -> ~` or a file `photo.jpg.part -> ~/.bashrc` planted in a share
// turns a plain copy into a rewrite of the user's own files outside it. So:
// - The root is opened once, as the user chose it (a root that is itself a link is the user's
//   choice and is followed). Everything below it is resolved from that descriptor with openat2
//   RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has it, else one piece at a time with
//   openat/mkdirat and O_NOFOLLOW. A link anywhere on the way fails with a clear text.
// - A file is written as "<name>.part" (see `part_name`), created O_CREAT|O_EXCL|O_NOFOLLOW. A
//   planted or stale entry of that name is unlinked (which never touches what a link points to)
//   and the create is tried again; nothing is ever opened through it.
// - Two writers of this process whose temporaries meet (one name, or two names that a case-folding
//   file system takes for one, in one folder) would remove each other's file and publish the
//   other's bytes under their own name. So the live temporaries are kept in one process-wide set
//   (the folder's device and inode, the case-folded name), and the later writer fails, retryably.
// - The finished file gets its name with renameat inside its own folder, which replaces a link
//   of the final name rather than writing through it; only while the temporary's name still
//   holds the file this writer made.
// - A `PartFile` not published removes its temporary (its own, checked the same way) in its
//   destructor, so every failure path (an error, a cancel, an exception) leaves nothing behind.
//
// Relative paths use '/' between pieces; an empty piece, ".", ".." or a NUL byte is refused.
//
// A root keeps the folders its files went into open (a few dozen at most), so the next file of
// the same folder costs one create instead of a walk from the root. A held folder stays the one
// that was checked when it was opened: a link planted in its place later is never followed, and
// a folder removed meanwhile is walked to (and made) afresh from the root.
//
// Typical use:
//   auto root = WriteRoot::open(dest_folder);            // once per job or per file
//   auto part = root->create("Trip/Day 2/a.jpg");        // makes Trip/Day 2, opens a.jpg.part
//   write_all(part->fd(), ...);                          // stream the bytes
//   part->commit({.mtime = t});                          // fsync, stamp, close, rename
// Callers that batch their flushes call `finish({.flush = false})`, make the data durable their
// own way (fsync/syncfs), then `publish()`.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "error.h"
#include "fd.h"

namespace vel {

// "Đường dẫn không hợp lệ: {}" unless every piece of `rel` is a plain name.
Status check_rel_path(std::string_view rel);

// The temporary name a file is written under. Normally "<name>.part"; a name so long that the
// suffix would pass the 255-byte limit is shortened (at a character boundary) and given a digest
// of the full name, so two long names never share one temporary file.
std::string part_name(std::string_view name);

// ---- Reading what was listed ------------------------------------------------------------------

// Why a listed file could not be opened as the file it was listed as.
struct SourceFault {
  int err = 0;           // the system's error; ELOOP for a link, EISDIR for a folder, EINVAL for any
                         // other thing that is not a regular file
  bool refused = false;  // a link on the way or not a regular file: not what was listed
  // Something other than a file or a folder (a FIFO, a socket, a device) stands at the path.
  bool not_a_file() const { return refused && err != ELOOP && err != EISDIR; }
};

// "Không đọc được {}: không phải tệp thông thường" for a source that `not_a_file`; final, since no
// retry turns it into a file.
Error not_a_file_error(const std::filesystem::path& shown);
// That failure, else err_read's "Không đọc được {}: {}" with the system's text.
Error source_error(const std::filesystem::path& path, const SourceFault& fault);

// Opens a regular file for reading. The open is non-blocking, so a FIFO or a device put in the
// file's place answers at once instead of holding the thread in open(); anything but a regular
// file is refused before a byte is read, and the descriptor is blocking again when returned.
// `st` receives its fstat. A link at the path is followed (the path was the user's choice).
std::expected<UniqueFd, SourceFault> open_regular(const std::filesystem::path& path, struct stat* st = nullptr);

// The same for `rel` beneath the folder `root_fd`, through no link at any step (WriteRoot's
// rules): a link, or a file where a folder should be, is refused.
std::expected<UniqueFd, SourceFault> open_regular_beneath(int root_fd, std::string_view rel,
                                                          struct stat* st = nullptr);

// Why a folder could not be opened by its real path.
struct FolderFault {
  int err = 0;                  // ELOOP when a link (or a file) stood where a folder should be
  std::filesystem::path where;  // the path up to and with the piece that failed
};

// Opens the folder at the absolute path `real` from "/" through no link at any step (a path that
// `realpath` gave: a link on it now was put there since).
std::expected<UniqueFd, FolderFault> open_real_folder(const std::filesystem::path& real);

// What a pass saw at a target before it chose to replace it (or to put a file where none was).
struct TargetSeen {
  bool present = false;
  uint64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  // Recorded when the old file was kept (a hard link shares its inode): the file that stood
  // there then, whatever its size and time now.
  std::optional<std::pair<dev_t, ino_t>> id = std::nullopt;
  // Whether `st` is what was seen.
  bool matches(const struct stat& st) const;
};

class PartFile;

// A folder descriptor shared by the files being written into it.
using SharedFd = std::shared_ptr<const UniqueFd>;

// A folder below a root that lies on another mount than its parent (a stick, a share or a bind
// mount a walk found inside a synced folder), as the walk found it.
struct MountSeen {
  std::string raw;  // its real bytes below the root, '/' between names
  dev_t dev = 0;
  uint64_t mnt = 0;
  bool has_mnt = false;  // the kernel gave a mount id
};

// Whether details read of a folder (statx with STATX_MNT_ID asked) are those of the mount `m`: the
// same device and, where both are known, the same mount id.
bool is_mount_seen(const struct statx& now, const MountSeen& m);

// "Ổ đĩa gắn ở thư mục {} hiện không có; lần này bỏ qua thư mục đó (không chép, không xoá)." with a
// folder's relative path as shown.
std::string mount_gone_line(std::string_view rel);

class WriteRoot {
 public:
  // Opens an existing folder as the root (following a link only at the root itself).
  static Result<WriteRoot> open(const std::filesystem::path& root);
  // A root already open (`fd`, owned from now on), shown as `path` in messages.
  static WriteRoot adopt(std::filesystem::path path, UniqueFd fd);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the folder `rel` beneath the root ("" is the root itself), making the missing pieces
  // when `make`. A link, or a file where a folder should be, fails.
  Result<UniqueFd> dir(std::string_view rel, bool make) const;

  // Creates the temporary of the file `rel`, making its folders. The result writes to `temp`
  // (part_name(leaf) when empty) in that folder and takes the name `leaf` when published.
  Result<PartFile> create(std::string_view rel, std::string temp = {}) const;

  // What stands at `rel`, not following a link at any step (a link shows as a link); nothing when
  // the path or any folder on it is missing or a link.
  std::optional<struct stat> lstat(std::string_view rel) const;

  // The path as shown to the user, for messages.
  std::filesystem::path shown(std::string_view rel) const;

  // For a caller that asked the folder and learnt that it keeps letter case apart: the
  // temporaries made from now on meet another writer's only by their exact name (see PartFile).
  void set_exact_names(bool exact) const;

  // From now on whatever lies at or below one of these folders is reached only through that
  // folder, opened afresh from the root each time and found to be the very mount the walk saw
  // (its device and mount id): a disk unmounted meanwhile leaves its bare mount point at the
  // name, and nothing is read, made or written there. Such a folder is not held between calls.
  // Set before the root is shared with the threads that write beneath it. `is_that_mount` tells
  // whether the folder open at a descriptor is the mount given (empty: by statx of it).
  using MountCheck = std::function<bool(int fd, const MountSeen& m)>;
  void watch_mounts(std::vector<MountSeen> mounts, MountCheck is_that_mount = {}) const;
  // Whether the watched mount that `rel` lies at or below (the deepest) is still there; true
  // when there is none, without a system call. A mount found gone is remembered as gone.
  bool mount_present(std::string_view rel) const;
  // Whether `rel` lies at or below a watched mount already found gone. No system call.
  bool below_gone_mount(std::string_view rel) const;
  // The watched mounts gone by now, found so by a call or looked at afresh here; in byte order.
  std::vector<std::string> mounts_gone() const;
  // Opens the regular file `rel` for reading as open_regular_beneath does, through the watched
  // mount it lies below (a gone one answers ENOENT).
  std::expected<UniqueFd, SourceFault> open_file(std::string_view rel, struct stat* st = nullptr) const;

  WriteRoot(WriteRoot&&) noexcept;
  WriteRoot& operator=(WriteRoot&&) noexcept;
  ~WriteRoot();

 private:
  struct Held;
  WriteRoot(std::filesystem::path path, int fd);
  // The folder `rel` from the held ones, else opened (made when `make`) and held; `held` says
  // which it was.
  Result<SharedFd> folder(std::string_view rel, bool make, bool* held) const;
  void forget(std::string_view rel) const;
  // Where `rel` is resolved from: the root, or the watched mount it lies at or below, opened and
  // checked (`rest` is what lies below it).
  struct Base {
    UniqueFd own;
    int fd = -1;
    std::string_view rest;
  };
  Result<Base> base_of(std::string_view rel) const;
  const MountSeen* mount_of(std::string_view rel) const;

  std::filesystem::path path_;
  UniqueFd fd_;
  std::unique_ptr<Held> held_;
};

struct CommitOptions {
  int64_t mtime = 0;   // modification time to stamp before the rename, when > 0
  bool flush = true;   // fsync before closing: the final name must promise a complete file
};

class PartFile {
 public:
  // Creates `temp` (part_name(leaf) when empty) in the folder `dir` (owned, or shared, from now on)
  // with O_EXCL|O_NOFOLLOW, unlinking whatever already stood there, unless another live PartFile
  // of this process writes a temporary of that name, case folded, in that folder: then it fails
  // with `temp_busy_error` and touches nothing. With `exact_names` (the caller knows the folder
  // keeps letter case apart), only a temporary of the very same name, or one whose writer folds,
  // stands in the way. `shown` is the final path for messages.
  static Result<PartFile> create(UniqueFd dir, std::string leaf, std::filesystem::path shown, std::string temp = {},
                                 bool exact_names = false);
  static Result<PartFile> create(SharedFd dir, std::string leaf, std::filesystem::path shown, std::string temp = {},
                                 bool exact_names = false);

  ~PartFile();
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;

  int fd() const { return fd_.get(); }
  int dir_fd() const { return dir_ ? dir_->get() : -1; }
  const std::string& temp_name() const { return temp_; }
  const std::filesystem::path& shown() const { return shown_; }

  // finish + publish.
  Status commit(const CommitOptions& opt = {});
  // Flushes (when asked), stamps the time and closes the data; the file keeps its temporary name.
  Status finish(const CommitOptions& opt = {});
  // Renames the temporary to its final name inside its folder, replacing an entry of that name.
  Status publish();
  // publish, only over what `seen` describes: a target that was absent only while it still is
  // (RENAME_NOREPLACE, else link and unlink), one that was present only while it is still that
  // file (checked, then swapped in with RENAME_EXCHANGE and the displaced file checked again,
  // swapped back when it differs). False, with the temporary removed and the target untouched,
  // when the target is no longer what was seen.
  Result<bool> publish_if(const TargetSeen& seen);
  // Gives the temporary its final name only where no entry has that name (a job's own output must
  // never replace an earlier one): an entry that stands there, also one that appeared since the
  // name was chosen, fails with `name_taken_error` and is left as it was.
  Status publish_new();
  // Removes the temporary now (also what the destructor does when not published), only while its
  // name still holds the file this writer made.
  void discard();

 private:
  PartFile(SharedFd dir, UniqueFd fd, std::string leaf, std::string temp, std::filesystem::path shown);
  // Whether the temporary's name still holds the file this writer made. Every publish checks it
  // right before its rename: a temporary someone replaced is never given the final name.
  bool holds_own() const;
  // The failure of a publish whose temporary is no longer its own; the file there is left alone.
  Error lost_temp();
  // The temporary is no longer ours to remove: published, or given up.
  void settle();
  // Gives the closed temporary its final name only where no entry has that name: true when it
  // did, false when an entry stands there (the temporary stays).
  Result<bool> place_new();
  SharedFd dir_;
  UniqueFd fd_;
  std::string leaf_, temp_;
  std::filesystem::path shown_;
  bool live_ = true;  // the temporary exists and belongs to us
  dev_t dev_ = 0;     // the temporary as made: the file its name must still hold
  ino_t ino_ = 0;
  // This writer's entry in the set of live temporaries (the folder and the folded name); empty
  // once given back.
  std::optional<std::tuple<dev_t, ino_t, std::string>> claim_;
  bool claim_folds_ = true;
};

// "Không ghi được {}: một việc khác đang ghi vào cùng tệp tạm {}" (retryable: the other writer
// ends, and a later attempt finds the file whole or writes it).
Error temp_busy_error(const std::filesystem::path& shown, std::string_view temp);

// "Nơi lưu đã có {}; không ghi đè lên tệp đó." (Fatal: no retry frees the name).
Error name_taken_error(const std::filesystem::path& shown);

// Tests: open_regular opens a FIFO the blocking way and keeps it, for tests that hold a reader
// inside the kernel through one.
void open_regular_takes_fifos_for_tests(bool take);
// Tests: walk piece by piece as on a kernel without openat2.
void beneath_use_openat2_for_tests(bool use);
// Tests: publish_new as on a file system that refuses renameat2's RENAME_NOREPLACE (level 1), and
// hard links as well (level 2); 0 is the normal way.
void beneath_publish_new_fallback_for_tests(int level);

}  // namespace vel
