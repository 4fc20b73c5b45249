#pragma once
// The one application-wide state, shared by reference count with commands, tasks and jobs.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pair.h"
#include "service_state.h"
#include "settings.h"
#include "task.h"

namespace vel {

struct RunningSync {
  std::string pair_id;
  uint64_t task_id = 0;
};

struct App {
  std::filesystem::path data_dir;
  std::shared_ptr<ServiceState> svc;
  std::shared_ptr<TaskRegistry> registry;

  mutable std::shared_mutex settings_mu;
  Settings settings;
  // VELANTRA_SERVER overrides `server` for one run only. The page sends its copy of the settings
  // back whole, override included, so a save that carries the override writes `file_server`, the
  // server cfg.json holds, instead. Both under settings_mu; server_override never changes.
  std::string server_override, file_server;

  mutable std::mutex pairs_mu;
  std::vector<Pair> pairs;

  mutable std::mutex sync_tasks_mu;
  std::vector<RunningSync> sync_tasks;

  // Held while a pair's state file is rewritten because its folders changed, and while a pass
  // writes it, so a run of the old folders that ends later cannot bring their `both` back.
  std::mutex sync_state_mu;

  std::filesystem::path sync_dir() const { return data_dir / "sync"; }

  std::atomic<bool> quitting{false};
  // An update installation is under way (one at a time).
  std::atomic<bool> updating{false};

  Settings settings_copy() const {
    std::shared_lock lk(settings_mu);
    return settings;
  }
};
using AppPtr = std::shared_ptr<App>;

}  // namespace vel
