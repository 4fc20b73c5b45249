#pragma once
// Sync pairs at the application level: the pair file, runs of pairs, and the scheduler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace vel {

// Writes the whole pair list to sync.json; a failed write is not reported.
void save_pairs(App& app);

// Creates the run's task and starts it, or nothing when the pair has a run already or no pair
// has the id (or, when `signed_in_only`, when no session is held). The tests and the entry in the
// running list happen under sync_tasks_mu, so two starters of one pair never both get through, and
// a sign-out, which clears the session under that lock, is never followed by a run it missed.
std::optional<uint64_t> start_sync_run(const AppPtr& app, const std::string& pair_id, bool signed_in_only = false);

// One scheduler tick: while signed in, prunes running-list entries whose task has ended or gone,
// then starts every pair that is on, has an interval and is due. Returns the ids it started.
std::vector<std::string> sync_scheduler_tick(const AppPtr& app);

// Ticks for ever, each after `wait` (20 s) returns true; ends when it returns false.
inline constexpr std::chrono::seconds kSchedulerTick{20};
using SchedulerWait = std::function<bool(std::chrono::seconds)>;
void sync_scheduler(const std::weak_ptr<App>& app, const SchedulerWait& wait);

// The scheduler on its own thread, sleeping until the application quits.
void start_sync_scheduler(const AppPtr& app);

}  // namespace vel
