#pragma once
// Tasks: every long piece of work (an upload, a download, a sync run), a record that the page
// watches and steers and that the job fills in as it goes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/semaphore.h"

namespace vel {

enum class TaskStatus : uint8_t { Queued = 0, Running, Paused, Done, Failed, Cancelled };
const char* status_text(TaskStatus s);
inline bool is_final(TaskStatus s) { return s >= TaskStatus::Done; }

struct MadeItem {
  std::string k, id, name;
  bool dir = false;
  std::string link;
};

struct SpeedSample {
  rt::SteadyTime taken_at;
  uint64_t done_at = 0;
  double bps = 0.0;
};

struct Task {
  uint64_t id = 0;
  std::string kind, title, dest;
  rt::CancelToken cancel;

  std::atomic<uint64_t> total{0}, done{0}, files{0}, ok{0}, err{0}, skip{0}, limit{0}, active{0}, retries{0};
  std::atomic<bool> auto_threads{false}, paused{false};
  // Drive creates and the items of Photos batches on their way, which a cancel does not cut (they
  // would be made all the same): a cancelled task waits for their replies before it ends.
  std::atomic<uint64_t> uncut{0};

  // Each guarded field has its own lock; lock order: sample, status; start, end; then status,
  // stage, log, fails, cur, result, made, shared.
  mutable std::mutex sample_mu, status_mu, start_mu, end_mu, stage_mu, log_mu, fails_mu, cur_mu, result_mu,
      made_mu, shared_mu;
  SpeedSample sample;
  TaskStatus status = TaskStatus::Queued;
  std::optional<rt::SteadyTime> start, end;
  std::string stage;
  std::deque<std::string> log;
  std::vector<std::string> fails;
  std::vector<std::string> cur;
  std::string result;
  std::vector<MadeItem> made;
  std::string shared;

  // Locked accessors for the common reads.
  TaskStatus get_status() const;
  void set_status(TaskStatus s);
  std::string get_stage() const;
  std::string get_result() const;
  std::vector<std::string> log_lines() const;
  std::vector<std::string> fail_lines() const;
  std::vector<std::string> current() const;
  std::vector<MadeItem> made_items() const;  // the whole list (clone_made_items)
};
using TaskPtr = std::shared_ptr<Task>;

inline constexpr size_t kLogMax = 300;
inline constexpr size_t kFailsMax = 500;
inline constexpr size_t kMadeMax = 1000;

struct TaskRegistry {
  explicit TaskRegistry(uint64_t max_tasks) : semaphore(std::make_shared<rt::Semaphore>(max_tasks)), permit_total(max_tasks) {}
  std::shared_ptr<rt::Semaphore> semaphore;
  mutable std::mutex mu;
  std::vector<TaskPtr> tasks;
  std::atomic<uint64_t> next_id{1};
  std::atomic<uint64_t> permit_total;

  TaskPtr find(uint64_t id) const;
  // Cancels every task's token (quit, sign-out, update installation).
  void cancel_all() const;
  // Whether some task is queued, running or paused (the close guard).
  bool any_active() const;
};

TaskPtr add_task(TaskRegistry& reg, std::string kind, std::string title, std::string dest, uint64_t count,
                 bool auto_threads);
void log_line(Task& t, const std::string& message);
void set_task_stage(Task& t, const std::string& text);
void record_fail(Task& t, const std::string& name, const Error& e);
void record_made(Task& t, const std::string& k, const std::string& id, const std::string& name, bool dir);
// A line in the log and the failure list that counts no failed file (those count on their own).
void record_fail_note(Task& t, const std::string& line);
// Takes an item the task made, and then removed, off its made items.
void forget_made(Task& t, const std::string& id);

// While it lives, the item's name is in the task's list of current items.
class CurrentItem {
 public:
  CurrentItem(TaskPtr t, std::string name);
  ~CurrentItem();
  CurrentItem(const CurrentItem&) = delete;
  CurrentItem& operator=(const CurrentItem&) = delete;

 private:
  TaskPtr task_;
  std::string name_;
};
[[nodiscard]] std::unique_ptr<CurrentItem> begin_current(const TaskPtr& t, std::string name);

nlohmann::ordered_json made_item_json(const MadeItem& m);
nlohmann::ordered_json write_made_items(const std::vector<MadeItem>& items);

// ---- runner, gate, permits -------------------------------------------------------------------

using Job = std::function<Result<std::string>(const TaskPtr&)>;

// Waits for a permit (or the cancel), runs the job and records its outcome in the task.
void run_task(const TaskPtr& task, const std::shared_ptr<rt::Semaphore>& sem, const Job& job);
// Starts run_task on the pool.
void spawn_task(TaskPtr task, std::shared_ptr<rt::Semaphore> sem, Job job);

// Passes while the task may go on; "Đã huỷ" once cancelled; waits in 300 ms steps while paused.
Status task_gate(const Task& t);

// Background withdrawal of n permits after a lowered task limit.
void forget_permits(std::shared_ptr<rt::Semaphore> sem, uint64_t n);

// `temp_dir` trimmed, or the system temporary folder, joined with "velantra". Creates nothing.
std::string work_dir(const std::string& temp_dir);

// ---- adaptive worker count -------------------------------------------------------------------

struct TunerState {
  rt::SteadyTime sampled_at;
  uint64_t done_at = 0;
  double prev_rate = 0.0;
  uint64_t last_good = 4;
  uint32_t hold = 0;
  static TunerState start(const Task& t);
};
void auto_tune_threads(TunerState& st, Task& t, uint64_t pending);

}  // namespace vel
