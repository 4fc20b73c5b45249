#include "sync_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "case_probe.h"
#include "drive.h"
#include "fd.h"
#include "fs_util.h"
#include "nas_copy.h"
#include "photos_sync.h"
#include "rt/clock.h"
#include "run_pool.h"
#include "sync_drive.h"
#include "text.h"
#include "trash.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

// "Thư mục {} của cặp này giờ dẫn tới {}; ...": the stored path, then where it leads now.
std::string moved_text(const fs::path& stored, const fs::path& now) {
  return fmt::format(
      "Thư mục {} của cặp này giờ dẫn tới {}; lần này không đồng bộ để tránh chép nhầm chỗ. Nếu chính bạn đã đổi "
      "thư mục đó, hãy sửa cặp đồng bộ này và bấm Lưu.",
      path_display(stored), path_display(now));
}

std::string local_open_text(const fs::path& local) {
  return fmt::format("Không mở được thư mục trên máy: {}", path_display(local));
}

// "Thư mục {} của cặp này đi qua một liên kết tới {}; ...": the stored path, then where it leads.
std::string through_link_text(const fs::path& stored, const fs::path& now) {
  return fmt::format(
      "Thư mục {} của cặp này đi qua một liên kết tới {}; để an toàn, lần này không đồng bộ. Nếu đúng là thư mục bạn "
      "chọn, hãy mở cặp đồng bộ này và bấm Lưu.",
      path_display(stored), path_display(now));
}

// "Đường dẫn {} của cặp này có '..'; ...": the stored path.
std::string dot_dot_text(const fs::path& stored) {
  return fmt::format(
      "Đường dẫn {} của cặp này có '..'; để an toàn, lần này không đồng bộ. Nếu đúng là thư mục bạn chọn, hãy mở cặp "
      "đồng bộ này và bấm Lưu.",
      path_display(stored));
}

// Whether a folder whose real path is `now` may be taken as the pair's: the real path recorded
// (`text`, `hex`), or without a record, only the stored path itself. Fails with the refusal.
Status may_take(const fs::path& stored, const std::string& text, const std::string& hex, const fs::path& now) {
  if (text.empty()) {
    // Nothing says where the person chose (a state file lost or from before): a link on the way
    // may have been put there by anyone who can write beside it.
    if (!is_real_path_of(stored, now)) {
      const bool dot_dot = std::any_of(stored.begin(), stored.end(), [](const fs::path& p) { return p == ".."; });
      return fail(Error(dot_dot ? dot_dot_text(stored) : through_link_text(stored, now), ErrorKind::Fatal));
    }
  } else if (!real_path_is(text, hex, now.native())) {
    return fail(Error(moved_text(stored, now), ErrorKind::Fatal));
  }
  return {};
}

// A pair's folder, resolved again and opened by its real path through no link. The real path
// the pair was saved with is `text` / `hex`; an empty one is filled in when `may_take` allows,
// and `took` says so. Nothing when the folder is not there (or cannot be opened): the caller says
// what that means for its side. A folder that leads elsewhere than it did, or a link met on the
// real path, fails.
Result<std::optional<WriteRoot>> hold_folder(const fs::path& stored, std::string& text, std::string& hex, bool& took) {
  const std::optional<fs::path> resolved = real_path(stored);
  if (!resolved) return std::optional<WriteRoot>();
  const fs::path& now = *resolved;
  if (auto ok = may_take(stored, text, hex, now); !ok) return fail(ok.error());
  if (text.empty() || hex.empty()) {
    // A record without its bytes (written before they were kept) gains them, once.
    set_real_path(text, hex, now.native());
    took = true;
  }
  auto fd = open_real_folder(now);
  if (!fd) {
    if (fd.error().err == ELOOP) return fail(Error(moved_text(stored, fd.error().where), ErrorKind::Fatal));
    return std::optional<WriteRoot>();
  }
  return std::optional<WriteRoot>(WriteRoot::adopt(stored, std::move(*fd)));
}

// Makes the missing local folder of a pair, only where its hold would then take it: below the
// real path of its nearest existing parent, through no link. A folder that would lie elsewhere
// is not made.
Status make_local_folder(const fs::path& stored, const std::string& text, const std::string& hex) {
  fs::path base = stored.lexically_normal();
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  std::vector<std::string> missing;
  std::optional<fs::path> real;
  while (!(real = real_path(base))) {
    if (!base.has_relative_path() || base.filename() == "..") return fail(local_open_text(stored));
    missing.push_back(base.filename().native());
    base = base.parent_path();
  }
  fs::path want = *real;
  std::string rel;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    want /= *it;
    rel += (rel.empty() ? "" : "/") + *it;
  }
  if (auto ok = may_take(stored, text, hex, want); !ok) return ok;
  if (rel.empty()) return {};
  auto fd = open_real_folder(*real);
  if (!fd) return fail(local_open_text(stored));
  auto made = WriteRoot::adopt(*real, std::move(*fd)).dir(rel, true);
  if (!made) return fail(made.error());
  return {};
}

// Whether the folder held at `fd` is a mount point: on another device or mount than its parent.
bool is_mount_root(int fd, const DirCalls& calls) {
  struct statx self, parent;
  if (calls.lstatat(fd, ".", &self) != 0 || calls.lstatat(fd, "..", &parent) != 0) return false;
  return mounted_apart(parent, self);
}

// One side's mount points below its folder, against those recorded at the last pass: a recorded
// one that is missing now, or on its parent's device again, is left out of this pass like a
// folder that could not be read (added to `blind`, with a line). The new record is what was
// found, the folder itself when `root_mount`, and the recorded ones left out.
std::vector<std::string> check_mounts(Task& t, const std::vector<std::string>& recorded,
                                      const std::vector<LocalWalk::Mount>& found, bool root_mount,
                                      std::vector<std::string>& blind) {
  std::vector<std::string> record;
  if (root_mount) record.emplace_back();
  std::unordered_set<std::string_view> now;
  for (const LocalWalk::Mount& m : found) {
    record.push_back(to_hex(m.raw));
    now.insert(m.raw);
  }
  std::vector<std::string> gone;
  for (const std::string& hex : recorded) {
    auto raw = from_hex(hex);
    if (!raw || raw->empty() || now.contains(*raw)) continue;
    gone.push_back(std::move(*raw));
  }
  // A parent comes before what lies below it: one line for a stick whose inner mounts went with it.
  std::sort(gone.begin(), gone.end());
  for (const std::string& raw : gone) {
    record.push_back(to_hex(raw));
    const std::string rel = display_utf8(raw);
    const bool covered = std::any_of(blind.begin(), blind.end(), [&](const std::string& b) {
      return b.empty() || b == rel || lies_below(rel, b);
    });
    if (covered) continue;
    log_line(t, mount_gone_line(rel));
    blind.push_back(rel);
  }
  std::sort(record.begin(), record.end());
  return record;
}

// What a side's walk found mounted below its folder, for the steps that reach below it: each is
// checked through the folder calls the walk used.
void watch_mounts(const WriteRoot& root, const std::vector<LocalWalk::Mount>& found, const DirCalls& calls) {
  if (found.empty()) return;
  std::vector<MountSeen> seen;
  seen.reserve(found.size());
  for (const LocalWalk::Mount& m : found) seen.push_back({m.raw, m.dev, m.mnt, m.has_mnt});
  root.watch_mounts(std::move(seen), [calls](int fd, const MountSeen& m) {
    struct statx now;
    return calls.lstatat(fd, "", &now) == 0 && is_mount_seen(now, m);
  });
}

// The disks found mounted below the pair's folders that are gone by the end of the pass (found
// so by a step, or looked at now), each with one line (none for one inside another gone one).
std::vector<std::string> gone_mounts(Task& t, const std::vector<const WriteRoot*>& roots) {
  std::vector<std::string> gone;
  for (const WriteRoot* root : roots)
    if (root)
      for (const std::string& raw : root->mounts_gone()) gone.push_back(display_utf8(raw));
  std::sort(gone.begin(), gone.end());
  std::vector<std::string> named;
  for (std::string& rel : gone) {
    if (std::any_of(named.begin(), named.end(), [&](const std::string& b) { return rel == b || lies_below(rel, b); }))
      continue;
    log_line(t, mount_gone_line(rel));
    named.push_back(std::move(rel));
  }
  return named;
}

// Nothing at or below a gone disk is recorded as in step: what the pass did or saw there may not
// be what the disk holds when it is back. True when a path was dropped.
bool drop_below(std::vector<std::string>& paths, const std::vector<std::string>& folders) {
  if (folders.empty()) return false;
  return std::erase_if(paths, [&](const std::string& p) {
           return std::any_of(folders.begin(), folders.end(),
                              [&](const std::string& f) { return p == f || lies_below(p, f); });
         }) > 0;
}

// How many bytes of a listed file's `src` precede its real path below the folder `shown`.
size_t raw_offset(const fs::path& shown) { return (shown / "x").native().size() - 1; }
std::string raw_of(const fs::path& src, size_t offset) {
  return src.native().size() > offset ? src.native().substr(offset) : std::string();
}

// The bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), which can
// show "x\u202Egpj.exe" as "xexe.jpg": a down or two-way pair writes no such name to disk.
size_t bidi_at(std::string_view s, size_t from) {
  for (size_t i = s.find('\xE2', from); i != std::string_view::npos && i + 2 < s.size(); i = s.find('\xE2', i + 1)) {
    const unsigned char b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) return i;
  }
  return std::string_view::npos;
}
std::string bidi_shown(std::string_view s) {
  std::string out;
  size_t from = 0;
  for (size_t i = bidi_at(s, 0); i != std::string_view::npos; i = bidi_at(s, from)) {
    out.append(s.substr(from, i - from));
    out += '_';
    from = i + 3;
  }
  out.append(s.substr(from));
  return display_utf8(out);
}

LocalMap to_map(std::vector<LocalFile> files) {
  LocalMap m;
  m.reserve(files.size());
  for (LocalFile& f : files) {
    std::string rel = f.rel;
    m.insert_or_assign(std::move(rel), std::move(f));
  }
  return m;
}

// A NAS folder's walk as the remote side of the plan, made on the walking thread.
struct RemoteWalk {
  RemoteMap files;
  std::vector<std::string> unreadable;
  std::vector<LocalWalk::Mount> mounts;
};
RemoteWalk walk_as_remote(int root_fd, const fs::path& shown, const DirCalls& calls) {
  LocalWalk w = walk_local_reporting(root_fd, shown, calls);
  RemoteWalk out;
  out.unreadable = std::move(w.unreadable);
  out.mounts = std::move(w.mounts);
  out.files.reserve(w.files.size());
  for (LocalFile& f : w.files)
    out.files.insert_or_assign(std::move(f.rel), RemoteEntry{{}, std::move(f.src), f.size, int64_t(f.mtime)});
  return out;
}

// One flush of the file system a folder is on: its files' data and names, all at once.
std::error_code sync_folder(int root_fd) {
  if (::syncfs(root_fd) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// One log line naming the paths left out for their letter case.
std::string case_clash_line(const std::vector<std::string>& paths) {
  constexpr size_t kNamed = 20;
  std::string names;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    if (i) names += ", ";
    names += display_utf8(paths[i]);
  }
  if (paths.size() > kNamed) names += fmt::format(" và {} tệp khác", paths.size() - kNamed);
  return fmt::format("Bỏ qua {} tệp có tên chỉ khác nhau ở chữ hoa / chữ thường: {}", paths.size(), names);
}

// The queue in the order the plan's lists give: uploads, downloads, remote then local deletions.
std::vector<SyncOp> build_ops(const SyncPlan& plan, const LocalMap& local, const RemoteMap& remote, bool two_way,
                              size_t local_off, size_t nas_off) {
  auto local_raw = [&](const LocalFile& l) { return raw_of(l.src, local_off); };
  auto nas_raw = [&](const RemoteEntry& r) { return r.path.empty() ? std::string() : raw_of(r.path, nas_off); };
  std::vector<SyncOp> ops;
  ops.reserve(plan.to_upload.size() + plan.to_download.size() + plan.delete_remote.size() + plan.delete_local.size());
  for (const std::string& rel : plan.to_upload) {
    const LocalFile& l = local.at(rel);
    SyncOp op{SyncOp::Up, rel, std::nullopt, l.src, l.size, int64_t(l.mtime)};
    op.raw = local_raw(l);
    if (auto r = remote.find(rel); r != remote.end()) {
      if (!r->second.id.empty()) op.remote_id = r->second.id;
      op.replaces = two_way;
      op.seen = {.present = true, .size = r->second.size, .mtime = r->second.mtime};
      op.target_raw = nas_raw(r->second);
    }
    ops.push_back(std::move(op));
  }
  for (const std::string& rel : plan.to_download) {
    const RemoteEntry& r = remote.at(rel);
    SyncOp op{SyncOp::Down, rel, r.id, r.path, r.size, r.mtime};
    op.raw = nas_raw(r);
    if (auto l = local.find(rel); l != local.end()) {
      op.replaces = two_way;
      op.seen = {.present = true, .size = l->second.size, .mtime = int64_t(l->second.mtime)};
      op.target_raw = local_raw(l->second);
    }
    ops.push_back(std::move(op));
  }
  for (const std::string& rel : plan.delete_remote) {
    const RemoteEntry& r = remote.at(rel);
    SyncOp op{SyncOp::DeleteRemote, rel, r.id, r.path, r.size, r.mtime};
    op.raw = nas_raw(r);
    ops.push_back(std::move(op));
  }
  for (const std::string& rel : plan.delete_local) {
    SyncOp op;
    op.kind = SyncOp::DeleteLocal;
    op.rel = rel;
    op.raw = local_raw(local.at(rel));
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

Result<std::string> sync_pass(const JobEnv& env, const Pair& pair, const fs::path& sync_dir, const TaskPtr& task,
                              const SyncPassOpts& opts) {
  Task& t = *task;
  const fs::path local = pair.local;
  const auto* nas_dest = std::get_if<DestNas>(&pair.dest);

  std::error_code ec;
  fs::create_directories(sync_dir, ec);
  if (ec) return fail(ec.message());
  const fs::path spath = state_path(sync_dir, pair.id);

  // Each folder is opened here once, by the real path the pair was saved with, and everything
  // the pass reads or writes is reached from that descriptor: a link put in a folder's place (on
  // a share anyone may write to) never takes the pass elsewhere.
  State real = load_real_paths(spath);
  bool took_real = false;
  auto held_local = hold_folder(local, real.real_local, real.real_local_hex, took_real);
  if (!held_local) return fail(held_local.error());
  const std::string nas_open_text =
      nas_dest ? fmt::format("Không mở được NAS {} — kiểm tra NAS đã gắn vào máy.", path_display(nas_dest->path))
               : std::string();
  std::optional<WriteRoot> held_nas;
  if (nas_dest) {
    auto h = hold_folder(nas_dest->path, real.real_nas, real.real_nas_hex, took_real);
    if (!h) return fail(h.error());
    if (!*h) return fail(nas_open_text);
    held_nas = std::move(*h);
  }
  // The mount points found by this pass, recorded with its state.
  std::vector<std::string> mounts_local, mounts_nas;
  // The final write keeps the real paths the file holds then: a save made while the pass ran
  // stands (the application's writer looks again under its lock), and what this pass found is
  // dropped when that save chose other folders.
  auto save = [&](State& s) -> Status {
    s.real_local = real.real_local;
    s.real_nas = real.real_nas;
    s.real_local_hex = real.real_local_hex;
    s.real_nas_hex = real.real_nas_hex;
    s.mounts_local = mounts_local;
    s.mounts_nas = mounts_nas;
    if (opts.save) return opts.save(spath, s);
    keep_recorded_real_paths(spath, s);
    return save_state(spath, s);
  };

  // The folders are read at once, each on its own thread, while the state is read here: each
  // walk mostly waits on its own disk or share.
  set_task_stage(t, "Đang đọc thư mục trên máy…");
  const DirCalls& calls = opts.dir_calls;
  std::future<LocalWalk> local_walk;
  if (*held_local)
    local_walk = std::async(std::launch::async, [&calls, fd = (*held_local)->fd(), &local] {
      return walk_local_reporting(fd, local, calls);
    });
  std::future<RemoteWalk> nas_walk;
  if (held_nas)
    nas_walk = std::async(std::launch::async, [&calls, fd = held_nas->fd(), nas = fs::path(nas_dest->path)] {
      return walk_as_remote(fd, nas, calls);
    });
  State state = load_state(spath);
  auto recorded_root = [](const std::vector<std::string>& mounts) {
    return std::find(mounts.begin(), mounts.end(), std::string()) != mounts.end();
  };
  // A folder that was a mount point and is now a bare folder of its parent's disk is a share or
  // stick not mounted: neither read as empty nor written to.
  const bool local_mount = *held_local && is_mount_root((*held_local)->fd(), calls);
  const bool nas_mount = held_nas && is_mount_root(held_nas->fd(), calls);
  if (recorded_root(state.mounts_local) && !local_mount) return fail(local_open_text(local));
  if (recorded_root(state.mounts_nas) && !nas_mount) return fail(nas_open_text);

  if (!local_walk.valid()) {
    // Only a pair that never completed a pass may create its folder: for any other, a missing
    // folder is an unplugged disk, and a two-way pass would then trash the destination.
    if (pair.mode == "up" || !state.both.empty()) return fail(local_open_text(local));
    if (auto made = make_local_folder(local, real.real_local, real.real_local_hex); !made) return fail(made.error());
    held_local = hold_folder(local, real.real_local, real.real_local_hex, took_real);
    if (!held_local) return fail(held_local.error());
    if (!*held_local) return fail(local_open_text(local));
  }
  auto local_root = std::make_shared<const WriteRoot>(std::move(**held_local));

  LocalWalk lw = local_walk.valid() ? local_walk.get() : walk_local_reporting(local_root->fd(), local, calls);
  for (const std::string& rel : lw.unreadable) {
    if (rel.empty()) return fail(local_open_text(local));
    log_line(t, fmt::format("Không đọc được thư mục {}, bỏ qua trong lần này", rel));
  }
  const size_t local_count = lw.files.size();
  LocalMap lmap = to_map(std::move(lw.files));
  std::vector<std::string> blind = std::move(lw.unreadable);
  mounts_local = check_mounts(t, state.mounts_local, lw.mounts, local_mount, blind);

  if (const auto* photos = std::get_if<DestPhotos>(&pair.dest)) {
    // What lies below a mount point that is gone is not there to send.
    if (!blind.empty())
      std::erase_if(lmap, [&](const auto& kv) {
        return std::any_of(blind.begin(), blind.end(), [&](const std::string& b) { return lies_below(kv.first, b); });
      });
    return sync_photos(env, *photos, std::move(state), lmap, task, spath,
                       [&](const fs::path&, State& s) { return save(s); }, local_root, raw_offset(local));
  }

  std::shared_ptr<SyncCtx> ctx = std::make_shared<SyncCtx>();
  ctx->local = local;
  ctx->local_root = local_root;
  ctx->task = task;
  ctx->chunk_mb = env.settings.chunk_mb;
  ctx->wait = env.retry_wait();
  RemoteMap remote;
  std::vector<LocalWalk::Mount> nas_mounts;

  if (const auto* drive = std::get_if<DestDrive>(&pair.dest)) {
    ctx->client = env.client(drive->k, t.cancel);
    ctx->target = drive_target_new(*ctx->client, drive->id.empty() ? "root" : drive->id);
    set_task_stage(t, "Đang đọc danh sách tệp ở nơi đồng bộ…");
    // A folder deleted or trashed on Drive would list as empty: every step would then fail (or
    // fill a folder in the trash) and the reason would hide in the log. One look first.
    if (!drive->id.empty() && drive->id != "root") {
      auto present = google::drive_folder_present(*ctx->client, drive->id);
      if (!present) return fail(present.error());
      if (!*present)
        return fail(fmt::format("Không tìm thấy thư mục Drive {} của cặp này (đã xoá hoặc ở thùng rác)",
                                drive->path.empty() ? drive->id : drive->path));
    }
    if (auto listed = list_drive_tree(*ctx->client, ctx->target, local, t, opts.children_max, remote); !listed)
      return fail(listed.error());
  } else {
    const fs::path nas = nas_dest->path;
    ctx->nas = nas;
    ctx->nas_root = std::make_shared<const WriteRoot>(std::move(*held_nas));
    set_task_stage(t, "Đang đọc danh sách tệp ở nơi đồng bộ…");
    RemoteWalk rw = nas_walk.get();
    for (const std::string& rel : rw.unreadable) {
      if (rel.empty()) return fail(nas_open_text);
      log_line(t, fmt::format("Không đọc được thư mục NAS {}, bỏ qua trong lần này", rel));
      blind.push_back(rel);
    }
    remote = std::move(rw.files);
    nas_mounts = std::move(rw.mounts);
    mounts_nas = check_mounts(t, state.mounts_nas, nas_mounts, nas_mount, blind);
    watch_mounts(*ctx->nas_root, nas_mounts, calls);
  }
  watch_mounts(*local_root, lw.mounts, calls);
  const bool found_mounts = !lw.mounts.empty() || !nas_mounts.empty();
  const std::vector<const WriteRoot*> roots{local_root.get(), ctx->nas_root.get()};

  // A name that reorders how it shows is not written to disk by a pair that writes there: left
  // out on both sides, so a two-way pair does not send it up again each pass either.
  if (pair.mode != "up") {
    std::vector<std::string> odd;
    for (const auto& kv : lmap)
      if (bidi_at(kv.first, 0) != std::string::npos) odd.push_back(kv.first);
    for (const auto& kv : remote)
      if (bidi_at(kv.first, 0) != std::string::npos && !lmap.contains(kv.first)) odd.push_back(kv.first);
    std::sort(odd.begin(), odd.end());
    for (const std::string& rel : odd) {
      log_line(t, fmt::format("Bỏ qua tên không hợp lệ: {}", bidi_shown(rel)));
      lmap.erase(rel);
      remote.erase(rel);
    }
  }

  // Moved, not copied: the recorded list is only written again as a whole new list.
  const size_t recorded = state.both.size();
  const std::unordered_set<std::string> both(std::make_move_iterator(state.both.begin()),
                                             std::make_move_iterator(state.both.end()));
  state.both.clear();
  // Letter case only matters where two listed paths fold alike (or a folder could not be read):
  // only then are the sides asked, each by a file made and removed in it. A side whose answer
  // could not be had is taken to fold: that only leaves out paths that clash.
  bool fold_case = false, probed = false;
  std::vector<std::string> fold_below;
  const std::vector<std::string_view> candidates = case_clash_candidates(lmap, remote);
  if (!candidates.empty() || !blind.empty()) {
    probed = true;
    fold_case = folds_case(local_root->fd()).value_or(true);
    if (ctx->nas_root && !fold_case) fold_case = folds_case(ctx->nas_root->fd()).value_or(true);
    // A stick or a share mounted inside a folder has its own rule, for what lies beneath it.
    auto probe_mounts = [&](const WriteRoot& root, const std::vector<LocalWalk::Mount>& mounts) {
      for (const LocalWalk::Mount& m : mounts) {
        if (fold_case || std::find(fold_below.begin(), fold_below.end(), m.rel) != fold_below.end()) continue;
        auto below = [&m](std::string_view rel) { return lies_below(rel, m.rel); };
        const bool asks = std::count_if(candidates.begin(), candidates.end(), below) >= 2 ||
                          std::any_of(blind.begin(), blind.end(), [&](const std::string& b) { return below(b); });
        if (!asks) continue;
        auto dir = root.dir(m.raw, false);
        if (!dir || folds_case(dir->get()).value_or(true)) fold_below.push_back(m.rel);
      }
    };
    if (!fold_case) probe_mounts(*local_root, lw.mounts);
    if (ctx->nas_root && !fold_case) probe_mounts(*ctx->nas_root, nas_mounts);
  }
  // Asked, and both sides keep letter case apart everywhere: "Big.bin" and "big.bin" may then be
  // written at once.
  const bool exact_names = probed && !fold_case && fold_below.empty();
  local_root->set_exact_names(exact_names);
  if (ctx->nas_root) ctx->nas_root->set_exact_names(exact_names);
  SyncPlan plan = plan_sync({lmap, remote, pair.mode, pair.del, both, blind, fold_case, std::move(fold_below)});
  if (!plan.case_clash.empty()) log_line(t, case_clash_line(plan.case_clash));
  if (auto refusal = empty_side_refusal(plan, local_count, remote.size())) return fail(*refusal);

  uint64_t total = 0;
  for (const auto& rel : plan.to_upload) total += lmap.at(rel).size;
  for (const auto& rel : plan.to_download) total += remote.at(rel).size;
  t.total = total;
  t.files = plan.to_upload.size() + plan.to_download.size() + plan.delete_remote.size() + plan.delete_local.size();
  const size_t deletions = plan.delete_remote.size() + plan.delete_local.size();

  if (!plan.has_work()) {
    const size_t same = plan.same.size();
    bool dropped = false;
    if (found_mounts) {
      const std::vector<std::string> gone = gone_mounts(t, roots);
      dropped = drop_below(plan.same, gone);
      dropped = drop_below(plan.kept, gone) || dropped;
    }
    // The state on disk already names exactly these paths (the kept ones come from it, the same
    // ones are all in it and none is counted twice): writing it again, with its flush to disk,
    // would only cost the pass its time.
    const bool unchanged =
        both.size() == recorded && same + plan.kept.size() == both.size() &&
        std::all_of(plan.same.begin(), plan.same.end(), [&](const std::string& rel) { return both.contains(rel); });
    if (!unchanged || dropped || took_real || mounts_local != state.mounts_local || mounts_nas != state.mounts_nas) {
      state.both = std::move(plan.same);
      state.both.insert(state.both.end(), plan.kept.begin(), plan.kept.end());
      if (auto st = save(state); !st) return fail(st.error());
    }
    return fmt::format("Đã đồng bộ ({} tệp giống nhau).", same);
  }

  set_task_stage(t, fmt::format("Đồng bộ: {} lên · {} về · {} xoá ({})", plan.to_upload.size(),
                                plan.to_download.size(), deletions, human_size(total)));
  const bool two_way = pair.mode != "up" && pair.mode != "down";
  std::vector<SyncOp> ops = build_ops(plan, lmap, remote, two_way, raw_offset(local),
                                      ctx->nas ? raw_offset(*ctx->nas) : 0);
  if (ctx->target) {
    const auto new_files = std::count_if(ops.begin(), ops.end(),
                                         [](const SyncOp& op) { return op.kind == SyncOp::Up && !op.remote_id; });
    ctx->target->ids = std::make_shared<google::DriveIdPool>(uint64_t(new_files),
                                                             [task](const std::string& line) { log_line(*task, line); });
  }
  ctx->trash_stamp = trash_stamp(rt::unix_now());
  if (opts.before_steps) opts.before_steps();

  Status pool = run_pool<SyncOp>(t, std::move(ops), [&](SyncOp op) -> PoolWorker {
    return [op = std::move(op), ctx] { sync_transfer(op, sync_op_display(op), ctx); };
  });
  if (!pool) return fail(pool.error());

  std::vector<std::string> in_step = std::move(plan.same);
  bool wrote_local = false, wrote_nas = false;
  {
    std::lock_guard lk(ctx->completed_mu);
    in_step.insert(in_step.end(), ctx->completed.begin(), ctx->completed.end());
    for (const std::string& rel : plan.to_download) wrote_local = wrote_local || ctx->completed.contains(rel);
    for (const std::string& rel : plan.to_upload) wrote_nas = wrote_nas || (ctx->nas && ctx->completed.contains(rel));
  }
  // The state is about to say these files are in step: a power cut must not leave one of them
  // short, or without its name, after that (a short file would be uploaded over the good copy, a
  // lost one deleted on the other side).
  auto durable = [&](const fs::path& root, const WriteRoot& held) -> Status {
    std::error_code flushed = opts.make_durable ? opts.make_durable(root) : sync_folder(held.fd());
    return flushed ? fail(err_write(root, flushed)) : Status{};
  };
  if (wrote_local)
    if (auto st = durable(local, *local_root); !st) return fail(st.error());
  if (wrote_nas)
    if (auto st = durable(*ctx->nas, *ctx->nas_root); !st) return fail(st.error());
  // A disk mounted below a folder has a file system of its own, flushed for what was written on it.
  auto durable_mounts = [&](const WriteRoot& root, const std::vector<LocalWalk::Mount>& mounts,
                            const std::vector<std::string>& written) -> Status {
    for (const LocalWalk::Mount& m : mounts) {
      const bool wrote = std::any_of(written.begin(), written.end(), [&](const std::string& rel) {
        return lies_below(rel, m.rel) && ctx->completed.contains(rel);
      });
      if (!wrote) continue;
      auto at = root.dir(m.raw, false);
      if (!at) continue;  // gone: nothing below it is recorded
      const fs::path shown = root.shown(m.raw);
      std::error_code flushed = opts.make_durable ? opts.make_durable(shown) : sync_folder(at->get());
      if (flushed) return fail(err_write(shown, flushed));
    }
    return {};
  };
  if (found_mounts) {
    std::lock_guard lk(ctx->completed_mu);
    if (auto st = durable_mounts(*local_root, lw.mounts, plan.to_download); !st) return fail(st.error());
    if (ctx->nas_root)
      if (auto st = durable_mounts(*ctx->nas_root, nas_mounts, plan.to_upload); !st) return fail(st.error());
  }
  in_step.insert(in_step.end(), plan.kept.begin(), plan.kept.end());
  if (found_mounts) drop_below(in_step, gone_mounts(t, roots));
  state.both = std::move(in_step);
  if (auto st = save(state); !st) return fail(st.error());
  return fmt::format("Đồng bộ xong: {} lên · {} về · {} xoá ({})", plan.to_upload.size(), plan.to_download.size(),
                     deletions, human_size(t.done.load()));
}

}  // namespace vel
