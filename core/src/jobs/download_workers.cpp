#include "download_workers.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "drive.h"
#include "rfc3339.h"

namespace vel {

namespace fs = std::filesystem;

bool MemoryBudget::acquire(uint64_t n, const rt::CancelToken& cancel) {
  std::unique_lock lk(mu_);
  while (held_ + n > total_ && held_ > 0) {
    if (cancel.is_cancelled()) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(200));
  }
  if (cancel.is_cancelled()) return false;
  held_ += n;
  uint64_t p = peak_.load();
  while (held_ > p && !peak_.compare_exchange_weak(p, held_)) {
  }
  return true;
}

bool MemoryBudget::try_acquire(uint64_t n) {
  std::lock_guard lk(mu_);
  if (held_ + n > total_) return false;
  held_ += n;
  uint64_t p = peak_.load();
  while (held_ > p && !peak_.compare_exchange_weak(p, held_)) {
  }
  return true;
}

void MemoryBudget::release(uint64_t n) {
  {
    std::lock_guard lk(mu_);
    held_ -= std::min(n, held_);
  }
  cv_.notify_all();
}

namespace {

// A share of the budget, given back when the body that needed it is gone (written into the
// archive, or dropped).
struct Reservation {
  std::shared_ptr<MemoryBudget> budget;
  uint64_t n = 0;
  ~Reservation() {
    if (budget) budget->release(n);
  }
};

Error as_fetch_failure(const google::Item& item, const Error& e, bool started) {
  return started && !e.is_fatal() && !e.is_auth_lost() ? err_download_dropped(item, e.message()) : e;
}

// The whole body of one small item, held within the budget.
Result<std::pair<std::string, std::shared_ptr<Reservation>>> fetch_to_memory(const ZipDownloadCtx& ctx,
                                                                            const google::Item& item,
                                                                            uint64_t charge) {
  Task& task = *ctx.task;
  if (!ctx.budget->acquire(charge, task.cancel)) return fail(kCancelledText);
  auto hold = std::make_shared<Reservation>(Reservation{ctx.budget, charge});
  auto url = download_url(ctx.client, item);
  if (!url) return fail(url.error());
  std::string body;
  bool over = false;
  auto sink = [&](std::string_view piece) {
    if (task.cancel.is_cancelled()) return false;
    // Drive's size was short of the truth: more room, only while the budget has it to spare.
    if (body.size() + piece.size() > hold->n) {
      uint64_t more = body.size() + piece.size() - hold->n;
      if (!ctx.budget->try_acquire(more)) {
        over = true;
        return false;
      }
      hold->n += more;
    }
    body.append(piece);
    return true;
  };
  bool started = false;
  auto got = google::drive_fetch(ctx.client, *url, ctx.stall, sink, &started);
  if (task.cancel.is_cancelled()) return fail(kCancelledText);
  if (over) return fail(fmt::format("{} lớn hơn dung lượng Drive báo", item.name));
  if (!got) return fail(as_fetch_failure(item, got.error(), started));
  return std::pair{std::move(body), std::move(hold)};
}

}  // namespace

void download_worker(const std::string& name, const DlWork& work, const std::shared_ptr<DownloadCtx>& ctx) {
  Task& task = *ctx->task;
  auto current = begin_current(ctx->task, name);
  run_file_attempts(
      task, name,
      [&]() -> Status {
        if (auto ok = check_rel_path(work.rel); !ok) return fail(ok.error());
        // Only a regular file of the Drive size counts as already there; a folder, a device or
        // a link of that length is no copy of the file.
        if (work.item.size != 0) {
          auto st = ctx->root->lstat(work.rel);
          if (st && S_ISREG(st->st_mode) && uint64_t(st->st_size) == work.item.size) {
            task.skip.fetch_add(1);
            task.done.fetch_add(work.item.size);
            return {};
          }
        }
        if (auto st = download_to_path(ctx->client, task, work.item, *ctx->root, work.rel, ctx->stall); !st) return st;
        task.ok.fetch_add(1);
        return {};
      },
      ctx->wait);
}

void download_one(const std::string& name, size_t index, const DlWork& work,
                  const std::shared_ptr<ZipDownloadCtx>& ctx) {
  Task& task = *ctx->task;
  auto current = begin_current(ctx->task, name);
  const google::Item& item = work.item;
  const bool exported = google::drive_export_for(item.mimeType) != nullptr;
  const bool small = item.size < ctx->threshold || exported;
  const uint64_t charge = exported ? kExportCharge : item.size;
  const int64_t mtime = rfc3339_secs_or_zero(item.modifiedTime);
  auto hand_over = [&](ZipStreamEntry e) -> Status {
    if (ctx->tx.send(std::move(e), task.cancel)) return {};
    if (task.cancel.is_cancelled()) return fail(kCancelledText);
    return fail(err_zip_writer_stopped());
  };
  // Bytes that never reached the archive were not gathered: a retry would count them again, and
  // the run would end showing more than it holds.
  auto uncount = [&](uint64_t bytes, Status st) -> Status {
    task.done.fetch_sub(std::min(bytes, task.done.load()));
    return st;
  };
  run_file_attempts(
      task, name,
      [&]() -> Status {
        if (small && charge <= ctx->budget->total()) {
          auto got = fetch_to_memory(*ctx, item, charge);
          if (!got) return fail(got.error());
          const uint64_t bytes = got->first.size();
          task.done.fetch_add(bytes);
          auto e = ZipStreamEntry::of_bytes(work.rel, mtime, std::move(got->first));
          e.hold = std::move(got->second);
          if (auto st = hand_over(std::move(e)); !st) return uncount(bytes, st);
        } else if (small || ctx->all) {
          // Too large to hold, or a large file of an "all" archive: staged as a file of its own,
          // named by its place in the plan so that no two items ever share one.
          const std::string staged = std::to_string(index);
          if (auto st = download_to_path(ctx->client, task, item, *ctx->work, staged, ctx->stall); !st) return st;
          if (auto st = hand_over(ZipStreamEntry::of_file(work.rel, mtime, ctx->work->path() / staged)); !st) {
            auto on_disk = ctx->work->lstat(staged);
            return uncount(on_disk ? uint64_t(on_disk->st_size) : 0, st);
          }
        } else {
          if (auto st = download_to_path(ctx->client, task, item, *ctx->out, work.rel, ctx->stall); !st) return st;
        }
        task.ok.fetch_add(1);
        return {};
      },
      ctx->wait);
}

std::vector<LocalFile> gather_downloaded(const std::vector<DlWork>& works, const WriteRoot& root) {
  std::vector<LocalFile> out;
  for (const auto& w : works) {
    auto st = root.lstat(w.rel);
    if (!st || !S_ISREG(st->st_mode)) continue;
    int64_t mtime = rfc3339_secs_or_zero(w.item.modifiedTime);
    out.push_back({root.shown(w.rel), w.rel, uint64_t(st->st_size), mtime > 0 ? uint64_t(mtime) : 0});
  }
  return out;
}

}  // namespace vel
