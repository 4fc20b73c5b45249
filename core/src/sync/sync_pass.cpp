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

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
};
RemoteWalk walk_as_remote(const fs::path& root, const DirCalls& calls) {
  LocalWalk w = walk_local_reporting(root, calls);
  RemoteWalk out;
  out.unreadable = std::move(w.unreadable);
  out.files.reserve(w.files.size());
  for (LocalFile& f : w.files)
    out.files.insert_or_assign(std::move(f.rel), RemoteEntry{{}, std::move(f.src), f.size, int64_t(f.mtime)});
  return out;
}

// One flush of the file system a folder is on: its files' data and names, all at once.
std::error_code sync_folder(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::syncfs(fd.get()) != 0) return std::error_code(errno, std::generic_category());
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
std::vector<SyncOp> build_ops(const SyncPlan& plan, const LocalMap& local, const RemoteMap& remote, bool two_way) {
  std::vector<SyncOp> ops;
  ops.reserve(plan.to_upload.size() + plan.to_download.size() + plan.delete_remote.size() + plan.delete_local.size());
  for (const std::string& rel : plan.to_upload) {
    const LocalFile& l = local.at(rel);
    SyncOp op{SyncOp::Up, rel, std::nullopt, l.src, l.size, int64_t(l.mtime)};
    if (auto r = remote.find(rel); r != remote.end()) {
      if (!r->second.id.empty()) op.remote_id = r->second.id;
      op.replaces = two_way;
      op.seen = {.present = true, .size = r->second.size, .mtime = r->second.mtime};
    }
    ops.push_back(std::move(op));
  }
  for (const std::string& rel : plan.to_download) {
    const RemoteEntry& r = remote.at(rel);
    SyncOp op{SyncOp::Down, rel, r.id, r.path, r.size, r.mtime};
    if (auto l = local.find(rel); l != local.end()) {
      op.replaces = two_way;
      op.seen = {.present = true, .size = l->second.size, .mtime = int64_t(l->second.mtime)};
    }
    ops.push_back(std::move(op));
  }
  for (const std::string& rel : plan.delete_remote) {
    const RemoteEntry& r = remote.at(rel);
    ops.push_back(SyncOp{SyncOp::DeleteRemote, rel, r.id, r.path, r.size, r.mtime});
  }
  for (const std::string& rel : plan.delete_local) {
    SyncOp op;
    op.kind = SyncOp::DeleteLocal;
    op.rel = rel;
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

Result<std::string> sync_pass(const JobEnv& env, const Pair& pair, const fs::path& sync_dir, const TaskPtr& task,
                              const SyncPassOpts& opts) {
  Task& t = *task;
  const fs::path local = pair.local;

  std::error_code ec;
  fs::create_directories(sync_dir, ec);
  if (ec) return fail(ec.message());
  const fs::path spath = state_path(sync_dir, pair.id);
  auto save = [&](State& s) -> Status { return opts.save ? opts.save(spath, s) : save_state(spath, s); };

  // The folders are read at once, each on its own thread, while the state is read here: each
  // walk mostly waits on its own disk or share.
  set_task_stage(t, "Đang đọc thư mục trên máy…");
  std::future<LocalWalk> local_walk;
  const DirCalls& calls = opts.dir_calls;
  if (is_folder(local)) local_walk = std::async(std::launch::async, [&] { return walk_local_reporting(local, calls); });
  std::future<RemoteWalk> nas_walk;
  if (const auto* n = std::get_if<DestNas>(&pair.dest); n && is_folder(n->path))
    nas_walk = std::async(std::launch::async, [&calls, nas = fs::path(n->path)] { return walk_as_remote(nas, calls); });
  State state = load_state(spath);

  if (!local_walk.valid()) {
    // Only a pair that never completed a pass may create its folder: for any other, a missing
    // folder is an unplugged disk, and a two-way pass would then trash the destination.
    if (pair.mode == "up" || !state.both.empty()) return fail(local_open_text(local));
    fs::create_directories(local, ec);
    if (ec) return fail(ec.message());
  }

  LocalWalk lw = local_walk.valid() ? local_walk.get() : walk_local_reporting(local, calls);
  for (const std::string& rel : lw.unreadable) {
    if (rel.empty()) return fail(local_open_text(local));
    log_line(t, fmt::format("Không đọc được thư mục {}, bỏ qua trong lần này", rel));
  }
  const size_t local_count = lw.files.size();
  LocalMap lmap = to_map(std::move(lw.files));

  if (const auto* photos = std::get_if<DestPhotos>(&pair.dest))
    return sync_photos(env, *photos, std::move(state), lmap, task, spath, opts.save);

  std::shared_ptr<SyncCtx> ctx = std::make_shared<SyncCtx>();
  ctx->local = local;
  ctx->task = task;
  ctx->chunk_mb = env.settings.chunk_mb;
  ctx->wait = env.retry_wait();
  std::vector<std::string> blind = std::move(lw.unreadable);
  RemoteMap remote;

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
    const fs::path nas = std::get<DestNas>(pair.dest).path;
    if (!is_folder(nas))
      return fail(fmt::format("Không mở được NAS {} — kiểm tra NAS đã gắn vào máy.", path_display(nas)));
    ctx->nas = nas;
    set_task_stage(t, "Đang đọc danh sách tệp ở nơi đồng bộ…");
    RemoteWalk rw = nas_walk.valid() ? nas_walk.get() : walk_as_remote(nas, calls);
    for (const std::string& rel : rw.unreadable) {
      if (rel.empty())
        return fail(fmt::format("Không mở được NAS {} — kiểm tra NAS đã gắn vào máy.", path_display(nas)));
      log_line(t, fmt::format("Không đọc được thư mục NAS {}, bỏ qua trong lần này", rel));
      blind.push_back(rel);
    }
    remote = std::move(rw.files);
  }

  // Moved, not copied: the recorded list is only written again as a whole new list.
  const size_t recorded = state.both.size();
  const std::unordered_set<std::string> both(std::make_move_iterator(state.both.begin()),
                                             std::make_move_iterator(state.both.end()));
  state.both.clear();
  // A side whose answer could not be had is taken to fold: that only leaves out paths that clash.
  bool fold_case = folds_case(local).value_or(true);
  if (ctx->nas && !fold_case) fold_case = folds_case(*ctx->nas).value_or(true);
  SyncPlan plan = plan_sync({lmap, remote, pair.mode, pair.del, both, blind, fold_case});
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
    if (!unchanged) {
      state.both = std::move(plan.same);
      state.both.insert(state.both.end(), plan.kept.begin(), plan.kept.end());
      if (auto st = save(state); !st) return fail(st.error());
    }
    return fmt::format("Đã đồng bộ ({} tệp giống nhau).", same);
  }

  set_task_stage(t, fmt::format("Đồng bộ: {} lên · {} về · {} xoá ({})", plan.to_upload.size(),
                                plan.to_download.size(), deletions, human_size(total)));
  const bool two_way = pair.mode != "up" && pair.mode != "down";
  std::vector<SyncOp> ops = build_ops(plan, lmap, remote, two_way);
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
  auto durable = [&](const fs::path& root) -> Status {
    std::error_code flushed = opts.make_durable ? opts.make_durable(root) : sync_folder(root);
    return flushed ? fail(err_write(root, flushed)) : Status{};
  };
  if (wrote_local)
    if (auto st = durable(local); !st) return fail(st.error());
  if (wrote_nas)
    if (auto st = durable(*ctx->nas); !st) return fail(st.error());
  in_step.insert(in_step.end(), plan.kept.begin(), plan.kept.end());
  state.both = std::move(in_step);
  if (auto st = save(state); !st) return fail(st.error());
  return fmt::format("Đồng bộ xong: {} lên · {} về · {} xoá ({})", plan.to_upload.size(), plan.to_download.size(),
                     deletions, human_size(t.done.load()));
}

}  // namespace vel
