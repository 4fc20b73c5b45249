#include "trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "beneath.h"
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

// Copies the entry `name` of `from_dir` to a new entry `to_name` of `to_dir` (never over an existing
// one, never through a link) with its permission bits, times and extended attributes. Returns errno,
// 0 on success; a partial copy is removed.
int copy_new(int from_dir, const std::string& name, int to_dir, const std::string& to_name, bool durable,
             struct stat* copied = nullptr) {
  // Non-blocking, and only a regular file: a FIFO put in the file's place must not hold the pass.
  struct stat st;
  auto opened = open_regular_beneath(from_dir, name, &st);
  if (!opened) return opened.error().err;
  UniqueFd in = std::move(*opened);
  UniqueFd out(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out.ok()) return errno;
  auto give_up = [&](int e) {
    ::unlinkat(to_dir, to_name.c_str(), 0);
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
  if (copied) *copied = st;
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

std::pair<std::string_view, std::string_view> parent_and_leaf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Puts root/rel into the pass's trash folder, under a numbered name when an earlier pass of the
// same minute left a file of that name. Moved, or (keep) hard-linked or copied beside the source.
// The root is often a share other people write to: both folders are resolved beneath it without
// following a link (a planted `.velantra_thung_rac -> ~` must not receive the user's files, nor a
// `Trip -> ~` give them up), and every step works on the two folder descriptors from then on.
Result<fs::path> into_trash(const WriteRoot* wr, std::string_view rel, std::string_view stamp, bool keep,
                            std::optional<std::pair<dev_t, ino_t>>* kept = nullptr) {
  if (auto ok = check_rel_path(rel); !ok) return fail(ok.error());
  if (auto ok = check_rel_path(stamp); !ok || stamp.find('/') != std::string_view::npos)
    return fail(Error(fmt::format("Đường dẫn không hợp lệ: {}", stamp), ErrorKind::Fatal));

  auto [parent, leaf] = parent_and_leaf(rel);
  std::string base = fmt::format("{}/{}", kTrashDirName, stamp);
  std::string bin_rel = parent.empty() ? base : base + "/" + std::string(parent);
  // The trash folders first: they stay made also when the source turns out to be gone.
  auto bin = wr->dir(bin_rel, true);
  if (!bin) return fail(bin.error());
  auto from = wr->dir(parent, false);
  if (!from) return fail(from.error());

  const std::string name(leaf);
  for (unsigned n = 1;; ++n) {
    std::string dest = n == 1 ? name : numbered_name(name, n);
    fs::path shown = wr->shown(bin_rel + "/" + dest);
    if (keep) {
      struct stat st;
      if (::linkat(from->get(), name.c_str(), bin->get(), dest.c_str(), 0) == 0) {
        // The link is the kept file itself; it says which file stood at the name.
        if (kept && ::fstatat(bin->get(), dest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          *kept = std::pair{st.st_dev, st.st_ino};
        return shown;
      }
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return fail_errno(ENOENT);
      // No hard links here (another volume, a share that refuses them): a copy keeps the bytes.
      int ce = copy_new(from->get(), name, bin->get(), dest, false, &st);
      if (ce == EEXIST) continue;
      if (ce != 0) return fail_errno(ce);
      if (kept) *kept = std::pair{st.st_dev, st.st_ino};
      return shown;
    }
    if (::renameat2(from->get(), name.c_str(), bin->get(), dest.c_str(), RENAME_NOREPLACE) == 0) return shown;
    int e = errno;
    if (e == EEXIST) continue;
    if (e == ENOENT) return fail_errno(ENOENT);
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the no-replace rename (some network shares): look first.
      struct stat st;
      if (::fstatat(bin->get(), dest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (::renameat(from->get(), name.c_str(), bin->get(), dest.c_str()) == 0) return shown;
    }
    // Across volumes (a share mounted below the root), or refused: copy, then remove the source.
    int ce = copy_new(from->get(), name, bin->get(), dest, true);
    if (ce == EEXIST) continue;
    if (ce != 0) return fail_errno(ce);
    if (::unlinkat(from->get(), name.c_str(), 0) != 0) return fail_errno(errno);
    return shown;
  }
}

}  // namespace

Result<fs::path> move_to_trash(const WriteRoot& root, std::string_view rel, std::string_view stamp) {
  return into_trash(&root, rel, stamp, false);
}

Result<fs::path> keep_copy_in_trash(const WriteRoot& root, std::string_view rel, std::string_view stamp,
                                    std::optional<std::pair<dev_t, ino_t>>* kept) {
  return into_trash(&root, rel, stamp, true, kept);
}

Result<fs::path> move_to_trash(const fs::path& root, std::string_view rel, std::string_view stamp) {
  auto wr = WriteRoot::open(root);
  if (!wr) return fail(wr.error());
  return move_to_trash(*wr, rel, stamp);
}

Result<fs::path> keep_copy_in_trash(const fs::path& root, std::string_view rel, std::string_view stamp,
                                    std::optional<std::pair<dev_t, ino_t>>* kept) {
  auto wr = WriteRoot::open(root);
  if (!wr) return fail(wr.error());
  return keep_copy_in_trash(*wr, rel, stamp, kept);
}

}  // namespace vel
