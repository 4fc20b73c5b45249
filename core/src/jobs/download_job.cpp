#include "download_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "download_plan.h"
#include "download_workers.h"
#include "fd.h"
#include "fs_util.h"
#include "nas_copy.h"
#include "names.h"
#include "run_pool.h"
#include "sevenz_archive.h"
#include "text.h"
#include "work_folder.h"
#include "zip_stream.h"

namespace vel {

namespace fs = std::filesystem;

fs::path download_work_folder(const std::string& temp_dir, long pid, uint64_t task_id) {
  return fs::path(work_dir(temp_dir)) / fmt::format("d{}-{}", pid, task_id);
}

namespace {

struct Branch {
  const DlReq& rq;
  const JobEnv& env;
  const TaskPtr& task;
  google::GoogleClient client;
  fs::path out;
  std::chrono::seconds stall;
  std::shared_ptr<const WriteRoot> out_root;
};

Status run_download_pool(const Branch& b, std::vector<DlWork> items, std::shared_ptr<const WriteRoot> root) {
  auto ctx = std::make_shared<DownloadCtx>();
  ctx->client = b.client;
  ctx->root = std::move(root);
  ctx->task = b.task;
  ctx->wait = b.env.retry_wait();
  ctx->stall = b.stall;
  return run_pool<DlWork>(*b.task, std::move(items), [ctx](DlWork w) -> PoolWorker {
    return [ctx, w = std::move(w)] { download_worker(w.rel, w, ctx); };
  });
}

std::string done_text(const Task& t) {
  return fmt::format("Xong: {} tệp ({})", t.ok.load(), human_size(t.done.load()));
}

// An archive is written under a name of its own task, next to where it ends, and takes its
// final name only once the job keeps it: two jobs never write into one file, and a broken one
// never shows under the name.
Result<PartFile> create_archive(const Branch& b, const std::string& archive_name) {
  return b.out_root->create(archive_name,
                            part_name(fmt::format("{}.d{}-{}", archive_name, long(::getpid()), b.task->id)));
}

// Written and closed like every downloaded file, then given its name.
Status keep_archive(PartFile& part) {
  if (auto st = part.finish({.flush = false}); !st) return st;
  return part.publish();
}

void drop_partial_archive(Task& task, PartFile& part, const Error& why) {
  part.discard();
  log_line(task, fmt::format("Đã bỏ tệp nén dở dang: {}", why.message()));
}

// An archive cut short by a cancel, a failed writer or a file that could not be fetched holds what
// was finished, readable, but it is no whole archive: it takes the name only where nothing stands,
// never over an earlier whole one of the same download. The task's log says which way it went.
// True when it was kept.
bool keep_partial_archive(Task& task, PartFile& part, const fs::path& archive) {
  auto kept = part.finish({.flush = false});
  if (kept) kept = part.publish_new();
  if (kept) {
    log_line(task, fmt::format("Đã giữ tệp nén dở dang {}", path_display(archive)));
    return true;
  }
  drop_partial_archive(task, part, kept.error());
  return false;
}

// Staged files live in the job's private work folder.
Result<std::shared_ptr<const WriteRoot>> open_work(const WorkFolder& work) {
  auto root = WriteRoot::open(work.path);
  if (!root) return fail(root.error());
  return std::make_shared<const WriteRoot>(std::move(*root));
}

Result<std::string> sevenz_branch(const Branch& b, std::vector<DlWork> plan, const std::string& archive_name,
                                  uint64_t threshold, bool all, uint32_t level, WorkFolder& work) {
  Task& task = *b.task;
  const uint64_t failed_before = task.err.load();
  std::vector<DlWork> small, large;
  if (all) small = std::move(plan);
  else std::tie(small, large) = split_by_size(plan, threshold);
  set_task_stage(task, fmt::format("Đang tải {} tệp ({})…", task.files.load(), human_size(task.total.load())));
  auto staged = open_work(work);
  if (!staged) {
    work.keep();
    return fail(staged.error());
  }
  // A cancelled pool leaves the staged files where they are.
  if (auto st = run_download_pool(b, std::move(large), b.out_root); !st) {
    work.keep();
    return fail(st.error());
  }
  if (auto st = run_download_pool(b, small, *staged); !st) {
    work.keep();
    return fail(st.error());
  }
  auto files = gather_downloaded(small, **staged);
  if (!files.empty()) {
    fs::path archive = b.out / archive_name;
    set_task_stage(task, fmt::format("Đang nén {} tệp thành {}…", files.size(), path_display(archive)));
    std::vector<ArchiveItem> items;
    items.reserve(files.size());
    for (auto& f : files) items.push_back({std::move(f.src), std::move(f.rel), f.size, int64_t(f.mtime)});
    auto part = create_archive(b, archive_name);
    if (!part) {
      work.keep();
      return fail(part.error());
    }
    std::atomic<uint64_t> packed{0};
    Status written;
    try {
      written = write_7z(items, OutTarget(archive, part->fd()), level, packed, task.cancel);
    } catch (const std::exception& e) {
      written = fail(e.what());
    }
    if (!written) {
      work.keep();
      return fail(written.error());  // the temporary goes with `part`
    }
    // A file that failed for good is missing from the archive: it is kept like a cancelled one.
    if (task.err.load() > failed_before) {
      keep_partial_archive(task, *part, archive);
    } else if (auto st = keep_archive(*part); !st) {
      work.keep();
      return fail(st.error());
    }
  }
  work.remove();
  return fmt::format("{} → {}", done_text(task), b.rq.out);
}

// An empty zip is its end record alone: 22 bytes.
constexpr uint64_t kEmptyZip = 22;

Result<std::string> zip_branch(const Branch& b, const std::vector<DlWork>& plan, const std::string& archive_name,
                               uint64_t threshold, bool all, uint32_t level, WorkFolder& work) {
  Task& task = *b.task;
  const uint64_t failed_before = task.err.load();
  fs::path archive = b.out / archive_name;
  auto staged = open_work(work);
  if (!staged) {
    work.keep();
    return fail(staged.error());
  }
  auto part = create_archive(b, archive_name);
  if (!part) {
    work.keep();
    return fail(part.error());
  }
  auto [tx, rx] = zip_channel(kZipChannelSize);
  Result<uint64_t> written = 0;
  bool finished = false;
  std::thread writer([&, rx = std::move(rx)]() mutable {
    try {
      written = zip_stream_writer(std::move(rx), OutTarget(archive, part->fd()), task, level, &finished);
    } catch (const std::exception& e) {
      written = fail(e.what());
    }
  });
  std::string shown = is_valid_utf8(archive_name) ? archive_name : std::string();
  set_task_stage(task, fmt::format("Đang tải {} tệp ({}) và gom vào {}…", task.files.load(),
                                   human_size(task.total.load()), shown));
  auto ctx = std::make_shared<ZipDownloadCtx>();
  ctx->tx = std::move(tx);
  ctx->client = b.client;
  ctx->out = b.out_root;
  ctx->work = *staged;
  ctx->task = b.task;
  ctx->threshold = threshold;
  ctx->all = all;
  ctx->budget = b.env.download_budget ? b.env.download_budget : std::make_shared<MemoryBudget>(kDownloadMemory);
  ctx->wait = b.env.retry_wait();
  ctx->stall = b.stall;
  std::vector<std::pair<size_t, DlWork>> items;
  items.reserve(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) items.emplace_back(i, plan[i]);
  Status pooled = run_pool<std::pair<size_t, DlWork>>(task, std::move(items),
                                                       [ctx](std::pair<size_t, DlWork> it) -> PoolWorker {
                                                         return [ctx, it = std::move(it)] {
                                                           download_one(it.second.rel, it.first, it.second, ctx);
                                                         };
                                                       });
  // The last hold on the sending end goes with the ctx: the writer then finishes the archive.
  ctx.reset();
  writer.join();

  struct stat st {};
  const bool has_entries = ::fstat(part->fd(), &st) == 0 && uint64_t(st.st_size) > kEmptyZip;
  if (!written) {
    // Without its central directory (the disk filled, say) no tool opens it: it never takes a name.
    if (has_entries && finished) keep_partial_archive(task, *part, archive);
    else if (has_entries) drop_partial_archive(task, *part, written.error());
    work.keep();
    return fail(written.error());
  }
  const uint64_t n = *written;
  work.remove();
  bool kept = n > 0;
  if (n == 0) {
    part->discard();
  } else if (!pooled || task.err.load() > failed_before) {
    // A file that failed for good is missing from the archive, as after a cancel.
    kept = keep_partial_archive(task, *part, archive);
  } else if (auto whole = keep_archive(*part); !whole) {
    return fail(whole.error());
  }
  if (!pooled) return fail(pooled.error());
  std::string suffix;
  if (kept) {
    uint64_t size = ::stat(archive.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    suffix = fmt::format(" · {} tệp gom vào {} ({})", n, shown, human_size(size));
  }
  return fmt::format("{}{} → {}", done_text(task), suffix, b.rq.out);
}

}  // namespace

Result<std::string> download_job(const DlReq& rq, const JobEnv& env, const TaskPtr& task) {
  Branch b{rq, env, task, env.client(rq.k, task->cancel), fs::path(rq.out),
           env.download_stall.count() > 0 ? env.download_stall : kDownloadStall, nullptr};
  {
    std::error_code ec;
    fs::create_directories(b.out, ec);
    if (ec) return fail(err_create_dir(b.out, ec.message()));
    // Everything below the chosen folder is written without following a link planted there.
    auto root = WriteRoot::open(b.out);
    if (!root) return fail(root.error());
    b.out_root = std::make_shared<const WriteRoot>(std::move(*root));
  }
  set_task_stage(*task, "Đang đọc danh sách tệp trên Drive…");
  auto plan = walk_download(b.client, *task, rq.items);
  if (!plan) return fail(plan.error());

  const bool plain = rq.mode == "none", all = rq.mode == "all", sevenz = rq.fmt == "7z";
  std::string archive_name;
  if (!plain) archive_name = fit_name(archive_base_name(rq, int64_t(std::time(nullptr))), sevenz ? ".7z" : ".zip");
  // In the small-files mode the large files lie next to the archive: none may take its name.
  make_plan_unique(*plan, plain || all ? std::vector<std::string>{} : std::vector<std::string>{archive_name});
  if (plan->empty()) return fail("Không có tệp nào để tải.");

  uint64_t total = 0;
  for (const auto& w : *plan) total += w.item.size;
  task->total.store(total);
  task->files.store(plan->size());

  if (plain) {
    set_task_stage(*task, fmt::format("Đang tải {} tệp ({})…", plan->size(), human_size(total)));
    if (auto st = run_download_pool(b, std::move(*plan), b.out_root); !st) return fail(st.error());
    return fmt::format("{} → {}", done_text(*task), rq.out);
  }

  const uint64_t threshold = small_threshold(rq.small_mb);
  const uint32_t level = std::min<uint32_t>(rq.level, 9);
  // Made here, private, before any worker writes into it.
  WorkFolder work(download_work_folder(env.settings.temp_dir, long(::getpid()), task->id));
  if (auto made = make_work_folder(work.path); !made) {
    work.keep();
    return fail(made.error());
  }
  if (sevenz) return sevenz_branch(b, std::move(*plan), archive_name, threshold, all, level, work);
  return zip_branch(b, *plan, archive_name, threshold, all, level, work);
}

}  // namespace vel
