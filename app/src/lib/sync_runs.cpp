// Runs of sync pairs: by hand (sync_run) and from the scheduler.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "installers.h"
#include "job_env.h"
#include "pair_rules.h"
#include "rt/clock.h"
#include "rt/pool.h"
#include "sync_cmds.h"
#include "sync_pass.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

// The end of a run: the pair's `last` and `msg`, its running entry gone, sync.json written, all
// before the runner gives the task its final status. The summary counts what was planned, so
// the failures go first: a line cut short on the card still shows them.
void book_run(App& app, const std::string& pair_id, const Result<std::string>& out, uint64_t failures) {
  {
    std::lock_guard lk(app.pairs_mu);
    auto it = std::find_if(app.pairs.begin(), app.pairs.end(), [&](const Pair& p) { return p.id == pair_id; });
    if (it != app.pairs.end()) {
      it->last = rt::unix_now();
      if (!out)
        it->msg = fmt::format("Lỗi: {}", out.error().message());
      else
        it->msg = failures ? fmt::format("{} lỗi · {}", failures, *out) : *out;
    }
  }
  {
    std::lock_guard lk(app.sync_tasks_mu);
    std::erase_if(app.sync_tasks, [&](const RunningSync& r) { return r.pair_id == pair_id; });
  }
  save_pairs(app);
}

// The pass's state writer: when the pair was saved with other folders while this run went on
// (other paths, or paths that now lead elsewhere than the folders the run held), what the run
// found in step belongs to the old folders and is not kept, and the real paths that save
// recorded stand.
SyncPassOpts pass_opts(const AppPtr& app, const Pair& run_pair) {
  SyncPassOpts o;
  std::weak_ptr<App> weak = app;
  o.save = [weak, run_pair](const fs::path& path, State& s) -> Status {
    AppPtr a = weak.lock();
    std::unique_lock<std::mutex> lk;  // a save of the pair waits for this write, and the reverse
    if (a) {
      lk = std::unique_lock(a->sync_state_mu);
      std::lock_guard pl(a->pairs_mu);
      auto it = std::find_if(a->pairs.begin(), a->pairs.end(), [&](const Pair& p) { return p.id == run_pair.id; });
      if (it != a->pairs.end() && !same_folders(*it, run_pair)) s.both.clear();
    }
    keep_recorded_real_paths(path, s);
    return save_state(path, s);
  };
  return o;
}

}  // namespace

std::optional<uint64_t> start_sync_run(const AppPtr& app, const std::string& pair_id, bool signed_in_only) {
  std::lock_guard running(app->sync_tasks_mu);
  // A sign-out clears the session under this lock and then cancels every task: a run is either
  // added before, and cancelled with the rest, or sees no session and is not started.
  if (signed_in_only && !session_token(*app->svc)) return std::nullopt;
  for (const RunningSync& r : app->sync_tasks)
    if (r.pair_id == pair_id) return std::nullopt;
  Pair pair;
  {
    std::lock_guard lk(app->pairs_mu);
    auto it = std::find_if(app->pairs.begin(), app->pairs.end(), [&](const Pair& p) { return p.id == pair_id; });
    if (it == app->pairs.end()) return std::nullopt;
    pair = *it;
  }
  JobEnv env;
  env.settings = app->settings_copy();
  env.svc = app->svc;
  TaskPtr task = add_task(*app->registry, "sync", fmt::format("{} ({})", pair.name, direction_label(pair.mode)),
                          dest_label(pair.dest), env.settings.threads, env.settings.auto_threads);
  app->sync_tasks.push_back({pair_id, task->id});

  spawn_task(task, app->registry->semaphore,
             [app, pair, env = std::move(env), opts = pass_opts(app, pair)](const TaskPtr& t) {
               Result<std::string> out = sync_pass(env, pair, app->sync_dir(), t, opts);
               book_run(*app, pair.id, out, t->err.load());
               return out;
             });
  return task->id;
}

std::vector<std::string> sync_scheduler_tick(const AppPtr& app) {
  if (!session_token(*app->svc)) return {};
  {
    std::vector<std::string> ended;
    std::lock_guard lk(app->sync_tasks_mu);
    for (const RunningSync& r : app->sync_tasks) {
      TaskPtr t = app->registry->find(r.task_id);
      if (!t || is_final(t->get_status())) ended.push_back(r.pair_id);
    }
    std::erase_if(app->sync_tasks, [&](const RunningSync& r) {
      return std::find(ended.begin(), ended.end(), r.pair_id) != ended.end();
    });
  }
  const int64_t now = rt::unix_now();
  std::vector<std::string> due;
  {
    std::lock_guard lk(app->pairs_mu);
    for (const Pair& p : app->pairs)
      if (p.on && p.every > 0 && now - p.last >= int64_t(p.every) * 60) due.push_back(p.id);
  }
  std::vector<std::string> started;
  for (const std::string& id : due)
    if (start_sync_run(app, id, true)) started.push_back(id);
  return started;
}

void sync_scheduler(const std::weak_ptr<App>& app, const SchedulerWait& wait) {
  // Holds the application only during a tick, so the scheduler never keeps it alive.
  while (wait(kSchedulerTick)) {
    AppPtr a = app.lock();
    if (!a) return;
    sync_scheduler_tick(a);
  }
}

void start_sync_scheduler(const AppPtr& app) {
  std::weak_ptr<App> weak = app;
  auto wait = [weak](std::chrono::seconds d) {
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      AppPtr a = weak.lock();
      if (!a || a->quitting.load()) return false;
      a.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
  };
  std::thread([weak, wait] { sync_scheduler(weak, wait); }).detach();
}

}  // namespace vel

namespace vel::cmd {

namespace {

Reply sync_run(const Ctx& c) {
  auto id = start_sync_run(c.app, c.args.str("id"));
  if (!id) return failed("Cặp đồng bộ này đang chạy");
  return ok(json(*id));
}

}  // namespace

void install_sync_run_command(CommandTable& t) { t.set("sync_run", sync_run); }

}  // namespace vel::cmd
