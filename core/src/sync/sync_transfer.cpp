// One planned step of a Drive or NAS pass, with its attempts.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "beneath.h"
#include "fd.h"
#include "fs_util.h"
#include "names.h"
#include "nas_copy.h"
#include "sync_drive.h"
#include "sync_pass.h"
#include "text.h"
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

// No retry within the pass can mend it: the next pass lists the path again and decides anew.
Error sync_source_changed(const std::string& rel) {
  return Error(fmt::format("Tệp {} đã thay đổi trong lúc đồng bộ, sẽ thử lại ở lần sau", display_utf8(rel)),
               ErrorKind::Fatal);
}

namespace {

std::error_code sys(int e) { return std::error_code(e, std::generic_category()); }

Error source_changed(const std::string& rel) { return sync_source_changed(rel); }
// No retry within the pass can mend it: the next pass lists the path again and decides anew.
Error target_edited(const std::string& rel) {
  return Error(fmt::format("Tệp {} vừa được sửa trong lúc đồng bộ, để lại bản trên máy", display_utf8(rel)),
               ErrorKind::Fatal);
}

// The real bytes of the listed file's path: a name that is not UTF-8 is opened by what it is.
const std::string& source_rel(const SyncOp& op) { return op.raw.empty() ? op.rel : op.raw; }
const std::string& target_rel(const SyncOp& op) { return op.target_raw.empty() ? op.rel : op.target_raw; }

// The path a step reaches on each side, as that side's walk found it.
std::string_view local_rel(const SyncOp& op) {
  switch (op.kind) {
    case SyncOp::Up:
    case SyncOp::DeleteLocal: return source_rel(op);
    case SyncOp::Down: return target_rel(op);
    default: return op.rel;
  }
}
std::string_view nas_rel(const SyncOp& op) {
  switch (op.kind) {
    case SyncOp::Up: return target_rel(op);
    case SyncOp::Down:
    case SyncOp::DeleteRemote: return source_rel(op);
    default: return op.rel;
  }
}

// Whether a disk the walk found mounted at or above the step's path, on either side, is gone
// (`look`: looked at now; else as found so far): the step is then left for the next pass like
// the rest of that disk, neither done nor counted as failed. No system call where no mount was
// found.
bool disk_gone(const SyncOp& op, const SyncCtx& ctx, bool look) {
  auto gone = [look](const WriteRoot* root, std::string_view rel) {
    return root && (look ? !root->mount_present(rel) : root->below_gone_mount(rel));
  };
  return gone(ctx.local_root.get(), local_rel(op)) || gone(ctx.nas_root.get(), nas_rel(op));
}

// The listed file beneath `root` (held by the pass), opened the way the other side is written:
// through no link, non-blocking (a FIFO put in its place answers at once), and only as the
// regular file of the listed size.
Result<UniqueFd> open_listed(const WriteRoot& root, const SyncOp& op) {
  const std::string& rel = source_rel(op);
  if (auto ok = check_rel_path(rel); !ok) return fail(ok.error());
  struct stat st;
  auto in = root.open_file(rel, &st);
  if (!in) {
    if (in.error().refused) return fail(source_changed(op.rel));
    return fail(err_read(root.shown(rel), sys(in.error().err)));
  }
  if (uint64_t(st.st_size) != op.size) return fail(source_changed(op.rel));
  return std::move(*in);
}

// A copy between the pair's folders: from the listed file beneath `from` to `rel` beneath `to`,
// neither side followed through a link, taking its name only over what the pass saw there.
Status copy_listed(Task& task, const WriteRoot& from, const WriteRoot& to, const SyncOp& op, const TargetSeen& seen) {
  auto in = open_listed(from, op);
  if (!in) return fail(in.error());
  // One byte past the listed size is enough to tell a file that grew: no more is read, so a file
  // made huge meanwhile costs the other side no more than its listed size.
  // A file already there is replaced under its own bytes; a new one takes the shown name.
  auto copied = copy_open_to_part(task, in->get(), from.shown(source_rel(op)), op.size, to, target_rel(op), op.size + 1);
  if (!copied) return fail(copied.error());
  // Written to while it was read: what arrived is no file the pass listed.
  if (copied->bytes != op.size) return fail(source_changed(op.rel));
  // The final name promises a complete file: flushed before it is given.
  if (auto ok = copied->part.finish({.mtime = op.mtime}); !ok) return fail(ok.error());
  auto published = copied->part.publish_if(seen);
  if (!published) return fail(published.error());
  if (!*published) return fail(target_edited(op.rel));
  task.done.fetch_add(copied->bytes);
  return {};
}

Status up(const SyncOp& op, SyncCtx& ctx, const TargetSeen& seen, google::NewFileNote& note) {
  Task& task = *ctx.task;
  if (ctx.nas) return copy_listed(task, *ctx.local_root, *ctx.nas_root, op, seen);
  // What goes up is read from the listed file opened here, never from what the path names later.
  auto in = open_listed(*ctx.local_root, op);
  if (!in) return fail(in.error());
  auto [dir, name] = split_dir_name(op.rel);
  auto parent = ensure_drive_path(*ctx.target, std::string(dir));
  if (!parent) return fail(parent.error());
  std::atomic<uint64_t> sent{0};
  auto id = google::drive_upload(
      *ctx.client, in->get(), op.src, std::string(name), *parent, op.remote_id, ctx.chunk_mb,
      [&](uint64_t n) {
        sent += n;
        task.done += n;
      },
      task.cancel, op.remote_id ? nullptr : &note);
  if (!id) {
    task.done -= sent.load();  // only whole files stay counted
    return fail(id.error());
  }
  return {};
}

Status down(const SyncOp& op, SyncCtx& ctx, const TargetSeen& seen) {
  Task& task = *ctx.task;
  if (ctx.nas) return copy_listed(task, *ctx.nas_root, *ctx.local_root, op, seen);
  auto done = drive_fetch_to(*ctx.client, task, op.remote_id.value_or(""), target_rel(op), op.size, op.mtime, *ctx.local_root, seen);
  if (!done) return fail(done.error());
  if (!*done) return fail(target_edited(op.rel));
  return {};
}

Status remove(const SyncOp& op, SyncCtx& ctx) {
  if (op.kind == SyncOp::DeleteLocal) {
    auto r = move_to_trash(*ctx.local_root, source_rel(op), ctx.trash_stamp);
    return r ? Status{} : fail(r.error());
  }
  if (ctx.nas) {
    auto r = move_to_trash(*ctx.nas_root, source_rel(op), ctx.trash_stamp);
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
  // What the step may replace: the file the pass listed there and, once kept, that very file.
  TargetSeen seen = op.seen;
  // A new Drive file's reply lost after Drive made it must not lead to a second copy: across
  // attempts.
  google::NewFileNote note;
  if (ctx->target) note.ids = ctx->target->ids;
  note.uncut = &task.uncut;
  run_file_attempts(
      task, display,
      [&]() -> Status {
        // Before anything is read, made or written; an attempt after a wait looks again.
        if (disk_gone(op, *ctx, true)) return {};
        if (!kept) {
          const WriteRoot& root = op.kind == SyncOp::Up ? *ctx->nas_root : *ctx->local_root;
          auto k = keep_copy_in_trash(root, target_rel(op), ctx->trash_stamp, &seen.id);
          if (!k && disk_gone(op, *ctx, false)) return {};
          // A file that vanished meanwhile has no bytes to lose.
          if (!k && root.lstat(target_rel(op))) return fail(k.error());
          kept = true;
        }
        Status st;
        switch (op.kind) {
          case SyncOp::Up: st = up(op, *ctx, seen, note); break;
          case SyncOp::Down: st = down(op, *ctx, seen); break;
          default: st = remove(op, *ctx); break;
        }
        // The disk went while the step ran: whatever it could not do waits for the next pass.
        if (!st && disk_gone(op, *ctx, false)) return {};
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
