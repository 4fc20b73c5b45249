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
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "beneath.h"
#include "fd.h"
#include "fs_util.h"
#include "open_files.h"
#include "pack_names.h"
#include "run_pool.h"

namespace vel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// A batch is flushed once it holds this many files or bytes (or folders: NasBatch::folder_bound),
// or once its first file has waited this long.
constexpr size_t kBatchFiles = 256;
constexpr uint64_t kBatchBytes = uint64_t(64) << 20;
constexpr auto kBatchAge = 1s;
// While one batch is flushed the next one grows; past this many files its workers wait.
constexpr size_t kMaxWaiting = 1024;
// A worker that needs a folder while other transfers hold the whole budget waits this many
// moments of 50 ms for one of them to let go before its file does without.
constexpr int kRoomWaits = 20;
// Files of one folder handed to one worker of the pool together, at most.
constexpr size_t kGroupFiles = 256;
constexpr uint64_t kGroupBytes = uint64_t(1) << 20;
// The kernel copies this much between two looks at the cancel token.
constexpr size_t kKernelChunk = size_t(8) << 20;
// Files listed below this size are copied through a buffer on the stack.
constexpr size_t kSmallFile = size_t(16) << 10;

// Appends the rest of `in` to `out`, at most `cap` bytes. `src` is named only in a message (the
// path is built only then); `listed` is the size the source had when it was listed.
Result<uint64_t> copy_bytes(const Task& task, int in, int out, const char* src, const fs::path& shown,
                            uint64_t listed, uint64_t cap = UINT64_MAX) {
  uint64_t count = 0;
  auto room = [&](uint64_t want) { return size_t(std::min(want, cap - count)); };
  if (listed < kSmallFile) {
    // A file of a few bytes costs less through a buffer on the stack than through the kernel's
    // copy, which goes through a pipe of its own. A file that grew past the buffer since it was
    // listed goes on below.
    char small[kSmallFile];
    for (;;) {
      const size_t want = room(sizeof small);
      if (want == 0) return count;
      ssize_t n = ::read(in, small, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(err_read(fs::path(src), last_error()));
      }
      if (n == 0) return count;
      if (!write_all(out, small, size_t(n))) return fail(err_write(shown, last_error()));
      count += uint64_t(n);
      if (size_t(n) == sizeof small) break;
    }
  }
  for (;;) {
    if (task.cancel.is_cancelled()) return fail(kCancelledText);
    const size_t want = room(kKernelChunk);
    if (want == 0) return count;
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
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
    const size_t want = room(kCopyBuffer);
    if (want == 0) return count;
    ssize_t n = ::read(in, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err_read(fs::path(src), last_error()));
    }
    if (n == 0) return count;
    if (!write_all(out, buf.get(), size_t(n))) return fail(err_write(shown, last_error()));
    count += uint64_t(n);
  }
}

// Opens the source, then the temporary `make` creates (so a source that cannot be read leaves
// nothing behind), and copies the whole source into it.
template <class Make>
Result<CopiedPart> copy_into_part(const Task& task, const char* src, uint64_t listed, Make&& make) {
  // Non-blocking and only as a regular file: a FIFO or a device put in the place of a listed file
  // fails that file at once instead of holding the worker in open() or read().
  auto in = open_regular(fs::path(src));
  if (!in) {
    Error e = source_error(fs::path(src), in.error());
    // Out of descriptors says nothing of the source: the caller may free some and try again.
    if (out_of_descriptors(in.error().err)) e = std::move(e).with_errno(in.error().err);
    return fail(std::move(e));
  }
  Result<PartFile> out = make();
  if (!out) return fail(out.error());
  auto n = copy_bytes(task, in->get(), out->fd(), src, out->shown(), listed);
  if (!n) return fail(n.error());
  // A worker that was stuck in a read past the task's end must not finish the file now.
  if (task.cancel.is_cancelled()) return fail(kCancelledText);
  return CopiedPart{std::move(*out), *n};
}

// The destination folder a worker writes into, opened once for the run of files that go there:
// each file then costs one create in it instead of a walk from the root. Dropped after a failed
// attempt, so that the retry starts again from the root (a share mounted again, say).
struct OpenFolder {
  std::optional<WriteRoot> root;
  std::string rel;  // the folder, relative to the root
  UniqueFd fd;
  bool batchable = false;  // syncfs_makes_durable of the folder

  void drop() {
    root.reset();
    fd = UniqueFd();
  }

  // The folder `parent` beneath the root, made when missing.
  Result<int> at(const fs::path& root_path, std::string_view parent) {
    if (!root) {
      auto r = WriteRoot::open(root_path);
      if (!r) return fail(r.error());
      root.emplace(std::move(*r));
      fd = UniqueFd();
    }
    if (!fd.ok() || rel != parent) {
      auto d = root->dir(parent, true);
      if (!d) return fail(d.error());
      fd = std::move(*d);
      rel.assign(parent);
      batchable = syncfs_makes_durable(fd.get());
    }
    return fd.get();
  }
};

}  // namespace

Error err_write(const fs::path& path, const std::error_code& ec) {
  const bool sys = ec.category() == std::generic_category() || ec.category() == std::system_category();
  return Error(fmt::format("Không ghi được {}: {}", path_display(path), ec.message())).with_errno(sys ? ec.value() : 0);
}

std::optional<Error> nas_write_refusal(int err, const fs::path& folder) {
  switch (err) {
    case ENOSPC:
      return Error("Nơi lưu đã hết dung lượng", ErrorKind::Fatal);
    case EDQUOT:
      return Error("Đã hết hạn mức dung lượng được cấp ở nơi lưu", ErrorKind::Fatal);
    case EROFS:
      return Error("Nơi lưu chỉ cho phép đọc, không ghi được", ErrorKind::Fatal);
    case EACCES:
      return Error(fmt::format("Không có quyền ghi vào thư mục {} ở nơi lưu", path_display(folder)), ErrorKind::Fatal);
    default:
      return std::nullopt;
  }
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
  // Folders and the temporary are made beneath the root without following links; the temporary
  // removes itself on every way out short of its rename.
  return copy_into_part(task, src.c_str(), kSmallFile, [&] { return root.create(rel); });
}

Result<CopiedPart> copy_open_to_part(const Task& task, int in, const fs::path& src, uint64_t listed,
                                     const WriteRoot& root, std::string_view rel, uint64_t cap) {
  Result<PartFile> out = root.create(rel);
  if (!out) return fail(out.error());
  auto n = copy_bytes(task, in, out->fd(), src.c_str(), out->shown(), listed, cap);
  if (!n) return fail(n.error());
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
  uint64_t bytes = 0;
  bool fresh = false;
};

struct NasBatch::State {
  BatchFlush flush;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Waiting> waiting;
  // The folders `waiting` holds open (each by one descriptor, whatever the number of its files).
  std::unordered_set<int> dirs;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point since;
  bool flushing = false;  // a worker is flushing and publishing a batch taken from `waiting`
};

NasBatch::NasBatch(BatchFlush flush) : st_(std::make_unique<State>()) { st_->flush = std::move(flush); }

NasBatch::~NasBatch() = default;

size_t NasBatch::folder_bound() {
  // The batch being flushed and the one growing behind it hold their folders open together:
  // each gets half of the budget.
  return std::max<size_t>(transfer_open_files().capacity() / 2, 1);
}

void NasBatch::add(Task& task, PartFile part, std::string display, uint64_t bytes, bool fresh) {
  {
    std::lock_guard lk(st_->mu);
    // Nothing takes its final name after a cancel; the temporary goes with `part`.
    if (task.cancel.is_cancelled()) return;
    if (st_->waiting.empty()) st_->since = std::chrono::steady_clock::now();
    st_->dirs.insert(part.dir_fd());
    st_->waiting.push_back({std::move(part), std::move(display), bytes, fresh});
    st_->bytes += bytes;
  }
  drain(task, false);
}

void NasBatch::finish(Task& task) {
  if (task.cancel.is_cancelled()) {
    std::vector<Waiting> gone;
    std::lock_guard lk(st_->mu);
    gone.swap(st_->waiting);
    st_->dirs.clear();
    st_->bytes = 0;
    return;
  }
  drain(task, true);
}

NasBatch::Room NasBatch::make_room(Task& task) {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (task.cancel.is_cancelled()) return Room::Cancelled;
  if (s.flushing) {
    // Its folders are let go when it ends.
    s.cv.wait_for(lk, 50ms);
    return Room::Own;
  }
  if (!s.waiting.empty()) {
    flush_taken(task, lk);
    return Room::Own;
  }
  lk.unlock();
  // Nothing of this upload holds the budget: another transfer does, and lets go as it goes on.
  transfer_open_files().wait_for(50ms);
  return Room::Elsewhere;
}

void NasBatch::flush_now(Task& task) {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  while (s.flushing && !task.cancel.is_cancelled()) s.cv.wait_for(lk, 50ms);
  if (task.cancel.is_cancelled() || s.waiting.empty()) return;
  flush_taken(task, lk);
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
    bool due = all || s.waiting.size() >= kBatchFiles || s.bytes >= kBatchBytes || s.dirs.size() >= folder_bound() ||
               std::chrono::steady_clock::now() - s.since >= kBatchAge;
    if (!due) return;
    flush_taken(task, lk);
  }
}

void NasBatch::flush_taken(Task& task, std::unique_lock<std::mutex>& lk) {
  State& s = *st_;
  std::vector<Waiting> batch;
  batch.swap(s.waiting);
  s.dirs.clear();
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
      Status ok = flushed    ? Status(fail(err_write(w.part.shown(), flushed)))
                  : w.fresh ? w.part.publish_new()
                            : w.part.publish();
      if (ok) {
        task.ok.fetch_add(1);
      } else {
        // Counted when its copy was parked; a file that is not published was not copied.
        task.done.fetch_sub(std::min(w.bytes, task.done.load()));
        record_fail(task, w.display, ok.error());
      }
    }
    batch.clear();  // the temporaries not published are removed here, and their folders let go
  }
  lk.lock();
}

fs::path nas_refused_folder(const WriteRoot& root, std::string_view parent) {
  for (std::string_view p = parent; !p.empty();) {
    if (auto st = root.lstat(p); st && S_ISDIR(st->st_mode)) return root.path() / p;
    const size_t slash = p.rfind('/');
    p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  }
  return root.path();
}

// ---- NasSets ----------------------------------------------------------------------------------

struct NasSets::Set {
  std::string name;
  size_t size = 0;      // volumes in the set
  size_t resolved = 0;  // volumes written, lost or not copied
  size_t written = 0;
  uint64_t bytes = 0;   // what the written volumes added to `done`
  bool failed = false;
  std::vector<std::pair<PartFile, std::pair<dev_t, ino_t>>> parts;
};

NasSets::NasSets(std::map<uint32_t, std::pair<std::string, size_t>> sets) {
  for (auto& [n, v] : sets) {
    auto s = std::make_unique<Set>();
    s->name = std::move(v.first);
    s->size = v.second;
    sets_.emplace(n, std::move(s));
  }
}

NasSets::~NasSets() = default;

bool NasSets::dropped(uint32_t set) {
  std::lock_guard lk(mu_);
  auto it = sets_.find(set);
  return it != sets_.end() && it->second->failed;
}

void NasSets::give_up(Task& task, Set& s, std::vector<PartFile>& gone) {
  if (!s.failed) {
    s.failed = true;
    // A set given up sent nothing.
    task.done.fetch_sub(std::min(s.bytes, task.done.load()));
    s.bytes = 0;
  }
  for (auto& p : s.parts) gone.push_back(std::move(p.first));
  s.parts.clear();
}

void NasSets::written(Task& task, uint32_t set, PartFile part, uint64_t bytes, std::pair<dev_t, ino_t> id) {
  std::vector<PartFile> gone;  // removed once the lock is let go
  std::vector<std::pair<PartFile, std::pair<dev_t, ino_t>>> ready;
  std::optional<std::string> note;
  Set* whole = nullptr;
  {
    std::lock_guard lk(mu_);
    auto it = sets_.find(set);
    if (it == sets_.end()) return;
    Set& s = *it->second;
    ++s.resolved;
    if (s.failed || task.cancel.is_cancelled()) {
      gone.push_back(std::move(part));
      if (s.failed && s.resolved == s.size) note = set_dropped_text(s.name, s.written, s.size, false);
    } else {
      ++s.written;
      s.bytes += bytes;
      task.done.fetch_add(bytes);
      s.parts.emplace_back(std::move(part), id);
      if (s.resolved == s.size) {
        ready.swap(s.parts);
        whole = &s;
      }
    }
  }
  if (note) record_fail_note(task, *note);
  if (whole) publish(task, *whole, std::move(ready));
}

void NasSets::lost(Task& task, uint32_t set) {
  std::vector<PartFile> gone;
  std::optional<std::string> note;
  {
    std::lock_guard lk(mu_);
    auto it = sets_.find(set);
    if (it == sets_.end()) return;
    Set& s = *it->second;
    ++s.resolved;
    give_up(task, s, gone);
    if (s.resolved == s.size && !task.cancel.is_cancelled()) note = set_dropped_text(s.name, s.written, s.size, false);
  }
  if (note) record_fail_note(task, *note);
}

void NasSets::clear() {
  std::vector<std::pair<PartFile, std::pair<dev_t, ino_t>>> gone;
  std::lock_guard lk(mu_);
  for (auto& [n, s] : sets_)
    for (auto& p : s->parts) gone.push_back(std::move(p));
  for (auto& [n, s] : sets_) s->parts.clear();
}

SharedFd SharedFolders::folder(int dir, const MakeRoom& room, bool over) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return nullptr;
  OpenFileBudget& budget = transfer_open_files();
  std::unique_lock lk(mu_);
  // Keyed by what the folder is, not by its path: a retry that opens the path again and finds
  // another folder there (the share mounted again) gets a descriptor of that one.
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  for (;;) {
    if (SharedFd d = dirs_[key].lock()) return d;
    if (budget.try_take()) break;
    if (room) {
      lk.unlock();
      const bool again = room();
      lk.lock();
      if (again) continue;
    }
    if (!over) {
      errno = EMFILE;
      return nullptr;
    }
    // Counted all the same, so that other transfers wait until it is let go.
    budget.take_over();
    break;
  }
  UniqueFd d(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!d.ok()) {
    const int err = errno;
    budget.give();
    errno = err;
    return nullptr;
  }
  SharedFd shared(new const UniqueFd(std::move(d)), [](const UniqueFd* fd) {
    delete fd;
    transfer_open_files().give();
  });
  dirs_[key] = shared;
  if (++made_ % 1024 == 0) std::erase_if(dirs_, [](const auto& e) { return e.second.expired(); });
  return shared;
}

void NasSets::publish(Task& task, Set& s, std::vector<std::pair<PartFile, std::pair<dev_t, ino_t>>> parts) {
  // Every volume of the set is written and flushed, and no other worker touches the set again.
  // The first volume takes its name last: what opens the set is only there once all of it is,
  // also when the process dies part way through the renames.
  std::vector<size_t> order(parts.size());
  std::vector<uint64_t> numbers(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    order[i] = i;
    numbers[i] = volume_number(parts[i].first.shown().filename().string());
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return numbers[a] < numbers[b]; });
  if (!order.empty()) std::rotate(order.begin(), order.begin() + 1, order.end());
  size_t placed = 0;
  std::optional<std::string> failed;  // the volume that could not take its name
  for (size_t i : order) {
    if (task.cancel.is_cancelled()) break;
    PartFile& part = parts[i].first;
    Status ok = part.publish_new();
    if (!ok) {
      failed = part.shown().filename().string();
      record_fail(task, *failed, ok.error());
      break;
    }
    ++placed;
  }
  if (placed == parts.size()) {
    task.ok.fetch_add(placed);
    return;
  }
  // Half a set under its final names would be taken for a backup: what was placed goes again,
  // while its names still hold the files placed there.
  for (size_t k = 0; k < placed; ++k) {
    const auto& [part, id] = parts[order[k]];
    const std::string leaf = part.shown().filename().string();
    struct stat st;
    if (::fstatat(part.dir_fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == id.first &&
        st.st_ino == id.second)
      (void)::unlinkat(part.dir_fd(), leaf.c_str(), 0);
  }
  std::vector<PartFile> gone;
  {
    std::lock_guard lk(mu_);
    for (auto& p : parts) s.parts.push_back(std::move(p));
    give_up(task, s, gone);
  }
  if (failed) record_fail_note(task, set_publish_failed_text(s.name, *failed));
}

// ---- The upload's copies ------------------------------------------------------------------------

namespace {

// One file of an upload, with its attempts, written through `folder`.
void copy_one(const std::string& display, const char* src, std::string_view rel, uint64_t size, int64_t mtime,
              bool packed, uint32_t set, const std::shared_ptr<NasTarget>& target, OpenFolder& folder) {
  Task& task = *target->task;
  NasSets* sets = set != 0 ? target->sets.get() : nullptr;
  if (sets && sets->dropped(set)) {
    // The rest of a set that lost a volume is worth nothing at the destination.
    sets->lost(task, set);
    return;
  }
  std::optional<CopiedPart> parked;  // written and closed, left for its batch's flush
  std::pair<dev_t, ino_t> parked_id{};
  const size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // While the budget is spent: this upload's waiting files are flushed to let go of their
  // folders; what other transfers hold is waited for a moment, then the file does without.
  int waited = 0;
  const SharedFolders::MakeRoom room = [&]() {
    if (!target->batch) return false;
    switch (target->batch->make_room(task)) {
      case NasBatch::Room::Own: return true;
      case NasBatch::Room::Elsewhere: return ++waited < kRoomWaits;
      case NasBatch::Room::Cancelled: break;
    }
    return false;
  };
  auto attempt = [&]() -> Status {
    // no retry can mend a bad name
    if (auto ok = check_rel_path(rel); !ok) return fail(Error(ok.error().message(), ErrorKind::Fatal));
    const std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    auto dir = folder.at(target->root, parent);
    if (!dir) return fail(dir.error());
    if (target->skip_dup && !packed) {
      struct stat st;
      if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          uint64_t(st.st_size) == size) {
        task.skip.fetch_add(1);
        task.done.fetch_add(size);
        return {};
      }
    }
    const bool batched = target->batch && folder.batchable;
    bool alone = false;  // the budget had no folder to spare: this file is flushed on its own
    auto copied = copy_into_part(task, src, size, [&]() -> Result<PartFile> {
      fs::path shown = folder.root->shown(rel);
      if (target->write_fault)
        if (int e = target->write_fault(rel))
          return fail(err_write(shown, std::error_code(e, std::generic_category())));
      // A temporary that waits for its set or its batch keeps its folder open, shared by the
      // others that wait there and counted in the program's budget. A volume has to wait for its
      // set; a plain file that finds no folder to spare is made durable on its own instead.
      if (sets || batched) {
        SharedFd d = target->folders->folder(*dir, room, sets != nullptr);
        if (d) return PartFile::create(std::move(d), leaf, std::move(shown));
        if (sets || errno != EMFILE || task.cancel.is_cancelled()) return fail(err_write(shown, last_error()));
        alone = true;
      }
      UniqueFd own(::fcntl(*dir, F_DUPFD_CLOEXEC, 0));
      if (!own.ok()) return fail(err_write(shown, last_error()));
      return PartFile::create(std::move(own), leaf, std::move(shown));
    });
    if (!copied) return fail(copied.error());
    if (sets) {
      // A volume of a set waits, flushed, under its temporary name for the rest of its set.
      struct stat st;
      if (::fstat(copied->part.fd(), &st) != 0) return fail(err_write(copied->part.shown(), last_error()));
      if (auto ok = copied->part.finish({.mtime = mtime}); !ok) return fail(ok.error());
      parked_id = {st.st_dev, st.st_ino};
      parked.emplace(std::move(*copied));
      return {};
    }
    if (batched && !alone) {
      if (auto ok = copied->part.finish({.mtime = mtime, .flush = false}); !ok) return fail(ok.error());
      task.done.fetch_add(copied->bytes);
      parked.emplace(std::move(*copied));
      return {};
    }
    // The final name promises a complete file, also after a power cut or an unplugged
    // NAS: the data must be on disk before the rename can be (commit flushes first).
    if (packed) {
      if (auto ok = copied->part.finish({.mtime = mtime}); !ok) return fail(ok.error());
      if (auto ok = copied->part.publish_new(); !ok) return fail(ok.error());
    } else if (auto ok = copied->part.commit({.mtime = mtime}); !ok) {
      return fail(ok.error());
    }
    task.done.fetch_add(copied->bytes);
    task.ok.fetch_add(1);
    return {};
  };
  bool freed = false;  // what waited was flushed once after the file met the open-file limit
  {
    auto current = begin_current(target->task, display);
    run_file_attempts(
        task, display,
        [&]() -> Status {
          Status ok = attempt();
          if (!ok && !freed && target->batch && out_of_descriptors(ok.error().sys_errno()) &&
              !task.cancel.is_cancelled()) {
            // Files waiting for their flush hold descriptors: once they are published and their
            // folders let go, the file goes at once rather than failing for want of one.
            freed = true;
            folder.drop();
            target->batch->flush_now(task);
            ok = attempt();
          }
          if (ok) return ok;
          folder.drop();
          const int err = ok.error().sys_errno();
          fs::path where = target->root;
          if (err == EACCES && !parent.empty()) {
            // The folders that would have been made were not: the one that refused is the
            // deepest that stands.
            if (auto root = WriteRoot::open(target->root)) where = nas_refused_folder(*root, parent);
          }
          if (auto refused = nas_write_refusal(err, where)) return fail(*refused);
          return ok;
        },
        target->wait);
  }
  if (sets) {
    if (parked) sets->written(task, set, std::move(parked->part), parked->bytes, parked_id);
    else if (!task.cancel.is_cancelled()) sets->lost(task, set);
    return;
  }
  if (parked) target->batch->add(task, std::move(parked->part), display, parked->bytes, packed);
}

// The upload's list as the pool's workers hold it: every path in one block of characters (a
// LocalFile costs several allocations, its path keeping a list of its pieces), and the runs of
// files handed to one worker together.
struct PackedList {
  struct Entry {
    size_t src = 0, rel = 0;  // offsets in `chars`, each ended by a NUL
    size_t rel_len = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool packed = false;
    uint32_t set = 0;
  };
  std::string chars;
  std::vector<Entry> entries;

  explicit PackedList(const std::vector<LocalFile>& files) {
    size_t total = 0;
    for (const auto& f : files) total += f.src.native().size() + f.rel.size() + 2;
    chars.reserve(total);
    entries.reserve(files.size());
    for (const auto& f : files) {
      Entry e{chars.size(), 0, f.rel.size(), f.size, int64_t(f.mtime), f.packed, f.set};
      chars.append(f.src.native()).push_back('\0');
      e.rel = chars.size();
      chars.append(f.rel).push_back('\0');
      entries.push_back(e);
    }
  }
  const char* src(const Entry& e) const { return chars.data() + e.src; }
  std::string_view rel(const Entry& e) const { return {chars.data() + e.rel, e.rel_len}; }
  std::string_view parent(const Entry& e) const {
    std::string_view r = rel(e);
    size_t slash = r.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : r.substr(0, slash);
  }
};

}  // namespace

void nas_copy_worker(const std::string& display, const LocalFile& file, const std::shared_ptr<NasTarget>& target) {
  OpenFolder folder;
  copy_one(display, file.src.c_str(), file.rel, file.size, int64_t(file.mtime), file.packed, file.set, target, folder);
}

Status nas_copy_files(const std::vector<LocalFile>& files, const std::shared_ptr<NasTarget>& target) {
  if (!target->batch) target->batch = std::make_shared<NasBatch>();
  if (!target->sets)
    if (auto sets = packed_sets(files); !sets.empty()) target->sets = std::make_shared<NasSets>(std::move(sets));
  TaskPtr task = target->task;
  auto list = std::make_shared<const PackedList>(files);
  // Small files go to the pool a run at a time: for a file of a few bytes, a worker of its own
  // costs more than the copy. A run stays within one folder, which its worker opens once, and
  // workers in different folders do not queue on one folder's lock to create their files. Each
  // file still has its own attempts and its own count.
  std::vector<std::pair<size_t, size_t>> runs;
  uint64_t run_bytes = 0;
  for (size_t i = 0; i < list->entries.size(); ++i) {
    const auto& e = list->entries[i];
    if (runs.empty() || i - runs.back().first >= kGroupFiles || run_bytes + e.size > kGroupBytes ||
        list->parent(e) != list->parent(list->entries[i - 1])) {
      runs.emplace_back(i, i);
      run_bytes = 0;
    }
    runs.back().second = i + 1;
    run_bytes += e.size;
  }
  Status pooled = run_pool<std::pair<size_t, size_t>>(
      *task, std::move(runs), [target, list](std::pair<size_t, size_t> run) -> PoolWorker {
        return [target, list, run] {
          OpenFolder folder;
          for (size_t i = run.first; i < run.second; ++i) {
            if (target->task->cancel.is_cancelled()) return;
            const auto& e = list->entries[i];
            std::string_view rel = list->rel(e);
            copy_one(std::string(rel), list->src(e), rel, e.size, e.mtime, e.packed, e.set, target, folder);
          }
        };
      });
  if (!pooled) {
    target->batch->finish(*task);  // cancelled: what waits is removed
    if (target->sets) target->sets->clear();
    return pooled;
  }
  // The last batch in a worker of its own, so that a cancel ends the job within one cycle of the
  // pool even while the flush is stuck in the kernel.
  auto batch = target->batch;
  return run_pool_indexed(*task, 1, [batch, task](size_t) -> PoolWorker { return [batch, task] { batch->finish(*task); }; });
}

}  // namespace vel
