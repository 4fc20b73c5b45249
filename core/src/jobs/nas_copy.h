#pragma once
// Local file copies that never show a half-written file under its final name: the bytes go to
// "<name>.part", which is made durable and only then renamed; links planted in the destination
// are never followed (beneath.h). The NAS worker copies one file of an upload this way, skipping
// a destination that already holds a file of the same size.
//
// One fsync per file costs a journal commit per file, which for a tree of small files is most of
// the copy. An upload's copies therefore run through `nas_copy_files`: each worker writes and
// closes its temporary and leaves it with the upload's `NasBatch`; a batch is made durable with
// one flush of its file system and only then are its files renamed. A failed flush publishes
// nothing of its batch, and every temporary that is not published is removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "beneath.h"
#include "error.h"
#include "file_attempts.h"
#include "local_files.h"
#include "task.h"

namespace vel {

inline constexpr size_t kCopyBuffer = 1 << 20;

// "Không ghi được {}: {}" with the path as shown and the system's text.
Error err_write(const std::filesystem::path& path, const std::error_code& ec);

// The failure of a write that the destination refused for good: "Nơi lưu đã hết dung lượng"
// (ENOSPC), "Đã hết hạn mức dung lượng được cấp ở nơi lưu" (EDQUOT), "Nơi lưu chỉ cho phép đọc,
// không ghi được" (EROFS), "Không có quyền ghi vào thư mục {} ở nơi lưu" (EACCES, `folder` as
// shown); Fatal, since no wait mends it. Nothing for any other error number.
std::optional<Error> nas_write_refusal(int err, const std::filesystem::path& folder);

// The folder to name when a write of a file in `parent` (relative to the root) was refused: the
// deepest of that path's folders that stands, since the missing ones were never made.
std::filesystem::path nas_refused_folder(const WriteRoot& root, std::string_view parent);

// Tests: the error number a write of `rel` at the destination fails with (0: none), as a full or
// read-only share would answer it.
using NasWriteFault = std::function<int(std::string_view rel)>;

// The temporary path a file is written under (part_name of its name, beside it).
std::filesystem::path part_path(const std::filesystem::path& dest);

// A temporary holding the whole of a source file, still open and not yet durable.
struct CopiedPart {
  PartFile part;
  uint64_t bytes = 0;
};

// Copies src into the temporary of `rel` beneath `root`, creating the missing folders, never
// following a link below the root. The kernel copies where it can (copy_file_range: a reflink,
// a copy on the server of a network share, or at least no trip through our memory). Any failure,
// "Đã huỷ" on cancel included, leaves no temporary behind; so does dropping the result.
Result<CopiedPart> copy_to_part(const Task& task, const std::filesystem::path& src, const WriteRoot& root,
                                std::string_view rel);

// The same from a source already open (`in`, of `listed` bytes when it was listed; `src` names it
// in messages), for callers that check what they opened first. At most `cap` bytes are read.
Result<CopiedPart> copy_open_to_part(const Task& task, int in, const std::filesystem::path& src, uint64_t listed,
                                     const WriteRoot& root, std::string_view rel, uint64_t cap = UINT64_MAX);

// copy_to_part, then flush, stamp the modification time (when mtime > 0) and rename over a file
// of that name. Counts nothing in the task.
Result<uint64_t> copy_via_part(const Task& task, const std::filesystem::path& src, const WriteRoot& root,
                               std::string_view rel, int64_t mtime);

// Sets only the modification time (whole seconds; a negative time counts as 0).
Status set_file_mtime(const std::filesystem::path& path, int64_t mtime);

// Whether one flush of the whole file system holding `fd` (syncfs) puts its files' data on
// stable storage: true for the local journalled file systems and NFS (whose flush commits on the
// server). An SMB share's flush only hands the data to the server, so there each file keeps its
// own fsync, which asks the server to write it to disk.
bool syncfs_makes_durable(int fd);

// Makes a batch durable: gets one descriptor on each file system its files are on and answers
// the first failure. The default is syncfs of each; tests put a recorder in its place.
using BatchFlush = std::function<std::error_code(const std::vector<int>& fds)>;
std::error_code syncfs_each(const std::vector<int>& fds);

// The files of one upload that are written and closed under their temporary names and wait for
// their batch's flush. Shared by the workers of `nas_copy_files`; whatever it still holds when it
// goes away is removed from the disk.
class NasBatch {
 public:
  explicit NasBatch(BatchFlush flush = syncfs_each);
  ~NasBatch();
  NasBatch(const NasBatch&) = delete;
  NasBatch& operator=(const NasBatch&) = delete;

  // Takes a finished temporary (closed, not flushed) of `bytes` bytes, shown as `display`. When
  // the batch is due (enough files, bytes or folders, or old enough) the caller flushes and
  // publishes it, unless another worker is at it; a caller that finds too many files waiting
  // waits for that. `fresh`: pack output, published only where its name is free
  // (PartFile::publish_new).
  void add(Task& task, PartFile part, std::string display, uint64_t bytes, bool fresh = false);

  // After the last worker: flushes and publishes what is left. On cancel it removes it instead.
  void finish(Task& task);

  // For a worker whose file needs one more folder held open while the budget has none left:
  // flushes what waits (the folders of a published batch are let go), or waits a moment for the
  // flush under way, or, when this upload holds nothing, for another transfer to let go.
  enum class Room { Own, Elsewhere, Cancelled };
  Room make_room(Task& task);

  // Flushes and publishes what waits now, after the flush under way (a worker that ran out of
  // descriptors frees what its upload holds before it tries again).
  void flush_now(Task& task);

  // The folders a batch may hold open before it is due: half the budget, the other half being
  // for the batch flushed before it.
  static size_t folder_bound();

 private:
  struct Waiting;
  struct State;
  void drain(Task& task, bool all);
  // Flushes and publishes everything waiting; `lk` holds the state's lock, let go meanwhile.
  void flush_taken(Task& task, std::unique_lock<std::mutex>& lk);
  std::unique_ptr<State> st_;
};

// The volumes of an upload's packed sets (LocalFile::set), each held written and flushed under
// its temporary name until the last volume of its set is: then all take their final names
// together. A set that loses a volume (or whose publish fails) is given up whole: its
// temporaries are removed, its volumes count neither in `ok` nor in `done`, and one line names
// it. Whatever it still holds when it goes away (a cancel) is removed.
class NasSets {
 public:
  explicit NasSets(std::map<uint32_t, std::pair<std::string, size_t>> sets);  // number -> name, volumes
  ~NasSets();
  NasSets(const NasSets&) = delete;
  NasSets& operator=(const NasSets&) = delete;

  // Whether the set was given up already: its other volumes need not be copied.
  bool dropped(uint32_t set);
  // A volume of `bytes` bytes, finished and flushed (`id`: its file's device and inode).
  void written(Task& task, uint32_t set, PartFile part, uint64_t bytes, std::pair<dev_t, ino_t> id);
  // A volume that failed for good (recorded already) or was not copied since its set was dropped.
  void lost(Task& task, uint32_t set);
  // After a cancel: every volume still held goes now, whatever worker may linger.
  void clear();

 private:
  struct Set;
  void publish(Task& task, Set& set, std::vector<std::pair<PartFile, std::pair<dev_t, ino_t>>> parts);
  void give_up(Task& task, Set& s, std::vector<PartFile>& gone);
  std::mutex mu_;
  std::map<uint32_t, std::unique_ptr<Set>> sets_;
};

// The folders that an upload's finished temporaries wait in (a set's volumes until the set is
// whole, plain files until their batch is flushed): one descriptor a folder, shared by all that
// wait there. A descriptor each would make the open-file limit a limit on how many may wait.
// Each descriptor is a unit of the transfers' budget (open_files.h) while it is open.
class SharedFolders {
 public:
  // What a worker does when the budget has no unit left for a new folder: true to look again,
  // false to give up.
  using MakeRoom = std::function<bool()>;

  // The descriptor to make temporaries through in the folder `dir` (a worker's own descriptor of
  // it). While the budget is spent, `room` is called until a unit is free or it gives up; then
  // nothing comes back (errno EMFILE), unless `over` asks to go past the budget rather than
  // fail. Nothing also when no descriptor is left to make one (errno tells why).
  SharedFd folder(int dir, const MakeRoom& room = {}, bool over = false);

 private:
  std::mutex mu_;
  // Folder (device, inode) -> the descriptor its temporaries share; it closes with the last.
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const UniqueFd>> dirs_;
  size_t made_ = 0;  // descriptors made, to sweep the entries of closed ones now and then
};

struct NasTarget {
  std::filesystem::path root;  // the NAS folder
  TaskPtr task;
  bool skip_dup = true;
  RetryWait wait = real_retry_wait();
  // Set by nas_copy_files: copies wait for a common flush. Without it each file is flushed on
  // its own before its rename.
  std::shared_ptr<NasBatch> batch;
  // Set by nas_copy_files when the list holds volumes of packed sets.
  std::shared_ptr<NasSets> sets;
  std::shared_ptr<SharedFolders> folders = std::make_shared<SharedFolders>();
  NasWriteFault write_fault;
};

// One file of an upload into the NAS folder, with its attempts; reports through the task (a file
// left with the batch is counted once its batch is published). Pack output (`packed`) is never
// skipped as present and never replaces an entry: a name taken meanwhile fails the file.
void nas_copy_worker(const std::string& display, const LocalFile& file, const std::shared_ptr<NasTarget>& target);

// Every file of an upload into the NAS folder in the task's worker pool, durable in batches (the
// target gets a NasBatch when it has none). "Đã huỷ" on cancel, within one cycle of the pool even
// while a flush is stuck in the kernel; what is not published by then is removed.
Status nas_copy_files(const std::vector<LocalFile>& files, const std::shared_ptr<NasTarget>& target);

}  // namespace vel
