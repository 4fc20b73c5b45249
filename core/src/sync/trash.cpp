#include "trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fd.h"
#include "local_files.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

// Extended attributes follow the file when the file system keeps them; their loss is no reason
// to keep a deleted file where the user deleted it from.
void copy_xattrs(int from, int to) {
  ssize_t n = ::flistxattr(from, nullptr, 0);
  if (n <= 0) return;
  std::vector<char> names(static_cast<size_t>(n));
  n = ::flistxattr(from, names.data(), names.size());
  if (n <= 0) return;
  std::vector<char> value;
  for (size_t i = 0; i < size_t(n);) {
    const char* name = names.data() + i;
    i += std::char_traits<char>::length(name) + 1;
    ssize_t len = ::fgetxattr(from, name, nullptr, 0);
    if (len < 0) continue;
    value.resize(size_t(len));
    len = ::fgetxattr(from, name, value.data(), value.size());
    if (len >= 0) (void)::fsetxattr(to, name, value.data(), size_t(len), 0);
  }
}

// Copies src to a new file dest (never over an existing one) with its permission bits, times
// and extended attributes. Returns errno, 0 on success; a partial copy is removed.
int copy_new(const fs::path& src, const fs::path& dest, bool durable) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return errno;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out.ok()) return errno;
  auto give_up = [&](int e) {
    ::unlink(dest.c_str());
    return e;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    if (n == 0) break;
    if (!write_all(out.get(), buf.data(), size_t(n))) return give_up(errno);
  }
  (void)::fchmod(out.get(), st.st_mode & 07777);
  copy_xattrs(in.get(), out.get());
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), ts);
  // When the source is removed next, its copy must be on disk first.
  if (durable && ::fsync(out.get()) != 0) return give_up(errno);
  if (!out.close()) return give_up(errno);
  return 0;
}

}  // namespace

std::string trash_stamp(int64_t unix_seconds) {
  std::time_t t = std::time_t(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M", &tm);
  return buf;
}

namespace {

// Puts root/rel into the pass's trash folder, under a numbered name when an earlier pass of the
// same minute left a file of that name. Moved, or (keep) hard-linked or copied beside the source.
Result<fs::path> into_trash(const fs::path& root, std::string_view rel, std::string_view stamp, bool keep) {
  auto src = join_rel(root, rel);
  if (!src) return fail(src.error());
  const std::string base = fmt::format("{}/{}", kTrashDirName, stamp);
  auto first = join_rel(root, base + "/" + std::string(rel));
  if (!first) return fail(first.error());

  std::error_code ec;
  fs::create_directories(first->parent_path(), ec);
  if (ec) return fail(ec.message());

  for (unsigned n = 1;; ++n) {
    fs::path dest = n == 1 ? *first : root / base / numbered_name(rel, n);
    if (keep) {
      if (::link(src->c_str(), dest.c_str()) == 0) return dest;
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return fail_errno(ENOENT);
      // No hard links here (another volume, a share that refuses them): a copy keeps the bytes.
      int ce = copy_new(*src, dest, false);
      if (ce == EEXIST) continue;
      if (ce != 0) return fail_errno(ce);
      return dest;
    }
    if (::renameat2(AT_FDCWD, src->c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
    int e = errno;
    if (e == EEXIST) continue;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the no-replace rename (some network shares): look first.
      struct stat st;
      if (::lstat(dest.c_str(), &st) == 0) continue;
      if (::rename(src->c_str(), dest.c_str()) == 0) return dest;
    }
    // Across volumes, or refused: copy, then remove the source.
    int ce = copy_new(*src, dest, true);
    if (ce == EEXIST) continue;
    if (ce != 0) return fail_errno(ce);
    if (::unlink(src->c_str()) != 0) return fail_errno(errno);
    return dest;
  }
}

}  // namespace

Result<fs::path> move_to_trash(const fs::path& root, std::string_view rel, std::string_view stamp) {
  return into_trash(root, rel, stamp, false);
}

Result<fs::path> keep_copy_in_trash(const fs::path& root, std::string_view rel, std::string_view stamp) {
  return into_trash(root, rel, stamp, true);
}

}  // namespace vel
