#include "nas_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "beneath.h"
#include "fd.h"
#include "fs_util.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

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

Result<uint64_t> copy_via_part(const Task& task, const fs::path& src, const WriteRoot& root, std::string_view rel,
                               int64_t mtime) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail(err_read(src, last_error()));
  // Folders and the temporary are made beneath the root without following links; the temporary
  // removes itself on every way out short of its rename.
  auto out = root.create(rel);
  if (!out) return fail(out.error());

  // Left unfilled: most files are small, and clearing a whole buffer for each would cost more
  // than copying them.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t count = 0;
  for (;;) {
    if (task.cancel.is_cancelled()) return fail(kCancelledText);
    ssize_t n = ::read(in.get(), buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err_read(src, last_error()));
    }
    if (n == 0) break;
    if (!write_all(out->fd(), buf.get(), size_t(n))) return fail(err_write(out->shown(), last_error()));
    count += uint64_t(n);
  }
  // The final name promises a complete file, also after a power cut or an unplugged NAS: the
  // data must be on disk before the rename can be (commit flushes first).
  // A worker that was stuck in a read past the task's end must not finish the file now.
  if (task.cancel.is_cancelled()) return fail(kCancelledText);
  if (auto ok = out->commit({.mtime = mtime}); !ok) return fail(ok.error());
  return count;
}

void nas_copy_worker(const std::string& display, const LocalFile& file, const std::shared_ptr<NasTarget>& target) {
  Task& task = *target->task;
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
        auto n = copy_via_part(task, file.src, *root, file.rel, int64_t(file.mtime));
        if (!n) return fail(n.error());
        task.done.fetch_add(*n);
        task.ok.fetch_add(1);
        return {};
      },
      target->wait);
}

}  // namespace vel
