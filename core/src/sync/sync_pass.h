#pragma once
// One run of one sync pair: list both sides, plan by the pair's mode, carry the plan out with a
// pool of transfer workers, and remember which paths are now in step.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include "beneath.h"
#include "drive.h"
#include "drive_worker.h"
#include "job_env.h"
#include "pair.h"
#include "pair_state.h"
#include "plan.h"
#include "task.h"

namespace vel {

// One planned step, as a transfer worker receives it.
struct SyncOp {
  enum Kind { Up, Down, DeleteRemote, DeleteLocal } kind = Up;
  std::string rel;
  std::optional<std::string> remote_id;  // Up: the Drive file being replaced; Down/DeleteRemote: the file
  std::filesystem::path src;             // Up: the local file; Down/DeleteRemote: the NAS file
  uint64_t size = 0;
  int64_t mtime = 0;
  bool replaces = false;  // a two-way step that overwrites a file of the other side
  // Up/Down: what the listing showed at the path on the side written to; the copy takes its
  // name only while that still stands there.
  TargetSeen seen = {};
  // The real bytes of the listed file's path below its folder (a name that is not UTF-8 shows in
  // `rel` with U+FFFD): what the step opens or moves. Empty for a Drive file.
  std::string raw = {};
  // The same for the file listed at the path on the side written to, when one was.
  std::string target_raw = {};
};

// What the workers of one pass share.
struct SyncCtx {
  std::filesystem::path local;
  // The pair's folders, opened once by their real paths through no link: every step works
  // beneath these, whatever their paths lead to meanwhile.
  std::shared_ptr<const WriteRoot> local_root, nas_root;
  std::string trash_stamp;
  std::optional<google::GoogleClient> client;  // Drive pairs
  std::shared_ptr<DriveTarget> target;         // Drive pairs
  std::optional<std::filesystem::path> nas;    // NAS pairs
  TaskPtr task;
  uint64_t chunk_mb = 32;
  RetryWait wait = real_retry_wait();
  std::mutex completed_mu;
  std::set<std::string> completed;  // paths whose Up or Down succeeded
};

// "Tệp {} đã thay đổi trong lúc đồng bộ, sẽ thử lại ở lần sau": a listed file that is no longer
// the file listed (another size, a link or no regular file in its place). Final.
Error sync_source_changed(const std::string& rel);

// "↑ a.jpg", "↓ a.jpg", "xoá a.jpg".
std::string sync_op_display(const SyncOp& op);

// Carries out one step with its attempts; reports through the task and `completed`.
void sync_transfer(const SyncOp& op, const std::string& display, const std::shared_ptr<SyncCtx>& ctx);

struct SyncPassOpts {
  // Drive folders with this many children or more are refused: a listing cut short would turn
  // the rest into deletions.
  uint64_t children_max = google::kChildrenMax;
  // Writes the state at the pass's end. Empty: save_state. The application puts a writer here
  // that forgets `both` when the pair's folders were changed while the pass ran.
  std::function<Status(const std::filesystem::path&, State&)> save;
  // Tests: runs once the plan is made, before its first step starts (the ground can then be
  // changed under a pass at a known moment).
  std::function<void()> before_steps;
  // Makes the files the pass put beneath a folder (with their names) durable, before the state
  // names them in step. Empty: one syncfs of the folder's file system.
  std::function<std::error_code(const std::filesystem::path&)> make_durable;
  // How the local and NAS folders are read; tests put failing calls here.
  DirCalls dir_calls;
};

// The summary text, or the failure the runner shows as "Lỗi: {}".
Result<std::string> sync_pass(const JobEnv& env, const Pair& pair, const std::filesystem::path& sync_dir,
                              const TaskPtr& task, const SyncPassOpts& opts = {});

}  // namespace vel
