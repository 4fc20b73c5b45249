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

// A pair's folder, resolved again and opened by its real path through no link. The real path
// the pair was saved with is `recorded`; an empty one (a pair saved before they were kept) is
// filled in, and `took` says so. Nothing when the folder is not there (or cannot be opened): the
// caller says what that means for its side. A folder that leads elsewhere than it did, or a link
// met on the real path, fails.
Result<std::optional<WriteRoot>> hold_folder(const fs::path& stored, std::string& recorded, bool& took) {
  const std::optional<fs::path> resolved = real_path(stored);
  if (!resolved) return std::optional<WriteRoot>();
  const fs::path& now = *resolved;
  // Compared as shown: the state file keeps text, and a stray byte comes back from it as U+FFFD.
  if (recorded.empty()) {
    recorded = now.native();
    took = true;
  } else if (display_utf8(recorded) != display_utf8(now.native())) {
    return fail(Error(moved_text(stored, now), ErrorKind::Fatal));
  }
  auto fd = open_real_folder(now);
  if (!fd) {
    if (fd.error().err == ELOOP) return fail(Error(moved_text(stored, fd.error().where), ErrorKind::Fatal));
    return std::optional<WriteRoot>();
  }
  return std::optional<WriteRoot>(WriteRoot::adopt(stored, std::move(*fd)));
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

std::string local_open_text(const fs::path& local) {
  return fmt::format("Không mở được thư mục trên máy: {}", path_display(local));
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
  auto held_local = hold_folder(local, real.real_local, took_real);
  if (!held_local) return fail(held_local.error());
  std::optional<WriteRoot> held_nas;
  if (nas_dest) {
    auto h = hold_folder(nas_dest->path, real.real_nas, took_real);
    if (!h) return fail(h.error());
    if (!*h) return fail(fmt::format("Không mở được NAS {} — kiểm tra NAS đã gắn vào máy.", path_display(nas_dest->path)));
    held_nas = std::move(*h);
  }
  // The final write keeps the real paths the file holds then: a save made while the pass ran
  // stands (the application's writer looks again under its lock).
  auto save = [&](State& s) -> Status {
    s.real_local = real.real_local;
    s.real_nas = real.real_nas;
    if (opts.save) return opts.save(spath, s);
    keep_recorded_real_paths(spath, s);
    return save_state(spath, s);
  };

  // The folders are read at once, each on its own thread, while the state is read here: each
  // walk mostly waits on its own disk or share.
  set_task_stage(t, "Đang đọc thư mục trên máy…");
  std::future<LocalWalk> local_walk;
  const DirCalls& calls = opts.dir_calls;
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

  if (!local_walk.valid()) {
    // Only a pair that never completed a pass may create its folder: for any other, a missing
    // folder is an unplugged disk, and a two-way pass would then trash the destination.
    if (pair.mode == "up" || !state.both.empty()) return fail(local_open_text(local));
    fs::create_directories(local, ec);
    if (ec) return fail(ec.message());
    held_local = hold_folder(local, real.real_local, took_real);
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

  if (const auto* photos = std::get_if<DestPhotos>(&pair.dest)) {
    return sync_photos(env, *photos, std::move(state), lmap, task, spath,
                       [&](const fs::path&, State& s) { return save(s); });
  }

  std::shared_ptr<SyncCtx> ctx = std::make_shared<SyncCtx>();
  ctx->local = local;
  ctx->local_root = local_root;
  ctx->task = task;
  ctx->chunk_mb = env.settings.chunk_mb;
  ctx->wait = env.retry_wait();
  std::vector<std::string> blind = std::move(lw.unreadable);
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
      if (rel.empty())
        return fail(fmt::format("Không mở được NAS {} — kiểm tra NAS đã gắn vào máy.", path_display(nas)));
      log_line(t, fmt::format("Không đọc được thư mục NAS {}, bỏ qua trong lần này", rel));
      blind.push_back(rel);
    }
    remote = std::move(rw.files);
    nas_mounts = std::move(rw.mounts);
  }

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
  bool fold_case = false;
  std::vector<std::string> fold_below;
  const std::vector<std::string_view> candidates = case_clash_candidates(lmap, remote);
  if (!candidates.empty() || !blind.empty()) {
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
    // The state on disk already names exactly these paths (the kept ones come from it, the same
    // ones are all in it and none is counted twice): writing it again, with its flush to disk,
    // would only cost the pass its time.
    const bool unchanged =
        both.size() == recorded && same + plan.kept.size() == both.size() &&
        std::all_of(plan.same.begin(), plan.same.end(), [&](const std::string& rel) { return both.contains(rel); });
    if (!unchanged || took_real) {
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
  in_step.insert(in_step.end(), plan.kept.begin(), plan.kept.end());
  state.both = std::move(in_step);
  if (auto st = save(state); !st) return fail(st.error());
  return fmt::format("Đồng bộ xong: {} lên · {} về · {} xoá ({})", plan.to_upload.size(), plan.to_download.size(),
                     deletions, human_size(t.done.load()));
}

}  // namespace vel
