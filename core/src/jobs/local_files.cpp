#include "local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unicode/unistr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "fd.h"
#include "fs_util.h"
#include "names.h"
#include "parallel_each.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

// The last component when it names something ("Trip" of "/a/Trip/"); empty for "/", "." or "..".
std::string_view plain_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

constexpr size_t kWalkThreads = 4;

uint64_t mtime_of(const struct stat& st) { return st.st_mtim.tv_sec > 0 ? uint64_t(st.st_mtim.tv_sec) : 0; }
uint64_t mtime_of(const struct statx& st) { return st.stx_mtime.tv_sec > 0 ? uint64_t(st.stx_mtime.tv_sec) : 0; }

// Where a folder lies, and which folder it is.
struct Place {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mnt = 0;
  bool has_mnt = false;  // the kernel gave a mount id
};

Place place_of(const struct statx& st) {
  return {makedev(st.stx_dev_major, st.stx_dev_minor), ino_t(st.stx_ino), st.stx_mnt_id,
          (st.stx_mask & STATX_MNT_ID) != 0};
}

bool apart(const Place& above, const Place& below) {
  return above.dev != below.dev || (above.has_mnt && below.has_mnt && above.mnt != below.mnt);
}

// Whether the folder open at `fd` is the one described by `want` (a disk unmounted between the
// look and the opening leaves another folder at that name).
bool is_folder_described(int fd, const Place& want, const DirCalls& calls) {
  struct statx st;
  if (calls.lstatat(fd, "", &st) != 0) return false;
  const Place got = place_of(st);
  return got.dev == want.dev && got.ino == want.ino;
}

// The path is handed over, not copied: a list of many files would otherwise build each twice.
using FileFn = std::function<void(fs::path&& path, const std::vector<std::string>& names, uint64_t size, uint64_t mtime)>;

// Only what the list needs, so a folder of a million entries stays small while it is held.
struct Entry {
  std::string name;
  bool dir = false;
  uint64_t size = 0, mtime = 0;
  Place place;
};

// One folder's entries, read and examined with the folder open (nothing when it cannot be read);
// `d` is closed. An upload leaves out silently what it cannot read; a sync (`whole`) takes a
// folder read in part for one it cannot read, since what is missing from it would be planned as
// deleted. An entry gone between the listing and its details was deleted indeed, and is no
// reason either way.
std::optional<std::vector<Entry>> read_entries(DIR* d, const DirCalls& calls, bool whole) {
  int dfd = ::dirfd(d);
  std::vector<Entry> entries;
  bool partial = false;
  for (;;) {
    errno = 0;
    dirent* e = calls.readdir(d);
    if (!e) {
      partial = errno != 0;  // the end of a folder leaves errno alone
      break;
    }
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (is_skipped_name(display_utf8(n))) continue;
    struct statx st;
    if (calls.lstatat(dfd, n, &st) != 0) {
      if (errno != ENOENT) partial = true;
      if (partial && whole) break;
      continue;
    }
    if (S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode))
      entries.push_back({n, S_ISDIR(st.stx_mode), uint64_t(st.stx_size), mtime_of(st), place_of(st)});
  }
  ::closedir(d);
  if (partial && whole) return std::nullopt;
  return entries;
}

// The entries are handled with their folder closed: only one folder is ever open, however deep
// the tree.
void walk_dir(const fs::path& dir, std::vector<std::string>& names, const FileFn& on_file) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  auto entries = read_entries(d, {}, false);
  if (!entries) return;
  for (const Entry& en : *entries) {
    names.push_back(en.name);
    fs::path child = dir / en.name;
    if (en.dir)
      walk_dir(child, names, on_file);
    else
      on_file(std::move(child), names, en.size, en.mtime);
    names.pop_back();
  }
}

void walk(const fs::path& start, const FileFn& on_file) {
  std::string_view name = plain_name(start.native());
  if (is_skipped_name(display_utf8(name.empty() ? std::string_view(start.native()) : name))) return;
  struct stat st;
  if (::stat(start.c_str(), &st) != 0) return;  // the start is followed when it is a link
  std::vector<std::string> names;
  if (S_ISREG(st.st_mode))
    on_file(fs::path(start), names, uint64_t(st.st_size), mtime_of(st));
  else if (S_ISDIR(st.st_mode))
    walk_dir(start, names, on_file);
}

std::string joined_display(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += display_utf8(n);
  }
  return out;
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini" || name.starts_with("._") ||
         name.ends_with(".part") || name == kTrashDirName;
}

Result<std::vector<LocalFile>> scan_local_tree(const std::vector<std::string>& paths, bool keep_tree, bool fold_case) {
  std::vector<LocalFile> out;
  for (const std::string& p : paths) {
    struct stat st;
    if (has_nul(p) || ::stat(p.c_str(), &st) != 0) return fail(fmt::format("Không đọc được {}", path_display(p)));
    std::string_view name = plain_name(p);
    bool usable = !name.empty() && is_valid_utf8(name);
    if (S_ISREG(st.st_mode)) {
      out.push_back({fs::path(p), usable ? std::string(name) : "tep", uint64_t(st.st_size), mtime_of(st)});
      continue;
    }
    std::string folder = usable ? std::string(name) : "thu-muc";
    walk(fs::path(p), [&](fs::path&& path, const std::vector<std::string>& names, uint64_t size, uint64_t mtime) {
      std::string rel = keep_tree ? joined_display(names) : display_utf8(names.empty() ? "" : names.back());
      out.push_back({std::move(path), folder + "/" + rel, size, mtime});
    });
  }
  make_rel_paths_unique(out, fold_case);
  return out;
}

std::vector<LocalFile> walk_local(const fs::path& folder) {
  std::vector<LocalFile> out;
  walk(folder, [&](fs::path&& path, const std::vector<std::string>& names, uint64_t size, uint64_t mtime) {
    out.push_back({std::move(path), joined_display(names), size, mtime});
  });
  return out;
}

namespace {

std::string joined_raw(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// The sub-folder `en` of the folder `at`, opened and found to be the folder its details described;
// nothing otherwise.
DIR* open_described(int at, const Entry& en, const DirCalls& calls) {
  DIR* d = calls.opendir(at, en.name.c_str());
  if (d && !is_folder_described(::dirfd(d), en.place, calls)) {
    ::closedir(d);
    return nullptr;
  }
  return d;
}

// A sync's walk below a folder held open: each sub-folder is opened from its parent's descriptor
// without following a link, so a link put in a folder's place while the walk runs is never
// entered. The parents stay open down the tree (one per level).
struct BeneathWalk {
  const DirCalls& calls;

  // `place`: where `d` lies. A sub-folder on another device or mount is where a mount begins; the
  // folders below it on that same mount are no new one.
  void dir(DIR* d, const Place& place, const fs::path& shown, std::vector<std::string>& names, LocalWalk& w) const {
    const int at = ::dup(::dirfd(d));  // read_entries closes `d`; the sub-folders open from this
    auto entries = read_entries(d, calls, true);
    if (!entries) {
      if (at >= 0) ::close(at);
      w.unreadable.push_back(joined_display(names));
      return;
    }
    for (const Entry& en : *entries) {
      names.push_back(en.name);
      if (en.dir) {
        if (apart(place, en.place))
          w.mounts.push_back({joined_display(names), joined_raw(names), en.place.dev, en.place.mnt, en.place.has_mnt});
        DIR* sub = at >= 0 ? open_described(at, en, calls) : nullptr;
        if (sub)
          dir(sub, en.place, shown / en.name, names, w);
        else
          w.unreadable.push_back(joined_display(names));
      } else {
        w.files.push_back({shown / en.name, joined_display(names), en.size, en.mtime});
      }
      names.pop_back();
    }
    if (at >= 0) ::close(at);
  }
};

}  // namespace

int lstatx_at(int dir_fd, const char* name, struct statx* stx) {
  // The call refused once (by the kernel or a sandbox), refused for good: no second call per
  // entry from then on.
  static std::atomic<bool> refused{false};
  const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  bool fell_back = false;
  if (!refused.load(std::memory_order_relaxed)) {
    // No AT_NO_AUTOMOUNT: a folder mounted on demand is described as the walk will find it open.
    if (::statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, stx) == 0) return 0;
    if (errno != ENOSYS && errno != EPERM) return -1;
    fell_back = true;
  }
  struct stat st;
  // Refused here too, it was the file system refusing this entry, not the call: mount ids stay.
  if (::fstatat(dir_fd, name, &st, flags) != 0) return -1;
  if (fell_back) refused.store(true, std::memory_order_relaxed);
  *stx = {};
  stx->stx_mask = STATX_BASIC_STATS;
  stx->stx_mode = uint16_t(st.st_mode);
  stx->stx_ino = st.st_ino;
  stx->stx_size = uint64_t(st.st_size);
  stx->stx_mtime.tv_sec = st.st_mtim.tv_sec;
  stx->stx_mtime.tv_nsec = uint32_t(st.st_mtim.tv_nsec);
  stx->stx_dev_major = major(st.st_dev);
  stx->stx_dev_minor = minor(st.st_dev);
  return 0;
}

bool mounted_apart(const struct statx& above, const struct statx& below) {
  return apart(place_of(above), place_of(below));
}

DIR* opendir_beneath(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return d;
}

LocalWalk walk_local_reporting(int root_fd, const fs::path& shown, const DirCalls& calls) {
  LocalWalk out;
  struct statx st;
  if (calls.lstatat(root_fd, "", &st) != 0) {
    out.unreadable.emplace_back();
    return out;
  }
  const Place root = place_of(st);
  const BeneathWalk walker{calls};
  DIR* top_dir = calls.opendir(root_fd, ".");
  if (top_dir && !is_folder_described(::dirfd(top_dir), root, calls)) {
    ::closedir(top_dir);
    top_dir = nullptr;
  }
  auto top = top_dir ? read_entries(top_dir, calls, true) : std::nullopt;
  if (!top) {
    out.unreadable.emplace_back();
    return out;
  }
  std::vector<const Entry*> dirs;
  for (const Entry& en : *top) {
    if (en.dir)
      dirs.push_back(&en);
    else
      out.files.push_back({shown / en.name, display_utf8(en.name), en.size, en.mtime});
  }
  // The sub-folders on a few threads: a sync waits for the whole walk, and on a share each
  // folder read and each stat waits a round trip.
  std::vector<LocalWalk> parts(dirs.size());
  parallel_each(dirs.size(), kWalkThreads, [&](size_t i) {
    std::vector<std::string> names{dirs[i]->name};
    const Place& at = dirs[i]->place;
    if (apart(root, at)) parts[i].mounts.push_back({display_utf8(dirs[i]->name), dirs[i]->name, at.dev, at.mnt, at.has_mnt});
    DIR* d = open_described(root_fd, *dirs[i], calls);
    if (d)
      walker.dir(d, dirs[i]->place, shown / dirs[i]->name, names, parts[i]);
    else
      parts[i].unreadable.push_back(display_utf8(dirs[i]->name));
  });
  for (LocalWalk& p : parts) {
    out.files.insert(out.files.end(), std::make_move_iterator(p.files.begin()), std::make_move_iterator(p.files.end()));
    out.unreadable.insert(out.unreadable.end(), std::make_move_iterator(p.unreadable.begin()),
                          std::make_move_iterator(p.unreadable.end()));
    out.mounts.insert(out.mounts.end(), std::make_move_iterator(p.mounts.begin()),
                      std::make_move_iterator(p.mounts.end()));
  }
  return out;
}

LocalWalk walk_local_reporting(const fs::path& folder, const DirCalls& calls) {
  LocalWalk out;
  struct stat st;
  std::string_view name = plain_name(folder.native());
  if (is_skipped_name(display_utf8(name.empty() ? std::string_view(folder.native()) : name)) ||
      ::stat(folder.c_str(), &st) != 0)
    return out;
  if (S_ISREG(st.st_mode)) {
    out.files.push_back({folder, "", uint64_t(st.st_size), mtime_of(st)});
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  // The folder itself is followed as given.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) {
    out.unreadable.emplace_back();
    return out;
  }
  return walk_local_reporting(root.get(), folder, calls);
}

std::string numbered_name(std::string_view rel, unsigned n) {
  auto [dir, name] = split_dir_name(rel);
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string out;
  if (!dir.empty() || rel.starts_with('/')) {
    out.append(dir);
    out += '/';
  }
  // The number goes in before the extension; a name at the length limit gives up the end of its
  // stem for it rather than becoming a name no file system takes.
  out += fit_name(name.substr(0, dot), fmt::format(" ({}){}", n, name.substr(dot)));
  return out;
}

void make_rels_unique(const std::vector<std::string*>& rels, const UniqueRules& rules) {
  // Two holders of one path would have one overwrite the other (or a zip refuse the second).
  // Case-folded where the folder may treat "A.jpg" and "a.jpg" as one file (a NAS share, a vfat
  // stick), and two workers writing one file would lose one of them.
  auto key = [&rules](const std::string& rel) {
    if (!rules.fold_case) return rel;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(rel);
    u.foldCase();
    std::string out;
    return u.toUTF8String(out);
  };
  std::unordered_set<std::string> used, folders;
  used.reserve(rels.size() * (rules.shadow ? 2 : 1) + rules.reserved.size());
  for (const auto& r : rules.reserved) used.insert(key(r));
  if (rules.folders_too)
    for (const std::string* r : rels)
      for (size_t s = r->find('/'); s != std::string::npos; s = r->find('/', s + 1)) folders.insert(key(r->substr(0, s)));
  // Whether a name is free, with its own key and its shadow's filled in.
  auto is_free = [&](const std::string& rel, std::string& k, std::string& sk) {
    k = key(rel);
    if (used.count(k) || folders.count(k)) return false;
    if (rules.shadow) {
      sk = key(rules.shadow(rel));
      if (used.count(sk)) return false;
    }
    return true;
  };
  auto take = [&](std::string& k, std::string& sk) {
    used.insert(std::move(k));
    if (rules.shadow) used.insert(std::move(sk));
  };
  std::unordered_map<std::string, unsigned> next;  // where the numbering of a name goes on
  for (std::string* r : rels) {
    std::string k, sk;
    if (is_free(*r, k, sk)) {
      take(k, sk);
      continue;
    }
    unsigned& n = next.try_emplace(key(*r), 2).first->second;
    for (;; ++n) {
      std::string candidate = numbered_name(*r, n);
      if (is_free(candidate, k, sk)) {
        take(k, sk);
        *r = std::move(candidate);
        ++n;
        break;
      }
    }
  }
}

void make_rel_paths_unique(std::vector<LocalFile>& files, bool fold_case) {
  std::vector<std::string*> rels;
  rels.reserve(files.size());
  for (LocalFile& f : files) rels.push_back(&f.rel);
  UniqueRules rules;
  rules.fold_case = fold_case;
  make_rels_unique(rels, rules);
}

}  // namespace vel

namespace vel {

Result<fs::path> join_rel(const fs::path& root, std::string_view rel) {
  fs::path out = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view piece = rel.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
      return fail(fmt::format("Đường dẫn không hợp lệ: {}", display_utf8(rel)));
    out /= std::string(piece);
    start = slash + 1;
  }
  return out;
}

}  // namespace vel
