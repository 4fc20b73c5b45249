/*
 * Sends a finished file list to one destination and sums up the outcome. send_files resets the
 * task's progress figures, then picks one sender by the type held in the destination. The Drive
 * and Photos senders build one shared context and run a pool worker per file, while the NAS sender
 * passes the whole list on. Outcomes of single files gather in the task's counters, which
 * send_summary reads at the end, so a failed Status stands for the step itself.
 */
#include "send_step.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "drive_worker.h"
#include "mime.h"
#include "names.h"
#include "nas_copy.h"
#include "pack_names.h"
#include "photos.h"
#include "photos_worker.h"
#include "run_pool.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

std::string send_summary(const Task& task, bool photos) {
  uint64_t skip = task.skip.load();
  std::string suffix;
  if (skip > 0)
    suffix = fmt::format(" · bỏ qua {} tệp {}", skip, photos ? "không phải ảnh/video hoặc đã gửi" : "đã có");
  return fmt::format("Xong: {} tệp ({}){}", task.ok.load(), human_size(task.done.load()), suffix);
}

namespace {

Status send_drive(const std::vector<LocalFile>& files, const JobEnv& env, const TaskPtr& task, const DestDrive& d) {
  auto client = env.client(d.k, task->cancel);
  // An empty id selects "root" as the folder to upload into.
  auto target = drive_target_new(client, d.id.empty() ? "root" : d.id, files.size(),
                                 [task](const std::string& line) { log_line(*task, line); });
  set_task_stage(*task, fmt::format("Đang tải {} tệp lên Google Drive…", files.size()));
  auto ctx = std::make_shared<DriveUploadCtx>();
  ctx->client = client;
  ctx->k = d.k;
  ctx->target = target;
  ctx->task = task;
  ctx->chunk_mb = env.settings.chunk_mb;
  ctx->skip_dup = env.settings.skip_dup;
  ctx->wait = env.retry_wait();
  auto sets = packed_sets(files);
  // The trash of a set given up must go through also when the task was cancelled.
  if (!sets.empty()) ctx->sets = std::make_shared<DriveSets>(std::move(sets), env.client(d.k, rt::CancelToken()));
  // Each worker holds its own copy of the file and a share of `ctx`, so neither depends on this
  // function's locals.
  Status pooled = run_pool<LocalFile>(*task, files, [ctx](LocalFile f) -> PoolWorker {
    return [ctx, f = std::move(f)] { drive_upload_worker(f.rel, f, ctx); };
  });
  // Only a cancel gives the sets up here; a pool that failed for another reason just returns its
  // error.
  if (!pooled && ctx->sets && task->cancel.is_cancelled()) ctx->sets->cancel(*task);
  return pooled;
}

Status send_photos(const std::vector<LocalFile>& files, const JobEnv& env, const TaskPtr& task,
                   const DestPhotos& d) {
  auto client = env.client(d.k, task->cancel);
  std::vector<LocalFile> media;
  uint64_t other_n = 0, other_bytes = 0;
  for (const auto& f : files) {
    if (google::is_photos_media(f.src)) {
      media.push_back(f);
    } else {
      ++other_n;
      other_bytes += f.size;
    }
  }
  if (other_n > 0) {
    task->skip.fetch_add(other_n);
    log_line(*task, fmt::format("Bỏ qua {} tệp không phải ảnh / video (Google Photos chỉ nhận ảnh, video)", other_n));
    // send_files counted these bytes in the total. The min keeps the unsigned total from wrapping
    // below zero: 100 less 30 leaves 70.
    task->total.fetch_sub(std::min(other_bytes, task->total.load()));
  }
  if (media.empty()) return fail("Không có ảnh hoặc video nào để tải lên Google Photos.");

  std::optional<std::string> album;
  // A title that is blank after trimming counts as none; a real title wins over a chosen album,
  // and with neither the items go to no album.
  if (std::string title = trim_ws(d.title); !title.empty()) {
    set_task_stage(*task, fmt::format("Đang tạo album “{}”…", d.title));
    auto made = google::photos_create_album(client, title);
    if (!made) return fail(made.error());
    album = *made;
  } else if (!d.album.empty()) {
    album = d.album;
  }
  set_task_stage(*task, fmt::format("Đang tải {} ảnh / video lên Google Photos…", media.size()));
  // Sorting comes before numbering, because the index given below is the position that decides the
  // order of the batch calls.
  std::stable_sort(media.begin(), media.end(),
                   [](const LocalFile& a, const LocalFile& b) { return natural_path_less(a.rel, b.rel); });

  auto target = std::make_shared<PhotosTarget>();
  target->client = client;
  target->album = album;
  target->task = task;
  target->wait = env.retry_wait();
  std::vector<std::pair<uint64_t, LocalFile>> items;
  items.reserve(media.size());
  // Positions run from 0 without gaps, as take_ready_windows needs. With 120 files, 0-49 and 50-99
  // can go out as full windows, and 100-119 wait for the final flush.
  for (uint64_t i = 0; i < media.size(); ++i) items.emplace_back(i, std::move(media[i]));
  auto pooled = run_pool<std::pair<uint64_t, LocalFile>>(*task, std::move(items),
                                                          [target](std::pair<uint64_t, LocalFile> it) -> PoolWorker {
                                                            return [target, it = std::move(it)] {
                                                              photos_upload_worker(it.second.rel, it.first, it.second,
                                                                                   target);
                                                            };
                                                          });
  // When the pool fails, the tokens still parked are dropped and make no media items.
  if (!pooled) return pooled;
  // Runs after the pool because workers park tokens until then; it also sends what sits behind the
  // gap of a failed upload.
  photos_final_flush(*target);
  return {};
}

Status send_nas(const std::vector<LocalFile>& files, const JobEnv& env, const TaskPtr& task, const DestNas& d) {
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined counts as missing instead of throwing.
  if (!fs::is_directory(fs::path(d.path), ec)) return fail(nas_folder_missing_text(d.path));
  set_task_stage(*task, fmt::format("Đang sao chép {} tệp vào NAS…", files.size()));
  auto target = std::make_shared<NasTarget>();
  target->root = d.path;
  target->task = task;
  target->skip_dup = env.settings.skip_dup;
  target->wait = env.retry_wait();
  target->write_fault = env.nas_write_fault;
  return nas_copy_files(files, target);
}

}  // namespace

Result<std::string> send_files(const std::vector<LocalFile>& files, const JobEnv& env, const TaskPtr& task,
                               const Dest& dest) {
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  // Must be set before the dispatch, since send_photos takes the skipped bytes off this total.
  task->total.store(total);
  task->done.store(0);
  task->files.store(files.size());

  Status sent = std::visit(
      [&](const auto& d) -> Status {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, DestDrive>) return send_drive(files, env, task, d);
        else if constexpr (std::is_same_v<D, DestPhotos>) return send_photos(files, env, task, d);
        else return send_nas(files, env, task, d);
      },
      dest);
  if (!sent) return fail(sent.error());
  return send_summary(*task, std::holds_alternative<DestPhotos>(dest));
}

}  // namespace vel
