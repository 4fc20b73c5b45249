/*
 * Keeps the record of a task that its job fills in while other threads read it. Writers lock just
 * the field they touch, and the accessors return copies, so readers hold no lock afterwards. The
 * lists are bounded, whereas the counters go on past those bounds. The registry has its own lock
 * for the list of tasks.
 */
#include "task.h"

#include <algorithm>

#include <fmt/format.h>

#include "text.h"

namespace vel {

const char* status_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Queued: return "queued";
    case TaskStatus::Running: return "running";
    case TaskStatus::Paused: return "paused";
    case TaskStatus::Done: return "done";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Cancelled: return "cancelled";
  }
  return "queued";
}

TaskStatus Task::get_status() const {
  std::lock_guard lk(status_mu);
  return status;
}
void Task::set_status(TaskStatus s) {
  std::lock_guard lk(status_mu);
  status = s;
}
std::string Task::get_stage() const {
  std::lock_guard lk(stage_mu);
  return stage;
}
std::string Task::get_result() const {
  std::lock_guard lk(result_mu);
  return result;
}
std::vector<std::string> Task::log_lines() const {
  std::lock_guard lk(log_mu);
  return {log.begin(), log.end()};
}
std::vector<std::string> Task::fail_lines() const {
  std::lock_guard lk(fails_mu);
  return fails;
}
std::vector<std::string> Task::current() const {
  std::lock_guard lk(cur_mu);
  return cur;
}
std::vector<MadeItem> Task::made_items() const {
  std::lock_guard lk(made_mu);
  return made;
}

TaskPtr TaskRegistry::find(uint64_t id) const {
  std::lock_guard lk(mu);
  for (const auto& t : tasks)
    if (t->id == id) return t;
  return nullptr;
}

void TaskRegistry::cancel_all() const {
  std::lock_guard lk(mu);
  for (const auto& t : tasks) t->cancel.cancel();
}

bool TaskRegistry::any_active() const {
  std::lock_guard lk(mu);
  // Each task's status lock is taken while the registry's is held, so code holding a status lock
  // must not enter the registry.
  for (const auto& t : tasks)
    if (!is_final(t->get_status())) return true;
  return false;
}

TaskPtr add_task(TaskRegistry& reg, std::string kind, std::string title, std::string dest, uint64_t count,
                 bool auto_threads) {
  auto t = std::make_shared<Task>();
  t->id = reg.next_id.fetch_add(1);
  t->kind = std::move(kind);
  t->title = std::move(title);
  t->dest = std::move(dest);
  t->stage = "Đang xếp hàng";
  // With auto_threads `count` is ignored and the limit starts at 4, the same figure as
  // TunerState's initial last_good.
  t->limit = auto_threads ? 4 : count;
  t->auto_threads = auto_threads;
  t->sample.taken_at = rt::now();
  // The fields above are set without their locks because no other thread can reach the task until
  // it is in the list.
  std::lock_guard lk(reg.mu);
  reg.tasks.push_back(t);
  return t;
}

void log_line(Task& t, const std::string& message) {
  std::string line = local_hms() + " " + message;
  std::lock_guard lk(t.log_mu);
  // At 300 lines, the next push drops the oldest.
  t.log.push_back(std::move(line));
  while (t.log.size() > kLogMax) t.log.pop_front();
}

void set_task_stage(Task& t, const std::string& text) {
  // log_line has released log_mu before stage_mu is taken, so the two are not nested; a reader may
  // see the log line before the new stage.
  log_line(t, text);
  std::lock_guard lk(t.stage_mu);
  t.stage = text;
}

void record_fail(Task& t, const std::string& name, const Error& e) {
  // `err` counts failures the list has no room for: after 620 calls it has grown by 620 while
  // `fails` holds at most 500 lines. run_task decides between Done and Failed by this counter.
  t.err.fetch_add(1);
  std::string line = fmt::format("{}: {}", name, e.message());
  log_line(t, line);
  std::lock_guard lk(t.fails_mu);
  if (t.fails.size() < kFailsMax) t.fails.push_back(std::move(line));
}

void record_fail_note(Task& t, const std::string& line) {
  // `err` is left alone, so a note by itself cannot make run_task end the task as Failed.
  log_line(t, line);
  std::lock_guard lk(t.fails_mu);
  if (t.fails.size() < kFailsMax) t.fails.push_back(line);
}

void forget_made(Task& t, const std::string& id) {
  std::lock_guard lk(t.made_mu);
  // An unknown id changes nothing; a removal frees a place below kMadeMax.
  std::erase_if(t.made, [&](const MadeItem& m) { return m.id == id; });
}

void record_made(Task& t, const std::string& k, const std::string& id, const std::string& name, bool dir) {
  // Without an id, forget_made could not single the item out. A repeated id keeps its first entry,
  // name included, and once the list holds 1000 further items are dropped silently.
  if (id.empty()) return;
  std::lock_guard lk(t.made_mu);
  if (t.made.size() >= kMadeMax) return;
  for (const auto& m : t.made)
    if (m.id == id) return;
  t.made.push_back(MadeItem{k, id, name, dir, ""});
}

CurrentItem::CurrentItem(TaskPtr t, std::string name) : task_(std::move(t)), name_(std::move(name)) {
  std::lock_guard lk(task_->cur_mu);
  task_->cur.push_back(name_);
}

CurrentItem::~CurrentItem() {
  std::lock_guard lk(task_->cur_mu);
  // Two live items may share a name; each destructor erases one match, so the name stays listed
  // until the last of them ends.
  auto it = std::find(task_->cur.begin(), task_->cur.end(), name_);
  if (it != task_->cur.end()) task_->cur.erase(it);
}

std::unique_ptr<CurrentItem> begin_current(const TaskPtr& t, std::string name) {
  // The entry lasts as long as the returned pointer, so the caller must hold it for the whole
  // item.
  return std::make_unique<CurrentItem>(t, std::move(name));
}

nlohmann::ordered_json made_item_json(const MadeItem& m) {
  nlohmann::ordered_json j;
  j["k"] = m.k;
  j["id"] = m.id;
  j["name"] = m.name;
  j["dir"] = m.dir;
  j["link"] = m.link;
  return j;
}

nlohmann::ordered_json write_made_items(const std::vector<MadeItem>& items) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : items) arr.push_back(made_item_json(m));
  return arr;
}

}  // namespace vel
