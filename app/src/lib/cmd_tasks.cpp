// The task list as the page sees and steers it.
#include <algorithm>

#include "installers.h"

namespace vel::cmd {

namespace {

// Also moves the speed sample forward, so the reported rate depends on how often the page asks;
// `done` is read once here so the rate and the reported count agree.
ojson snapshot(Task& t, rt::SteadyTime now) {
  uint64_t done = t.done.load();
  double bps = 0;
  {
    std::lock_guard sl(t.sample_mu);
    double dt = now > t.sample.taken_at ? std::chrono::duration<double>(now - t.sample.taken_at).count() : 0.0;
    // Polls closer together than 0.8 s keep the old baseline, so their progress counts towards the
    // next longer span.
    if (dt >= 0.8) {
      // A count that went down gives 0, since the unsigned subtraction would wrap to a huge
      // number.
      double rate = done >= t.sample.done_at ? double(done - t.sample.done_at) / dt : 0.0;
      // Zero means no average yet, so the first rate is taken whole; after that 100 followed by a
      // rate of 200 gives 0.4 * 200 + 0.6 * 100 = 140.
      t.sample.bps = t.sample.bps == 0.0 ? rate : 0.4 * rate + 0.6 * t.sample.bps;
      t.sample.done_at = done;
      t.sample.taken_at = now;
    }
    // Taken while sample_mu is held: code holding status_mu must not then wait for sample_mu.
    std::lock_guard st(t.status_mu);
    bps = t.status == TaskStatus::Running ? t.sample.bps : 0.0;
  }
  uint64_t secs = 0;
  {
    std::lock_guard a(t.start_mu);
    std::lock_guard b(t.end_mu);
    if (t.start) {
      // A task without an end is timed up to now; an ended one keeps a fixed duration.
      auto until = t.end ? *t.end : now;
      if (until > *t.start) secs = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(until - *t.start).count());
    }
  }
  ojson j;
  j["id"] = t.id;
  j["kind"] = t.kind;
  j["title"] = t.title;
  j["dest"] = t.dest;
  {
    // Locks all eight together without deadlock, so status and lists belong to one moment; the
    // atomic counters may still move meanwhile.
    std::scoped_lock lk(t.status_mu, t.stage_mu, t.log_mu, t.fails_mu, t.cur_mu, t.result_mu, t.made_mu, t.shared_mu);
    j["st"] = status_text(t.status);
    j["stage"] = t.stage;
    j["total"] = t.total.load();
    j["done"] = done;
    j["files"] = t.files.load();
    j["ok"] = t.ok.load();
    j["err"] = t.err.load();
    j["skip"] = t.skip.load();
    j["limit"] = t.limit.load();
    j["active"] = t.active.load();
    j["auto"] = t.auto_threads.load();
    j["bps"] = bps;
    j["secs"] = secs;
    auto log = ojson::array();
    // Walks back from the end, so the last 60 entries come out in reverse order.
    for (auto it = t.log.rbegin(); it != t.log.rend() && log.size() < 60; ++it) log.push_back(*it);
    j["log"] = std::move(log);
    auto fails = ojson::array();
    for (size_t i = 0; i < t.fails.size() && i < 100; ++i) fails.push_back(t.fails[i]);
    j["fails"] = std::move(fails);
    auto cur = ojson::array();
    for (size_t i = 0; i < t.cur.size() && i < 12; ++i) cur.push_back(t.cur[i]);
    j["cur"] = std::move(cur);
    j["result"] = t.result;
    // Sends at most 20 items to keep each poll small; made_n carries the full count.
    std::vector<MadeItem> first(t.made.begin(), t.made.begin() + std::min<size_t>(t.made.size(), 20));
    j["made"] = write_made_items(first);
    j["made_n"] = t.made.size();
    j["shared"] = t.shared;
  }
  return j;
}

Reply tasks(const Ctx& c) {
  auto& reg = *c.app->registry;
  auto now = rt::now();
  auto arr = ojson::array();
  // Held across every snapshot, so a task's own locks come after reg.mu.
  std::lock_guard lk(reg.mu);
  for (auto it = reg.tasks.rbegin(); it != reg.tasks.rend(); ++it) arr.push_back(snapshot(**it, now));
  return ok(arr);
}

Reply task_made(const Ctx& c) {
  uint64_t id = c.args.u64("id");
  auto& reg = *c.app->registry;
  std::lock_guard lk(reg.mu);
  for (const auto& t : reg.tasks)
    if (t->id == id) return ok(write_made_items(t->made_items()));
  // An unknown id answers an empty list, not a failure.
  return ok(ojson::array());
}

Reply task_pause(const Ctx& c) {
  uint64_t id = c.args.u64("id");
  bool on = c.args.boolean("on");
  if (auto t = c.app->registry->find(id)) {
    t->paused.store(on);
    std::lock_guard lk(t->status_mu);
    // The flag is stored whatever the status, but only Running and Paused swap; a task in another
    // state keeps its status.
    if (on && t->status == TaskStatus::Running) t->status = TaskStatus::Paused;
    else if (!on && t->status == TaskStatus::Paused) t->status = TaskStatus::Running;
  }
  return ok_null();
}

Reply task_cancel(const Ctx& c) {
  uint64_t id = c.args.u64("id");
  if (auto t = c.app->registry->find(id)) {
    t->cancel.cancel();
    // Cleared after the cancel is raised, so whoever goes on once the pause ends already finds the
    // cancel set.
    t->paused.store(false);
  }
  return ok_null();
}

Reply task_threads(const Ctx& c) {
  uint64_t id = c.args.u64("id");
  uint64_t n = c.args.u64("n");
  bool autot = c.args.boolean("auto");
  if (auto t = c.app->registry->find(id)) {
    t->auto_threads.store(autot);
    // Kept within 1 to 32: 0 becomes 1 and 50 becomes 32. Automatic mode leaves the limit alone,
    // though `n` must still be a valid argument.
    if (!autot) t->limit.store(n == 0 ? 1 : std::min<uint64_t>(n, 32));
  }
  return ok_null();
}

Reply tasks_clear(const Ctx& c) {
  auto& reg = *c.app->registry;
  std::lock_guard lk(reg.mu);
  std::erase_if(reg.tasks, [](const TaskPtr& t) { return is_final(t->get_status()); });
  return ok_null();
}

}  // namespace

void install_task_commands(CommandTable& t) {
  t.set("tasks", tasks);
  t.set("task_made", task_made);
  t.set("task_pause", task_pause);
  t.set("task_cancel", task_cancel);
  t.set("task_threads", task_threads);
  t.set("tasks_clear", tasks_clear);
}

}  // namespace vel::cmd
