// start_download: checks the request, creates the task and hands the download job to the runner.
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "download_job.h"
#include "download_req.h"
#include "installers.h"
#include "job_env.h"
#include "text.h"
#include "upload_req.h"

namespace vel::cmd {

namespace {

Reply start_download(const Ctx& c) {
  App& app = *c.app;
  auto rq = read_dl_req(c.args.raw("rq"));
  if (!rq) c.args.invalid("rq", rq.error().message());
  std::optional<uint64_t> threads = c.args.opt_u64("threads");

  if (rq->items.empty()) return failed("Hãy chọn tệp hoặc thư mục trên Drive");
  if (trim_ws(rq->out).empty()) return failed("Hãy chọn nơi lưu trên máy");
  // A relative path would land wherever the program happens to run.
  if (rq->out[0] != '/' || !is_valid_utf8(rq->out))
    return failed(fmt::format("Không phải đường dẫn đầy đủ: {}", display_utf8(rq->out)));

  WorkerLimit wl{};
  {
    std::shared_lock lk(app.settings_mu);
    wl = upload_worker_limit(threads, app.settings.threads, app.settings.auto_threads);
  }
  TaskPtr task = add_task(*app.registry, "down", download_title(rq->items), rq->out, wl.limit, wl.auto_threads);
  JobEnv env;
  env.settings = app.settings_copy();
  env.svc = app.svc;
  spawn_task(task, app.registry->semaphore,
             [req = std::move(*rq), env = std::move(env)](const TaskPtr& t) { return download_job(req, env, t); });
  return ok(json(task->id));
}

}  // namespace

void install_download_commands(CommandTable& t) { t.set("start_download", start_download); }

}  // namespace vel::cmd
