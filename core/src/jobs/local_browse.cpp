#include "local_browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fd.h"
#include "fs_util.h"
#include "listing_order.h"
#include "local_files.h"
#include "names.h"
#include "reveal.h"
#include "text.h"

namespace vel {

namespace {

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

std::string join_path(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name);
  return p;
}

// The last component that names something ("Trip" of "/a/Trip/"); empty for "/", "." or "..".
std::string_view last_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

// Counts the regular files below a folder. One folder is open at a time and only the names of
// its sub-folders are held while it is read, so memory follows the widest folder, not the tree.
// The listing's own type saves a status read for every folder and link; a file's size is the
// one status read it needs (is_skipped_name looks at ASCII only, so raw bytes decide as well
// as their shown form).
void count_tree(const std::string& top, LocalCount& c) {
  std::vector<std::string> todo{top};
  std::vector<std::string> subdirs;
  bool chosen = true;  // the chosen folder itself may be reached through a link; nothing below it
  while (!todo.empty()) {
    const std::string dir = std::move(todo.back());
    todo.pop_back();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (chosen ? 0 : O_NOFOLLOW));
    chosen = false;
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    subdirs.clear();
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (is_dot_or_dotdot(n) || is_skipped_name(n)) continue;
      unsigned char type = e->d_type;
      struct stat st;
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        c.files++;
        c.bytes += uint64_t(st.st_size);
      } else if (type == DT_DIR) {
        subdirs.push_back(join_path(dir, n));
      }
    }
    ::closedir(d);
    for (auto& s : subdirs) todo.push_back(std::move(s));
  }
}

}  // namespace

Result<std::vector<LocalEntry>> read_local_dir(const std::string& path) {
  auto refuse = [&](const std::string& why) { return fail(fmt::format("Không mở được {}: {}", path_display(path), why)); };
  // A relative path would be read against wherever the program happens to run.
  if (path.empty() || path[0] != '/') return refuse("không phải đường dẫn đầy đủ");
  if (has_nul(path)) return refuse(platform::os_error_text(ENOENT));
  DIR* d = ::opendir(path.c_str());
  if (!d) return refuse(platform::os_error_text(errno));
  const int dfd = ::dirfd(d);
  std::vector<LocalEntry> out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.') continue;  // hidden, and "." and ".." with them
    LocalEntry en{display_utf8(n), display_utf8(join_path(path, n)), false, 0};
    struct stat st;
    if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      en.dir = S_ISDIR(st.st_mode);
      en.size = uint64_t(st.st_size);
    }
    out.push_back(std::move(en));
  }
  ::closedir(d);
  sort_listing(out, [](const LocalEntry& e) { return e.dir; }, [](const LocalEntry& e) -> const std::string& { return e.name; });
  return out;
}

nlohmann::ordered_json local_entry_json(const LocalEntry& e) {
  return {{"name", e.name}, {"path", e.path}, {"dir", e.dir}, {"size", e.size}};
}

Result<std::string> make_local_folder(const std::string& parent, const std::string& name) {
  const std::string trimmed = trim_ws(name);
  if (trimmed.empty()) return fail("Hãy nhập tên thư mục");
  if (parent.empty() || parent[0] != '/') return fail(fmt::format("Không phải đường dẫn đầy đủ: {}", path_display(parent)));
  // The system would make the folder in the part before the NUL and we would answer another path.
  if (has_nul(parent)) return fail(platform::os_error_text(ENOENT));
  const std::string safe = sanitize_name(trimmed);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return fail(platform::os_error_text(errno));
  if (::mkdirat(dir.get(), safe.c_str(), 0777) != 0) {
    const int err = errno;
    struct stat st;
    if (err != EEXIST || ::fstatat(dir.get(), safe.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
      return fail(platform::os_error_text(err));
  }
  return display_utf8(join_path(parent, safe));
}

LocalCount measure_paths(const std::vector<std::string>& paths) {
  LocalCount c;
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/') continue;  // never counted against wherever the program runs
    if (has_nul(p)) continue;                // missing: the part before the NUL is another path
    struct stat st;
    const bool found = ::stat(p.c_str(), &st) == 0;
    if (found && S_ISREG(st.st_mode)) {
      c.files++;
      c.bytes += uint64_t(st.st_size);
      continue;
    }
    // Walked as an upload walks it: the chosen folder itself may be one that is never sent.
    const std::string_view name = last_name(p);
    if (!found || !S_ISDIR(st.st_mode) || is_skipped_name(display_utf8(name.empty() ? std::string_view(p) : name)))
      continue;
    count_tree(p, c);
  }
  return c;
}

}  // namespace vel
