// One planned step of a Drive or NAS pass, with its attempts.
#include <atomic>

#include <fmt/format.h>

#include "names.h"
#include "nas_copy.h"
#include "sync_drive.h"
#include "sync_pass.h"
#include "trash.h"

namespace vel {

namespace fs = std::filesystem;

std::string sync_op_display(const SyncOp& op) {
  switch (op.kind) {
    case SyncOp::Up: return fmt::format("↑ {}", op.rel);
    case SyncOp::Down: return fmt::format("↓ {}", op.rel);
    default: return fmt::format("xoá {}", op.rel);
  }
}

namespace {

Status copy_counted(Task& task, const fs::path& src, const fs::path& root, const std::string& rel, int64_t mtime) {
  if (auto ok = check_rel_path(rel); !ok) return fail(ok.error());
  // Written beneath the pair's folder without following links: a link planted on the share must
  // not redirect the copy elsewhere.
  auto wr = WriteRoot::open(root);
  if (!wr) return fail(wr.error());
  auto n = copy_via_part(task, src, *wr, rel, mtime);
  if (!n) return fail(n.error());
  task.done.fetch_add(*n);
  return {};
}

Status up(const SyncOp& op, SyncCtx& ctx) {
  Task& task = *ctx.task;
  if (ctx.nas) return copy_counted(task, op.src, *ctx.nas, op.rel, op.mtime);
  auto [dir, name] = split_dir_name(op.rel);
  auto parent = ensure_drive_path(*ctx.target, std::string(dir));
  if (!parent) return fail(parent.error());
  std::atomic<uint64_t> sent{0};
  auto id = google::drive_upload(
      *ctx.client, op.src, std::string(name), *parent, op.remote_id, ctx.chunk_mb,
      [&](uint64_t n) {
        sent += n;
        task.done += n;
      },
      task.cancel);
  if (!id) {
    task.done -= sent.load();  // only whole files stay counted
    return fail(id.error());
  }
  return {};
}

Status down(const SyncOp& op, SyncCtx& ctx) {
  Task& task = *ctx.task;
  if (ctx.nas) return copy_counted(task, op.src, ctx.local, op.rel, op.mtime);
  return drive_fetch_to(*ctx.client, task, op.remote_id.value_or(""), op.rel, op.size, op.mtime, ctx.local);
}

Status remove(const SyncOp& op, SyncCtx& ctx) {
  if (op.kind == SyncOp::DeleteLocal) {
    auto r = move_to_trash(ctx.local, op.rel, ctx.trash_stamp);
    return r ? Status{} : fail(r.error());
  }
  if (ctx.nas) {
    auto r = move_to_trash(*ctx.nas, op.rel, ctx.trash_stamp);
    return r ? Status{} : fail(r.error());
  }
  return google::drive_set_trashed(*ctx.client, op.remote_id.value_or(""));
}

}  // namespace

void sync_transfer(const SyncOp& op, const std::string& display, const std::shared_ptr<SyncCtx>& ctx) {
  Task& task = *ctx->task;
  auto current = begin_current(ctx->task, display);
  // A two-way step that overwrites the other side's file keeps that file's bytes in its side's
  // trash first; Drive keeps a revision of its own. Once per step, not once per attempt.
  bool kept = !op.replaces || (op.kind == SyncOp::Up && !ctx->nas);
  run_file_attempts(
      task, display,
      [&]() -> Status {
        if (!kept) {
          const fs::path& root = op.kind == SyncOp::Up ? *ctx->nas : ctx->local;
          auto k = keep_copy_in_trash(root, op.rel, ctx->trash_stamp);
          // A file that vanished meanwhile has no bytes to lose.
          if (!k && fs::exists(root / op.rel)) return fail(k.error());
          kept = true;
        }
        Status st;
        switch (op.kind) {
          case SyncOp::Up: st = up(op, *ctx); break;
          case SyncOp::Down: st = down(op, *ctx); break;
          default: st = remove(op, *ctx); break;
        }
        if (!st) return st;
        task.ok += 1;
        if (op.kind == SyncOp::Up || op.kind == SyncOp::Down) {
          std::lock_guard lk(ctx->completed_mu);
          ctx->completed.insert(op.rel);
        }
        return {};
      },
      ctx->wait);
}

}  // namespace vel
