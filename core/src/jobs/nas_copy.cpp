#include "nas_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "fd.h"
#include "fs_util.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

Error err_write(const fs::path& path, const std::error_code& ec) {
  return Error(fmt::format("Không ghi được {}: {}", path_display(path), ec.message()));
}

fs::path part_path(const fs::path& dest) {
  static constexpr size_t kSuffix = 5;  // ".part"
  const std::string name = dest.filename().native();
  if (name.size() + kSuffix <= 255) {
    fs::path p = dest;
    p += ".part";
    return p;
  }
  std::string tag = fmt::format("~{:016x}", fnv1a(name));
  int32_t keep = int32_t(255 - kSuffix - tag.size());
  const auto* b = reinterpret_cast<const uint8_t*>(name.data());
  U8_SET_CP_START(b, 0, keep);
  return dest.parent_path() / (name.substr(0, size_t(keep)) + tag + ".part");
}

Status set_file_mtime(const fs::path& path, int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = mtime > 0 ? time_t(mtime) : 0;
  ts[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return fail_errno(errno);
  return {};
}

Result<uint64_t> copy_via_part(const Task& task, const fs::path& src, const fs::path& dest, int64_t mtime) {
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const fs::path tmp = part_path(dest);
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail(err_read(src, last_error()));
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok()) return fail(err_write(dest, last_error()));

  // Left unfilled: most files are small, and clearing a whole buffer for each would cost more
  // than copying them.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  uint64_t count = 0;
  for (;;) {
    if (task.cancel.is_cancelled()) {
      out.close();
      ::unlink(tmp.c_str());
      return fail(kCancelledText);
    }
    ssize_t n = ::read(in.get(), buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    if (!write_all(out.get(), buf.get(), size_t(n))) return fail_errno(errno);
    count += uint64_t(n);
  }
  // The final name promises a complete file, also after a power cut or an unplugged NAS: the
  // data must be on disk before the rename can be.
  if (::fsync(out.get()) != 0) return fail_errno(errno);
  if (mtime > 0) {
    // Stamped before the rename, so the file never shows up under its name with the wrong time.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {time_t(mtime), 0}};
    (void)::futimens(out.get(), ts);
  }
  if (!out.close()) return fail_errno(errno);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail_errno(errno);
  return count;
}

void nas_copy_worker(const std::string& display, const LocalFile& file, const std::shared_ptr<NasTarget>& target) {
  Task& task = *target->task;
  auto current = begin_current(target->task, display);
  run_file_attempts(
      task, display,
      [&]() -> Status {
        auto dest = join_rel(target->root, file.rel);
        if (!dest) return fail(Error(dest.error().message(), ErrorKind::Fatal));  // no retry can mend a bad name
        if (target->skip_dup) {
          struct stat st;
          if (::stat(dest->c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == file.size) {
            task.skip.fetch_add(1);
            task.done.fetch_add(file.size);
            return {};
          }
        }
        auto n = copy_via_part(task, file.src, *dest, int64_t(file.mtime));
        if (!n) return fail(n.error());
        task.done.fetch_add(*n);
        task.ok.fetch_add(1);
        return {};
      },
      target->wait);
}

}  // namespace vel
