// start_upload: checks the request, creates the task and hands the upload job to the runner.
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "installers.h"
#include "job_env.h"
#include "rar.h"
#include "upload_job.h"
#include "text.h"
#include "upload_req.h"

namespace vel::cmd {

namespace {

// Every check comes before add_task, so a refused request leaves no task in the list. The reply
// carries only the new id; progress and outcome are read from the task.
Reply start_upload(const Ctx& c) {
  App& app = *c.app;
  auto rq = read_up_req(c.args.raw("rq"));
  // invalid() throws, so `rq` holds a value from here on.
  if (!rq) c.args.invalid("rq", rq.error().message());
  std::string kind = c.args.str("kind");
  std::optional<uint64_t> threads = c.args.opt_u64("threads");

  if (rq->paths.empty()) return failed("Hãy chọn tệp hoặc thư mục cần tải lên");
  // Only whole paths: a relative one would name whatever lies below the program's own folder.
  for (const std::string& p : rq->paths)
    if (!std::filesystem::path(p).is_absolute()) return failed(fmt::format("Đường dẫn không đầy đủ: {}", display_utf8(p)));
  if (const auto* nas = std::get_if<DestNas>(&rq->dest); nas && !std::filesystem::path(nas->path).is_absolute())
    return failed(fmt::format("Thư mục NAS phải là đường dẫn đầy đủ: {}", display_utf8(nas->path)));
  if (rq->pack) {
    if (std::holds_alternative<DestPhotos>(rq->dest))
      return failed("Google Photos chỉ nhận ảnh và video, không nhận tệp nén. Hãy tắt nén hoặc chọn Drive / NAS.");
    // Only rar packing without `raw` needs the outside program; the lock keeps rar_path steady
    // during the search.
    if (rq->pack->fmt == "rar" && !rq->pack->raw) {
      std::shared_lock lk(app.settings_mu);
      if (!find_rar(app.settings.rar_path))
        return failed(
            "Chưa tìm thấy WinRAR / rar trên máy. Hãy cài WinRAR (hoặc chỉ đường dẫn trong Cài đặt) hay chọn ZIP / "
            "7z.");
    }
  }

  WorkerLimit wl{};
  {
    // One lock for both settings, so the thread count and the automatic flag belong together.
    std::shared_lock lk(app.settings_mu);
    wl = upload_worker_limit(threads, app.settings.threads, app.settings.auto_threads);
  }
  TaskPtr task = add_task(*app.registry, kind, upload_title(rq->paths), dest_label(rq->dest), wl.limit,
                          wl.auto_threads);
  JobEnv env;
  // A copy: settings changed later do not reach this job.
  env.settings = app.settings_copy();
  env.svc = app.svc;
  // Moves the request into the job, so the title and destination label must be made before this.
  // The closure owns all it uses, as the job may outlive this call.
  spawn_task(task, app.registry->semaphore,
             [req = std::move(*rq), env = std::move(env)](const TaskPtr& t) { return upload_job(req, env, t); });
  return ok(json(task->id));
}

}  // namespace

void install_upload_commands(CommandTable& t) { t.set("start_upload", start_upload); }

}  // namespace vel::cmd
