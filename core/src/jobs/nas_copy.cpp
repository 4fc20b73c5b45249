#include "nas_copy.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "beneath.h"
#include "fd.h"
#include "fs_util.h"
#include "run_pool.h"

namespace vel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A batch is flushed once it holds this many files or bytes, or once its first file has waited
// this long. Every waiting file keeps its folder open, hence the cap on files.
constexpr size_t kBatchFiles = 256;
constexpr uint64_t kBatchBytes = uint64_t(64) << 20;
constexpr auto kBatchAge = 1s;
// While one batch is flushed the next one grows; past this many files its workers wait.
constexpr size_t kMaxWaiting = 1024;
// Files handed to one worker of the pool together, at most.
constexpr size_t kGroupFiles = 16;
constexpr uint64_t kGroupBytes = uint64_t(1) << 20;
// The kernel copies this much between two looks at the cancel token.
constexpr size_t kKernelChunk = size_t(8) << 20;

// Appends the rest of `in` to `out`.
Result<uint64_t> copy_bytes(const Task& task, int in, int out, const fs::path& src, const fs::path& shown) {
  uint64_t count = 0;
  for (;;) {
    if (task.cancel.is_cancelled()) return fail(kCancelledText);
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
    if (n > 0) {
      count += uint64_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && count > 0) return count;
    // Nothing copied yet (an empty file, a pipe, two kinds of file system, an old kernel) or a
    // failure: both descriptors stand where the kernel stopped, so reading and writing go on from
    // there and meet any real error on its own side.
    break;
  }
  // Left unfilled: most files are small, and clearing a whole buffer for each would cost more
  // than copying them.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    if (task.cancel.is_cancelled()) return fail(kCancelledText);
    ssize_t n = ::read(in, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err_read(src, last_error()));
    }
    if (n == 0) return count;
    if (!write_all(out, buf.get(), size_t(n))) return fail(err_write(shown, last_error()));
    count += uint64_t(n);
  }
}

}  // namespace

Error err_write(const fs::path& path, const std::error_code& ec) {
  return Error(fmt::format("Không ghi được {}: {}", path_display(path), ec.message()));
}

fs::path part_path(const fs::path& dest) { return dest.parent_path() / part_name(dest.filename().native()); }

Status set_file_mtime(const fs::path& path, int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = mtime > 0 ? time_t(mtime) : 0;
  ts[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return fail_errno(errno);
  return {};
}

Result<CopiedPart> copy_to_part(const Task& task, const fs::path& src, const WriteRoot& root, std::string_view rel) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail(err_read(src, last_error()));
  // Folders and the temporary are made beneath the root without following links; the temporary
  // removes itself on every way out short of its rename.
  auto out = root.create(rel);
  if (!out) return fail(out.error());
  auto n = copy_bytes(task, in.get(), out->fd(), src, out->shown());
  if (!n) return fail(n.error());
  // A worker that was stuck in a read past the task's end must not finish the file now.
  if (task.cancel.is_cancelled()) return fail(kCancelledText);
  return CopiedPart{std::move(*out), *n};
}

Result<uint64_t> copy_via_part(const Task& task, const fs::path& src, const WriteRoot& root, std::string_view rel,
                               int64_t mtime) {
  auto copied = copy_to_part(task, src, root, rel);
  if (!copied) return fail(copied.error());
  // The final name promises a complete file, also after a power cut or an unplugged NAS: the
  // data must be on disk before the rename can be (commit flushes first).
  if (auto ok = copied->part.commit({.mtime = mtime}); !ok) return fail(ok.error());
  return copied->bytes;
}

bool syncfs_makes_durable(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case TMPFS_MAGIC:  // nothing to make durable either way
      return true;
    default:
      return false;
  }
}

std::error_code syncfs_each(const std::vector<int>& fds) {
  // Since Linux 5.8 syncfs also answers the write-back errors met since the descriptor was
  // opened, which the folders of a batch were just before their files.
  for (int fd : fds)
    if (::syncfs(fd) != 0) return last_error();
  return {};
}

// ---- NasBatch ---------------------------------------------------------------------------------

struct NasBatch::Waiting {
  PartFile part;
  std::string display;
};

struct NasBatch::State {
  BatchFlush flush;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Waiting> waiting;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point since;
  bool flushing = false;  // a worker is flushing and publishing a batch taken from `waiting`
};

NasBatch::NasBatch(BatchFlush flush) : st_(std::make_unique<State>()) { st_->flush = std::move(flush); }

NasBatch::~NasBatch() = default;

void NasBatch::add(Task& task, PartFile part, std::string display, uint64_t bytes) {
  {
    std::lock_guard lk(st_->mu);
    // Nothing takes its final name after a cancel; the temporary goes with `part`.
    if (task.cancel.is_cancelled()) return;
    if (st_->waiting.empty()) st_->since = std::chrono::steady_clock::now();
    st_->waiting.push_back({std::move(part), std::move(display)});
    st_->bytes += bytes;
  }
  drain(task, false);
}

void NasBatch::finish(Task& task) {
  if (task.cancel.is_cancelled()) {
    std::vector<Waiting> gone;
    std::lock_guard lk(st_->mu);
    gone.swap(st_->waiting);
    st_->bytes = 0;
    return;
  }
  drain(task, true);
}

void NasBatch::drain(Task& task, bool all) {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (task.cancel.is_cancelled() || s.waiting.empty()) return;
    if (s.flushing) {
      // The worker at it takes what waits once it is done.
      if (!all && s.waiting.size() < kMaxWaiting) return;
      s.cv.wait_for(lk, 50ms);
      continue;
    }
    bool due = all || s.waiting.size() >= kBatchFiles || s.bytes >= kBatchBytes ||
               std::chrono::steady_clock::now() - s.since >= kBatchAge;
    if (!due) return;
    std::vector<Waiting> batch;
    batch.swap(s.waiting);
    s.bytes = 0;
    s.flushing = true;
    lk.unlock();
    {
      struct Done {
        State& s;
        ~Done() {
          std::lock_guard g(s.mu);
          s.flushing = false;
          s.cv.notify_all();
        }
      } done{s};
      // One flush per file system: a folder of the share may be a mount of its own.
      std::vector<int> fds;
      std::vector<dev_t> devs;
      for (const auto& w : batch) {
        struct stat st;
        if (::fstat(w.part.dir_fd(), &st) == 0) {
          if (std::find(devs.begin(), devs.end(), st.st_dev) != devs.end()) continue;
          devs.push_back(st.st_dev);
        }
        fds.push_back(w.part.dir_fd());
      }
      std::error_code flushed = s.flush(fds);
      for (auto& w : batch) {
        // A cancel, also one while the flush ran: nothing more takes its final name.
        if (task.cancel.is_cancelled()) break;
        // A failed flush may have lost any of the batch's bytes: none of its files is published.
        Status ok = flushed ? Status(fail(err_write(w.part.shown(), flushed))) : w.part.publish();
        if (ok)
          task.ok.fetch_add(1);
        else
          record_fail(task, w.display, ok.error());
      }
      batch.clear();  // the temporaries not published are removed here
    }
    lk.lock();
  }
}

// ---- The upload's copies ------------------------------------------------------------------------

void nas_copy_worker(const std::string& display, const LocalFile& file, const std::shared_ptr<NasTarget>& target) {
  Task& task = *target->task;
  std::optional<CopiedPart> parked;  // written and closed, left for its batch's flush
  {
    auto current = begin_current(target->task, display);
    run_file_attempts(
        task, display,
        [&]() -> Status {
          // no retry can mend a bad name
          if (auto ok = check_rel_path(file.rel); !ok) return fail(Error(ok.error().message(), ErrorKind::Fatal));
          auto root = WriteRoot::open(target->root);
          if (!root) return fail(root.error());
          if (target->skip_dup) {
            auto st = root->lstat(file.rel);
            if (st && S_ISREG(st->st_mode) && uint64_t(st->st_size) == file.size) {
              task.skip.fetch_add(1);
              task.done.fetch_add(file.size);
              return {};
            }
          }
          auto copied = copy_to_part(task, file.src, *root, file.rel);
          if (!copied) return fail(copied.error());
          const int64_t mtime = int64_t(file.mtime);
          if (target->batch && syncfs_makes_durable(copied->part.dir_fd())) {
            if (auto ok = copied->part.finish({.mtime = mtime, .flush = false}); !ok) return fail(ok.error());
            task.done.fetch_add(copied->bytes);
            parked.emplace(std::move(*copied));
            return {};
          }
          // The final name promises a complete file, also after a power cut or an unplugged
          // NAS: the data must be on disk before the rename can be (commit flushes first).
          if (auto ok = copied->part.commit({.mtime = mtime}); !ok) return fail(ok.error());
          task.done.fetch_add(copied->bytes);
          task.ok.fetch_add(1);
          return {};
        },
        target->wait);
  }
  if (parked) target->batch->add(task, std::move(parked->part), display, parked->bytes);
}

Status nas_copy_files(const std::vector<LocalFile>& files, const std::shared_ptr<NasTarget>& target) {
  if (!target->batch) target->batch = std::make_shared<NasBatch>();
  TaskPtr task = target->task;
  // Small files go to the pool a few at a time: for a file of a few bytes, a worker of its own
  // costs more than the copy. Each file still has its own attempts and its own count.
  std::vector<std::vector<LocalFile>> groups;
  uint64_t group_bytes = 0;
  for (const auto& f : files) {
    if (groups.empty() || groups.back().size() >= kGroupFiles || group_bytes + f.size > kGroupBytes) {
      groups.emplace_back();
      group_bytes = 0;
    }
    groups.back().push_back(f);
    group_bytes += f.size;
  }
  Status pooled = run_pool<std::vector<LocalFile>>(*task, std::move(groups), [target](std::vector<LocalFile> g) -> PoolWorker {
    return [target, g = std::move(g)] {
      for (const auto& f : g) {
        if (target->task->cancel.is_cancelled()) return;
        nas_copy_worker(f.rel, f, target);
      }
    };
  });
  if (!pooled) {
    target->batch->finish(*task);  // cancelled: what waits is removed
    return pooled;
  }
  // The last batch in a worker of its own, so that a cancel ends the job within one cycle of the
  // pool even while the flush is stuck in the kernel.
  auto batch = target->batch;
  return run_pool_indexed(*task, 1, [batch, task](size_t) -> PoolWorker { return [batch, task] { batch->finish(*task); }; });
}

}  // namespace vel
