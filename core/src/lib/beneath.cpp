#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fs_util.h"
#include "open_files.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// No retry mends a planted link, so the refusal is final for the file.
Error link_refused(const fs::path& shown) {
  return Error(fmt::format("Không ghi vào {}: đường dẫn đi qua một liên kết hoặc không phải thư mục", path_display(shown)),
               ErrorKind::Fatal);
}

Error write_error(const fs::path& shown, int e) {
  return Error(fmt::format("Không ghi được {}: {}", path_display(shown), errno_text(e))).with_errno(e);
}

// One piece of a relative path after another; `rel` was checked.
template <typename F>
bool each_piece(std::string_view rel, F&& f) {
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (!f(rel.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

std::atomic<bool> g_use_openat2{true};
std::atomic<int> g_publish_new_fallback{0};

// openat2 resolving only beneath `dirfd` and through no link; -1 with errno, ENOSYS where the
// kernel (or a sandbox's filter) does not offer it.
int openat2_beneath(int dirfd, const std::string& rel, uint64_t flags) {
#ifdef SYS_openat2
  if (!g_use_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return int(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
#else
  (void)dirfd, (void)rel, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

void beneath_use_openat2_for_tests(bool use) { g_use_openat2.store(use); }
void beneath_publish_new_fallback_for_tests(int level) { g_publish_new_fallback.store(level); }

Error name_taken_error(const fs::path& shown) {
  return Error(fmt::format("Nơi lưu đã có {}; không ghi đè lên tệp đó.", path_display(shown)), ErrorKind::Fatal);
}

Status check_rel_path(std::string_view rel) {
  bool ok = !rel.empty() && each_piece(rel, [](std::string_view piece) {
    return !(piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos);
  });
  // each_piece skips a trailing empty piece; a trailing or doubled slash is refused here.
  if (ok && (rel.back() == '/' || rel.find("//") != std::string_view::npos)) ok = false;
  if (!ok) return fail(Error(fmt::format("Đường dẫn không hợp lệ: {}", display_utf8(rel)), ErrorKind::Fatal));
  return {};
}

std::string part_name(std::string_view name) {
  static constexpr size_t kSuffix = 5;  // ".part"
  if (name.size() + kSuffix <= 255) return std::string(name) + ".part";
  std::string tag = fmt::format("~{:016x}", fnv1a(name));
  int32_t keep = int32_t(255 - kSuffix - tag.size());
  const auto* b = reinterpret_cast<const uint8_t*>(name.data());
  U8_SET_CP_START(b, 0, keep);
  return std::string(name.substr(0, size_t(keep))) + tag + ".part";
}

// ---- WriteRoot --------------------------------------------------------------------------------

// Enough for the folders a job's workers write into at one time; each holds a descriptor, a unit
// of the transfers' budget (open_files.h) while it is held.
constexpr size_t kHeldFolders = 64;

struct WriteRoot::Held {
  std::mutex mu;
  std::map<std::string, SharedFd, std::less<>> folders;
  std::atomic<bool> exact_names{false};
  // Deepest first; written once before the root is shared, only read after.
  std::vector<MountSeen> mounts;
  MountCheck is_that_mount;
  std::set<std::string, std::less<>> gone;  // under `mu`
  ~Held() {
    for (size_t i = 0; i < folders.size(); ++i) transfer_open_files().give();
  }
};

void WriteRoot::set_exact_names(bool exact) const { held_->exact_names.store(exact, std::memory_order_relaxed); }

std::string mount_gone_line(std::string_view rel) {
  return fmt::format("Ổ đĩa gắn ở thư mục {} hiện không có; lần này bỏ qua thư mục đó (không chép, không xoá).",
                     display_utf8(rel));
}

namespace {

// Whether `rel` is the folder `folder` or lies inside it.
bool at_or_below(std::string_view rel, std::string_view folder) {
  return rel.starts_with(folder) && (rel.size() == folder.size() || rel[folder.size()] == '/');
}

// Opens the folder `rel` (checked, not empty) beneath `base` through no link, making the missing
// pieces when `make`. -1 with `err` set otherwise; `link` when a link (or a file) stood on the way.
int open_dir_beneath(int base, std::string_view rel, bool make, int& err, bool& link) {
  link = false;
  // The whole chain in one call when it exists already (the common case after the first file).
  int fd = openat2_beneath(base, std::string(rel), kDirFlags);
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == EXDEV) {
    err = ELOOP;
    link = true;
    return -1;
  }
  // Piece by piece: each opened without following a link, made first when missing.
  UniqueFd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!cur.ok()) {
    err = errno;
    return -1;
  }
  bool ok = each_piece(rel, [&](std::string_view piece) {
    std::string name(piece);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int next = ::openat(cur.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
      if (next >= 0) {
        cur = UniqueFd(next);
        return true;
      }
      int oe = errno;
      struct stat st;
      if ((oe == ELOOP || oe == ENOTDIR) && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
        link = true;
        return false;
      }
      if (oe != ENOENT || !make || attempt > 0) {
        err = oe;
        return false;
      }
      // Made by another worker meanwhile is as good; the open above then says what stands there.
      if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        err = errno;
        return false;
      }
    }
    return false;
  });
  return ok ? cur.release() : -1;
}

// Whether the folder open at `fd` is the mount `m`. A descriptor held on a disk detached lazily
// still is that disk.
bool is_mount(int fd, const MountSeen& m) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &stx) == 0)
    return is_mount_seen(stx, m);
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == m.dev;
}

}  // namespace

bool is_mount_seen(const struct statx& now, const MountSeen& m) {
  if (makedev(now.stx_dev_major, now.stx_dev_minor) != m.dev) return false;
  return !(m.has_mnt && (now.stx_mask & STATX_MNT_ID)) || now.stx_mnt_id == m.mnt;
}

void WriteRoot::watch_mounts(std::vector<MountSeen> mounts, MountCheck is_that_mount) const {
  held_->is_that_mount = is_that_mount ? std::move(is_that_mount) : MountCheck(is_mount);
  std::sort(mounts.begin(), mounts.end(),
            [](const MountSeen& a, const MountSeen& b) { return a.raw.size() > b.raw.size(); });
  std::erase_if(mounts, [](const MountSeen& m) { return !check_rel_path(m.raw); });
  held_->mounts = std::move(mounts);
}

const MountSeen* WriteRoot::mount_of(std::string_view rel) const {
  for (const MountSeen& m : held_->mounts)
    if (at_or_below(rel, m.raw)) return &m;
  return nullptr;
}

Result<WriteRoot::Base> WriteRoot::base_of(std::string_view rel) const {
  const MountSeen* m = mount_of(rel);
  if (!m) return Base{UniqueFd(), fd_.get(), rel};
  int err = 0;
  bool link = false;
  UniqueFd at(open_dir_beneath(fd_.get(), m->raw, false, err, link));
  // Gone: nothing at its name, a link or a file there, or a folder that is not that mount (the
  // bare mount point on its parent's disk, or another disk).
  bool gone = !at.ok() && (link || err == ENOENT || err == ENOTDIR);
  if (at.ok() && !held_->is_that_mount(at.get(), *m)) gone = true;
  if (gone) {
    {
      std::lock_guard lk(held_->mu);
      held_->gone.insert(m->raw);
    }
    return fail(Error(mount_gone_line(m->raw), ErrorKind::Fatal).with_errno(ENOENT));
  }
  if (!at.ok()) return fail(write_error(shown(m->raw), err));
  const std::string_view rest = rel.size() == m->raw.size() ? std::string_view() : rel.substr(m->raw.size() + 1);
  const int fd = at.get();
  return Base{std::move(at), fd, rest};
}

bool WriteRoot::mount_present(std::string_view rel) const {
  if (held_->mounts.empty()) return true;
  auto b = base_of(rel);
  return b || !below_gone_mount(rel);
}

bool WriteRoot::below_gone_mount(std::string_view rel) const {
  if (held_->mounts.empty()) return false;
  std::lock_guard lk(held_->mu);
  return std::any_of(held_->gone.begin(), held_->gone.end(),
                     [&](const std::string& g) { return at_or_below(rel, g); });
}

std::vector<std::string> WriteRoot::mounts_gone() const {
  for (const MountSeen& m : held_->mounts)
    if (!below_gone_mount(m.raw)) (void)base_of(m.raw);
  std::lock_guard lk(held_->mu);
  return {held_->gone.begin(), held_->gone.end()};
}

WriteRoot::WriteRoot(fs::path path, int fd) : path_(std::move(path)), fd_(fd), held_(std::make_unique<Held>()) {}
WriteRoot::WriteRoot(WriteRoot&&) noexcept = default;
WriteRoot& WriteRoot::operator=(WriteRoot&&) noexcept = default;
WriteRoot::~WriteRoot() = default;

Result<WriteRoot> WriteRoot::open(const fs::path& root) {
  if (has_nul(root.native())) return fail(write_error(root, ENOENT));
  int fd = ::open(root.c_str(), kDirFlags);
  if (fd < 0) return fail(write_error(root, errno));
  return WriteRoot(root, fd);
}

WriteRoot WriteRoot::adopt(fs::path path, UniqueFd fd) { return WriteRoot(std::move(path), fd.release()); }

std::expected<UniqueFd, FolderFault> open_real_folder(const fs::path& real) {
  const std::string& abs = real.native();
  if (abs.empty() || abs.front() != '/') return std::unexpected(FolderFault{ENOENT, real});
  UniqueFd cur(::open("/", kDirFlags));
  if (!cur.ok()) return std::unexpected(FolderFault{errno, "/"});
  // realpath's form: one leading slash, none at the end, no empty piece, ".", ".." or NUL.
  const std::string rel = abs.substr(1);
  if (rel.empty()) return cur;
  if (!check_rel_path(rel)) return std::unexpected(FolderFault{ENOENT, real});
  int fd = openat2_beneath(cur.get(), rel, kDirFlags);
  if (fd >= 0) return UniqueFd(fd);
  // Piece by piece, which also tells where a link stands.
  fs::path where = "/";
  std::optional<FolderFault> fault;
  each_piece(rel, [&](std::string_view piece) {
    const std::string name(piece);
    where /= name;
    int next = ::openat(cur.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
    if (next < 0) {
      fault = FolderFault{errno == ENOTDIR ? ELOOP : errno, where};
      return false;
    }
    cur = UniqueFd(next);
    return true;
  });
  if (fault) return std::unexpected(*fault);
  return cur;
}

Result<SharedFd> WriteRoot::folder(std::string_view rel, bool make, bool* held) const {
  if (held) *held = false;
  // Below a watched mount every call opens the mount afresh and checks it: not held.
  if (mount_of(rel)) {
    auto d = dir(rel, make);
    if (!d) return fail(d.error());
    return std::make_shared<const UniqueFd>(std::move(*d));
  }
  {
    std::lock_guard lk(held_->mu);
    if (auto it = held_->folders.find(rel); it != held_->folders.end()) {
      if (held) *held = true;
      return it->second;
    }
  }
  auto d = dir(rel, make);
  if (!d) return fail(d.error());
  auto fd = std::make_shared<const UniqueFd>(std::move(*d));
  std::lock_guard lk(held_->mu);
  // Opened by another worker meanwhile: either serves.
  if (held_->folders.find(rel) != held_->folders.end()) return fd;
  // Files still being written keep their folder open through their own share of it. The unit of
  // the folder let go serves the new one; with the budget spent, the folder serves this file only.
  if (held_->folders.size() >= kHeldFolders) held_->folders.erase(held_->folders.begin());
  else if (!transfer_open_files().try_take()) return fd;
  held_->folders.emplace(std::string(rel), fd);
  return fd;
}

void WriteRoot::forget(std::string_view rel) const {
  std::lock_guard lk(held_->mu);
  if (auto it = held_->folders.find(rel); it != held_->folders.end()) {
    held_->folders.erase(it);
    transfer_open_files().give();
  }
}

fs::path WriteRoot::shown(std::string_view rel) const { return rel.empty() ? path_ : path_ / std::string(rel); }

Result<UniqueFd> WriteRoot::dir(std::string_view rel, bool make) const {
  if (!rel.empty())
    if (auto ok = check_rel_path(rel); !ok) return fail(ok.error());
  auto base = base_of(rel);
  if (!base) return fail(base.error());
  if (base->rest.empty()) {
    if (base->own.ok()) return std::move(base->own);
    int fd = ::fcntl(base->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(write_error(path_, errno));
    return UniqueFd(fd);
  }
  int err = 0;
  bool link = false;
  int fd = open_dir_beneath(base->fd, base->rest, make, err, link);
  if (fd >= 0) return UniqueFd(fd);
  if (link) return fail(link_refused(shown(rel)));
  return fail(write_error(shown(rel), err));
}

Result<PartFile> WriteRoot::create(std::string_view rel, std::string temp) const {
  if (auto ok = check_rel_path(rel); !ok) return fail(ok.error());
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  bool held = false;
  auto d = folder(parent, true, &held);
  if (!d) return fail(d.error());
  const bool exact = held_->exact_names.load(std::memory_order_relaxed);
  auto part = PartFile::create(std::move(*d), leaf, shown(rel), temp, exact);
  if (part || !held) return part;
  // The held folder may have been removed or moved away since: walked to afresh from the root.
  forget(parent);
  d = folder(parent, true, nullptr);
  if (!d) return fail(d.error());
  return PartFile::create(std::move(*d), std::move(leaf), shown(rel), std::move(temp), exact);
}

std::expected<UniqueFd, SourceFault> WriteRoot::open_file(std::string_view rel, struct stat* st) const {
  if (!check_rel_path(rel)) return std::unexpected(SourceFault{EINVAL, true});
  auto base = base_of(rel);
  if (!base) return std::unexpected(SourceFault{base.error().sys_errno() ? base.error().sys_errno() : EIO, false});
  if (base->rest.empty()) return std::unexpected(SourceFault{EISDIR, true});
  return open_regular_beneath(base->fd, base->rest, st);
}

std::optional<struct stat> WriteRoot::lstat(std::string_view rel) const {
  if (!check_rel_path(rel)) return std::nullopt;
  size_t slash = rel.rfind('/');
  std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto d = folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), false, nullptr);
  if (!d) return std::nullopt;
  struct stat st;
  if (::fstatat((*d)->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// ---- Reading what was listed ------------------------------------------------------------------

namespace {

// O_NONBLOCK: a FIFO answers the open at once instead of waiting for a writer; O_NOCTTY: a
// terminal put in a file's place does not become ours.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::unexpected<SourceFault> source_fault(int e) {
  // A socket, or a device without its driver, in the place of a listed file.
  bool refused = e == ELOOP || e == ENXIO || e == ENODEV;
  return std::unexpected(SourceFault{e, refused});
}

std::unexpected<SourceFault> refused(int e) { return std::unexpected(SourceFault{e, true}); }

// Keeps `fd` only when it is a regular file, made blocking again for the reads to come.
std::expected<UniqueFd, SourceFault> keep_regular(int fd, struct stat* out) {
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return source_fault(errno);
  if (!S_ISREG(st.st_mode)) return refused(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  int fl = ::fcntl(f.get(), F_GETFL);
  if (fl < 0 || ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return source_fault(errno);
  if (out) *out = st;
  return f;
}

// Only for tests that hold a reader in the kernel through a FIFO.
std::atomic<bool> g_take_fifos{false};

}  // namespace

void open_regular_takes_fifos_for_tests(bool take) { g_take_fifos = take; }

Error not_a_file_error(const fs::path& shown) {
  return Error(fmt::format("Không đọc được {}: không phải tệp thông thường", path_display(shown)), ErrorKind::Fatal);
}

Error source_error(const fs::path& path, const SourceFault& fault) {
  if (fault.not_a_file()) return not_a_file_error(path);
  return err_read(path, std::error_code(fault.err, std::generic_category()));
}

std::expected<UniqueFd, SourceFault> open_regular(const fs::path& path, struct stat* st) {
  int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return source_fault(errno);
  if (g_take_fifos) {
    struct stat fst;
    if (::fstat(fd, &fst) == 0 && S_ISFIFO(fst.st_mode)) {
      ::close(fd);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return source_fault(errno);
      if (st) *st = fst;
      return UniqueFd(fd);
    }
  }
  return keep_regular(fd, st);
}

std::expected<UniqueFd, SourceFault> open_regular_beneath(int root_fd, std::string_view rel, struct stat* st) {
  if (!check_rel_path(rel)) return refused(EINVAL);
  int fd = openat2_beneath(root_fd, std::string(rel), uint64_t(kReadFlags | O_NOFOLLOW));
  if (fd >= 0) return keep_regular(fd, st);
  if (errno == ELOOP || errno == EXDEV) return refused(ELOOP);
  // Without openat2, or whatever it answered: piece by piece, which tells why.
  UniqueFd cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur.ok()) return source_fault(errno);
  const size_t slash = rel.rfind('/');
  std::optional<SourceFault> fault;
  if (slash != std::string_view::npos) {
    each_piece(rel.substr(0, slash), [&](std::string_view piece) {
      int next = ::openat(cur.get(), std::string(piece).c_str(), kDirFlags | O_NOFOLLOW);
      if (next < 0) {
        // A link, or a file where a folder was listed.
        fault = SourceFault{errno == ENOTDIR ? ELOOP : errno, errno == ELOOP || errno == ENOTDIR};
        return false;
      }
      cur = UniqueFd(next);
      return true;
    });
  }
  if (fault) return std::unexpected(*fault);
  const std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  fd = ::openat(cur.get(), leaf.c_str(), kReadFlags | O_NOFOLLOW);
  if (fd < 0) return source_fault(errno);
  return keep_regular(fd, st);
}

bool TargetSeen::matches(const struct stat& st) const {
  if (!present || !S_ISREG(st.st_mode)) return false;
  if (uint64_t(st.st_size) != size || std::max<int64_t>(st.st_mtim.tv_sec, 0) != mtime) return false;
  return !id || (st.st_dev == id->first && st.st_ino == id->second);
}

// ---- PartFile ---------------------------------------------------------------------------------

namespace {

// The temporaries that live writers of this process hold: a download job, a NAS copy and a sync
// pass may each be writing into one folder, and two of them may choose one temporary name ("x"
// and "x." both write "x..part"; "A.jpg" and "a.jpg" meet on a vfat stick; two tasks on one
// file). Keyed by what the folder is, not by the path it was reached through, and the folded
// name; each holder keeps its exact name and whether it folds. Two holders meet when either
// folds (one of them may not know the folder keeps case apart) or their exact names are equal.
using TempKey = std::tuple<dev_t, ino_t, std::string>;

struct LiveTemps {
  std::mutex mu;
  std::map<TempKey, std::vector<std::pair<std::string, bool>>> held;
};

LiveTemps& live_temps() {
  static LiveTemps t;
  return t;
}

// False, taking nothing, when a live holder meets this one.
bool take_temp(const TempKey& key, const std::string& exact, bool folds) {
  LiveTemps& t = live_temps();
  std::lock_guard lk(t.mu);
  auto& holders = t.held[key];
  for (const auto& [name, other_folds] : holders)
    if (folds || other_folds || name == exact) return false;
  holders.emplace_back(exact, folds);
  return true;
}

void give_back(const TempKey& key, const std::string& exact, bool folds) {
  LiveTemps& t = live_temps();
  std::lock_guard lk(t.mu);
  auto it = t.held.find(key);
  if (it == t.held.end()) return;
  auto& holders = it->second;
  if (auto h = std::find(holders.begin(), holders.end(), std::pair{exact, folds}); h != holders.end()) holders.erase(h);
  if (holders.empty()) t.held.erase(it);
}

}  // namespace

Error temp_busy_error(const fs::path& shown, std::string_view temp) {
  return Error(fmt::format("Không ghi được {}: một việc khác đang ghi vào cùng tệp tạm {}", path_display(shown),
                           display_utf8(temp)));
}

PartFile::PartFile(SharedFd dir, UniqueFd fd, std::string leaf, std::string temp, fs::path shown)
    : dir_(std::move(dir)), fd_(std::move(fd)), leaf_(std::move(leaf)), temp_(std::move(temp)), shown_(std::move(shown)) {}

PartFile::PartFile(PartFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      leaf_(std::move(other.leaf_)),
      temp_(std::move(other.temp_)),
      shown_(std::move(other.shown_)),
      live_(std::exchange(other.live_, false)),
      dev_(other.dev_),
      ino_(other.ino_),
      claim_(std::exchange(other.claim_, std::nullopt)),
      claim_folds_(other.claim_folds_) {}

PartFile::~PartFile() { discard(); }

bool PartFile::holds_own() const {
  struct stat st;
  return ::fstatat(dir_->get(), temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
         st.st_ino == ino_;
}

void PartFile::settle() {
  live_ = false;
  if (claim_) give_back(*std::exchange(claim_, std::nullopt), temp_, claim_folds_);
}

Error PartFile::lost_temp() {
  // Whatever stands there now is someone else's: neither renamed nor removed.
  settle();
  return Error(fmt::format("Không ghi được {}: tệp tạm {} đã bị thay bằng một tệp khác", path_display(shown_),
                           display_utf8(temp_)));
}

Result<PartFile> PartFile::create(UniqueFd dir, std::string leaf, fs::path shown, std::string temp, bool exact_names) {
  return create(std::make_shared<const UniqueFd>(std::move(dir)), std::move(leaf), std::move(shown), std::move(temp),
                exact_names);
}

Result<PartFile> PartFile::create(SharedFd dir, std::string leaf, fs::path shown, std::string temp, bool exact_names) {
  if (temp.empty()) temp = part_name(leaf);
  if (auto ok = check_rel_path(temp); !ok || temp.find('/') != std::string::npos || temp == leaf)
    return fail(Error(fmt::format("Tên tạm không hợp lệ: {}", display_utf8(temp)), ErrorKind::Fatal));
  // Claimed before anything is touched: what another live writer holds is neither removed nor
  // taken over. Folded, since the folder may be on a file system that folds case, unless the
  // caller knows it does not.
  struct stat ds;
  if (::fstat(dir->get(), &ds) != 0) return fail(write_error(shown, errno));
  TempKey key{ds.st_dev, ds.st_ino, fold_case_full(temp)};
  const bool folds = !exact_names;
  if (!take_temp(key, temp, folds)) return fail(temp_busy_error(shown, temp));
  // A few rounds: something may keep planting the name while we clear it.
  int e = EEXIST;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        e = errno;
        ::close(fd);
        (void)::unlinkat(dir->get(), temp.c_str(), 0);  // just made, under our claim
        break;
      }
      PartFile part(std::move(dir), UniqueFd(fd), std::move(leaf), std::move(temp), std::move(shown));
      part.dev_ = st.st_dev;
      part.ino_ = st.st_ino;
      part.claim_ = std::move(key);
      part.claim_folds_ = folds;
      return part;
    }
    e = errno;
    if (e != EEXIST) break;
    // A leftover of an earlier run, or a planted link: removed by name, never opened.
    if (::unlinkat(dir->get(), temp.c_str(), 0) != 0 && errno != ENOENT) {
      e = errno;
      break;
    }
  }
  give_back(key, temp, folds);
  return fail(write_error(shown, e));
}

Status PartFile::finish(const CommitOptions& opt) {
  if (!fd_.ok()) return {};
  if (opt.flush && ::fsync(fd_.get()) != 0) return fail(write_error(shown_, errno));
  if (opt.mtime > 0) {
    // Stamped before the rename, so the file never shows up under its name with the wrong time.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {time_t(opt.mtime), 0}};
    (void)::futimens(fd_.get(), ts);
  }
  // A network share may report a late write error only here.
  if (!fd_.close()) return fail(write_error(shown_, errno));
  return {};
}

Status PartFile::publish() {
  if (!live_) return fail(write_error(shown_, ENOENT));
  if (fd_.ok()) {
    if (auto ok = finish(); !ok) return ok;
  }
  if (!holds_own()) return fail(lost_temp());
  if (::renameat(dir_->get(), temp_.c_str(), dir_->get(), leaf_.c_str()) != 0) return fail(write_error(shown_, errno));
  settle();
  return {};
}

Result<bool> PartFile::publish_if(const TargetSeen& seen) {
  if (!live_) return fail(write_error(shown_, ENOENT));
  if (fd_.ok()) {
    if (auto ok = finish(); !ok) return fail(ok.error());
  }
  if (!holds_own()) return fail(lost_temp());
  const int d = dir_->get();
  const char* temp = temp_.c_str();
  const char* leaf = leaf_.c_str();
  auto differs = [&]() -> Result<bool> {
    discard();
    return false;
  };
  auto published = [&]() -> Result<bool> {
    settle();
    return true;
  };
  // Some network shares and FUSE file systems know neither flag.
  auto unsupported = [](int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; };

  if (!seen.present) {
    auto placed = place_new();
    if (!placed) return fail(placed.error());
    if (!*placed) return differs();
    return true;
  }

  struct stat st;
  if (::fstatat(d, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return differs();  // removed meanwhile: that too is a change
    return fail(write_error(shown_, errno));
  }
  if (!seen.matches(st)) return differs();
  // Checked and replaced in one step would leave no window; the exchange comes closest: what it
  // displaced is checked once more and put back when it is not what was seen.
  if (::renameat2(d, temp, d, leaf, RENAME_EXCHANGE) != 0) {
    int e = errno;
    if (e == ENOENT) return differs();
    if (!unsupported(e)) return fail(write_error(shown_, e));
    if (::renameat(d, temp, d, leaf) != 0) return fail(write_error(shown_, errno));
    return published();
  }
  struct stat old;
  if (::fstatat(d, temp, &old, AT_SYMLINK_NOFOLLOW) == 0 && seen.matches(old)) {
    (void)::unlinkat(d, temp, 0);  // the replaced file, as it was seen
    return published();
  }
  if (::renameat2(d, temp, d, leaf, RENAME_EXCHANGE) != 0) {
    // The person's file stays under the temporary name rather than be removed with it.
    int e = errno;
    settle();
    return fail(write_error(shown_, e));
  }
  return differs();
}

Result<bool> PartFile::place_new() {
  const int dir = dir_->get();
  const int level = g_publish_new_fallback.load(std::memory_order_relaxed);
  // Some network shares and FUSE file systems know neither way.
  auto refused = [](int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; };
  auto placed = [&] {
    settle();
    return true;
  };
  int e = EINVAL;
  if (level < 1) {
    if (::renameat2(dir, temp_.c_str(), dir, leaf_.c_str(), RENAME_NOREPLACE) == 0) return placed();
    e = errno;
  }
  if (e == EEXIST) return false;
  if (!refused(e)) return fail(write_error(shown_, e));
  // A file system without the flag (NFS, some FUSE shares): a hard link never replaces either.
  e = EPERM;
  if (level < 2) {
    if (::linkat(dir, temp_.c_str(), dir, leaf_.c_str(), 0) == 0) {
      (void)::unlinkat(dir, temp_.c_str(), 0);
      return placed();
    }
    e = errno;
  }
  if (e == EEXIST) return false;
  if (!refused(e)) return fail(write_error(shown_, e));
  // Neither: a look right before the rename is all such a share allows.
  struct stat st;
  if (::fstatat(dir, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (errno != ENOENT) return fail(write_error(shown_, errno));
  if (::renameat(dir, temp_.c_str(), dir, leaf_.c_str()) != 0) return fail(write_error(shown_, errno));
  return placed();
}

Status PartFile::publish_new() {
  if (!live_) return fail(write_error(shown_, ENOENT));
  if (fd_.ok()) {
    if (auto ok = finish(); !ok) return ok;
  }
  if (!holds_own()) return fail(lost_temp());
  auto placed = place_new();
  if (!placed) return fail(placed.error());
  if (!*placed) return fail(name_taken_error(shown_));
  return {};
}

Status PartFile::commit(const CommitOptions& opt) {
  if (auto ok = finish(opt); !ok) return ok;
  return publish();
}

void PartFile::discard() {
  if (fd_.ok()) fd_.close();
  // Only our own file: one put in its place (by another program, say) is not ours to remove.
  if (live_ && dir_ && dir_->ok() && holds_own()) (void)::unlinkat(dir_->get(), temp_.c_str(), 0);
  settle();
}

}  // namespace vel
