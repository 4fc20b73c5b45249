#pragma once
// The Photos branch of a sync pass: every photo or video of the local folder that no earlier
// pass added goes up once, into the pair's album or the library, in natural path order.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "beneath.h"
#include "dest.h"
#include "job_env.h"
#include "pair_state.h"
#include "plan.h"
#include "task.h"

namespace vel {

// Each file is read beneath `root` (the pass's held folder) by the real bytes of its path below it
// (its `src` past the first `raw_offset` bytes), through no link, and no further than its listed size.
Result<std::string> sync_photos(const JobEnv& env, const DestPhotos& dest, State state, const LocalMap& local,
                                const TaskPtr& task, const std::filesystem::path& state_file,
                                const std::function<Status(const std::filesystem::path&, State&)>& save,
                                std::shared_ptr<const WriteRoot> root, size_t raw_offset);

}  // namespace vel
