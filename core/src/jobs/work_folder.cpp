#include "work_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "fs_util.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

// The folder "velantra" in a temporary folder could have been made by another user (or be a link
// they placed) to catch what we write: the system's shared one, and just as well one chosen in
// Settings (/var/tmp, a shared disk). Only one that is ours, and a real folder, is used; it is
// then closed to everyone else.
Status check_shared_parent(const fs::path& parent) {
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("Thư mục tạm {} không thuộc về người dùng này; hãy chọn thư mục tạm khác trong Cài đặt.",
                            display_utf8(parent.string())));
  if ((st.st_mode & 0077) != 0 && ::chmod(parent.c_str(), 0700) != 0)
    return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace

Status make_work_folder(const fs::path& folder) {
  // The system would stop reading the path at the NUL and act on a folder it does not name.
  if (has_nul(folder.native())) return fail(fmt::format("Đường dẫn không hợp lệ: {}", path_display(folder)));
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (auto r = check_shared_parent(folder.parent_path()); !r) return r;
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int e = errno;
  // Already there (an earlier process had the same id): used as it is when it is our own folder.
  struct stat st {};
  if (e == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return {};
  return fail(std::error_code(e, std::generic_category()).message());
}

void WorkFolder::remove() {
  if (path.empty()) return;
  std::error_code ec;
  // Never a path the system would read only up to a NUL: that folder is not the one made.
  if (!has_nul(path.native())) fs::remove_all(path, ec);
  path.clear();
}

}  // namespace vel
